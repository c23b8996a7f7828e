/*
 * Computes a file's SHA-256 with OpenSSL's EVP digest calls and finds the expected digest for a
 * file name in a sha256sum-style list. Both results are lower-case hex, so a caller can compare
 * the two strings directly. The file is hashed in 64 KiB reads, and the list is scanned line by
 * line, where the first matching line wins.
 */
#include "bridge/checksum.h"
#include "util/ascii.h"

#include <openssl/evp.h>

#include <cctype>
#include <fstream>
#include <memory>

namespace kelvo_app::bridge {

std::optional<std::string> sha256_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  // The unique_ptr frees the context on every return, including the early failures below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
  char buffer[64 * 1024];
  // A short final read sets eof and fail, which ends the loop, but its bytes are still hashed
  // through gcount.
  while (in) {
    in.read(buffer, sizeof buffer);
    if (in.gcount() > 0 &&
        EVP_DigestUpdate(context.get(), buffer, static_cast<std::size_t>(in.gcount())) != 1)
      return std::nullopt;
  }
  // Only bad() signals a read error; eof and fail are the normal way the loop ends.
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

std::optional<std::string> listed_sha256(std::string_view list, std::string_view name) {
  while (!list.empty()) {
    auto end = list.find('\n');
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    auto space = line.find_first_of(" \t");
    // The first space or tab must sit exactly at index 64, so shorter, longer or blank-less digest
    // fields skip the line.
    if (space != 64) continue;
    std::string digest(line.substr(0, 64));
    bool hex = true;
    for (char& c : digest) {
      c = util::ascii_lower(c);
      hex = hex && std::isxdigit(static_cast<unsigned char>(c));
    }
    // Any run of spaces or tabs may separate digest and name; one leading "*" is then dropped, so
    // "<hex> *a.zip" matches "a.zip".
    auto rest = line.substr(space);
    auto start = rest.find_first_not_of(" \t");
    if (!hex || start == std::string_view::npos) continue;
    rest = rest.substr(start);
    if (!rest.empty() && rest.front() == '*') rest.remove_prefix(1);
    // The name must match exactly, including case.
    if (rest == name) return digest;
  }
  return std::nullopt;
}

}  // namespace kelvo_app::bridge
