/*
 * Answers requests to the local asset origin from the embedded, Brotli-compressed file table.
 * serve_asset_request turns the URL into a decoded file name and builds candidate keys with
 * asset_key. It tries those keys in turn through load_asset and labels the first body that decodes
 * with asset_content_type. A request that matches no file gets the start page.
 */
#include "config/asset_store.h"

#include "config/content_type.h"
#include "util/text.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace kelvo_app::config {

namespace {

constexpr std::string_view kIndexKey = "/index.html";

// The request path of a local-origin URL: empty for any other URL.
std::string_view request_path(std::string_view url) {
  // Query and fragment are dropped before the origin is compared, so "?" and "#" never reach the
  // file name.
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view origin = shell::kLocalOrigin;
  if (url.substr(0, origin.size()) != origin) return {};
  url.remove_prefix(origin.size());
  // Only "/" or nothing may follow the origin.
  if (!url.empty() && url.front() != '/') return {};  // another host, such as "localhost.evil"
  return url;
}

}  // namespace

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
  // The <= bound lets the piece after the last separator be read; once end reaches the size, start
  // becomes size + 1 and the loop ends. Example: "a//b/./c.js" gives "/a/b/c.js".
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view piece = path.substr(start, end - start);
    if (!piece.empty() && piece != ".") {
      key.push_back('/');
      key.append(piece);
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

std::optional<std::string> load_asset(const AssetTable& table, std::string_view key) {
  // lower_bound needs the entries sorted by key in byte order, and only an exact key match counts.
  auto entries = table.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
  // The compressed size serves only as a first guess at the output size.
  out.reserve(it->payload.size());
  auto next_in = reinterpret_cast<const std::uint8_t*>(it->payload.data());
  std::size_t available_in = it->payload.size();
  std::array<std::uint8_t, 16384> chunk;
  for (;;) {
    std::uint8_t* next_out = chunk.data();
    std::size_t available_out = chunk.size();
    auto result = BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out,
                                                &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    // A full output chunk means more data may be waiting, so decoding goes on into a fresh chunk;
    // any other result ends the loop.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream cut short waits for more input forever; bytes after the end of
    // the stream mean the payload is not one stream. Both are damage.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
    return std::nullopt;
  }
}

shell::AssetResponse serve_asset_request(const AssetTable& table, std::string_view url) {
  // An empty path, which is also what a URL outside the local origin yields, ends up as
  // "index.html".
  std::string_view path = request_path(url);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Percent escapes are decoded before the keys are built, so an encoded "/" or "\" also acts as a
  // separator in asset_key.
  std::string name = util::decode_utf8_lossy(util::percent_decode(path));
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }

  // Candidates are tried in order. For "/about" they are "/about", "/about.html",
  // "/about/index.html" and finally "/index.html", so an unknown path gets the start page with
  // status 200.
  const std::array<std::string, 4> keys = {asset_key(name), asset_key(name + ".html"),
                                           asset_key(name + "/index.html"), std::string(kIndexKey)};
  for (const auto& key : keys) {
    auto bytes = load_asset(table, key);
    if (!bytes) continue;
    std::string body = key.ends_with(".html") ? util::decode_utf8_lossy(*bytes) : std::move(*bytes);
    // The type is judged from the requested name, not the matched key. "about" served from
    // "/about.html" has no known extension, so its type comes from the body's signature or else
    // "text/html".
    std::string type = asset_content_type(name, body);
    return {200, std::move(type), std::move(body)};
  }
  return {500, "text/plain; charset=utf-8", "Die Startseite fehlt oder ist beschädigt."};
}

}  // namespace kelvo_app::config
