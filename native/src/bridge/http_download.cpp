#include "bridge/http_download.h"

#include <curl/curl.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>

namespace kelvo_app::bridge {

namespace {

namespace fs = std::filesystem;

// Receives body bytes; false stops the transfer as a failure.
using Sink = std::function<bool(const char* data, std::size_t size)>;

std::size_t write_to_sink(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t total = size * count;
  return (*sink)(data, total) ? total : 0;  // a short count makes the transfer fail
}

// One GET with a fresh client: true when the final response is below 400 and its whole
// body reached the sink before the deadline.
bool fetch(const std::string& url, const DownloadOptions& options, Sink sink) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  // Parsed strictly: a text without a scheme is no URL (curl would guess "http").
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> parsed(curl_url(), curl_url_cleanup);
  if (!parsed || curl_url_set(parsed.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return false;
  const char* protocols = options.https_only ? "https" : "http,https";
  curl_easy_setopt(curl, CURLOPT_CURLU, parsed.get());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, options.timeout_seconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_PROXY, "");  // no proxy from the environment
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 128L * 1024);  // fewer, larger reads from the socket
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_to_sink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  CURLcode result = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return result == CURLE_OK;
}

}  // namespace

fs::path part_path(const fs::path& destination) {
  std::string name = destination.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0)
    name += ".part";
  else if (name.substr(dot + 1) == "part")
    name += ".part";  // never the destination itself: a failed download would delete it
  else
    name = name.substr(0, dot + 1) + "part";
  return destination.parent_path() / name;
}

bool download_to_file(const std::string& url, const fs::path& destination,
                      const DownloadOptions& options) {
  const fs::path parent = destination.parent_path();
  auto folder = platform::Folder::open(parent.empty() ? fs::path(".") : parent);
  return folder && download_into(url, *folder, destination.filename().string(), options);
}

bool download_into(const std::string& url, const platform::Folder& folder, const std::string& name,
                   const DownloadOptions& options) {
  const std::string part = part_path(name).string();
  // A FIFO, device or socket at the name stays; nothing is fetched for it.
  if (folder.entry_kind(name) == platform::EntryKind::Other) return false;
  std::unique_ptr<platform::WriteFile> file;
  std::uint64_t size = 0;
  bool write_failed = false;

  // The ".part" file is created only once the final response's body begins, as a new
  // file: whatever was left at its name (a link, a FIFO) is removed, never opened.
  bool fetched = fetch(url, options, [&](const char* data, std::size_t length) {
    if (!file) {
      folder.remove(part);
      file = folder.create_new(part, options.program ? platform::Folder::NewFile::Program
                                                     : platform::Folder::NewFile::Data);
      if (!file) return false;
    }
    constexpr std::size_t kPiece = 8 * 1024;
    for (std::size_t done = 0; done < length;) {
      std::size_t piece = std::min(kPiece, length - done);
      if (!file->write(data + done, piece)) {
        write_failed = true;
        return false;
      }
      done += piece;
    }
    size += length;
    return true;
  });
  if (file && !file->close()) write_failed = true;
  // A failure, or a body of 1,000 bytes or less, leaves no ".part" behind, also not one
  // left by an earlier attempt.
  if (!fetched || write_failed || !file || size <= 1000) {
    folder.remove(part);
    return false;
  }
  if (folder.entry_kind(name) == platform::EntryKind::Other) {
    folder.remove(part);
    return false;
  }
  // rename(2) keeps the file's times: its age is that of the last write.
  return folder.rename(part, name);
}

std::optional<std::string> download_text(const std::string& url, const DownloadOptions& options,
                                         std::size_t max_bytes) {
  std::string body;
  bool fetched = fetch(url, options, [&](const char* data, std::size_t size) {
    if (size > max_bytes - body.size()) return false;
    body.append(data, size);
    return true;
  });
  if (!fetched) return std::nullopt;
  return body;
}

}  // namespace kelvo_app::bridge
