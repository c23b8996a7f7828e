#pragma once
// The default window icon, made from the PNG embedded into the program.
#include <optional>
#include <string_view>

#include "shell/app_config.h"

namespace kelvo_app::config {

// RGBA pixels of an 8-bit, non-interlaced RGB or RGBA PNG, rows from the top
// down; nothing for any other or damaged file.
std::optional<shell::WindowIcon> decode_png_icon(std::string_view png);

// native/icons/icon.png as built into the program.
std::string_view embedded_icon_png();

// The icon of every window that sets none of its own; nothing when it does not decode.
std::optional<shell::WindowIcon> embedded_window_icon();

}  // namespace kelvo_app::config
