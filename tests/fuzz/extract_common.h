#pragma once
// One archive format's extraction over fuzz input: the input is the archive file.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace kelvo_fuzz {

using Extract = bool (*)(const std::filesystem::path&, const std::filesystem::path&,
                         const std::vector<std::string>&, std::uint64_t);

// Afterwards the tools folder holds at most the wanted names (no temporary file, nothing
// named by the archive), each no larger than the cap, and the archive is gone.
inline int extract_input(Extract extract, const char* archive_name, const std::uint8_t* data,
                         std::size_t size) {
  namespace fs = std::filesystem;
  constexpr std::uint64_t kCap = 1 << 20;  // small, so large entries meet it quickly
  const fs::path tools = scratch_folder() / "tools";
  fs::remove_all(tools);
  fs::create_directories(tools);
  const fs::path archive = tools / archive_name;
  std::ofstream(archive, std::ios::binary).write(reinterpret_cast<const char*>(data),
                                                 static_cast<std::streamsize>(size));
  extract(archive, tools, {"ffmpeg", "ffprobe"}, kCap);
  for (const auto& item : fs::directory_iterator(tools)) {
    const std::string name = item.path().filename().string();
    if (name != "ffmpeg" && name != "ffprobe") broken("a file other than a wanted tool was left");
    if (!item.is_regular_file() || item.is_symlink()) broken("a tool that is no regular file");
    if (item.file_size() > kCap) broken("a tool above the cap");
  }
  return 0;
}

}  // namespace kelvo_fuzz
