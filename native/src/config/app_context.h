#pragma once
// The built-in configuration of the program.
#include <optional>
#include <string_view>

#include "config/asset_table.h"
#include "shell/app_config.h"

namespace kelvo_app::config {

inline constexpr std::string_view kProductName = "Kelvo Downloader";
inline constexpr std::string_view kVersionText = "1.0.0";
// The maker's domain reversed, then the product name in lower case without its blank;
// set by the build, which names the desktop entry and the icon after it as well.
inline constexpr std::string_view kIdentifier = KELVO_APP_ID;

// Semantic Versioning 2.0.0; nothing when the text is not a valid version.
std::optional<shell::Version> parse_version(std::string_view text);

// The whole configuration over the given asset table. A built-in version that
// does not parse is fatal.
shell::AppConfig build_app_context(AssetTable assets);

}  // namespace kelvo_app::config
