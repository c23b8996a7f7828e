#pragma once
// Taking wanted programs out of a downloaded archive, flat into the tools folder.
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_app::bridge {

// True when no step failed and a file of every wanted name exists in tools_folder
// afterwards. The archive is deleted in every case.
bool extract_from_zip(const std::filesystem::path& archive, const std::filesystem::path& tools_folder,
                      const std::vector<std::string>& wanted);

// The same for a .tar.xz archive (regular files only).
bool extract_from_tar_xz(const std::filesystem::path& archive,
                         const std::filesystem::path& tools_folder,
                         const std::vector<std::string>& wanted);

}  // namespace kelvo_app::bridge
