#include "bridge/save.h"

#include <string_view>

#include "bridge/base64.h"
#include "bridge/http_download.h"
#include "bridge/report.h"
#include "bridge/tools.h"
#include "platform/files.h"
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

// The allowed name split into its folder part and its last component.
struct Place {
  std::string folder, file;
};
Place place(const std::string& name) {
  const std::string path = with_slashes(name);
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash), path.substr(slash + 1)};
}

// The subfolder of the output folder that receives the file; nothing when it is missing
// or reached only through a link out of the output folder.
std::unique_ptr<platform::Folder> target_folder(const std::filesystem::path& output, const Place& at) {
  auto root = platform::Folder::open(output);
  return root ? root->folder(at.folder) : nullptr;
}

// The body goes to a private name first and is renamed over file when complete: saves of
// one stem ("clip.mp4", "clip.webm") never share a temporary file, and a "clip.part" of the
// user's own is never touched.
bool download_as(const std::string& url, const platform::Folder& folder, const std::string& file) {
  if (folder.entry_kind(file) == platform::EntryKind::Other) return false;
  auto reserved = folder.create_private();
  if (!reserved) return false;
  const bool ok = reserved->file->close() && download_into(url, folder, reserved->name) &&
                  folder.entry_kind(file) != platform::EntryKind::Other && folder.rename(reserved->name, file);
  if (!ok) folder.remove(reserved->name);
  return ok;
}

}  // namespace

SaveTarget save_target(const std::filesystem::path& folder, const std::string& name) {
  const bool rooted = (!name.empty() && is_separator(name.front())) ||
                      (name.size() >= 2 && is_letter(name[0]) && name[1] == ':');
  if (rooted) return {std::filesystem::path(with_slashes(name)), false};
  SaveTarget target;
  target.path = std::filesystem::path(folder.string() + "/" + with_slashes(name));
  // A NUL would end the name early on disk, and the report would name another file.
  target.allowed = !leaves_folder(name) && name.find('\0') == std::string::npos;
  return target;
}

void save_url_thread(shell::App app, shell::WindowPtr window, std::string url, std::string name) {
  const auto output = output_folder(app);
  const SaveTarget target = save_target(output, name);
  bool ok = false;
  if (target.allowed && is_web_url(url)) {
    const Place at = place(name);
    auto folder = target_folder(output, at);
    ok = folder && download_as(url, *folder, at.file);
  }
  report_saved(window, ok, target.path.string());
}

void save_data_thread(shell::App app, shell::WindowPtr window, std::string name, std::string data) {
  const auto output = output_folder(app);
  const SaveTarget target = save_target(output, name);
  bool ok = false;
  if (target.allowed) {
    const auto bytes = base64_decode(data);
    const Place at = place(name);
    auto folder = bytes ? target_folder(output, at) : nullptr;
    ok = folder && folder->write_replacing(at.file, *bytes);
  }
  report_saved(window, ok, target.path.string());
}

}  // namespace kelvo_app::bridge
