/*
 * UTF-8 and text helpers: encoding a code point, lossy decoding, trimming Unicode white space,
 * percent-decoding and JSON string escaping. decode_one validates a single sequence and is shared
 * by lossy decoding and by trimming from both ends.
 */
#include "util/text.h"

namespace kelvo_app::util {

// Picks 1 to 4 bytes by range; for example, U+00E9 is below 0x800, so it becomes 0xC0|0x03
// followed by 0x80|0x29, that is C3 A9.
void append_code_point(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// Decodes one code point at bytes[i]; returns its length, 0 when the bytes there
// are not a valid sequence (then *bad_length is the maximal invalid prefix, >= 1).
std::size_t decode_one(std::string_view bytes, std::size_t i, char32_t* out, std::size_t* bad_length) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  *bad_length = 1;
  if (lead < 0x80) {
    *out = lead;
    return 1;
  }
  std::size_t length;
  // Narrowing the second byte's range per lead rejects overlong forms and values past U+10FFFF: E0
  // needs A0 or more, F0 needs 90 or more, and F4 allows at most 8F. Leads C0, C1 and F5 to FF
  // fail at once.
  unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
  char32_t value;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    value = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    value = lead & 0x0F;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    value = lead & 0x07;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    // A sequence cut off by the end of the input is invalid, and bad_length covers the bytes that
    // were accepted before the cut.
    if (i + k >= bytes.size()) return 0;
    unsigned char b = byte(i + k);
    bool ok = k == 1 ? (b >= low && b <= high) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return 0;
    *bad_length = k + 1;
    value = (value << 6) | (b & 0x3F);
  }
  *out = value;
  return length;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(bytes, i, &c, &bad);
    if (length == 0) {
      // Each maximal invalid prefix becomes a single U+FFFD, and decoding resumes right after it,
      // so the loop always advances at least one byte.
      out += "\xEF\xBF\xBD";
      i += bad;
    } else {
      append_code_point(out, c);
      i += length;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  // Works on valid UTF-8; walks code points from each end.
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(text, begin, &c, &bad);
    if (length == 0 || !is_white_space(c)) break;
    begin += length;
  }
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    char32_t c;
    std::size_t bad;
    std::size_t length = decode_one(text, start, &c, &bad);
    // Stops at a tail that does not decode to exactly the bytes up to end, so trailing invalid
    // bytes stay in place.
    if (length != end - start || !is_white_space(c)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // An escape needs two more characters; "%41" becomes "A", while "%zz" or a "%" near the end is
    // copied as it stands.
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = hex_value(text[i + 1]);
      int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}


void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out.push_back(ch);
        }
    }
  }
}

// Wraps the escaped text in double quotes, which makes a complete JSON string literal.
std::string json_string(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  append_json_escaped(out, text);
  out.push_back('"');
  return out;
}

}  // namespace kelvo_app::util
