#include "bridge/work_folder.h"

#include <algorithm>
#include <chrono>
#include <string_view>
#include <system_error>

#include "bridge/free_name.h"
#include "platform/files.h"

namespace kelvo_app::bridge {
namespace fs = std::filesystem;
namespace {

constexpr int kMostFolderTries = 8;
// Without locks, how long a left folder must lie untouched before it counts as left.
constexpr auto kUnheldFolderRest = std::chrono::hours(24);
constexpr std::string_view kAudioMark = " (Ton)";

// The formats the job extracts audio into.
bool extracted_format(std::string_view ext) { return ext == "mp3" || ext == "wav" || ext == "m4a"; }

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

// Nothing in folder, nor the folder itself, was written for a long time.
bool long_untouched(const fs::path& folder, const std::vector<std::string>& names) {
  const auto since = platform::now() - kUnheldFolderRest;
  auto folder_time = platform::last_write_time(folder);
  if (!folder_time || *folder_time > since) return false;
  for (const auto& name : names) {
    auto time = platform::last_write_time(folder / name);
    if (time && *time > since) return false;
  }
  return true;
}

std::vector<std::string> folder_names(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error))
    names.push_back(it->path().filename().native());
  return names;
}

}  // namespace

bool cut_short_audio(const fs::path& folder, const std::string& name, const std::vector<std::string>& names) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  const std::string_view stem = std::string_view(name).substr(0, dot);
  if (!stem.ends_with(kAudioMark) || !extracted_format(std::string_view(name).substr(dot + 1))) return false;
  for (const auto& other : names) {
    if (other == name || !single_file_of(other, stem)) continue;
    if (!extracted_format(std::string_view(other).substr(stem.size() + 1))) return true;
    // Equal times tell nothing: both stay.
    auto mine = platform::last_write_time(folder / name), theirs = platform::last_write_time(folder / other);
    if (mine && theirs && *theirs < *mine) return true;
  }
  return false;
}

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
  const std::vector<std::string> names = folder_names(folder);
  // All is judged before anything moves: a source that has left tells nothing any more.
  std::vector<std::pair<fs::path, bool>> entries;
  for (const auto& name : names) {
    const fs::path entry = (folder / name).lexically_normal();
    std::error_code ignored;
    // yt-dlp makes no folders; whatever made one keeps it, and the work folder with it.
    if (fs::is_directory(fs::symlink_status(entry, ignored))) continue;
    entries.emplace_back(entry, !complete.contains(entry) &&
                                    (partial_piece(name, names) || cut_short_audio(folder, name, names)));
  }
  Moves moves;
  for (const auto& [entry, unfinished] : entries) {
    std::error_code ignored;
    if (unfinished) {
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
    auto why = platform::FolderHold::Refusal::none;
    auto hold = platform::FolderHold::take(folder, &why);
    const bool left_for_good = hold ? hold->held_at(folder)
                                    : why == platform::FolderHold::Refusal::no_locks &&
                                          long_untouched(folder, folder_names(folder));
    if (left_for_good) settle_folder(folder, output);
  }
}

WorkFolder::WorkFolder(const fs::path& output) : output_(output), path_(output) {
  // Held from just after it is made; a job that settles left folders meanwhile may take a
  // fresh folder first and remove it, and then another is made.
  for (int i = 0; i < kMostFolderTries; ++i) {
    auto made = platform::make_unique_folder(output, kWorkFolderPrefix);
    if (!made) return;
    auto why = platform::FolderHold::Refusal::none;
    auto hold = platform::FolderHold::take(*made, &why);
    if (hold && hold->held_at(*made)) {
      hold_ = std::move(hold);
    } else if (hold || why == platform::FolderHold::Refusal::held_elsewhere) {
      continue;  // taken or removed by that job
    }
    // Unheld where nothing can be held: the job still needs a folder of its own, and other
    // programs leave it alone while it is fresh.
    path_ = *made;
    own_ = true;
    return;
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
  if (!settled_) settled_ = own_ ? settle_folder(path_, output_, complete_) : Moves{};
  return *settled_;
}

}  // namespace kelvo_app::bridge
