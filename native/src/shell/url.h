#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::shell {

// A URL parsed by WHATWG-like rules: scheme and domain host lower-cased.
struct Url {
  std::string scheme;                // without ":"
  std::optional<std::string> host;   // absent for URLs without a host
  std::string path;
  std::optional<std::string> query;  // text after "?" up to "#"; "" for a bare "?"
  std::string text;                  // the full URL text
};

std::optional<Url> parse_url(std::string_view text);

}  // namespace kelvo_app::shell
