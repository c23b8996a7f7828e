#include "config/asset_store.h"

#include "config/content_type.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

namespace kelvo_app::config {

namespace {

constexpr std::string_view kIndexKey = "/index.html";

bool ends_with(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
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

// Length of the valid UTF-8 sequence at the start of bytes, or, when it is not
// valid, the negated length of its longest valid beginning (at least 1), so each
// broken sequence is replaced by one U+FFFD.
int utf8_sequence(std::string_view bytes) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  int need;
  unsigned char low = 0x80, high = 0xBF;  // range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < need; ++i) {
    if (static_cast<std::size_t>(i) >= bytes.size()) return -i;
    unsigned char c = byte(i);
    unsigned char min = i == 1 ? low : 0x80, max = i == 1 ? high : 0xBF;
    if (c < min || c > max) return -i;
  }
  return need;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (!bytes.empty()) {
    int n = utf8_sequence(bytes);
    if (n > 0) {
      out.append(bytes.substr(0, n));
    } else {
      out.append("\xEF\xBF\xBD");
      n = -n;
    }
    bytes.remove_prefix(n);
  }
  return out;
}

// The request path of a local-origin URL: empty for any other URL.
std::string_view request_path(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  std::string_view origin = shell::kLocalOrigin;
  if (url.substr(0, origin.size()) != origin) return {};
  url.remove_prefix(origin.size());
  if (!url.empty() && url.front() != '/') return {};  // another host, such as "localhost.evil"
  return url;
}

}  // namespace

std::string asset_key(std::string_view path) {
  std::string key;
  std::size_t start = 0;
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
  auto entries = table.entries;
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const AssetEntry& entry, std::string_view k) { return entry.key < k; });
  if (it == entries.end() || it->key != key) return std::nullopt;

  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!decoder) return std::nullopt;
  std::string out;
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
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // A stream cut short waits for more input forever; bytes after the end of
    // the stream mean the payload is not one stream. Both are damage.
    if (result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0) return out;
    return std::nullopt;
  }
}

shell::AssetResponse serve_asset_request(const AssetTable& table, std::string_view url) {
  std::string_view path = request_path(url);
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::string name = utf8_lossy(percent_decode(path));
  if (name.empty()) {
    name = "index.html";
  } else if (name.front() == '/') {
    name.erase(0, 1);
  }

  const std::array<std::string, 4> keys = {asset_key(name), asset_key(name + ".html"),
                                           asset_key(name + "/index.html"), std::string(kIndexKey)};
  for (const auto& key : keys) {
    auto bytes = load_asset(table, key);
    if (!bytes) continue;
    std::string body = ends_with(key, ".html") ? utf8_lossy(*bytes) : std::move(*bytes);
    std::string type = asset_content_type(name, body);
    return {200, std::move(type), std::move(body)};
  }
  return {500, "text/plain; charset=utf-8", "Die Startseite fehlt oder ist beschädigt."};
}

}  // namespace kelvo_app::config
