#pragma once
// Text helpers shared by every layer: UTF-8 repair, Unicode trimming, percent-decoding,
// JSON string literals.
#include <string>
#include <string_view>

namespace kelvo_app::util {

// Appends the code point c (at most U+10FFFF, no surrogate) in UTF-8.
void append_code_point(std::string& out, char32_t c);

// UTF-8 text with each invalid sequence (its maximal invalid prefix) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text with Unicode White_Space removed at both ends.
std::string trim_white_space(std::string_view text);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

// Appends text escaped for the inside of a JSON string literal: quote, backslash and
// control characters escaped (lower-case \u00xx); "/", U+007F, non-ASCII and
// U+2028/2029 left as they are. Escaped pieces join into the escaped whole.
void append_json_escaped(std::string& out, std::string_view text);

// The text as a JSON string literal, quotes included.
std::string json_string(std::string_view text);

}  // namespace kelvo_app::util
