#pragma once
// The configuration the shell is built from.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvo_app::shell {

// The local asset origin: every page of the program is served from here.
inline constexpr const char* kAssetScheme = "kelvo";
inline constexpr const char* kLocalOrigin = "kelvo://localhost";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build_metadata;
};

struct PackageDetails {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string short_name;
};

struct WindowIcon {
  std::vector<std::uint8_t> rgba;  // rows top-down, 4 bytes a pixel: R, G, B, A
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string png;  // the same picture as a PNG file: what the window shell installs and shows
};

// One shell command a page may call, and where from.
struct Grant {
  std::string command;
  std::string window_label;  // exact label ("main")
  bool local_origin_only = true;
};

struct AccessList {
  std::vector<Grant> grants;
  // Scope of the open-URL command: patterns with a trailing "*" for any rest.
  std::vector<std::string> open_url_scope;
};

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};
// Answers one request URL of the local asset origin.
using AssetServer = std::function<AssetResponse(const std::string& url)>;

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_folder;
  std::vector<std::string> bundle_icons;
  PackageDetails package;
  std::optional<WindowIcon> window_icon;
  AccessList access_list;
  AssetServer assets;
};

}  // namespace kelvo_app::shell
