#include "bridge/extract.h"

#include "bridge/tools.h"
#include "util/ascii.h"

#include <archive.h>
#include <archive_entry.h>
#include <zip.h>

#include <fstream>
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
  // Opens the next entry. `candidate` is false for entries that hold no file data.
  virtual Step next(std::string& name, bool& candidate) = 0;
  // The whole data of the entry just opened, integrity checked; false on any failure.
  virtual bool read_all(std::string& data) = 0;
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

  Step next(std::string& name, bool& candidate) override {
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
    const char* entry_name = zip_get_name(archive_, index, ZIP_FL_ENC_STRICT);
    if (entry_name == nullptr) return Step::Failed;
    entry_ = zip_fopen_index(archive_, index, 0);
    if (entry_ == nullptr) return Step::Failed;
    name = entry_name;
    candidate = true;
    return Step::Entry;
  }

  bool read_all(std::string& data) override {
    char buffer[64 * 1024];
    for (;;) {
      // The CRC is checked by the read that reaches the end.
      zip_int64_t got = zip_fread(entry_, buffer, sizeof buffer);
      if (got < 0) return false;
      if (got == 0) return true;
      data.append(buffer, static_cast<std::size_t>(got));
    }
  }

 private:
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

  Step next(std::string& name, bool& candidate) override {
    archive_entry* entry = nullptr;
    int status = archive_read_next_header(archive_, &entry);
    if (status == ARCHIVE_EOF) return Step::End;
    if (status != ARCHIVE_OK && status != ARCHIVE_WARN) return Step::Failed;
    const char* entry_name = archive_entry_pathname_utf8(entry);
    if (entry_name == nullptr) entry_name = archive_entry_pathname(entry);
    name = entry_name != nullptr ? entry_name : "";
    // Links and folders carry no data of their own: never a match.
    candidate = archive_entry_filetype(entry) == AE_IFREG;
    return Step::Entry;
  }

  bool read_all(std::string& data) override {
    char buffer[64 * 1024];
    for (;;) {
      la_ssize_t got = archive_read_data(archive_, buffer, sizeof buffer);
      if (got < 0) return false;
      if (got == 0) return true;
      data.append(buffer, static_cast<std::size_t>(got));
    }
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

bool write_file(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  out.close();
  return !out.fail();
}

// Every entry is opened; each matching one is read whole and written flat into the folder.
bool copy_wanted_entries(EntryReader& reader, const fs::path& folder,
                         const std::vector<std::string>& wanted) {
  for (;;) {
    std::string name;
    bool candidate = false;
    auto step = reader.next(name, candidate);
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
    std::string data;
    if (!reader.read_all(data)) return false;
    // Written under the wanted name: on a case-sensitive file system "FFMPEG" would not be
    // found as "ffmpeg" later. The name never carries a folder, whatever the entry says.
    if (!write_file(folder / *match, data)) return false;
  }
}

template <class Reader>
bool extract_with(const fs::path& archive, const fs::path& tools_folder,
                  const std::vector<std::string>& wanted) {
  bool done = false;
  {
    Reader reader(archive);
    done = reader.opened() && copy_wanted_entries(reader, tools_folder, wanted);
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
                      const std::vector<std::string>& wanted) {
  return extract_with<ZipReader>(archive, tools_folder, wanted);
}

bool extract_from_tar_xz(const fs::path& archive, const fs::path& tools_folder,
                         const std::vector<std::string>& wanted) {
  return extract_with<TarXzReader>(archive, tools_folder, wanted);
}

}  // namespace kelvo_app::bridge
