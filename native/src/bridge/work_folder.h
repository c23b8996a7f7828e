#pragma once
// The folder a job downloads into, inside the output folder, so that yt-dlp finds no earlier
// file of the same name and every finished file moves out with a rename. It is scaffolding,
// never a place to lose a file: whatever ends the job, every complete file leaves it under a
// free name and only pieces of unfinished work are removed.
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/folder_hold.h"

namespace kelvo_app::bridge {

inline constexpr const char* kWorkFolderPrefix = "wird-geladen-";

// Whether the entry `name` of a work folder is a piece of unfinished work that yt-dlp or the
// conversion leaves: ".part", ".ytdl", fragments, and format pieces, merge or fix-up files
// and our own ".konvertiert.mp4" when a file of the same download lies beside them, so that a
// title such as "Loop.temp" alone still counts as a finished file. `names` is the folder's
// whole listing.
bool partial_piece(const std::string& name, const std::vector<std::string>& names);

// Where each file that left a work folder went.
using Moves = std::map<std::filesystem::path, std::filesystem::path>;

// Whether the entry `name` of folder is audio whose extraction did not end: yt-dlp writes it
// straight under its final name "T (Ton).<format>" and removes the source "T (Ton).<ext>"
// only afterwards, so the source still lying beside it means the audio is cut short. Where
// either could be the other's source (an m4a and an mp3), the one written later is the audio.
bool cut_short_audio(const std::filesystem::path& folder, const std::string& name,
                     const std::vector<std::string>& names);

// Empties a work folder into output: complete files (those in `complete` whatever their
// names) move there under a free name, partial pieces and cut-short audio are removed, and
// the folder goes once nothing else is left in it. A file that cannot move stays, and so
// does the folder.
Moves settle_folder(const std::filesystem::path& folder, const std::filesystem::path& output,
                    const std::set<std::filesystem::path>& complete = {});

// Settles each work folder in output that no running job holds (left by a killed program).
// Where the file system holds nothing, only a folder in which nothing has changed for a day:
// a live job writes into its folder all the time.
void settle_left_folders(const std::filesystem::path& output);

class WorkFolder {
 public:
  // A new work folder in output, held for as long as the object lives (unheld where the
  // file system holds nothing); the output folder itself (nothing to settle) when none can
  // be made.
  explicit WorkFolder(const std::filesystem::path& output);
  WorkFolder(const WorkFolder&) = delete;
  WorkFolder& operator=(const WorkFolder&) = delete;
  ~WorkFolder();

  // Where yt-dlp downloads.
  const std::filesystem::path& path() const { return path_; }
  // Whether file lies directly in that folder.
  bool holds(const std::filesystem::path& file) const;
  // Records a file of the folder as complete (yt-dlp named it as finished).
  void complete(const std::filesystem::path& file);
  // Settles the folder the first time; every call returns those moves. Any thread.
  Moves settle();

 private:
  std::filesystem::path output_, path_;
  std::unique_ptr<platform::FolderHold> hold_;
  bool own_ = false;  // path_ is a folder of this job's
  std::mutex mutex_;
  std::set<std::filesystem::path> complete_;
  std::optional<Moves> settled_;
};

}  // namespace kelvo_app::bridge
