#pragma once
// SHA-256 checks of downloaded files against a publisher's checksum list.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::bridge {

// Lower-case hex SHA-256 of a file's content; nothing when it cannot be read.
std::optional<std::string> sha256_file(const std::filesystem::path& file);

// The lower-case hex digest that a "<hex>  <name>" list (sha256sum form, "*" before
// the name allowed) gives for name; nothing when the list has no such line.
std::optional<std::string> listed_sha256(std::string_view list, std::string_view name);

}  // namespace kelvo_app::bridge
