#include "config/asset_store.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "config/content_type.h"

namespace {

using kelvo_app::config::AssetEntry;
using kelvo_app::config::AssetTable;
using kelvo_app::config::asset_content_type;
using kelvo_app::config::asset_key;
using kelvo_app::config::embedded_asset_table;
using kelvo_app::config::extension_content_type;
using kelvo_app::config::load_asset;
using kelvo_app::config::serve_asset_request;
using kelvo_app::config::sniff_content_type;
using namespace std::literals;

std::string brotli(std::string_view data) {
  // Allows 64 bytes over the encoder's worst-case bound; the call lowers size to the bytes
  // written, and the resize trims to them.
  std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
  size_t size = out.size();
  // Quality 9 and a window of 2^22 bytes; a failed compression is recorded, and the test goes on.
  EXPECT_TRUE(BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, data.size(),
                                    reinterpret_cast<const uint8_t*>(data.data()), &size,
                                    reinterpret_cast<uint8_t*>(out.data())));
  out.resize(size);
  return out;
}

// A table as the generator writes it: keys and payloads in storage that outlives
// the table, entries sorted by key.
class TestTable {
 public:
  // Adds a file compressed as one stream.
  TestTable& file(std::string key, std::string_view content) { return raw(std::move(key), brotli(content)); }
  // Adds an entry with exactly these payload bytes.
  TestTable& raw(std::string key, std::string payload) {
    keys_.push_back(std::move(key));
    payloads_.push_back(std::move(payload));
    // The entry is taken from the stored strings; a deque never moves its elements when grown at
    // the back, so earlier entries keep pointing at live strings.
    entries_.push_back({keys_.back(), payloads_.back()});
    // Sorting after each add keeps entries ordered by key, whatever order a chain adds files in.
    std::sort(entries_.begin(), entries_.end(), [](auto& a, auto& b) { return a.key < b.key; });
    return *this;
  }
  // Copies the entry list only; the strings stay in this TestTable, which must outlive the
  // returned table.
  AssetTable table() const { return AssetTable{entries_}; }

 private:
  std::deque<std::string> keys_, payloads_;  // deque: stable addresses
  std::vector<AssetEntry> entries_;
};

const std::string kStart = "<!DOCTYPE html><title>Start</title>";
const std::string kDownloader = "\n  <!doctype html>\n<html lang=\"de\"><p>Laden</p>";
const std::string kIcon = "\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR icon bytes"s;
const std::string kGuide = "<p>guide</p>";
const std::string kTrail = "<p>trail</p>";
const std::string kReadme = "just words";

TestTable sample_table() {
  TestTable t;
  std::string damaged_guide = brotli("<p>wrong</p>");
  // One byte short, so "/guide" fails to decode, and a request for it must fall through to
  // "/guide.html".
  damaged_guide.pop_back();
  // "/trail" is a complete stream with a stray byte after it, another miss; "/readme.txt" exists
  // only as a folder with an index page, so its type must come from the requested name.
  t.file("/index.html", kStart)
      .file("/kelvo-downloader/index.html", kDownloader)
      .file("/assets/icons/downloader.png", kIcon)
      .raw("/guide", damaged_guide)
      .file("/guide.html", kGuide)
      .raw("/trail", brotli("x") + "!")
      .file("/trail/index.html", kTrail)
      .file("/readme.txt/index.html", kReadme)
      .file("/styles/site.css", "body { color: red }")
      .file("/app.js", "console.log(1)")
      .file("/logo.svg", "<!-- drawn by hand --><svg></svg>")
      .file("/fonts/a.woff", "wOFF\0\1\0\0 font"s)
      .file("/data.json", "{}")
      .file("/LICENSE", "Copyright")
      .file("/raw.bin", "\xFF\xFE\0\x01"s)
      .file("/\xC3\xBCmlaut.txt", "umlaut")
      .file("/\xEF\xBF\xBD.txt", "replacement")
      .file("/100%.txt", "percent")
      .file("/bad-utf8.html", "<p>\xFF\xC3(</p>");
  return t;
}

TEST(AssetKey, SplitsOnBothSeparatorsAndDropsEmptyAndDotPieces) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"index.html", "/index.html"},
      {"/index.html", "/index.html"},
      {"assets//icons/./downloader.png", "/assets/icons/downloader.png"},
      {"assets\\icons\\downloader.png", "/assets/icons/downloader.png"},
      {"\\/assets/\\icons//", "/assets/icons"},
      {"a/../b", "/a/../b"},  // ".." is a piece, never resolved
      {"...", "/..."},
      {"", "/"},
      {"/", "/"},
      {"././/.", "/"},
  };
  // Both slash kinds split the path, empty and "." pieces vanish, ".." stays, and the result
  // always starts with one "/" and, apart from the root, ends without one.
  for (const auto& [path, key] : cases) EXPECT_EQ(asset_key(path), key) << path;
}

