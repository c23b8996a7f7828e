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
      {"http://Example.com?x=1", "http", "example.com", "/", "http://example.com/?x=1"},
      // A browser takes a lone or malformed percent sign as it stands.
      {"https://example.com/?q=100%", "https", "example.com", "/", "https://example.com/?q=100%"},
      {"https://example.com/a%zz", "https", "example.com", "/a%zz", "https://example.com/a%zz"},
      {"https://example.com/#frag%zz", "https", "example.com", "/", "https://example.com/#frag%zz"},
      {"kelvo://localhost/x%zz", "kelvo", "localhost", "/x%zz", "kelvo://localhost/x%zz"},
      {" \thttps://exa\nmple.com/a b\n", "https", "example.com", "/a b", "https://example.com/a b"},
      {"file:///tmp/clip.mp4", "file", "", "/tmp/clip.mp4", "file:///tmp/clip.mp4"},
      {"about:blank", "about", "", "blank", "about:blank"},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.in);
    ASSERT_TRUE(url) << c.in;
    EXPECT_EQ(url->scheme, c.scheme) << c.in;
    EXPECT_EQ(url->host.value_or(""), c.host) << c.in;
    EXPECT_EQ(url->path, c.path) << c.in;
    EXPECT_EQ(url->text, c.text) << c.in;
  }
  for (auto text : {"", "no scheme here", "://x", "1http://x/", "ht tp://x/", "http://[::1/", "http://x:8o/"})
    EXPECT_FALSE(parse_url(text)) << text;
}

TEST(ParseUrl, QueryIsTheTextBetweenQuestionMarkAndHash) {
  EXPECT_FALSE(parse_url("https://a.example/p#x?y")->query);
  EXPECT_EQ(parse_url("https://a.example/p?")->query, "");
  EXPECT_EQ(parse_url("https://a.example/p?code=%zz#f?g")->query, "code=%zz");
}

}  // namespace
