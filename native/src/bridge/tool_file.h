#pragma once
// A tool file is whole or absent: it is written under "<name>.unpacking", made runnable,
// and takes its name only once its content is complete.
#include <functional>
#include <string>

#include "platform/files.h"

namespace kelvo_app::bridge {

// fill writes the content and says whether it is complete; on any failure the
// temporary file goes and an earlier file of the name stays.
bool write_tool_file(const platform::Folder& folder, const std::string& name,
                     const std::function<bool(platform::WriteFile&)>& fill);

}  // namespace kelvo_app::bridge
