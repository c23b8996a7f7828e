/*
 * Builds a private XDG tree under root: a desktop entry that runs /bin/true and a mimeapps.list
 * naming it the default for http, https, mailto and tel. It then points the three XDG_*_HOME
 * variables there, so opening an address in a test starts nothing.
 */
#include "support/url_sink.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>

namespace kelvo_test {

void install_url_sink(const std::string& root) {
  namespace fs = std::filesystem;
  const fs::path config = fs::path(root) / "config";
  const fs::path data = fs::path(root) / "data";
  fs::create_directories(config);
  fs::create_directories(data / "applications");
  std::ofstream(data / "applications" / "kelvo-test-sink.desktop")
      << "[Desktop Entry]\nType=Application\nName=Sink\nExec=/bin/true %u\n"
         "MimeType=x-scheme-handler/http;x-scheme-handler/https;x-scheme-handler/mailto;"
         "x-scheme-handler/tel;\n";
  std::ofstream mimeapps(config / "mimeapps.list");
  mimeapps << "[Default Applications]\n";
  for (const char* scheme : {"http", "https", "mailto", "tel"})
    mimeapps << "x-scheme-handler/" << scheme << "=kelvo-test-sink.desktop\n";
  // Set last, once both files exist.
  setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  setenv("XDG_CACHE_HOME", (fs::path(root) / "cache").c_str(), 1);
}

}  // namespace kelvo_test
