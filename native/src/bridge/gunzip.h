#pragma once
// Decoding a downloaded gzip file (RFC 1952) into the file it holds.
#include <filesystem>

namespace kelvo_app::bridge {

// Opens source, creates (or empties) target and decodes the first gzip member into it,
// CRC-32 and length checked. False when opening, creating, decoding or writing fails;
// a partly written target then stays.
bool gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target);

}  // namespace kelvo_app::bridge
