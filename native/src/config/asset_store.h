#pragma once
// The embedded web files as the local asset origin serves them.
#include <optional>
#include <string>
#include <string_view>

#include "config/asset_table.h"
#include "shell/app_config.h"

namespace kelvo_app::config {

// The table key of a path: pieces split at "/" and "\", empty and "." pieces
// dropped, ".." kept as it is; "/" when nothing remains.
std::string asset_key(std::string_view path);

// The decoded file under exactly this key; nothing when no entry has it or its
// payload is not one complete Brotli stream.
std::optional<std::string> load_asset(const AssetTable& table, std::string_view key);

// The answer to one request URL of the local asset origin. Always 200 unless not
// even "/index.html" decodes (500).
shell::AssetResponse serve_asset_request(const AssetTable& table, std::string_view url);

}  // namespace kelvo_app::config
