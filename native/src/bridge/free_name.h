#pragma once
// A finished download reaches the output folder beside what is already there: a name that
// is taken gets the first free number, as browsers and file managers do ("Titel (2).mp4").
#include <filesystem>
#include <optional>

namespace kelvo_app::bridge {

// Moves file into folder under its own name, or the first free numbered one; never
// replaces an entry. The new path, or nothing when it could not be moved.
std::optional<std::filesystem::path> move_to_free_name(const std::filesystem::path& file,
                                                       const std::filesystem::path& folder);

}  // namespace kelvo_app::bridge
