/*
 * Decides what the main window may load. Local schemes, URLs without a host and localhost hosts
 * load in place, and so do the cloud service's /oauth2/ pages on the listed hosts. A return to the
 * site's kelvo-parcel folder carrying code= or error= is cancelled; a detached thread then sends
 * the main window to the local downloader page with the same query. Other http and https addresses
 * go to the default browser, and the remaining schemes load.
 */
#include "main/navigation_policy.h"

#include <array>
#include <string_view>

#include "config/site.h"
#include "platform/thread.h"
#include "shell/app_config.h"

namespace kelvo_app::app {

namespace {

constexpr std::array<std::string_view, 5> kLocalSchemes = {shell::kAssetScheme, "asset", "about", "blob",
                                                           "data"};
constexpr std::string_view kLocalHost = "localhost";
constexpr std::string_view kLocalHostSuffix = ".localhost";
constexpr std::string_view kSignInPathPrefix = "/oauth2/";
constexpr std::string_view kParcelFolder = "kelvo-parcel/";

bool is_local(const shell::Url& target) {
  for (auto scheme : kLocalSchemes)
    if (target.scheme == scheme) return true;
  if (!target.host) return true;
  const std::string& host = *target.host;
  return host == kLocalHost || (host.size() > kLocalHost.size() && host.ends_with(kLocalHostSuffix));
}

bool is_cloud_sign_in(const shell::Url& target) {
  if (!target.host || !target.path.starts_with(kSignInPathPrefix)) return false;
  for (auto host : config::kCloudSignInHosts)
    if (*target.host == host) return true;
  return false;
}

bool is_sign_in_return(const shell::Url& target) {
  std::string prefix = std::string(config::kSiteOrigin) + std::string(kParcelFolder);
  // The prefix is matched on the whole URL text, and the markers may sit anywhere in the query, as
  // in "state=1&code=x".
  if (!target.text.starts_with(prefix) || !target.query) return false;
  return target.query->find("code=") != std::string::npos || target.query->find("error=") != std::string::npos;
}

}  // namespace

// The store holds no page below /kelvo-parcel/: its start page would answer there
// and redirect relatively, one folder deeper each time, without end. The
// downloader page is where the start page leads anyway, so the return lands there.
std::string sign_in_landing(const std::string& query) {
  return std::string(shell::kLocalOrigin) + "/kelvo-downloader/index.html?" + query;
}

std::vector<shell::WebPageRule> main_frame_web_pages() {
  // localhost is allowed under every path, while each sign-in host is allowed only under the
  // sign-in prefix.
  std::vector<shell::WebPageRule> pages{{std::string(kLocalHost), true, "/"}};
  for (auto host : config::kCloudSignInHosts)
    pages.push_back({std::string(host), false, std::string(kSignInPathPrefix)});
  return pages;
}

bool navigation_policy(const shell::App& app, const shell::Url& target) {
  const bool local = is_local(target);
  if (is_cloud_sign_in(target)) return true;
  if (is_sign_in_return(target)) {
    // The landing URL is built now from the query and moved into the thread. The load itself is
    // cancelled at once.
    platform::spawn_detached([app, landing = sign_in_landing(*target.query)] {
      redirect_main_window(app, landing);
    });
    return false;
  }
  if (local) return true;
  if (target.scheme == "http" || target.scheme == "https") {
    app.open_url(target.text);
    return false;
  }
  // Schemes that are neither local nor web, such as mailto, fall through to here and may load.
  return true;
}

void redirect_main_window(shell::App app, std::string target) {
  auto window = app.window("main");
  if (!window) return;
  // A target that does not parse is dropped silently, just as when there is no main window.
  if (!shell::parse_url(target)) return;
  window->navigate(std::move(target));
}

}  // namespace kelvo_app::app
