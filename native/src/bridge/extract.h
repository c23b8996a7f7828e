#pragma once
// Taking wanted programs out of a downloaded archive, flat into the tools folder.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_app::bridge {

// Largest entry taken out of an archive: far above any tool, far below a full disk.
inline constexpr std::uint64_t kArchiveEntryCap = 512ull * 1024 * 1024;

// True when no step failed and a file of every wanted name exists in tools_folder
// afterwards. The archive is deleted in every case. Each wanted entry is streamed to a
// temporary name and renamed once complete; one larger than entry_cap, or whose data
// differs in size from what the archive declares, fails. Links are never written.
bool extract_from_zip(const std::filesystem::path& archive, const std::filesystem::path& tools_folder,
                      const std::vector<std::string>& wanted, std::uint64_t entry_cap = kArchiveEntryCap);

// The same for a .tar.xz archive (regular files only).
bool extract_from_tar_xz(const std::filesystem::path& archive,
                         const std::filesystem::path& tools_folder,
                         const std::vector<std::string>& wanted,
                         std::uint64_t entry_cap = kArchiveEntryCap);

}  // namespace kelvo_app::bridge
