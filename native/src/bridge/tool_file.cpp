/*
 * Gives a tool file its final name only after fill reports complete content and the file closes;
 * otherwise the temporary file is removed.
 */
#include "bridge/tool_file.h"

namespace kelvo_app::bridge {

bool write_tool_file(const platform::Folder& folder, const std::string& name,
                     const std::function<bool(platform::WriteFile&)>& fill) {
  const std::string temporary = name + ".unpacking";
  folder.remove(temporary);  // one left by an interrupted earlier run
  auto file = folder.create_new(temporary, platform::Folder::NewFile::Program);
  if (!file) return false;
  const bool complete = fill(*file);
  // close() is evaluated first, so the handle is released even when fill failed, before the
  // temporary is removed.
  if (file->close() && complete && folder.rename(temporary, name)) return true;
  folder.remove(temporary);
  return false;
}

}  // namespace kelvo_app::bridge
