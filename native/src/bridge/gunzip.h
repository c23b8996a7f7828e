#pragma once
// Decoding a downloaded gzip file (RFC 1952) into the program it holds.
#include <cstdint>
#include <filesystem>

#include "bridge/extract.h"

namespace kelvo_app::bridge {

// Decodes the first gzip member of source, CRC-32 and length checked, into a temporary
// name beside target, and renames it to target (runnable) once complete. False when
// opening, decoding or writing fails or the data grows past cap; target is then as it was.
bool gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::uint64_t cap = kArchiveEntryCap);

}  // namespace kelvo_app::bridge
