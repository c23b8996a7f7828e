#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", padded, no line breaks).
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::bridge {

std::string base64_encode(std::string_view bytes);

// Strict decode: complete groups of four, "=" only as the last one or two characters,
// no character outside the alphabet (no white space, no URL-safe "-" or "_"), and the
// bits a padded last group carries beyond its bytes must be zero. "" decodes to "".
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace kelvo_app::bridge
