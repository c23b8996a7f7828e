#include "bridge/save.h"

#include <fstream>
#include <string_view>

#include "bridge/base64.h"
#include "bridge/http_download.h"
#include "bridge/report.h"
#include "bridge/tools.h"
#include "util/ascii.h"

namespace kelvo_app::bridge {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Both separators name subfolders, as pages written for either system expect.
std::string with_slashes(std::string name) {
  for (char& c : name)
    if (c == '\\') c = '/';
  return name;
}

// A component of name that leaves its folder or names no file.
bool leaves_folder(std::string_view name) {
  std::size_t start = 0;
  while (true) {
    std::size_t end = start;
    while (end < name.size() && !is_separator(name[end])) ++end;
    const auto part = name.substr(start, end - start);
    if (part == "..") return true;
    if (end == name.size()) return part.empty() || part == ".";  // the file itself
    start = end + 1;
  }
}

bool is_web_url(std::string_view url) {
  return util::ascii_istarts_with(url, "http://") || util::ascii_istarts_with(url, "https://");
}

bool write_file(const std::filesystem::path& target, const std::string& bytes) {
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  return !out.fail();
}

}  // namespace

SaveTarget save_target(const std::filesystem::path& folder, const std::string& name) {
  const bool rooted = (!name.empty() && is_separator(name.front())) ||
                      (name.size() >= 2 && is_letter(name[0]) && name[1] == ':');
  if (rooted) return {std::filesystem::path(with_slashes(name)), false};
  SaveTarget target;
  target.path = std::filesystem::path(folder.string() + "/" + with_slashes(name));
  target.allowed = !leaves_folder(name);
  return target;
}

void save_url_thread(shell::App app, shell::WindowPtr window, std::string url, std::string name) {
  const SaveTarget target = save_target(output_folder(app), name);
  const bool ok = target.allowed && is_web_url(url) && download_to_file(url, target.path);
  report_saved(window, ok, target.path.string());
}

void save_data_thread(shell::App app, shell::WindowPtr window, std::string name, std::string data) {
  const SaveTarget target = save_target(output_folder(app), name);
  bool ok = false;
  if (target.allowed) {
    const auto bytes = base64_decode(data);
    ok = bytes && write_file(target.path, *bytes);
  }
  report_saved(window, ok, target.path.string());
}

}  // namespace kelvo_app::bridge