TEST(LoadAsset, DecodesExactKeysOnly) {
  auto t = sample_table();
  EXPECT_EQ(load_asset(t.table(), "/index.html"), kStart);
  // Lookup is exact: no case folding, no added leading "/", and no trimming of blanks or a
  // trailing "/"; an empty table misses too.
  for (auto key : {"/index.htm", "/index.html ", "/Index.html", "index.html", "/index.html/", ""})
    EXPECT_FALSE(load_asset(t.table(), key)) << key;
  EXPECT_FALSE(load_asset(AssetTable{}, "/index.html"));
}

TEST(LoadAsset, DecodesLargeAndEmptyFiles) {
  std::mt19937 random(7);
  std::string large(300000, '\0');
  for (auto& c : large) c = static_cast<char>(random() % 7);  // compressible, several output chunks
  TestTable t;
  t.file("/large.bin", large).file("/empty.txt", "");
  EXPECT_EQ(load_asset(t.table(), "/large.bin"), large);
  EXPECT_EQ(load_asset(t.table(), "/empty.txt"), "");
}

TEST(LoadAsset, DamagedPayloadIsAMiss) {
  std::string good = brotli("<p>the page</p>");
  std::string truncated = good.substr(0, good.size() - 1);
  // Each payload must be a single Brotli stream that ends exactly at the payload's end; anything
  // short, longer, empty or not Brotli is a miss.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"truncated", truncated},
      {"trailing byte", good + "x"},
      {"second stream behind", good + good},
      {"empty payload", ""},
      {"not brotli", "<p>the page</p>"},
  };
  for (const auto& [what, payload] : cases) {
    TestTable t;
    t.raw("/page.html", payload);
    EXPECT_FALSE(load_asset(t.table(), "/page.html")) << what;
  }
}

struct Request {
  std::string url;
  std::string type;
  std::string body;
};

TEST(ServeAssetRequest, AnswersEachRequestWithTheRightFileAndType) {
  auto t = sample_table();
  const std::string o = "kelvo://localhost";
  // Routing as the cases show it: query and fragment are cut at the first "?" or "#", percent
  // escapes decode, and the path normalises as asset_key does. A missing name is tried as
  // name.html and as name/index.html; anything still missing, a differently cased name included,
  // gets /index.html as text/html. Invalid UTF-8 turns into U+FFFD in the decoded path and, for
  // the HTML file here, in the body.
  const std::vector<Request> cases = {
      {o, "text/html", kStart},
      {o + "/", "text/html", kStart},
      {o + "/index.html?x=1#top", "text/html", kStart},
      {o + "/index.html#a?b", "text/html", kStart},
      {o + "/kelvo-downloader", "text/html", kDownloader},
      {o + "/kelvo-downloader/", "text/html", kDownloader},
      {o + "/kelvo-downloader//", "text/html", kDownloader},
      {o + "/kelvo-downloader/index.html", "text/html", kDownloader},
      {o + "/kelvo-downloader?from=start", "text/html", kDownloader},
      {o + "/assets//icons/./downloader.png", "image/png", kIcon},
      {o + "/assets\\icons\\downloader.png", "image/png", kIcon},
      {o + "/assets/icons/downloader%2Epng", "image/png", kIcon},
      {o + "/assets/icons/downloader%2epng", "image/png", kIcon},
      {o + "/Index.html", "text/html", kStart},
      {o + "/kelvo-parcel/index.html", "text/html", kStart},
      {o + "/nothing/here.png", "text/html", kStart},
      // Another origin, or a host that only begins like ours, gives the empty path.
      {"https://example.com/assets/icons/downloader.png", "text/html", kStart},
      {"kelvo://localhost.evil/assets/icons/downloader.png", "text/html", kStart},
      // A damaged payload falls through to the next key.
      {o + "/guide", "text/html", kGuide},
      {o + "/trail", "text/html", kTrail},
      // The type comes from the requested name, not from the key that answered.
      {o + "/readme.txt", "text/plain", kReadme},
      {o + "/styles/site.css", "text/css", "body { color: red }"},
      {o + "/app.js", "text/javascript", "console.log(1)"},
      {o + "/logo.svg", "image/svg+xml", "<!-- drawn by hand --><svg></svg>"},
      {o + "/fonts/a.woff", "application/font-woff", "wOFF\0\1\0\0 font"s},
      {o + "/data.json", "application/json", "{}"},
      {o + "/LICENSE", "text/html", "Copyright"},
      {o + "/raw.bin", "application/octet-stream", "\xFF\xFE\0\x01"s},
      {o + "/%C3%BCmlaut.txt", "text/plain", "umlaut"},
      {o + "/%FF.txt", "text/plain", "replacement"},  // invalid UTF-8 reads as U+FFFD
      {o + "/100%.txt", "text/plain", "percent"},     // a "%" without two hex digits stays
      {o + "/100%25.txt", "text/plain", "percent"},
      {o + "/bad-utf8.html", "text/html", "<p>\xEF\xBF\xBD\xEF\xBF\xBD(</p>"},
  };
  for (const auto& c : cases) {
    auto response = serve_asset_request(t.table(), c.url);
    EXPECT_EQ(response.status, 200) << c.url;
    EXPECT_EQ(response.content_type, c.type) << c.url;
    EXPECT_EQ(response.body, c.body) << c.url;
  }
}

