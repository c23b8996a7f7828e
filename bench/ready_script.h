#pragma once
// The moment every side of the start-up benchmark reports: the downloader page (or the
// bare page) has fired `load` and painted two animation frames since.
#include <string>

namespace kelvo_bench {

// A document-start script that runs `report` (JavaScript) then, in the document whose
// path is `path`.
inline std::string ready_script(const std::string& path, const std::string& report) {
  return "if (location.pathname === '" + path + "') addEventListener('load', () =>"
         " requestAnimationFrame(() => requestAnimationFrame(() => { " + report + "; })));";
}

inline constexpr const char* kDownloaderPath = "/kelvo-downloader/index.html";

}  // namespace kelvo_bench
