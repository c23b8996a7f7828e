#pragma once
// Text helpers shared by every layer: UTF-8 repair, Unicode trimming, percent-decoding.
#include <string>
#include <string_view>

namespace kelvo_app::util {

// UTF-8 text with each invalid sequence (its maximal invalid prefix) replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// The text with Unicode White_Space removed at both ends.
std::string trim_white_space(std::string_view text);

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace kelvo_app::util