// A request that falls back to a missing or undecodable /index.html answers 500 with a non-empty
// body.
TEST(ServeAssetRequest, WithoutAStartPageAnswers500) {
  TestTable missing;
  missing.file("/other.html", "<p>x</p>");
  std::string damaged = brotli(kStart);
  damaged.resize(damaged.size() / 2);
  TestTable broken;
  broken.raw("/index.html", damaged);
  for (const TestTable* t : {&missing, &broken}) {
    auto response = serve_asset_request(t->table(), "kelvo://localhost/anything");
    EXPECT_EQ(response.status, 500);
    EXPECT_FALSE(response.body.empty());
  }
  // A file that exists is still served.
  EXPECT_EQ(serve_asset_request(missing.table(), "kelvo://localhost/other.html").status, 200);
}

TEST(ServeAssetRequest, ServesConcurrentRequests) {
  auto t = sample_table();
  auto table = t.table();
  std::vector<std::thread> threads;
  // One counter per thread, written only by that thread and read after join, so no lock is needed.
  std::vector<int> wrong(8, 0);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int n = 0; n < 50; ++n) {
        auto page = serve_asset_request(table, "kelvo://localhost/kelvo-downloader/");
        auto icon = serve_asset_request(table, "kelvo://localhost/assets/icons/downloader.png");
        if (page.body != kDownloader || icon.body != kIcon) ++wrong[i];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All eight threads must have seen only correct bodies across their 100 requests each.
  EXPECT_EQ(std::count(wrong.begin(), wrong.end(), 0), 8);
}

