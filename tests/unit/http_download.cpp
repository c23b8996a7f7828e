/*
 * Checks download_to_file, download_text and part_path against local test servers. The tests show
 * that a download goes through a ".part" file beside the destination, which replaces the
 * destination only on success and is removed on most failures. They also cover the 1000-byte
 * minimum, at most five redirects, http and https only, an overall deadline, and the https
 * options: a CA file and a refusal of plain http, also after a redirect.
 */
#include "bridge/http_download.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/local_server.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::bridge::download_text;
using kelvo_app::bridge::download_to_file;
using kelvo_app::bridge::DownloadOptions;
using kelvo_app::bridge::part_path;
using kelvo_test::LocalServer;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::write_file;

// Cycles through 23 characters starting at seed, so bodies from different seeds and sizes differ.
std::string bytes(std::size_t size, char seed = 'a') {
  std::string text(size, ' ');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>(seed + i % 23);
  return text;
}

// Routes: /file gives 5000 bytes and /sized-small 1000. /status/N answers with status N and a
// 4000-byte body, so a failure comes from the status and not the size. /hop/N redirects N more
// times before /file.
class HttpDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    server.serve("/file", bytes(5000));
    server.serve("/sized-small", bytes(1000));
    server.routes().Get("/status/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      response.status = std::stoi(request.matches[1]);
      response.set_content(bytes(4000, 'E'), "application/octet-stream");  // an error page with a body
    });
    server.routes().Get("/hop/(\\d+)", [](const httplib::Request& request, httplib::Response& response) {
      int left = std::stoi(request.matches[1]);
      // /hop/1 goes to /hop/0 and then to /file: two redirects. In general /hop/N makes N+1.
      response.set_redirect(left == 0 ? "/file" : "/hop/" + std::to_string(left - 1));
    });
    server.start();
  }
  std::string url(const std::string& path) const { return server.origin() + path; }

  LocalServer server;
  TempDir temp;
  fs::path destination = temp.path() / "clip.mp4";
  // The name part_path gives for clip.mp4.
  fs::path part = temp.path() / "clip.part";
};

// Only the file name's last extension is replaced; the "dir.d" folder is left alone. ".profile"
// and "README" have none, so ".part" is appended. "notes.part" becomes "notes.part.part", so the
// temporary file never equals the destination. "notes.PART" differs in case and becomes
// "notes.part".
TEST(PartPath, ReplacesTheLastExtension) {
  const std::pair<const char*, const char*> cases[] = {
      {"yt-dlp.exe", "yt-dlp.part"}, {"ffmpeg.gz", "ffmpeg.part"},   {"ffmpeg.zip", "ffmpeg.part"},
      {"clip.tar.gz", "clip.tar.part"}, {"README", "README.part"},   {".profile", ".profile.part"},
      {"x.", "x.part"},                 {"yt-dlp", "yt-dlp.part"},
      {"notes.part", "notes.part.part"}, {"notes.PART", "notes.part"},
  };
  for (auto [name, expected] : cases)
    EXPECT_EQ(part_path(fs::path("/t/dir.d") / name), fs::path("/t/dir.d") / expected) << name;
}

TEST_F(HttpDownload, MoreThanAThousandBytesIsNeeded) {
  // 0 and 1000 bytes fail and 1001 succeeds, so more than 1000 bytes are required.
  for (std::size_t size : {0u, 1000u, 1001u}) {
    SCOPED_TRACE(size);
    server.serve("/sized", bytes(size));
    bool ok = download_to_file(url("/sized"), destination);
    EXPECT_EQ(ok, size > 1000);
    EXPECT_FALSE(fs::exists(part));
    if (ok)
      EXPECT_EQ(read_file(destination), bytes(size));
    else
      EXPECT_FALSE(fs::exists(destination));
  }
}

// A stale part file is removed even though the request fails on its status.
TEST_F(HttpDownload, ErrorStatusRemovesAStalePartAndLeavesTheDestination) {
  for (int status : {404, 500}) {
    SCOPED_TRACE(status);
    write_file(destination, "the old file");
    write_file(part, "left from an earlier attempt");
    EXPECT_FALSE(download_to_file(url("/status/" + std::to_string(status)), destination));
    EXPECT_FALSE(fs::exists(part));
    EXPECT_EQ(read_file(destination), "the old file");
  }
}

