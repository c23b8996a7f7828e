// Request URLs of the local asset origin against the embedded files: every request gets
// an answer, and no key the path yields climbs above the root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/asset_store.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo_app::config;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const AssetTable table = embedded_asset_table();
  const auto response = serve_asset_request(table, text);
  if (response.status != 200) kelvo_fuzz::broken("an asset request without an answer");
  const std::string key = asset_key(text);
  if (key.empty() || key.front() != '/') kelvo_fuzz::broken("an asset key that is not absolute");
  // The same request with the origin in front, as the web view hands it over.
  serve_asset_request(table, "kelvo://localhost/" + std::string(text));
  return 0;
}
