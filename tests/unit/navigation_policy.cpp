/*
 * Checks how navigation_policy decides each address. The main window may load it, the address may
 * be handed to the browser opener with the load refused, or the window may be sent to the sign-in
 * landing page. NavigationPolicyTest builds an App whose opener only records urls and registers a
 * RecordingWindow named main. The redirect happens on a thread of its own, so the fixture polls
 * that window's navigations. Each http or https case also checks that the web view's main-frame
 * rules, built from main_frame_web_pages and web_page_pattern, match exactly the pages the policy
 * loads.
 */
#include "main/navigation_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "shell/app_config.h"
#include "shell/gtk/main_frame_rules.h"
#include "support/recording_window.h"

namespace {

using kelvo_app::app::main_frame_web_pages;
using kelvo_app::app::navigation_policy;
using kelvo_app::app::redirect_main_window;
using kelvo_app::app::sign_in_landing;
using kelvo_app::shell::App;
using kelvo_app::shell::parse_url;
using kelvo_app::shell::gtk::web_page_pattern;
using kelvo_test::RecordingWindow;

class NavigationPolicyTest : public ::testing::Test {
 protected:
  NavigationPolicyTest() {
    // Default config and no state. Every url the policy hands to the browser is appended to
    // opened_.
    app_ = App::create({}, {}, [this](const std::string& url) {
      std::lock_guard lock(mutex_);
      opened_.push_back(url);
      return false;  // the policy must not care whether the browser came up
    });
    // The redirect looks up the window by the name main.
    app_.add_window(main_);
  }

  std::vector<std::string> opened() {
    std::lock_guard lock(mutex_);
    return opened_;
  }

  // The redirect runs on a thread of its own; wait for its one request.
  std::vector<std::string> navigations_after_redirect() {
    // Polls every 2 ms for up to 30 s and returns whatever has arrived. An empty result then fails
    // the comparison instead of hanging the test.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (main_->navigations().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return main_->navigations();
  }

