#pragma once
#include <string>

namespace kelvo_test {

// Points XDG_CONFIG_HOME, XDG_DATA_HOME and XDG_CACHE_HOME below root and makes a
// do-nothing program the default handler for web, mail and phone addresses there, so a
// test that opens an address never starts a real browser.
void install_url_sink(const std::string& root);

}  // namespace kelvo_test
