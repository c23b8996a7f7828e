/*
 * Tests the application context built from the embedded asset table, the version parser and the
 * PNG window-icon decoder. context() builds the configuration once, and every context test reads
 * that one object. For the icon, the file carries a small PNG encoder of its own: Png filters each
 * row with a chosen filter type, deflates the rows with zlib and wraps header and data in
 * CRC-checked chunks. A test can then craft a valid image, change one thing in it, and check that
 * decode_png_icon returns the same pixels or refuses.
 */
#include "config/app_context.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/window_icon.h"
#include "shell/ipc_names.h"

namespace {

using kelvo_app::config::build_app_context;
using kelvo_app::config::decode_png_icon;
using kelvo_app::config::embedded_asset_table;
using kelvo_app::config::parse_version;
using kelvo_app::shell::AppConfig;
using namespace std::literals;

const AppConfig& context() {
  // A function-local static: built on first call, then shared, so the tests don't depend on which
  // one runs first.
  static const AppConfig config = build_app_context(embedded_asset_table());
  return config;
}

TEST(AppContext, BuiltInValues) {
  const auto& c = context();
  EXPECT_EQ(c.product_name, "Kelvo Downloader");
  EXPECT_EQ(c.version, "1.0.0");
  EXPECT_EQ(c.identifier, "example.orvandas.kelvodownloader");
  EXPECT_EQ(c.identifier.size(), 32u);
  EXPECT_EQ(c.frontend_folder, "../dist");
  EXPECT_EQ(c.bundle_icons, (std::vector<std::string>{"icons/icon.ico", "icons/icon.png"}));

  EXPECT_EQ(c.package.name, "Kelvo Downloader");
  EXPECT_EQ(c.package.version.major, 1u);
  EXPECT_EQ(c.package.version.minor, 0u);
  EXPECT_EQ(c.package.version.patch, 0u);
  EXPECT_EQ(c.package.version.pre_release, "");
  EXPECT_EQ(c.package.version.build_metadata, "");
  EXPECT_EQ(c.package.authors, "ORVANDA GmbH");
  EXPECT_EQ(c.package.description, "Kelvo App \xE2\x80\x93 ORVANDA");  // en dash between two blanks
  EXPECT_EQ(c.package.short_name, "kelvo-downloader");
}

TEST(AppContext, AssetsServeTheEmbeddedTable) {
  ASSERT_TRUE(context().assets);
  // The bare root path asks for the start page.
  auto response = context().assets("kelvo://localhost/");
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.content_type, "text/html");
  EXPECT_FALSE(response.body.empty());
}

