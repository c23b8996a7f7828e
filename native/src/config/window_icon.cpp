/*
 * Turns the PNG file embedded in the program into RGBA pixels for the default window icon.
 * decode_png_icon walks the chunks with CRC checks and accepts only 8-bit, non-interlaced RGB or
 * RGBA images. It then inflates the joined IDAT data with zlib, undoes the row filters through
 * unfilter and paeth, and widens each pixel to four bytes. embedded_window_icon runs this over the
 * bytes between the two assembler labels and keeps the file itself next to the pixels.
 */
#include "config/window_icon.h"

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>

// The icon file's bytes in the program's read-only data.
asm(R"(
  .section .rodata
  .balign 16
  kelvo_icon_png_begin:
  .incbin ")" KELVO_ICON_PNG R"("
  kelvo_icon_png_end:
  .previous
)");
// The asm names bind these C symbols to the labels placed around the included file, so their
// difference is its size.
extern "C" const char kelvo_icon_png_begin[] asm("kelvo_icon_png_begin");
extern "C" const char kelvo_icon_png_end[] asm("kelvo_icon_png_end");

namespace kelvo_app::config {

namespace {

constexpr std::string_view kPngSignature = "\x89PNG\r\n\x1A\n";
// Far above any icon, far below sizes whose buffers could overflow.
constexpr std::uint32_t kMaxSide = 4096;

std::uint32_t big_endian(std::string_view bytes) {
  // Reads four bytes, most significant first; callers make sure four are present.
  auto b = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

int paeth(int a, int b, int c) {
  int p = a + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  // Picks whichever of left, up and up-left is nearest to left + up - up-left, with ties going to
  // left, then up. For 10, 20, 15 the estimate is 15, so up-left wins.
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes the per-row filters in place; false for an unknown filter type.
bool unfilter(std::string& data, std::size_t row_bytes, std::size_t rows, std::size_t pixel_bytes) {
  auto* bytes = reinterpret_cast<unsigned char*>(data.data());
  for (std::size_t y = 0; y < rows; ++y) {
    // Each stored row is one filter byte followed by row_bytes of data.
    unsigned char* line = bytes + y * (row_bytes + 1);
    unsigned char filter = line[0];
    unsigned char* cur = line + 1;
    // Rows are undone top-down, so the row above already holds final values when it is read.
    const unsigned char* prev = y > 0 ? cur - (row_bytes + 1) : nullptr;
    for (std::size_t x = 0; x < row_bytes; ++x) {
      int left = x >= pixel_bytes ? cur[x - pixel_bytes] : 0;
      int up = prev ? prev[x] : 0;
      int up_left = prev && x >= pixel_bytes ? prev[x - pixel_bytes] : 0;
      int add;
      switch (filter) {
        case 0: add = 0; break;
        case 1: add = left; break;
        case 2: add = up; break;
        case 3: add = (left + up) / 2; break;
        case 4: add = paeth(left, up, up_left); break;
        default: return false;
      }
      // The sum wraps modulo 256, as PNG filtering defines.
      cur[x] = static_cast<unsigned char>(cur[x] + add);
    }
  }
  return true;
}

}  // namespace

std::optional<shell::WindowIcon> decode_png_icon(std::string_view png) {
  if (png.substr(0, kPngSignature.size()) != kPngSignature) return std::nullopt;
  png.remove_prefix(kPngSignature.size());

  std::uint32_t width = 0, height = 0;
  std::size_t channels = 0;
  std::string compressed;
  bool header = false, ended = false;
  while (!ended) {
    if (png.size() < 12) return std::nullopt;
    std::uint32_t length = big_endian(png);
    // The length is compared with what remains after the 12 bytes of length, type and CRC, so a
    // huge length cannot overflow an addition.
    if (length > png.size() - 12) return std::nullopt;
    std::string_view type = png.substr(4, 4);
    std::string_view data = png.substr(8, length);
    // The CRC covers the type and data but not the length.
    auto crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 4), length + 4);
    if (crc != big_endian(png.substr(8 + length))) return std::nullopt;
    png.remove_prefix(12 + length);

    if (!header) {
      // IHDR: width, height, bit depth 8, colour type 2 (RGB) or 6 (RGBA), no interlace.
      if (type != "IHDR" || length != 13) return std::nullopt;
      width = big_endian(data);
      height = big_endian(data.substr(4));
      auto depth = data[8], colour = data[9], method = data[10], filter = data[11], interlace = data[12];
      // kMaxSide caps the raw buffer at (4096 * 4 + 1) * 4096 bytes, about 67 MB.
      if (width == 0 || height == 0 || width > kMaxSide || height > kMaxSide) return std::nullopt;
      if (depth != 8 || (colour != 2 && colour != 6) || method != 0 || filter != 0 || interlace != 0)
        return std::nullopt;
      channels = colour == 6 ? 4 : 3;
      header = true;
    } else if (type == "IDAT") {
      compressed.append(data);
    } else if (type == "IEND") {
      ended = true;
    } else if (type != "PLTE" && !(type[0] & 0x20)) {
      return std::nullopt;  // a critical chunk this decoder does not know
    }
  }

  std::size_t row_bytes = std::size_t{width} * channels;
  std::string raw((row_bytes + 1) * height, '\0');
  uLongf raw_size = raw.size();
  uLong compressed_size = compressed.size();
  // The inflated data must fill the buffer exactly and use up all compressed bytes; anything else
  // counts as damage.
  if (uncompress2(reinterpret_cast<Bytef*>(raw.data()), &raw_size,
                  reinterpret_cast<const Bytef*>(compressed.data()), &compressed_size) != Z_OK ||
      raw_size != raw.size() || compressed_size != compressed.size())
    return std::nullopt;
  if (!unfilter(raw, row_bytes, height, channels)) return std::nullopt;

  shell::WindowIcon icon;
  icon.width = width;
  icon.height = height;
  icon.rgba.reserve(std::size_t{width} * height * 4);
  for (std::size_t y = 0; y < height; ++y) {
    const char* line = raw.data() + y * (row_bytes + 1) + 1;
    for (std::size_t x = 0; x < width; ++x) {
      const char* pixel = line + x * channels;
      for (std::size_t c = 0; c < 3; ++c) icon.rgba.push_back(static_cast<std::uint8_t>(pixel[c]));
      // RGB pixels get an opaque alpha of 255.
      icon.rgba.push_back(channels == 4 ? static_cast<std::uint8_t>(pixel[3]) : 255);
    }
  }
  return icon;
}

std::string_view embedded_icon_png() {
  return std::string_view(kelvo_icon_png_begin, static_cast<std::size_t>(kelvo_icon_png_end - kelvo_icon_png_begin));
}

std::optional<shell::WindowIcon> embedded_window_icon() {
  auto icon = decode_png_icon(embedded_icon_png());
  // The file's own bytes are kept with the pixels only when decoding succeeded.
  if (icon) icon->png = std::string(embedded_icon_png());
  return icon;
}

}  // namespace kelvo_app::config
