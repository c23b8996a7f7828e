#pragma once
// Fetching one URL into one file (or a small text) over HTTP(S).
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

#include "platform/files.h"

namespace kelvo_app::bridge {

struct DownloadOptions {
  long timeout_seconds = 900;  // the whole exchange, connecting to the last body byte
  bool https_only = false;     // also for every redirect
  std::string ca_file;         // extra trust anchors (PEM); empty: the client's own set
  bool program = false;        // the file is a program: runnable from the moment it exists
};

// The temporary name beside the destination: its extension replaced by "part"
// (a destination that already ends in ".part" gets ".part" appended instead).
std::filesystem::path part_path(const std::filesystem::path& destination);

// True when destination now holds the complete body (more than 1,000 bytes) of a final
// response below 400. The destination is written only by the final rename; a FIFO, device
// or socket there is refused (false) and stays.
bool download_to_file(const std::string& url, const std::filesystem::path& destination,
                      const DownloadOptions& options = {});

// The same with the destination named inside an open folder: the ".part" file is created
// and renamed there, so no link takes the file out of it. name is one entry (no "/").
bool download_into(const std::string& url, const platform::Folder& folder, const std::string& name,
                   const DownloadOptions& options = {});

// The body of a final response below 400 as text; nothing on any failure or when the
// body exceeds max_bytes.
std::optional<std::string> download_text(const std::string& url, const DownloadOptions& options,
                                         std::size_t max_bytes);

}  // namespace kelvo_app::bridge
