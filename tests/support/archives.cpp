#include "support/archives.h"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <zip.h>
#include <zlib.h>

#include <cstdio>
#include <random>

#include "support/tool_stand_ins.h"

namespace kelvo_test {

// mt19937 is fully specified by the standard, so the same seed gives the same bytes everywhere;
// each char keeps the low 8 bits of one 32-bit draw.
std::string noise(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string text(size, '\0');
  for (auto& c : text) c = static_cast<char>(random());
  return text;
}

bool make_zip(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  bool ok = true;
  for (const auto& entry : entries) {
    if (entry.kind == EntryKind::Folder) {
      ok = ok && zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_UTF_8) >= 0;
      continue;
    }
    // With freep 0 the source neither copies nor frees entry.data; libzip reads it from the
    // caller's vector at zip_close, so the entries must stay alive until then.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    // A source that zip_file_add refused is not owned by the archive, so it is freed here; the
    // other entries are still added, but the result becomes false.
    if (index < 0) {
      zip_source_free(source);
      ok = false;
      continue;
    }
    auto at = static_cast<zip_uint64_t>(index);
    // BadCrc entries are stored uncompressed so that their data lies in the file verbatim for the
    // later patch.
    if (entry.kind == EntryKind::Stored || entry.kind == EntryKind::BadCrc)
      ok = ok && zip_set_file_compression(archive, at, ZIP_CM_STORE, 0) == 0;
    if (entry.kind == EntryKind::Bzip2) ok = ok && zip_set_file_compression(archive, at, ZIP_CM_BZIP2, 0) == 0;
    // 0120777 is a symbolic link's file type with rwx for everyone; Unix mode sits in the upper 16
    // bits of the external attributes, and the entry's data becomes the link target.
    if (entry.kind == EntryKind::Link)
      ok = ok && zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX, 0120777u << 16) == 0;
    if (entry.kind == EntryKind::Encrypted)
      ok = ok && zip_file_set_encryption(archive, at, ZIP_EM_AES_256, "secret") == 0;
  }
  // When zip_close fails the handle stays open, so zip_discard releases it.
  if (zip_close(archive) != 0) {
    zip_discard(archive);
    return false;
  }
  // A stored entry's bytes lie in the file as they are: change one behind the CRC's back.
  for (const auto& entry : entries) {
    if (entry.kind != EntryKind::BadCrc) continue;
    std::string bytes = read_file(path);
    // The first occurrence of the data is taken; if it is not found the archive is reported as not
    // made. Each BadCrc entry rereads the file, so several patches add up.
    auto at = bytes.find(entry.data);
    if (at == std::string::npos) return false;
    // XOR with a nonzero value always changes the byte, while the CRC in both headers keeps its
    // old value.
    bytes[at] = static_cast<char>(bytes[at] ^ 0x5a);
    write_file(path, bytes);
  }
  return ok;
}

bool make_tar_xz(const std::filesystem::path& path, const std::vector<ArchiveEntry>& entries,
                 const std::string& link_name) {
  struct archive* writer = archive_write_new();
  archive_write_add_filter_xz(writer);
  archive_write_set_format_pax_restricted(writer);
  // ok chains through every later step, so after the first failure the remaining writes are
  // skipped by short-circuit while entries are still created and freed.
  bool ok = archive_write_open_filename(writer, path.c_str()) == ARCHIVE_OK;
  auto add = [&](const std::string& name, const std::string& data, unsigned type, const char* target) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, name.c_str());
    archive_entry_set_filetype(entry, type);
    archive_entry_set_perm(entry, 0755);
    archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
    if (target != nullptr) archive_entry_set_symlink(entry, target);
    ok = ok && archive_write_header(writer, entry) == ARCHIVE_OK;
    if (!data.empty()) ok = ok && archive_write_data(writer, data.data(), data.size()) >= 0;
    archive_entry_free(entry);
  };
  for (const auto& entry : entries)
    add(entry.name, entry.data, entry.kind == EntryKind::Folder ? AE_IFDIR : AE_IFREG, nullptr);
  // The link comes last and points at an absolute path outside any extraction folder.
  if (!link_name.empty()) add(link_name, "", AE_IFLNK, "/etc/passwd");
  ok = ok && archive_write_close(writer) == ARCHIVE_OK;
  archive_write_free(writer);
  return ok;
}

// Writes size little-endian into four bytes of the first local header and the first central header
// found: 0x01020304 becomes 04 03 02 01. put refuses an offset whose four bytes would run past the
// end of the file.
bool set_zip_declared_size(const std::filesystem::path& path, std::uint32_t size) {
  std::string bytes = read_file(path);
  auto put = [&](std::size_t at) {
    if (at + 4 > bytes.size()) return false;
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((size >> (8 * i)) & 0xff);
    return true;
  };
  // Local header: signature PK\3\4, uncompressed size at 22; central header: PK\1\2, at 24.
  const auto local = bytes.find(std::string("PK\3\4", 4));
  const auto central = bytes.find(std::string("PK\1\2", 4));
  if (local == std::string::npos || central == std::string::npos) return false;
  if (!put(local + 22) || !put(central + 24)) return false;
  write_file(path, bytes);
  return true;
}

std::string gzip(const std::string& data) {
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib wrap the deflate data in a gzip header and trailer.
  deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound plus some slack leaves room for the whole output, so a single Z_FINISH call
  // completes it; the string is then cut to total_out.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  deflate(&stream, Z_FINISH);
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

std::string sha256_hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  // snprintf writes two digits and a terminating NUL, so one spare byte is kept and cut off
  // afterwards: a 32-byte digest gives 64 characters.
  std::string hex(2 * length + 1, '\0');
  for (unsigned int i = 0; i < length; ++i) std::snprintf(&hex[2 * i], 3, "%02x", digest[i]);
  hex.resize(2 * length);
  return hex;
}

}  // namespace kelvo_test
