#include "shell/url.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kelvo_app::shell::parse_url;

TEST(ParseUrl, FoldsSchemeAndHostOnly) {
  struct Case {
    std::string in, scheme, host, path, text;
  };
  const std::vector<Case> cases = {
      {"HTTP://EXAMPLE.com", "http", "example.com", "/", "http://example.com/"},
      {"https://Example.COM/A/b?Q=1#F", "https", "example.com", "/A/b", "https://example.com/A/b?Q=1#F"},
      // User name and password are not part of the host: their letters stay as written.
      {"https://User:PassWord@Example.COM/x", "https", "example.com", "/x", "https://User:PassWord@example.com/x"},
      {"https://[::1]:8080", "https", "::1", "/", "https://[::1]:8080/"},
      {"kelvo://localhost", "kelvo", "localhost", "/", "kelvo://localhost/"},
      {"mailto:Someone@Example.com", "mailto", "", "Someone@Example.com", "mailto:Someone@Example.com"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host.value_or(""), c.host) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->text, c.text) << c.in;
  }
  for (auto text : {"", "no scheme here", "://x"}) EXPECT_FALSE(parse_url(text)) << text;
}

}  // namespace
