#include "bridge/extract.h"

#include "bridge/tool_file.h"
#include "bridge/tools.h"
#include "platform/files.h"
#include "util/ascii.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

namespace kelvo_app::bridge {

namespace {

namespace fs = std::filesystem;

// One archive format, entry by entry, in the archive's own order.
class EntryReader {
 public:
  enum class Step { Entry, End, Failed };
  virtual ~EntryReader() = default;
  // Opens the next entry. `candidate` is false for entries that hold no file data of their
  // own (folders, links); `declared` is the size the archive gives for the data.
  virtual Step next(std::string& name, bool& candidate, std::uint64_t& declared) = 0;
  // The next piece of the entry just opened: bytes read, 0 at its end (integrity checked
  // by then), -1 on any failure.
  virtual std::int64_t read(char* buffer, std::size_t size) = 0;
};

class ZipReader : public EntryReader {
 public:
  explicit ZipReader(const fs::path& path) {
    int error = 0;
    archive_ = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
    if (archive_ != nullptr) count_ = zip_get_num_entries(archive_, 0);
  }
  ~ZipReader() override {
    close_entry();
    if (archive_ != nullptr) zip_discard(archive_);
  }
  bool opened() const { return archive_ != nullptr && count_ >= 0; }

  Step next(std::string& name, bool& candidate, std::uint64_t& declared) override {
    close_entry();
    if (index_ >= count_) return Step::End;
    auto index = static_cast<zip_uint64_t>(index_++);
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &info) != 0) return Step::Failed;
    // Refused before opening: libzip would otherwise want a password or a codec we don't promise.
    if ((info.valid & ZIP_STAT_ENCRYPTION_METHOD) && info.encryption_method != ZIP_EM_NONE)
      return Step::Failed;
    if ((info.valid & ZIP_STAT_COMP_METHOD) && info.comp_method != ZIP_CM_STORE &&
        info.comp_method != ZIP_CM_DEFLATE)
      return Step::Failed;
    if (!(info.valid & ZIP_STAT_SIZE)) return Step::Failed;
    const char* entry_name = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
    if (entry_name == nullptr) return Step::Failed;
    entry_ = zip_fopen_index(archive_, index, 0);
    if (entry_ == nullptr) return Step::Failed;
    name = entry_name;
    declared = info.size;
    candidate = !is_unix_link(index);
    return Step::Entry;
  }

  // The CRC is checked by the read that reaches the end.
  std::int64_t read(char* buffer, std::size_t size) override { return zip_fread(entry_, buffer, size); }

 private:
  // Written on a Unix system from a symbolic link: its data is the link's target.
  bool is_unix_link(zip_uint64_t index) const {
    zip_uint8_t system = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &system, &attributes) != 0) return false;
    constexpr zip_uint32_t kTypeMask = 0170000, kLink = 0120000;  // the mode's file type bits
    return system == ZIP_OPSYS_UNIX && ((attributes >> 16) & kTypeMask) == kLink;
  }
  void close_entry() {
    if (entry_ != nullptr) zip_fclose(entry_);
    entry_ = nullptr;
  }
  zip_t* archive_ = nullptr;
  zip_file_t* entry_ = nullptr;
  zip_int64_t count_ = -1;
  zip_int64_t index_ = 0;
};

class TarXzReader : public EntryReader {
 public:
  explicit TarXzReader(const fs::path& path) : archive_(archive_read_new()) {
    archive_read_support_filter_xz(archive_);
    archive_read_support_format_tar(archive_);
    opened_ = archive_read_open_filename(archive_, path.c_str(), 64 * 1024) == ARCHIVE_OK;
  }
  ~TarXzReader() override { archive_read_free(archive_); }
  bool opened() const { return opened_; }

