#pragma once
#include <string_view>

namespace kelvo_app::app {

// The embedded script of that file name under native/src/main ("bridge_shim.js");
// empty when there is none.
std::string_view embedded_script(std::string_view name);

}  // namespace kelvo_app::app
