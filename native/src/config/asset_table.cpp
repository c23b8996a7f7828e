/*
 * Views the generated entry array through a span of its declared count, copying no entries.
 */
#include "config/asset_table.h"

namespace kelvo_app::config {

AssetTable embedded_asset_table() {
  return AssetTable{std::span<const AssetEntry>(detail::kEmbeddedAssets, detail::kEmbeddedAssetCount)};
}

}  // namespace kelvo_app::config