// /hop/4 takes five redirects and succeeds; /hop/5 takes six and fails, so the limit is five.
TEST_F(HttpDownload, FollowsRedirectsUpToTheLimit) {
  EXPECT_TRUE(download_to_file(url("/hop/1"), destination));  // two hops to the file
  EXPECT_EQ(read_file(destination), bytes(5000));
  fs::remove(destination);
  EXPECT_TRUE(download_to_file(url("/hop/4"), destination));  // five hops
  EXPECT_FALSE(download_to_file(url("/hop/5"), destination));  // six
  EXPECT_FALSE(fs::exists(part));
}

// A destination that already ends in ".part" is not its own temporary file.
TEST_F(HttpDownload, DestinationNamedLikeATemporaryFileSurvivesAFailure) {
  // Its part file is keep.part.part.
  const fs::path named_part = temp.path() / "keep.part";
  write_file(named_part, "the old file");
  EXPECT_FALSE(download_to_file(url("/status/404"), named_part));
  // 1000 bytes is too few.
  EXPECT_FALSE(download_to_file(url("/sized-small"), named_part));
  EXPECT_EQ(read_file(named_part), "the old file");
  ASSERT_TRUE(download_to_file(url("/file"), named_part));
  EXPECT_EQ(read_file(named_part), bytes(5000));
  EXPECT_FALSE(fs::exists(temp.path() / "keep.part.part"));
}

TEST_F(HttpDownload, SuccessReplacesAnExistingDestination) {
  write_file(destination, "the old file");
  ASSERT_TRUE(download_to_file(url("/file"), destination));
  EXPECT_EQ(read_file(destination), bytes(5000));
  EXPECT_FALSE(fs::exists(part));
}

// The reply arrives gzip-encoded and must be decoded before it is written.
TEST_F(HttpDownload, UndoesTheContentCodingItAskedFor) {
  // The test server compresses text replies for a client that accepts gzip.
  LocalServer text_server;
  text_server.routes().Get("/page", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string(20000, 'x'), "text/plain");
  });
  text_server.start();
  ASSERT_TRUE(download_to_file(text_server.origin() + "/page", destination));
  EXPECT_EQ(read_file(destination), std::string(20000, 'x'));
}

TEST_F(HttpDownload, FailedRenameLeavesThePartFile) {
  // Renaming a file over a non-empty folder fails, so the finished part file stays with the full
  // body.
  fs::create_directories(destination / "inside");  // a folder with content cannot be replaced
  EXPECT_FALSE(download_to_file(url("/file"), destination));
  EXPECT_EQ(read_file(part), bytes(5000));
  EXPECT_TRUE(fs::is_directory(destination));
}

TEST_F(HttpDownload, RefusesOtherSchemes) {
  write_file(temp.path() / "local.bin", bytes(5000));
  for (std::string address : {"file://" + (temp.path() / "local.bin").string(),
                              "ftp://127.0.0.1:" + std::to_string(server.port()) + "/file",
                              "127.0.0.1:" + std::to_string(server.port()) + "/file",  // no scheme
                              std::string("not a url")}) {
    SCOPED_TRACE(address);
    // A stale part file is removed even when the address is refused before any connection.
    write_file(part, "stale");
    EXPECT_FALSE(download_to_file(address, destination));
    EXPECT_FALSE(fs::exists(destination));
    EXPECT_FALSE(fs::exists(part));
  }
}

TEST_F(HttpDownload, NoConnectionFails) {
  int closed_port;
  {
    LocalServer gone;
    gone.start();
    closed_port = gone.port();
  }
  EXPECT_FALSE(download_to_file("http://127.0.0.1:" + std::to_string(closed_port) + "/file", destination));
  EXPECT_FALSE(fs::exists(part));
}

TEST_F(HttpDownload, MissingFolderFails) {
  EXPECT_FALSE(download_to_file(url("/file"), temp.path() / "absent" / "clip.mp4"));
  // The missing folder is not created.
  EXPECT_FALSE(fs::exists(temp.path() / "absent"));
}

