#pragma once
// The job's last stage: probe the downloaded file and convert it to H.264/AAC MP4 when needed.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bridge/state.h"
#include "bridge/tool_run.h"
#include "bridge/tools.h"
#include "shell/app.h"

namespace kelvo_app::bridge {

struct StreamProbe {
  std::string video_codec;
  std::string pixel_format;
  std::string audio_codec;
  std::string width;
};

// First line of ffprobe's answer for one stream entry, trimmed; empty on any failure.
// started, when given, tells how ffprobe's start went (refused by the place check, held as
// the program ends).
std::string probe_stream(const std::filesystem::path& tools_folder, const std::filesystem::path& file,
                         const std::string& stream, const std::string& entry, JobFiles& files,
                         ToolStart* started = nullptr);

// The width text as an unsigned 32-bit number; 0 for anything that is not one.
std::uint32_t width_number(const std::string& width);

// ffmpeg's arguments for the source; nothing when the file needs no conversion.
std::optional<std::vector<std::string>> conversion_arguments(const StreamProbe& probe,
                                                             const std::filesystem::path& source,
                                                             const std::filesystem::path& temporary);

// Converts the source when it needs it, sending the conversion's status lines (a tool refused
// at its start is named there, and the source stays). The file the
// download ends as (the source when it needed no conversion or could not be converted);
// nothing when the job was cancelled, before the converter started or while it ran, or the
// program is ending (the source stays as it was). The converter's process id and the file it writes are kept in
// state while it runs.
std::optional<std::filesystem::path> convert_download(const std::filesystem::path& source,
                                                      const std::filesystem::path& tools_folder,
                                                      const shell::WindowPtr& window, const State& state);

}  // namespace kelvo_app::bridge
