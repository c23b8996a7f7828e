/*
 * Splits a URL with GLib's GUri parser and rebuilds its text so that scheme and host are
 * lower-cased while user info, port, path, query and fragment stay as written. When no host is
 * found, the text is returned exactly as given.
 */
#include <glib.h>

#include "shell/url.h"
#include "util/ascii.h"

namespace kelvo_app::shell {

using util::ascii_lower;

std::optional<Url> parse_url(std::string_view text) {
  std::string owned(text);
  GError* error = nullptr;
  // ENCODED keeps percent escapes undecoded in every part, and NON_DNS keeps GLib from normalising
  // the host as a DNS name.
  GUri* uri = g_uri_parse(owned.c_str(), static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_NON_DNS), &error);
  if (!uri) {
    g_clear_error(&error);
    return std::nullopt;
  }
  Url url;
  url.scheme = ascii_lower(g_uri_get_scheme(uri));
  if (const char* host = g_uri_get_host(uri); host && *host) url.host = ascii_lower(host);
  url.path = g_uri_get_path(uri);
  if (const char* query = g_uri_get_query(uri)) url.query = query;
  url.text = owned;
  // Special schemes carry the lower-cased scheme and host in their text, as a WHATWG
  // parser would serialise them.
  if (url.host) {
    auto scheme_end = owned.find(':');
    auto host_start = owned.find("//");
    if (scheme_end != std::string::npos && host_start == scheme_end + 1) {
      std::string rest = owned.substr(host_start + 2);
      auto auth_end = rest.find_first_of("/?#");
      std::string authority = rest.substr(0, auth_end);
      std::string tail = auth_end == std::string::npos ? "" : rest.substr(auth_end);
      // User name and password keep their letter case; only the host folds.
      auto host_at = authority.rfind('@');
      host_at = host_at == std::string::npos ? 0 : host_at + 1;
      std::string text = url.scheme;
      text.append("://").append(authority, 0, host_at).append(ascii_lower(authority.substr(host_at))).append(tail);
      url.text = std::move(text);
      if (tail.empty() && (url.scheme == "http" || url.scheme == "https" || url.scheme == "kelvo")) {
        url.text.push_back('/');
        if (url.path.empty()) url.path.push_back('/');
      }
    }
  }
  g_uri_unref(uri);
  return url;
}

}  // namespace kelvo_app::shell
