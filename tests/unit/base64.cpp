/*
 * Checks the bridge's base64 encoder and decoder. It encodes known strings with the standard
 * alphabet and "=" padding, round-trips all 256 byte values at every length remainder modulo
 * three, and expects the decoder to refuse anything but canonical text. The decoder returns an
 * optional that is empty on refusal, so each case compares optionals directly.
 */
#include "bridge/base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using kelvo_app::bridge::base64_decode;
using kelvo_app::bridge::base64_encode;

// Lengths 0, 1, 2, 3 and 6 cover every remainder modulo three. Each failure is reported with its
// expected text.
TEST(Base64, EncodesWithPaddingAndTheStandardAlphabet) {
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
      {std::string("\0\0\0", 3), "AAAA"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_encode(c.bytes), c.text) << c.text;
}

TEST(Base64, RoundTripsEveryByteAtEveryRemainder) {
  std::string all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  // Dropping 0, 1 or 2 leading bytes gives lengths 256, 255 and 254, which leave remainders 1, 0
  // and 2. Every padding form is therefore round-tripped with every byte value.
  for (std::size_t cut = 0; cut < 3; ++cut) {
    const std::string bytes = all.substr(cut);
    const auto decoded = base64_decode(base64_encode(bytes));
    // ASSERT stops the test before an empty optional would be dereferenced.
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
  }
}

TEST(Base64, DecodesStrictly) {
  std::string long_text;
  for (int i = 0; i < 60; ++i) long_text += "Zm9v";  // 240 characters
  // A line feed after every 76 characters: 240 + 3 + 1 keeps the length a multiple of four,
  // so only the line feeds themselves can make the decoding fail.
  std::string broken_into_lines;
  for (std::size_t at = 0; at < long_text.size(); at += 76) broken_into_lines.append(long_text, at, 76).append("\n");

  // With two characters before "==" only the top two bits of the second character carry data, so
  // set bits below them must be refused. "Zm" and "ZB" have such bits and "ZA" has none. With
  // three characters the same holds for the lowest two bits of the third.
  const struct {
    const char* what;
    std::string text;
    std::optional<std::string> bytes;
  } cases[] = {
      {"empty text", "", std::string()},
      {"one byte", "Zg==", "f"},
      {"two bytes", "Zm8=", "fo"},
      {"no padding", "Zm9vYmFy", "foobar"},
      {"plus and slash", "+/8=", "\xfb\xff"},
      {"two characters, pad bits set", "Zm==", std::nullopt},
      {"two characters, lowest pad bit set", "ZB==", std::nullopt},
      {"two characters, pad bits clear", "ZA==", "d"},
      {"three characters, pad bits set", "Zm9=", std::nullopt},
      {"three characters, pad bits clear", "Zm8=", "fo"},
      {"two characters without padding", "Zg", std::nullopt},
      {"two characters and one =", "Zg=", std::nullopt},
      {"a third =", "Zm9vZ===", std::nullopt},
      {"three = in a group", "Z===", std::nullopt},
      {"only padding", "====", std::nullopt},
      {"= not at the end", "Zg==Zm9v", std::nullopt},
      {"alphabet after =", "Z=g=", std::nullopt},
      {"= inside the last group", "Zm=v", std::nullopt},
      {"length not a multiple of four", "Zm9vY", std::nullopt},
      {"line feeds every 76 characters", broken_into_lines, std::nullopt},
      {"trailing line feeds", "Zm9v\n\n\n\n", std::nullopt},
      {"carriage return and line feed", "Zm9v\r\nZm9vZg", std::nullopt},
      {"blank inside", "Zm9 Zm9v", std::nullopt},
      {"tab", "Zm9\tZm9v", std::nullopt},
      {"url-safe minus", "ab-_", std::nullopt},
      {"url-safe underscore", "_w==", std::nullopt},
      {"non-ASCII byte", "Zm9\xc3", std::nullopt},
      {"NUL", std::string("Zm9\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    // White space must be refused for itself, not for a length it happens to break.
    if (c.text.find_first_of(" \t\r\n") != std::string::npos) {
      // This guards the white-space cases themselves: a later edit that made such a length odd
      // would otherwise pass for the wrong reason.
      EXPECT_EQ(c.text.size() % 4, 0u) << c.what;
    }
    EXPECT_EQ(base64_decode(c.text), c.bytes) << c.what;
  }
  // Without the line feeds the same 60 groups decode to 60 × 3 = 180 bytes, so only the line feeds
  // made the earlier case fail. The dereference assumes that success.
  EXPECT_EQ(base64_decode(long_text)->size(), 180u);
}

}  // namespace
