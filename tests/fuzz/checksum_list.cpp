// Checksum lists: a digest is only ever given for a line that names the file exactly.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bridge/checksum.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view list(reinterpret_cast<const char*>(data), size);
  for (std::string_view name : {"yt-dlp_linux", "ffmpeg-master-latest-linux64-gpl.tar.xz"}) {
    const auto digest = kelvo_app::bridge::listed_sha256(list, name);
    if (!digest) continue;
    if (digest->size() != 64) kelvo_fuzz::broken("a digest of another length");
    // Some line of the list holds exactly the digest and the name, nothing else.
    bool found = false;
    for (std::size_t at = list.find(name); at != std::string_view::npos && !found;
         at = list.find(name, at + 1)) {
      const std::size_t end = at + name.size();
      const bool ends_line = end == list.size() || list[end] == '\n' || list[end] == '\r';
      const bool after_blank_or_marker =
          at > 64 && (list[at - 1] == ' ' || list[at - 1] == '\t' || list[at - 1] == '*');
      found = ends_line && after_blank_or_marker;
    }
    if (!found) kelvo_fuzz::broken("a digest for a line that does not name the file exactly");
  }
  return 0;
}