TEST(AppContext, AccessListGrantsOnlyTheOpenerToLocalPagesOfMain) {
  const auto& list = context().access_list;
  std::vector<std::string> commands;
  for (const auto& grant : list.grants) {
    commands.push_back(grant.command);
    EXPECT_EQ(grant.window_label, "main");
    EXPECT_TRUE(grant.local_origin_only);
  }
  // Compared as a whole vector: exactly these two grants, in this order, opener first.
  EXPECT_EQ(commands, (std::vector<std::string>{kelvo_app::shell::kOpenUrlCommand,
                                                 kelvo_app::shell::kRevealItemCommand}));
  // The program's own commands and the path-opening command stand in no grant.
  for (const auto& name : {"kelvo_bridge", "qb_fetch", kelvo_app::shell::kOpenPathCommand})
    EXPECT_EQ(std::count(commands.begin(), commands.end(), name), 0) << name;

  // Order is part of the check as well.
  EXPECT_EQ(list.open_url_scope, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

// What the scope lets through, read the way its patterns are written: a trailing
// "*" stands for any rest of the URL.
TEST(AppContext, OpenUrlScopeCoversWebMailAndPhoneLinksOnly) {
  auto allowed = [](const std::string& url) {
    for (const auto& pattern : context().access_list.open_url_scope)
      if (url.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0) return true;
    return false;
  };
  for (auto url : {"https://example.com/a?b", "http://example.com", "mailto:a@example.com", "tel:+491234"})
    EXPECT_TRUE(allowed(url)) << url;
  for (auto url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com", "kelvo://localhost/",
                   "data:text/html,x", "https:/example.com", "/home/user/file.mp4"})
    EXPECT_FALSE(allowed(url)) << url;
}

TEST(ParseVersion, ValidVersions) {
  struct Case {
    std::string text;
    std::uint64_t major, minor, patch;
    std::string pre, build;
  };
  // Pre-release and build pieces may hold letters, digits and hyphens, and a numeric build piece
  // may start with 0 ("001"). The last case is the largest value a uint64 holds.
  const std::vector<Case> cases = {
      {"1.0.0", 1, 0, 0, "", ""},
      {"0.0.0", 0, 0, 0, "", ""},
      {"10.20.30", 10, 20, 30, "", ""},
      {"1.2.3-alpha", 1, 2, 3, "alpha", ""},
      {"1.0.0-alpha.1", 1, 0, 0, "alpha.1", ""},
      {"1.0.0-0.3.7", 1, 0, 0, "0.3.7", ""},
      {"1.0.0-x-y.7.z.92", 1, 0, 0, "x-y.7.z.92", ""},
      {"1.0.0-0A.is.legal", 1, 0, 0, "0A.is.legal", ""},
      {"1.0.0+20130313144700", 1, 0, 0, "", "20130313144700"},
      {"1.0.0+001", 1, 0, 0, "", "001"},
      {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, "beta", "exp.sha.5114f85"},
      {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, "", "21AF26D3----117B344092BD"},
      {"18446744073709551615.0.0", 18446744073709551615u, 0, 0, "", ""},
  };
  for (const auto& c : cases) {
    auto v = parse_version(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(v->major, c.major) << c.text;
    EXPECT_EQ(v->minor, c.minor) << c.text;
    EXPECT_EQ(v->patch, c.patch) << c.text;
    EXPECT_EQ(v->pre_release, c.pre) << c.text;
    EXPECT_EQ(v->build_metadata, c.build) << c.text;
  }
}

TEST(ParseVersion, InvalidVersions) {
  // Refused: too few or too many number parts, empty pieces, leading zeros in numbers and in
  // numeric pre-release pieces ("-01"), a v prefix, blanks, empty or doubled separators,
  // characters beyond ASCII letters, digits and hyphen, and numbers past 64 bits (one above the
  // largest valid major, or a patch of twenty nines).
  for (auto text : {"", "1", "1.0", "1.0.0.0", "1..0", "1.0.", ".1.0", "01.0.0", "1.01.0", "1.0.00", "v1.0.0",
                    " 1.0.0", "1.0.0 ", "1.0.0-", "1.0.0+", "1.0.0-01", "1.0.0-a..b", "1.0.0-a.", "1.0.0-a_b",
                    "1.0.0+a+b", "1.0.0+a..b", "1.0.0-\xC3\xA9", "-1.0.0", "1.-1.0", "1.0.0-+b", "a.b.c",
                    "18446744073709551616.0.0", "1.0.99999999999999999999"})
    EXPECT_FALSE(parse_version(text)) << text;
}

// --- the window icon ------------------------------------------------------

std::string be32(std::uint32_t v) {
  // Big-endian, as PNG stores lengths, sizes and CRCs: 13 gives bytes 0, 0, 0, 13.
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

std::string chunk(std::string_view type, std::string_view data) {
  std::string body = std::string(type) + std::string(data);
  // The CRC covers the type and data, not the length.
  auto crc = crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return be32(static_cast<std::uint32_t>(data.size())) + body + be32(static_cast<std::uint32_t>(crc));
}

std::string zlib_compress(const std::string& data) {
  // compressBound is the worst case; compress lowers size to the bytes written, and the resize
  // trims to them. A failure is recorded, but the test goes on.
  uLongf size = compressBound(data.size());
  std::string out(size, '\0');
  EXPECT_EQ(compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()),
                     data.size()),
            Z_OK);
  out.resize(size);
  return out;
}

int paeth(int a, int b, int c) {
  // Returns whichever neighbour is closest to left + up - upper left, ties going to left, then up.
  // Left 110, up 80, upper left 100 gives p = 90 and distances 20, 10, 10, so up.
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct Png {
  std::uint32_t width = 0, height = 0;
  int colour = 6;       // 2 RGB, 6 RGBA
  int depth = 8;
  int interlace = 0;
  std::string pixels;   // width * height * channels
  std::vector<int> filters;  // per row; 0 when missing
  std::string extra_chunks;  // placed between IHDR and IDAT

  std::size_t channels() const { return colour == 6 ? 4 : 3; }

  // Rows, each with its filter type byte, as the encoder writes them.
  std::string filtered() const {
    // row is the bytes of one row without its filter byte, and bpp is the step back to the same
    // channel of the left pixel; for sample_png, 3 pixels × 4 channels = 12.
    std::size_t row = width * channels(), bpp = channels();
    std::string out;
    if (pixels.size() != row * height) return out;  // header-only cases
    for (std::size_t y = 0; y < height; ++y) {
      int filter = y < filters.size() ? filters[y] : 0;
      out.push_back(static_cast<char>(filter));
      for (std::size_t x = 0; x < row; ++x) {
        auto px = [&](std::size_t yy, std::size_t xx) { return static_cast<unsigned char>(pixels[yy * row + xx]); };
        int raw = px(y, x);
        // Neighbours outside the image count as 0, in the first row and for the first pixel of
        // each row.
        int left = x >= bpp ? px(y, x - bpp) : 0;
        int up = y > 0 ? px(y - 1, x) : 0;
        int up_left = y > 0 && x >= bpp ? px(y - 1, x - bpp) : 0;
        // Filter 3 averages rounding down; a type above 4 predicts 0, so an unknown type byte
        // still carries readable rows.
        int predictor = filter == 1 ? left : filter == 2 ? up : filter == 3 ? (left + up) / 2
                        : filter == 4 ? paeth(left, up, up_left) : 0;
        // The char conversion keeps the difference modulo 256: raw 10 with predictor 20 stores
        // 246.
        out.push_back(static_cast<char>(raw - predictor));
      }
    }
    return out;
  }

  std::string header() const {
    // Thirteen bytes: width, height, bit depth, colour type, compression 0, filter method 0,
    // interlace.
    return be32(width) + be32(height) + std::string{static_cast<char>(depth), static_cast<char>(colour), 0, 0,
                                                    static_cast<char>(interlace)};
  }

  std::string encode() const {
    // Signature, IHDR, any extra chunks, a single IDAT with all rows, and an empty IEND.
    return "\x89PNG\r\n\x1A\n"s + chunk("IHDR", header()) + extra_chunks + chunk("IDAT", zlib_compress(filtered())) +
           chunk("IEND", "");
  }
};

// 3 x 5 pixels with varied bytes, so every filter has something to predict.
Png sample_png(int colour = 6) {
  Png png;
  png.width = 3;
  png.height = 5;
  png.colour = colour;
  // Byte i is (i * 97 + 13) mod 256: 13, 110, 207 for the first three.
  for (std::size_t i = 0; i < png.width * png.height * png.channels(); ++i)
    png.pixels.push_back(static_cast<char>((i * 97 + 13) % 256));
  // One filter type per row, all five in five rows.
  png.filters = {0, 1, 2, 3, 4};
  return png;
}

TEST(WindowIcon, DecodesEveryRowFilter) {
  auto png = sample_png();
  auto icon = decode_png_icon(png.encode());
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 3u);
  EXPECT_EQ(icon->height, 5u);
  EXPECT_EQ(std::string(icon->rgba.begin(), icon->rgba.end()), png.pixels);

  // The same image with each filter on every row, ancillary chunks in between.
  for (int filter = 0; filter <= 4; ++filter) {
    png.filters.assign(5, filter);
    // The test expects both to be passed over: tEXt as ancillary, PLTE as a palette these colour
    // types don't use.
    png.extra_chunks = chunk("tEXt", "Comment\0x"s) + chunk("PLTE", "\0\0\0"s);
    auto again = decode_png_icon(png.encode());
    ASSERT_TRUE(again) << filter;
    EXPECT_EQ(std::string(again->rgba.begin(), again->rgba.end()), png.pixels) << filter;
  }
}

TEST(WindowIcon, PaethTiesPickTheRightNeighbour) {
  // Second row, first pixel: red has left 110, up 80, upper left 100 (up and
  // upper left tie, up wins); green has left 80, up 110, upper left 100 (left
  // and upper left tie, left wins).
  Png png;
  png.width = 2;
  png.height = 2;
  // RGBA rows: (100,100,0,0) (80,110,0,0), then (110,80,0,0) (7,9,0,0); the pixel with the ties is
  // (7,9), and its neighbours are the other three.
  png.pixels = {100, 100, 0, 0, 80, 110, 0, 0, 110, 80, 0, 0, 7, 9, 0, 0};
  png.filters = {0, 4};
  auto icon = decode_png_icon(png.encode());
  ASSERT_TRUE(icon);
  EXPECT_EQ(std::string(icon->rgba.begin(), icon->rgba.end()), png.pixels);
}

TEST(WindowIcon, RgbGetsOpaqueAlpha) {
  auto png = sample_png(2);
  auto icon = decode_png_icon(png.encode());
  ASSERT_TRUE(icon);
  // RGB input still gives four bytes per pixel: 3 × 5 × 4 = 60.
  ASSERT_EQ(icon->rgba.size(), 3u * 5u * 4u);
  for (std::size_t p = 0; p < 15; ++p) {
    EXPECT_EQ(icon->rgba[p * 4], static_cast<std::uint8_t>(png.pixels[p * 3]));
    EXPECT_EQ(icon->rgba[p * 4 + 2], static_cast<std::uint8_t>(png.pixels[p * 3 + 2]));
    EXPECT_EQ(icon->rgba[p * 4 + 3], 255);
  }
}

TEST(WindowIcon, RefusesDamagedOrUnsupportedFiles) {
  const std::string good = sample_png().encode();
  auto with = [](auto change) {
    auto png = sample_png();
    change(png);
    return png.encode();
  };
  std::string bad_crc = good;
  // Offset 29 = 8 signature bytes + 4 length + 4 type + 13 header bytes, the first CRC byte.
  bad_crc[8 + 8 + 13] ^= 1;  // a byte of the IHDR chunk's CRC
  // Only the first 10 of the 65 filtered bytes (5 rows of 1 + 12) are deflated, giving a valid
  // zlib stream with too few rows.
  std::string short_data = "\x89PNG\r\n\x1A\n"s + chunk("IHDR", sample_png().header()) +
                           chunk("IDAT", zlib_compress(sample_png().filtered().substr(0, 10))) + chunk("IEND", "");
  // An empty IEND is 12 bytes (length, type, CRC), so this removes it whole.
  std::string no_iend = good.substr(0, good.size() - 12);
  std::string idat_first = "\x89PNG\r\n\x1A\n"s + chunk("IDAT", "x") + chunk("IHDR", sample_png().header()) +
                           chunk("IEND", "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"not a PNG", "GIF89a" + good.substr(6)},
      {"cut short", good.substr(0, good.size() / 2)},
      {"bad CRC", bad_crc},
      {"no IEND", no_iend},
      {"IHDR not first", idat_first},
      {"too few rows", short_data},
      {"16-bit", with([](Png& p) { p.depth = 16; })},
      {"palette", with([](Png& p) { p.colour = 3; })},
      {"grey with alpha", with([](Png& p) { p.colour = 4; })},
      {"interlaced", with([](Png& p) { p.interlace = 1; })},
      {"zero width", with([](Png& p) { p.width = 0; p.pixels.clear(); })},
      {"huge", with([](Png& p) { p.width = 100000; p.height = 1; p.pixels.clear(); })},
      {"unknown filter", with([](Png& p) { p.filters = {0, 5}; })},
      {"unknown critical chunk", with([](Png& p) { p.extra_chunks = chunk("ABCD", ""); })},
  };
  for (const auto& [what, bytes] : cases) EXPECT_FALSE(decode_png_icon(bytes)) << what;
}

TEST(WindowIcon, BuiltInIconIsDecoded) {
  const auto& icon = context().window_icon;
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Byte offset (y × 256 + x) × 4; pixel (30, 128) starts at 131192.
  auto pixel = [&](std::size_t x, std::size_t y) {
    const auto* p = &icon->rgba[(y * 256 + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  EXPECT_EQ(pixel(0, 0)[3], 0);                                 // transparent corner
  EXPECT_EQ(pixel(30, 128), (std::vector<int>{0x1C, 0x1C, 0x1E, 255}));  // dark square, R G B A
  EXPECT_EQ(pixel(128, 100), (std::vector<int>{255, 255, 255, 255}));    // white arrow
}

}  // namespace
