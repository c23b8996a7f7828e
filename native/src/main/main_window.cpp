/*
 * Describes the main window and prepares the add-on script injected into it. windows_addon_source
 * fills placeholder tokens in an embedded script with the site origin, maker home page, build
 * edition and two folder places. page_folder_place renders a folder as the breadcrumb text those
 * places use. main_window_description gathers sizes, colour, both init scripts, the allowed
 * main-frame pages and the navigation policy, and open_main_window hands that description to the
 * app.
 */
#include "main/main_window.h"

#include <nlohmann/json.hpp>

#include "bridge/tools.h"
#include "config/site.h"
#include "main/navigation_policy.h"
#include "main/page_scripts.h"
#include "platform/files.h"
#include "util/text.h"

namespace kelvo_app::app {

namespace {

// Which row of the add-on's table of desktop words the page uses; set by the build.
constexpr std::string_view kPageEdition = KELVO_PAGE_EDITION;
constexpr std::string_view kEditionToken = "__KELVO_DESKTOP__";
// Quoted in the script, so the value goes in as a whole string literal.
constexpr std::string_view kDataPlaceToken = "'__KELVO_DATA_PLACE__'";
constexpr std::string_view kVideoPlaceToken = "'__KELVO_VIDEO_PLACE__'";
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  // The search resumes after the inserted value, so a value that itself contains the token is
  // never replaced again and the loop always ends.
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
}
}  // namespace

std::string page_folder_place(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& home) {
  std::filesystem::path shown = folder.lexically_normal();
  if (home) {
    // lexically_relative gives an empty path when there is no relation and a leading ".." when the
    // folder lies outside home; both cases keep the full path.
    auto below = shown.lexically_relative(home->lexically_normal());
    if (!below.empty() && *below.begin() != "..") shown = below;
  }
  std::string place;
  for (const auto& part : shown) {
    std::string name = util::decode_utf8_lossy(part.native());
    if (name.empty() || name == ".") continue;
    // The root component "/" is itself skipped below, so the first named part takes the slash:
    // "/tmp" becomes "/tmp › ".
    if (place.empty() && shown.has_root_directory() && name != "/") name = "/" + name;
    if (name != "/") place += name + " \u203a ";
  }
  return place;
}

std::string windows_addon_source() {
  std::string source(embedded_script("windows_addon.js"));
  std::string_view origin = config::kSiteOrigin;
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  replace_all(source, config::kScriptSiteOriginToken, origin);
  replace_all(source, config::kScriptHomePageToken, config::kMakerHomePage);
  replace_all(source, kEditionToken, kPageEdition);
  // ASCII-only JSON text is a JavaScript string literal whatever the folder's name holds.
  const auto home = platform::home_folder();
  for (const auto& [token, folder] : {std::pair{kDataPlaceToken, bridge::tools_base_folder()},
                                      std::pair{kVideoPlaceToken, bridge::output_base_folder()}}) {
    // The token includes its single quotes, so the JSON string's own double quotes take their
    // place.
    replace_all(source, token, nlohmann::json(page_folder_place(folder, home)).dump(-1, ' ', true));
  }
  return source;
}

shell::WindowDescription main_window_description(const shell::App& app) {
  shell::WindowDescription d;
  d.label = "main";
  d.page = "index.html";
  d.title = app.config().package.name;
  d.init_scripts.emplace_back(embedded_script("bridge_shim.js"));
  d.width = 1440;
  d.height = 900;
  d.min_width = 960;
  d.min_height = 600;
  d.maximized = true;
  d.background = shell::Rgba{0x1C, 0x1C, 0x1E, 0xFF};
  d.init_scripts.push_back(windows_addon_source());
  d.main_frame_web_pages = main_frame_web_pages();
  // The lambda holds its own copy of app, so the policy can still reach it for every navigation
  // after this function returns.
  d.on_navigation = [app](const shell::Url& target) { return navigation_policy(app, target); };
  return d;
}

std::optional<std::string> open_main_window(const shell::App& app) {
  return app.create_window(main_window_description(app));
}

}  // namespace kelvo_app::app
