#pragma once
#include <string>
#include <vector>

#include "shell/app.h"
#include "shell/url.h"

namespace kelvo_app::app {

// Decides whether the main window may load target; false cancels the load.
// Web addresses that are not ours go to the default browser instead.
bool navigation_policy(const shell::App& app, const shell::Url& target);

// The web pages the policy lets the main window show: local hosts and the cloud
// service's sign-in pages. The window shows no other web page in its main frame.
std::vector<shell::WebPageRule> main_frame_web_pages();

// Sends the main window to target; run on a thread of its own.
void redirect_main_window(shell::App app, std::string target);

// Where the window goes after a sign-in return carrying query.
std::string sign_in_landing(const std::string& query);

}  // namespace kelvo_app::app
