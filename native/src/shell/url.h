#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::shell {

// A URL as a browser reads it (WHATWG rules on text WebKit has already serialised):
// scheme and host lower-cased, everything else kept as written, percent signs included.
struct Url {
  std::string scheme;                // without ":"
  std::optional<std::string> host;   // absent for URLs without a host
  std::string path;
  std::optional<std::string> query;  // text after "?" up to "#"; "" for a bare "?"
  std::string text;                  // the full URL text
};

// Nothing only for text without a valid scheme, with an unclosed "[" host or a port
// that is not digits.
std::optional<Url> parse_url(std::string_view text);

}  // namespace kelvo_app::shell
