/*
 * Builds the program's fixed configuration: names, an asset handler over the embedded file table,
 * the window icon, package data taken from the built-in version text, and the commands granted to
 * the "main" window. parse_version reads a Semantic Versioning string in three steps. It cuts off
 * build metadata after the first "+", then the pre-release after the first "-", then reads three
 * dot-separated numbers with parse_number. valid_identifiers checks both suffixes.
 */
#include "config/app_context.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>

#include "config/asset_store.h"
#include "config/window_icon.h"
#include "platform/fatal.h"
#include "shell/ipc_names.h"

namespace kelvo_app::config {

namespace {

constexpr std::string_view kWindowLabel = "main";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), is_digit); }

// A numeric identifier: "0" or digits without a leading zero, within 64 bits.
std::optional<std::uint64_t> parse_number(std::string_view text) {
  // Rejects empty text, any non-digit and a leading zero, so "0" passes but "01" does not.
  if (!all_digits(text) || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Checks for overflow before multiplying: value * 10 + digit fits only if value <= (UINT64_MAX
    // - digit) / 10. For 18446744073709551616 the last step has value 1844674407370955161 against
    // a limit of 1844674407370955160, so it fails.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// Dot-separated, non-empty identifiers of ASCII letters, digits and "-";
// numeric pre-release identifiers take no leading zero.
bool valid_identifiers(std::string_view text, bool pre_release) {
  std::size_t start = 0;
  for (;;) {
    // find gives npos for the last identifier; min turns that into the end of the text.
    std::size_t end = std::min(text.find('.', start), text.size());
    std::string_view id = text.substr(start, end - start);
    // An empty piece rejects an empty suffix and any leading, trailing or doubled dot, as in
    // "rc..1".
    if (id.empty()) return false;
    for (char c : id) {
      bool ok = is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    // Only all-digit pre-release identifiers fall under this: "0" and "0a" pass, "01" fails.
    if (pre_release && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    if (end == text.size()) return true;
    start = end + 1;
  }
}

// Grants each of the two listed commands to the "main" window and limits URL opening to the four
// scheme patterns.
shell::AccessList access_list() {
  shell::AccessList list;
  for (const char* command : {shell::kOpenUrlCommand, shell::kRevealItemCommand})
    list.grants.push_back({command, std::string(kWindowLabel), true});
  // The path-opening command stands in no grant.
  list.open_url_scope = {"mailto:*", "tel:*", "http://*", "https://*"};
  return list;
}

}  // namespace

std::optional<shell::Version> parse_version(std::string_view text) {
  shell::Version version;
  // Build metadata is cut off first, so a "-" inside it, as in "1.0.0+build-7", is not taken for a
  // pre-release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    version.build_metadata = std::string(text.substr(plus + 1));
    if (!valid_identifiers(version.build_metadata, false)) return std::nullopt;
    text = text.substr(0, plus);
  }
  // The first "-" starts the pre-release, which may itself contain "-": "1.0.0-rc-1" gives "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    version.pre_release = std::string(text.substr(dash + 1));
    if (!valid_identifiers(version.pre_release, true)) return std::nullopt;
    text = text.substr(0, dash);
  }
  std::uint64_t* parts[] = {&version.major, &version.minor, &version.patch};
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t end = i < 2 ? text.find('.') : text.size();
    if (end == std::string_view::npos) return std::nullopt;
    auto number = parse_number(text.substr(0, end));
    if (!number) return std::nullopt;
    *parts[i] = *number;
    // For patch, end equals the size, so min keeps remove_prefix within bounds.
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return version;
}

shell::AppConfig build_app_context(AssetTable assets) {
  shell::AppConfig config;
  config.product_name = std::string(kProductName);
  config.version = std::string(kVersionText);
  config.identifier = std::string(kIdentifier);
  config.frontend_folder = "../dist";
  config.bundle_icons = {"icons/icon.ico", "icons/icon.png"};
  // The handler keeps its own copy of the table view and passes each request URL to
  // serve_asset_request.
  config.assets = [table = std::move(assets)](const std::string& url) { return serve_asset_request(table, url); };
  config.window_icon = embedded_window_icon();

  // The built-in version text is checked here; when it does not parse, the failure goes to
  // platform::fatal before any package data is filled in.
  auto version = parse_version(config.version);
  if (!version) platform::fatal("Die eingebaute Version ist ungültig: " + config.version);
  config.package = {config.product_name, std::move(*version), "ORVANDA GmbH",
                    "Kelvo App \u2013 ORVANDA", "kelvo-downloader"};
  config.access_list = access_list();
  return config;
}

}  // namespace kelvo_app::config
