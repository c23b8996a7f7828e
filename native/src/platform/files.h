#pragma once
// Environment, well-known folders and file times.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kelvo_app::platform {

using FileTime = std::chrono::system_clock::time_point;

// The longest path the system takes, its closing NUL included, and the longest name of one
// folder entry.
inline constexpr std::size_t kLongestPath = 4096;
inline constexpr std::size_t kLongestName = 255;

// The variable's value; nothing when it is unset or not valid UTF-8.
std::optional<std::string> env_var(const std::string& name);

// The user's home folder: $HOME when it is absolute text, else the password database's
// entry for the user (as GLib does); nothing when neither gives an absolute path.
std::optional<std::filesystem::path> home_folder();
// Where per-user application data lives ($XDG_DATA_HOME, else $HOME/.local/share);
// nothing when neither is usable.
std::optional<std::filesystem::path> user_data_folder();
// The user's videos folder (XDG videos dir, else $HOME/Videos); nothing when unknown.
std::optional<std::filesystem::path> user_videos_folder();

// Current wall-clock time, full precision.
FileTime now();
// Last-write time of the entry at path itself (a link's own, never its target's); nothing
// when it cannot be read.
std::optional<FileTime> last_write_time(const std::filesystem::path& path);
// Sets the last-write time of the entry itself (a link's own: its target, which may be
// another account's program, is never changed); false on failure.
bool set_last_write_time(const std::filesystem::path& path, FileTime time);
// A regular file (through any link) with content that the user may run.
bool runnable_file(const std::filesystem::path& path);

// A new, empty folder inside parent whose name is prefix followed by six random letters
// and digits; nothing on failure.
std::optional<std::filesystem::path> make_unique_folder(const std::filesystem::path& parent,
                                                        const std::string& prefix);

enum class MoveOutcome { moved, name_taken, failed };
// Renames from to `to` only when nothing, not even a dangling link, is at `to`.
MoveOutcome move_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to);

// Separator between PATH entries (":" here).
char path_list_separator();

// A file open for writing; closed by close() or, unchecked, on destruction.
class WriteFile {
 public:
  explicit WriteFile(int fd) : fd_(fd) {}
  WriteFile(const WriteFile&) = delete;
  WriteFile& operator=(const WriteFile&) = delete;
  ~WriteFile();
  // All size bytes, or false.
  bool write(const char* data, std::size_t size);
  // All size bytes as pieces of at most `piece` bytes, handed to the system together
  // (one call where it takes them all), or false.
  bool write_pieces(const char* data, std::size_t size, std::size_t piece);
  // False when the close reports an error (data may be lost).
  bool close();

 private:
  int fd_;
};

// What a folder entry is, looked at without following a link. Other: a FIFO, a device or
// a socket, which no save may replace or open.
enum class EntryKind { Missing, File, Link, Folder, Other };

// A folder held open. Names below it are resolved without leaving it: a link that leads
// out of the folder (absolute, or ".." past it) fails the call; a relative link that
// stays inside is followed. The folder's own path may be a link.
class Folder {
 public:
  // nullptr when path is no folder that can be opened.
  static std::unique_ptr<Folder> open(const std::filesystem::path& path);
  explicit Folder(int fd) : fd_(fd) {}
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The folder at relative ("a/b", "" for this one); nullptr when missing or outside.
  std::unique_ptr<Folder> folder(std::string_view relative) const;
  // Creates a file that did not exist at relative (nothing there is opened or followed);
  // a program is made runnable, never writable by others. nullptr on failure.
  enum class NewFile { Data, Program };
  std::unique_ptr<WriteFile> create_new(std::string_view relative, NewFile kind = NewFile::Data) const;
  // A new, empty file here under a fresh hidden name that nobody can guess or share; it is
  // the caller's to rename or remove. Nothing on failure.
  struct PrivateFile {
    std::string name;
    std::unique_ptr<WriteFile> file;
  };
  std::optional<PrivateFile> create_private() const;
  // The kind of one entry of this folder (no "/").
  EntryKind entry_kind(std::string_view name) const;
  // Writes bytes under a fresh private name here and renames that over name, so nothing
  // found at name (a link, a hard link) is ever opened or written through. False, leaving
  // name as it was, when name holds a folder or an Other entry, or any step fails.
  bool write_replacing(std::string_view name, std::string_view bytes) const;
  // Renames one entry of this folder to another name in it; an entry at `to` is replaced
  // itself (a link there is replaced, not followed).
  bool rename(std::string_view from, std::string_view to) const;
  // Removes one entry of this folder (a link, not its target); false when it was not there.
  bool remove(std::string_view name) const;

 private:
  int fd_;
};

}  // namespace kelvo_app::platform
