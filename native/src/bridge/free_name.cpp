/*
 * Moves a file into a folder under its own name or, once that is taken, the first free numbered
 * variant, each try a move that never replaces an entry.
 */
#include "bridge/free_name.h"

#include "platform/files.h"

namespace kelvo_app::bridge {
namespace {

constexpr int kMostNumbers = 10000;

// The n-th name for a file (n from 2): " (n)" before the extension.
std::string numbered_name(const std::string& name, int n) {
  auto dot = name.rfind('.');
  // No dot, or only a leading one, puts the number at the end: "clip.mp4" with n 2 gives "clip
  // (2).mp4", ".hidden" gives ".hidden (2)".
  if (dot == std::string::npos || dot == 0) dot = name.size();
  return name.substr(0, dot) + " (" + std::to_string(n) + ")" + name.substr(dot);
}

}  // namespace

std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder) {
  const std::string name = file.filename().native();
  // Only a taken name moves on to the next number; any other failure stops at once.
  for (int n = 1; n <= kMostNumbers; ++n) {
    auto target = folder / (n == 1 ? name : numbered_name(name, n));
    switch (platform::move_without_replacing(file, target)) {
      case platform::MoveOutcome::moved: return target;
      case platform::MoveOutcome::failed: return std::nullopt;
      case platform::MoveOutcome::name_taken: break;
    }
  }
  return std::nullopt;
}

}  // namespace kelvo_app::bridge
