#pragma once
// The embedded web files: each an absolute key and one Brotli stream.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvo_app::config {

struct AssetEntry {
  std::string_view key;      // "/index.html", letter case as written
  std::string_view payload;  // one complete Brotli stream
};

// Entries sorted by key (byte order); lookup is an exact binary search.
struct AssetTable {
  std::span<const AssetEntry> entries;
};

// The table generated from dist/ at build time.
AssetTable embedded_asset_table();

namespace detail {
extern const AssetEntry kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;
}  // namespace detail

}  // namespace kelvo_app::config
