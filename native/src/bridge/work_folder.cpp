#include "bridge/work_folder.h"

#include <algorithm>
#include <string_view>
#include <system_error>

#include "bridge/free_name.h"
#include "platform/files.h"

namespace kelvo_app::bridge {
namespace fs = std::filesystem;
namespace {

constexpr int kMostFolderTries = 8;

bool ends_with_digits_after(std::string_view name, std::string_view marker) {
  auto at = name.rfind(marker);
  if (at == std::string_view::npos) return false;
  auto digits = name.substr(at + marker.size());
  return !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name without the endings yt-dlp gives a file while it is being written.
std::string_view finished_form(std::string_view name) {
  for (;;) {
    if (name.ends_with(".part")) {
      name.remove_suffix(5);
    } else if (name.ends_with(".ytdl")) {
      name.remove_suffix(5);
    } else if (ends_with_digits_after(name, ".part-Frag")) {
      name = name.substr(0, name.rfind(".part-Frag"));
    } else {
      return name;
    }
  }
}

// "stem.middle.ext" with neither middle nor ext holding a dot; false for other names.
bool split_two_extensions(std::string_view name, std::string_view& stem, std::string_view& middle) {
  auto last = name.rfind('.');
  if (last == std::string_view::npos || last == 0 || last + 1 == name.size()) return false;
  auto before = name.rfind('.', last - 1);
  if (before == std::string_view::npos || before == 0 || before + 1 == last) return false;
  stem = name.substr(0, before);
  middle = name.substr(before + 1, last - before - 1);
  return true;
}

// A name of the form stem + "." + ext, ext without a dot: the file a fix-up, an audio
// extraction or our conversion works on.
bool single_file_of(std::string_view name, std::string_view stem) {
  if (name.size() <= stem.size() + 1 || !name.starts_with(stem) || name[stem.size()] != '.') return false;
  auto ext = name.substr(stem.size() + 1);
  return ext.find('.') == std::string_view::npos;
}

// yt-dlp's name for one format of a merged download: stem + ".f" + format id + "." + ext.
bool format_piece_of(std::string_view name, std::string_view stem) {
  std::string_view own_stem, middle;
  return split_two_extensions(name, own_stem, middle) && own_stem == stem && middle.size() > 1 &&
         middle.front() == 'f';
}

bool merge_output_of(std::string_view name, std::string_view stem) {
  std::string_view own_stem, middle;
  return split_two_extensions(name, own_stem, middle) && own_stem == stem && middle == "temp";
}

}  // namespace

bool partial_piece(const std::string& name, const std::vector<std::string>& names) {
  std::string_view finished = finished_form(name);
  if (finished != name) return true;
  std::string_view stem, middle;
  if (!split_two_extensions(name, stem, middle)) return false;
  bool is_temp = middle == "temp";
  bool is_conversion = middle == "konvertiert" && name.ends_with(".mp4");
  bool is_format = middle.size() > 1 && middle.front() == 'f';
  if (!is_temp && !is_conversion && !is_format) return false;
  for (const auto& other_name : names) {
    if (other_name == name) continue;
    std::string_view other = finished_form(other_name);
    if ((is_temp || is_conversion) && single_file_of(other, stem)) return true;
    if ((is_temp || is_format) && format_piece_of(other, stem)) return true;
    if (is_format && merge_output_of(other, stem)) return true;
  }
  return false;
}

Moves settle_folder(const fs::path& folder, const fs::path& output, const std::set<fs::path>& complete) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().native());
  Moves moves;
  for (const auto& name : names) {
    const fs::path entry = (folder / name).lexically_normal();
    std::error_code ignored;
    // yt-dlp makes no folders; whatever made one keeps it, and the work folder with it.
    if (fs::is_directory(fs::symlink_status(entry, ignored))) continue;
    if (!complete.contains(entry) && partial_piece(name, names)) {
      fs::remove(entry, ignored);
    } else if (auto placed = move_to_free_name(entry, output)) {
      moves[entry] = *placed;
    }
  }
  std::error_code ignored;
  fs::remove(folder, ignored);  // only when empty
  return moves;
}

void settle_left_folders(const fs::path& output) {
  std::vector<fs::path> left;
  std::error_code error;
  for (fs::directory_iterator it(output, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().native();
    std::string_view prefix(kWorkFolderPrefix);
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    std::error_code ignored;
    if (fs::is_directory(fs::symlink_status(it->path(), ignored))) left.push_back(it->path());
  }
  for (const auto& folder : left) {
    auto hold = platform::FolderHold::take(folder);
    if (hold && hold->held_at(folder)) settle_folder(folder, output);
  }
}

WorkFolder::WorkFolder(const fs::path& output) : output_(output), path_(output) {
  // Held from just after it is made; a job that settles left folders meanwhile may take a
  // fresh folder first and remove it, and then another is made.
  for (int i = 0; i < kMostFolderTries; ++i) {
    auto made = platform::make_unique_folder(output, kWorkFolderPrefix);
    if (!made) return;
    auto hold = platform::FolderHold::take(*made);
    if (hold && hold->held_at(*made)) {
      path_ = *made;
      hold_ = std::move(hold);
      return;
    }
  }
}

WorkFolder::~WorkFolder() { settle(); }

bool WorkFolder::holds(const fs::path& file) const {
  const fs::path normal = file.lexically_normal();
  return normal.has_filename() && normal.filename() != ".." && normal.parent_path() == path_.lexically_normal();
}

void WorkFolder::complete(const fs::path& file) {
  std::lock_guard lock(mutex_);
  complete_.insert(file.lexically_normal());
}

Moves WorkFolder::settle() {
  std::lock_guard lock(mutex_);
  if (!settled_) settled_ = hold_ ? settle_folder(path_, output_, complete_) : Moves{};
  return *settled_;
}

}  // namespace kelvo_app::bridge