TEST(ContentType, SignaturesDecideBeforeTheExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR"s, "image/png"},
      {"<!DOCTYPE HTML>", "text/html"},
      {"<!doctype html>", "text/html"},
      {" \t\r\n\f<HtMl lang=de>", "text/html"},
      {"<p>text</p>", "text/html"},
      {"<!-- note -->", "text/html"},
      {"<script>x()</script>", "text/html"},
      {"wOFF\0\1\0\0"s, "application/font-woff"},
      {"wOF2\0\1\0\0"s, "application/font-woff2"},
      {"\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"GIF89a", "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/x-wav"},
      {"\0\0\0\x18" "ftypisom\0\0\0\0"s, "video/mp4"},
      {"\0\0\0\x18" "ftypM4A \0\0\0\0"s, "audio/mp4"},
      {"\0\0\0\x1C" "ftypavif\0\0\0\0"s, "image/avif"},
      {"\x1A\x45\xDF\xA3\x93\x42\x82\x88matroska"s, "video/x-matroska"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x82\x84webm"s, "video/webm"},
      {"ID3\x03\0"s, "audio/mpeg"},
      {"\x7F" "ELF\x02\x01"s, "application/x-executable"},
      {"MZ\x90\0"s, "application/vnd.microsoft.portable-executable"},
      {"\0asm\x01\0\0\0"s, "application/wasm"},
      {"%PDF-1.7", "application/pdf"},
      {"PK\x03\x04\x14\0\0\0\0\0"s, "application/zip"},
      {"\x1F\x8B\x08\0"s, "application/gzip"},
      {"<?xml version=\"1.0\"?>", "text/xml"},
  };
  // Leading blanks before an HTML tag are skipped, and tag names match in any case; ZIP, RIFF and
  // ISO media files are told apart by bytes after the first signature.
  for (const auto& [body, type] : cases) EXPECT_EQ(sniff_content_type(body), type) << body;

  // Not an opening tag followed by a blank or ">", or no known signature at all.
  for (auto body : {"<html\n>", "<htmlx>", "<a", "<svg></svg>", "body { }", "", "plain text", "{\"a\":1}"})
    EXPECT_FALSE(sniff_content_type(body)) << body;
}

TEST(ContentType, ZipPackagesNameTheirOwnType) {
  // 26 zeros pad the signature to 30 bytes, the size of a ZIP local file header, so "mimetype" and
  // the type text follow at offset 30.
  std::string epub = "PK\x03\x04" + std::string(26, '\0') + "mimetypeapplication/epub+zipPK\x03\x04";
  EXPECT_EQ(sniff_content_type(epub), "application/epub+zip");
  // Here the signs are the names [Content_Types].xml and word/document.xml further on, with no
  // mimetype entry.
  std::string docx = "PK\x03\x04" + std::string(26, '\0') + "[Content_Types].xml....PK\x03\x04....word/document.xml";
  EXPECT_EQ(sniff_content_type(docx), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
}

TEST(ContentType, ExtensionTable) {
  // The extension decides, and a name with no "." is looked up whole. Unknown extensions, .png and
  // .tar.gz included, give text/html, as do a trailing "." and a "." only in a folder name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.bin", "application/octet-stream"}, {"a.css", "text/css"},       {"a.less", "text/css"},
      {"a.sass", "text/css"},                {"a.styl", "text/css"},      {"a.csv", "text/csv"},
      {"a.html", "text/html"},               {"a.ico", "image/vnd.microsoft.icon"},
      {"a.js", "text/javascript"},           {"a.mjs", "text/javascript"}, {"a.json", "application/json"},
      {"a.jsonld", "application/ld+json"},   {"a.mp4", "video/mp4"},      {"a.rtf", "application/rtf"},
      {"a.svg", "image/svg+xml"},            {"a.txt", "text/plain"},     {"a.tar.gz", "text/html"},
      {"a.png", "text/html"},                {"css", "text/css"},  // no ".": the whole name decides
      {"dir.d/file", "text/html"},           {"a.", "text/html"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(extension_content_type(name), type) << name;
}

TEST(ContentType, SvgNamesAreNotSniffed) {
  // An .svg name wins over a body that sniffs as HTML; for other names, .svgz included, the
  // sniffed type wins over the extension.
  EXPECT_EQ(asset_content_type("logo.svg", "<!DOCTYPE html>"), "image/svg+xml");
  EXPECT_EQ(asset_content_type("logo.svgz", "<!DOCTYPE html>"), "text/html");
  EXPECT_EQ(asset_content_type("page.txt", "<!DOCTYPE html>"), "text/html");
  EXPECT_EQ(asset_content_type("page.txt", "words"), "text/plain");
}

// EXPECT_LT on neighbours proves strictly increasing keys, so no duplicates.
TEST(EmbeddedAssets, EveryEntryDecodesAndTheKeysAreSorted) {
  auto table = embedded_asset_table();
  ASSERT_FALSE(table.entries.empty());
  for (std::size_t i = 0; i < table.entries.size(); ++i) {
    const auto& entry = table.entries[i];
    EXPECT_EQ(entry.key.front(), '/');
    if (i > 0) {
      EXPECT_LT(table.entries[i - 1].key, entry.key);
    }
    EXPECT_TRUE(load_asset(table, entry.key)) << entry.key;
  }
}

TEST(EmbeddedAssets, ServesTheStartPageDownloaderPageAndIcon) {
  auto table = embedded_asset_table();
  auto start = load_asset(table, "/index.html");
  ASSERT_TRUE(start);
  // The root URL must answer with exactly the decoded /index.html.
  auto served = serve_asset_request(table, "kelvo://localhost/");
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.content_type, "text/html");
  EXPECT_EQ(served.body, *start);

  auto downloader = serve_asset_request(table, "kelvo://localhost/kelvo-downloader/");
  EXPECT_EQ(downloader.content_type, "text/html");
  // Compared against the optional from load_asset, so a missing file fails here too.
  EXPECT_EQ(downloader.body, load_asset(table, "/kelvo-downloader/index.html"));

  auto icon = serve_asset_request(table, "kelvo://localhost/assets/icons/downloader.png");
  EXPECT_EQ(icon.content_type, "image/png");
  EXPECT_EQ(icon.body, load_asset(table, "/assets/icons/downloader.png"));
}

}  // namespace
