#pragma once
// The site-function relay: one HTTP exchange with the maker's site on behalf of a page.
#include <string_view>

#include "shell/app.h"

namespace kelvo_app::app {

// Returns at once; settles call.responder later, off the UI thread.
void qb_fetch(shell::Invocation& call);

// qb_fetch with the accepted origin as a parameter (qb_fetch passes config::kSiteOrigin).
void qb_fetch_with_origin(shell::Invocation& call, std::string_view origin);

}  // namespace kelvo_app::app
