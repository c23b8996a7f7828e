#pragma once
// Handing things to the desktop: URLs to the default handler, files to the file manager.
#include <string>

namespace kelvo_app::platform {

// Opens a URI with the system's default handler without waiting; false when it
// could not even be handed over. Failures later on are not reported.
bool open_uri(const std::string& uri);

// Shows a file selected in the file manager (FileManager1.ShowItems over D-Bus),
// else opens its folder. Not waited for; failures are ignored.
void reveal_in_file_manager(const std::string& path);

}  // namespace kelvo_app::platform
