#include "shell/url.h"

#include "util/ascii.h"

namespace kelvo_app::shell {

namespace {

using util::ascii_lower;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Schemes whose empty path serialises as "/" (the WHATWG special schemes that carry
// a host, and our own asset scheme, which WebKit treats alike).
bool path_never_empty(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "kelvo";
}

// Leading and trailing C0 controls and spaces go; tabs and newlines inside go too.
std::string strip(std::string_view text) {
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  return out;
}

}  // namespace

// WebKit hands over URLs it has already parsed and serialised, so this only splits
// them up: nothing is decoded, and a stray "%" is just a character.
std::optional<Url> parse_url(std::string_view input) {
  const std::string text = strip(input);
  const auto colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || !is_alpha(text[0])) return std::nullopt;
  for (std::size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }

  Url url;
  url.scheme = ascii_lower(std::string_view(text).substr(0, colon));
  std::string_view rest = std::string_view(text).substr(colon + 1);
  std::string serialised = url.scheme + ":";

  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    rest.remove_prefix(authority.size());
    // The user name and password keep their letters; only the host folds.
    auto at = authority.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    std::string_view host_port = authority.substr(userinfo.size());
    std::string_view host = host_port;
    std::string_view port;
    if (host_port.starts_with('[')) {
      auto close = host_port.find(']');
      if (close == std::string_view::npos) return std::nullopt;
      host = host_port.substr(0, close + 1);
      port = host_port.substr(close + 1);
    } else if (auto p = host_port.find(':'); p != std::string_view::npos) {
      host = host_port.substr(0, p);
      port = host_port.substr(p);
    }
    if (!port.empty()) {
      if (port.front() != ':') return std::nullopt;
      for (char c : port.substr(1))
        if (!is_digit(c)) return std::nullopt;
    }
    std::string folded = ascii_lower(host);
    if (folded.size() >= 2 && folded.front() == '[') url.host = folded.substr(1, folded.size() - 2);
    else if (!folded.empty()) url.host = folded;
    serialised.append("//").append(userinfo).append(folded).append(port);
    if (path_never_empty(url.scheme) && (rest.empty() || rest.front() != '/')) {
      url.path.assign(1, '/');
      serialised.push_back('/');
    }
  }

  auto path_end = rest.find_first_of("?#");
  url.path.append(rest.substr(0, path_end));
  if (path_end != std::string_view::npos && rest[path_end] == '?') {
    auto query_end = rest.find('#', path_end);
    url.query = std::string(rest.substr(path_end + 1, query_end == std::string_view::npos
                                                          ? std::string_view::npos
                                                          : query_end - path_end - 1));
  }
  serialised.append(rest);
  url.text = std::move(serialised);
  return url;
}

}  // namespace kelvo_app::shell
