#include "main/main_window.h"

#include "config/site.h"
#include "main/navigation_policy.h"
#include "main/page_scripts.h"

namespace kelvo_app::app {

namespace {
void replace_all(std::string& text, std::string_view token, std::string_view value) {
  for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + value.size()))
    text.replace(at, token.size(), value);
}
}  // namespace

std::string windows_addon_source() {
  std::string source(embedded_script("windows_addon.js"));
  std::string_view origin = config::kSiteOrigin;
  if (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
  replace_all(source, config::kScriptSiteOriginToken, origin);
  replace_all(source, config::kScriptHomePageToken, config::kMakerHomePage);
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
  d.on_navigation = [app](const shell::Url& target) { return navigation_policy(app, target); };
  return d;
}

std::optional<std::string> open_main_window(const shell::App& app) {
  return app.create_window(main_window_description(app));
}

}  // namespace kelvo_app::app