  App app_;
  std::shared_ptr<RecordingWindow> main_ = std::make_shared<RecordingWindow>("main");
  std::mutex mutex_;
  std::vector<std::string> opened_;
};

// Load means the policy allows the address. Browser means it is refused and handed to the opener.
// Redirect means it is refused, nothing is opened, and the main window is sent to the landing
// page.
enum class Outcome { Load, Browser, Redirect };

TEST_F(NavigationPolicyTest, DecidesEachAddress) {
  struct Case {
    const char* url;
    Outcome outcome;
    const char* detail = "";  // Browser: the text handed over; Redirect: the query carried
  };
  const Case cases[] = {
      // our own pages and the always-local schemes
      {"kelvo://localhost/index.html", Outcome::Load},
      {"kelvo://localhost/kelvo-downloader/index.html?x=1", Outcome::Load},
      {"about:blank", Outcome::Load},
      {"data:text/plain,hallo", Outcome::Load},
      {"data:text/html,<p>hallo welt</p>", Outcome::Load},
      {"http://[::1]:8080/", Outcome::Browser, "http://[::1]:8080/"},
      {"blob:kelvo://localhost/6f1c2a3b-1111-2222-3333-444455556666", Outcome::Load},
      {"http://localhost:8080/page", Outcome::Load},
      {"https://app.localhost/", Outcome::Load},
      {"http://user:Pw@a.b.localhost:8080/x", Outcome::Load},
      {"http://evil.example/#@localhost/", Outcome::Browser, "http://evil.example/#@localhost/"},
      {"http://evil.example/?@localhost/", Outcome::Browser, "http://evil.example/?@localhost/"},
      // no host at all is local, whatever the scheme
      {"mailto:someone@example.org", Outcome::Load},
      {"tel:+49301234567", Outcome::Load},
      {"javascript:void(0)", Outcome::Load},
      {"file:///tmp/clip.mp4", Outcome::Load},
      // web addresses elsewhere go to the browser, the window stays
      {"https://example.org/page?a=1#top", Outcome::Browser, "https://example.org/page?a=1#top"},
      {"http://127.0.0.1:9000/", Outcome::Browser, "http://127.0.0.1:9000/"},
      {"http://notlocalhost/", Outcome::Browser, "http://notlocalhost/"},
      {"http://localhost.example.org/", Outcome::Browser, "http://localhost.example.org/"},
      {"https://EXAMPLE.org/Path", Outcome::Browser, "https://example.org/Path"},
      // the cloud service's sign-in pages load in the window, on either host, any scheme
      {"https://www.dropbox.com/oauth2/authorize?client_id=1", Outcome::Load},
      {"https://dropbox.com/oauth2/authorize", Outcome::Load},
      {"http://dropbox.com/oauth2/", Outcome::Load},
      {"https://WWW.Dropbox.COM/oauth2/authorize", Outcome::Load},
      {"https://www.dropbox.com/home", Outcome::Browser, "https://www.dropbox.com/home"},
      {"https://www.dropbox.com/OAuth2/authorize", Outcome::Browser, "https://www.dropbox.com/OAuth2/authorize"},
      {"https://api.dropbox.com/oauth2/token", Outcome::Browser, "https://api.dropbox.com/oauth2/token"},
      // other schemes with a foreign host are the web view's business
      {"ftp://example.org/file.bin", Outcome::Load},
      // sign-in returns come back into the window
      {"https://orvandas.example/kelvo-parcel/?code=abc%20d#frag", Outcome::Redirect, "code=abc%20d"},
      {"https://orvandas.example/kelvo-parcel/callback/done?state=7&error=denied", Outcome::Redirect,
       "state=7&error=denied"},
      {"https://orvandas.example/kelvo-parcel/?authcode=1", Outcome::Redirect, "authcode=1"},
      {"https://Orvandas.EXAMPLE/kelvo-parcel/?code=1", Outcome::Redirect, "code=1"},
      // ... and nothing that only looks like one
      {"https://orvandas.example/kelvo-parcel/?state=7", Outcome::Browser,
       "https://orvandas.example/kelvo-parcel/?state=7"},
      {"https://orvandas.example/kelvo-parcel/", Outcome::Browser, "https://orvandas.example/kelvo-parcel/"},
      {"https://orvandas.example/kelvo-parcel/#code=1", Outcome::Browser,
       "https://orvandas.example/kelvo-parcel/#code=1"},
      {"http://orvandas.example/kelvo-parcel/?code=1", Outcome::Browser,
       "http://orvandas.example/kelvo-parcel/?code=1"},
      {"https://orvandas.example/Kelvo-Parcel/?code=1", Outcome::Browser,
       "https://orvandas.example/Kelvo-Parcel/?code=1"},
      {"https://orvandas.example/kelvo-parcel?code=1", Outcome::Browser,
       "https://orvandas.example/kelvo-parcel?code=1"},
      // addresses a browser accepts although their percent signs start no escape
      {"kelvo://localhost/x%zz", Outcome::Load},
      {"kelvo://localhost/next?q=100%", Outcome::Load},
      {"https://example.com/?q=100%", Outcome::Browser, "https://example.com/?q=100%"},
      {"https://example.com/a%zz", Outcome::Browser, "https://example.com/a%zz"},
      {"https://example.com/#frag%zz", Outcome::Browser, "https://example.com/#frag%zz"},
      {"https://orvandas.example/kelvo-parcel/?code=%zz&x=100%", Outcome::Redirect, "code=%zz&x=100%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    {
      std::lock_guard lock(mutex_);
      opened_.clear();
    }
    // A fresh main window for each case keeps navigations recorded by an earlier redirect out of
    // this case's checks.
    auto fresh = std::make_shared<RecordingWindow>("main");
    main_ = fresh;
    app_.add_window(main_);

    auto target = parse_url(c.url);
    ASSERT_TRUE(target.has_value());
    // The web view stops in advance every main-frame web page but those the rules
    // name, so the rules must name exactly the web pages the policy lets load.
    if (target->scheme == "http" || target->scheme == "https") {
      bool named = false;
      for (const auto& page : main_frame_web_pages())
        named = named || std::regex_search(target->text, std::regex(web_page_pattern(page)));
      EXPECT_EQ(named, c.outcome == Outcome::Load);
    }
    const bool allowed = navigation_policy(app_, *target);
    switch (c.outcome) {
      case Outcome::Load:
        EXPECT_TRUE(allowed);
        EXPECT_TRUE(opened().empty());
        break;
      case Outcome::Browser:
        EXPECT_FALSE(allowed);
        EXPECT_EQ(opened(), std::vector<std::string>{c.detail});
        break;
      case Outcome::Redirect:
        EXPECT_FALSE(allowed);
        EXPECT_TRUE(opened().empty());
        // The landing page carries only the query of the sign-in return, without its fragment. For
        // example, "?code=abc%20d#frag" gives sign_in_landing("code=abc%20d").
        EXPECT_EQ(navigations_after_redirect(), std::vector<std::string>{sign_in_landing(c.detail)});
        break;
    }
    // Only a redirect may navigate the window itself. Load and browser cases must leave it
    // untouched.
    if (c.outcome != Outcome::Redirect) {
      EXPECT_TRUE(main_->navigations().empty());
    }
  }
}

// The landing page is the local origin's index page with the query appended unchanged. The policy
// lets it load, so the redirect ends in a page the window keeps.
TEST_F(NavigationPolicyTest, SignInLandingIsALocalPageThatLoads) {
  const std::string landing = sign_in_landing("code=abc&state=1");
  EXPECT_EQ(landing, std::string(kelvo_app::shell::kLocalOrigin) + "/kelvo-downloader/index.html?code=abc&state=1");
  auto target = parse_url(landing);
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(navigation_policy(app_, *target));
  EXPECT_TRUE(opened().empty());
}

// When called directly, redirect_main_window navigates before it returns, so no wait is needed.
// Text that does not parse as an address is ignored. With no window named main, nothing is
// navigated.
TEST_F(NavigationPolicyTest, RedirectNeedsTheMainWindowAndAnAddress) {
  redirect_main_window(app_, "not an address");
  EXPECT_TRUE(main_->navigations().empty());

  redirect_main_window(app_, "kelvo://localhost/kelvo-downloader/index.html?code=1");
  EXPECT_EQ(main_->navigations(), std::vector<std::string>{"kelvo://localhost/kelvo-downloader/index.html?code=1"});

  auto other = std::make_shared<RecordingWindow>("other");
  app_.remove_window("main");
  app_.add_window(other);
  redirect_main_window(app_, "kelvo://localhost/index.html");
  EXPECT_TRUE(other->navigations().empty());
}

}  // namespace