// The deadline covers the whole exchange: a body that stops flowing fails the download.
TEST(HttpDownloadDeadline, StalledBodyFailsAndLeavesNoPartFile) {
  LocalServer server;
  server.routes().Get("/stall", [&server](const httplib::Request&, httplib::Response& response) {
    // The reply announces 5000 bytes, sends 2000 and then holds for up to 30 seconds, against a
    // 1-second timeout.
    response.set_content_provider(
        5000, "application/octet-stream",
        [&server](std::size_t offset, std::size_t, httplib::DataSink& sink) {
          if (offset == 0) {
            std::string head = bytes(2000);
            return sink.write(head.data(), head.size());
          }
          // The wait ends early once the server stops, so tearing down the server does not wait
          // for the full 30 seconds.
          for (int i = 0; i < 3000 && !server.stopping(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          // Returning false aborts the reply unfinished.
          return false;
        });
  });
  server.start();
  TempDir temp;
  write_file(temp.path() / "clip.mp4", "the old file");
  DownloadOptions options;
  options.timeout_seconds = 1;
  EXPECT_FALSE(download_to_file(server.origin() + "/stall", temp.path() / "clip.mp4", options));
  EXPECT_FALSE(fs::exists(temp.path() / "clip.part"));
  EXPECT_EQ(read_file(temp.path() / "clip.mp4"), "the old file");
}

// secure serves a different body from plain. Its redirects point to plain http or back to itself.
// trusted allows https only and trusts the test server's certificate through its CA file.
class HttpsDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    plain.serve("/file", bytes(5000));
    plain.start();
    secure.serve("/file", bytes(5000, 'k'));
    secure.routes().Get("/to-plain", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(plain.origin() + "/file");
    });
    secure.routes().Get("/to-secure", [this](const httplib::Request&, httplib::Response& response) {
      response.set_redirect(secure.origin() + "/file");
    });
    secure.start();
    trusted.https_only = true;
    trusted.ca_file = secure.ca_file();
  }
  LocalServer plain;
  LocalServer secure{LocalServer::Kind::Https};
  DownloadOptions trusted;
  TempDir temp;
  fs::path destination = temp.path() / "tool";
};

TEST_F(HttpsDownload, TrustedCertificateWorks) {
  ASSERT_TRUE(download_to_file(secure.origin() + "/file", destination, trusted));
  EXPECT_EQ(read_file(destination), bytes(5000, 'k'));
  // A redirect that stays on https is followed.
  ASSERT_TRUE(download_to_file(secure.origin() + "/to-secure", destination, trusted));
}

TEST_F(HttpsDownload, UnknownCertificateFails) {
  DownloadOptions options;  // the client's own trust store does not know the test certificate
  EXPECT_FALSE(download_to_file(secure.origin() + "/file", destination, options));
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(HttpsDownload, HttpsOnlyRefusesPlainHttpAlsoAfterARedirect) {
  EXPECT_FALSE(download_to_file(plain.origin() + "/file", destination, trusted));
  EXPECT_FALSE(download_to_file(secure.origin() + "/to-plain", destination, trusted));
  EXPECT_FALSE(fs::exists(destination));
  // plain logged no request, so a redirect to http is refused before any connection to it.
  EXPECT_EQ(plain.requests().size(), 0u);
  DownloadOptions mixed = trusted;
  mixed.https_only = false;
  // With https_only off, the same redirect to plain http is followed.
  EXPECT_TRUE(download_to_file(secure.origin() + "/to-plain", destination, mixed));
}

TEST_F(HttpsDownload, TextIsCappedAndErrorsGiveNothing) {
  // The third argument is an inclusive cap: exactly 5000 bytes are returned whole.
  EXPECT_EQ(download_text(secure.origin() + "/file", trusted, 5000), bytes(5000, 'k'));
  // A body over the cap yields nothing, not a truncated text.
  EXPECT_EQ(download_text(secure.origin() + "/file", trusted, 4999), std::nullopt);
  EXPECT_EQ(download_text(secure.origin() + "/missing", trusted, 5000), std::nullopt);
}

}  // namespace