  Step next(std::string& name, bool& candidate, std::uint64_t& declared) override {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(archive_, &entry);
    if (status == ARCHIVE_EOF) return Step::End;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Step::Failed;
    const char* entry_name = archive_entry_pathname_utf8(entry);
    if (entry_name == nullptr) entry_name = archive_entry_pathname(entry);
    name = entry_name != nullptr ? entry_name : "";
    // Links and folders carry no data of their own: never a match.
    candidate = archive_entry_filetype(entry) == AE_IFREG;
    const la_int64_t size = archive_entry_size(entry);
    declared = archive_entry_size_is_set(entry) && size >= 0 ? static_cast<std::uint64_t>(size) : 0;
    return Step::Entry;
  }

  std::int64_t read(char* buffer, std::size_t size) override {
    const la_ssize_t got = archive_read_data(archive_, buffer, size);
    return got < 0 ? -1 : got;
  }

 private:
  struct archive* archive_;
  bool opened_ = false;
};

// The text after the last '/' once every '\' counts as '/'.
std::string base_name(const std::string& entry_name) {
  auto slash = entry_name.find_last_of("/\\");
  return slash == std::string::npos ? entry_name : entry_name.substr(slash + 1);
}

bool same_name(const std::string& base, const std::string& wanted) { return util::ascii_iequals(base, wanted); }

// Streams the entry just opened into a temporary name beside the tool and renames it
// when its data is complete, checked and of the declared size.
bool write_entry(EntryReader& reader, std::uint64_t declared, std::uint64_t cap,
                 const platform::Folder& folder, const std::string& name) {
  if (declared > cap) return false;
  return write_tool_file(folder, name, [&](platform::WriteFile& file) {
    std::uint64_t total = 0;
    char buffer[64 * 1024];
    for (;;) {
      const std::int64_t got = reader.read(buffer, sizeof buffer);
      if (got == 0) return total == declared;
      if (got < 0) return false;
      total += static_cast<std::uint64_t>(got);
      if (total > declared || !file.write(buffer, static_cast<std::size_t>(got))) return false;
    }
  });
}

// Every entry is opened; each matching one is streamed flat into the folder.
bool copy_wanted_entries(EntryReader& reader, const platform::Folder& folder,
                         const std::vector<std::string>& wanted, std::uint64_t cap) {
  for (;;) {
    std::string name;
    bool candidate = false;
    std::uint64_t declared = 0;
    auto step = reader.next(name, candidate, declared);
    if (step == EntryReader::Step::End) return true;
    if (step == EntryReader::Step::Failed) return false;
    if (!candidate) continue;
    std::string base = base_name(name);
    const std::string* match = nullptr;
    for (const auto& w : wanted)
      if (same_name(base, w)) {
        match = &w;
        break;
      }
    if (match == nullptr) continue;
    // Written under the wanted name: on a case-sensitive file system "FFMPEG" would not be
    // found as "ffmpeg" later. The name never carries a folder, whatever the entry says.
    if (!write_entry(reader, declared, cap, folder, *match)) return false;
  }
}

template <class Reader>
bool extract_with(const fs::path& archive, const fs::path& tools_folder,
                  const std::vector<std::string>& wanted, std::uint64_t cap) {
  bool done = false;
  {
    Reader reader(archive);
    auto folder = platform::Folder::open(tools_folder);
    done = folder && reader.opened() && copy_wanted_entries(reader, *folder, wanted, cap);
  }  // closed before the delete
  std::error_code ignored;
  fs::remove(archive, ignored);
  if (!done) return false;
  for (const auto& w : wanted)
    if (!present(tools_folder / w)) return false;
  return true;
}

}  // namespace

bool extract_from_zip(const fs::path& archive, const fs::path& tools_folder,
                      const std::vector<std::string>& wanted, std::uint64_t entry_cap) {
  return extract_with<ZipReader>(archive, tools_folder, wanted, entry_cap);
}

bool extract_from_tar_xz(const fs::path& archive, const fs::path& tools_folder,
                         const std::vector<std::string>& wanted, std::uint64_t entry_cap) {
  return extract_with<TarXzReader>(archive, tools_folder, wanted, entry_cap);
}

}  // namespace kelvo_app::bridge
