#pragma once
// Archives, gzip streams and checksums made inside tests.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kelvo_test {

enum class EntryKind { Deflate, Stored, Bzip2, Encrypted, BadCrc, Folder, Link };

struct ArchiveEntry {
  std::string name;
  std::string data;
  EntryKind kind = EntryKind::Deflate;
};

// Incompressible bytes, the same for the same seed.
std::string noise(std::size_t size, unsigned seed);

// A ZIP archive; a BadCrc entry is stored and one of its bytes changed afterwards; a Link
// entry is a symbolic link (Unix mode) whose target is its data.
// False when libzip refused something.
bool make_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries);

// A .tar.xz archive of regular files and folders, plus a symbolic link named link_name
// when one is given.
bool make_tar_xz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                 const std::string& link_name = "");

// Sets the uncompressed size that the local header and the central directory of a ZIP
// archive's only entry declare.
bool set_zip_declared_size(const std::filesystem::path& path, std::uint32_t size);

// One gzip member holding data.
std::string gzip(const std::string& data);

// Lower-case hex SHA-256.
std::string sha256_hex(const std::string& data);

}  // namespace kelvo_test
