/*
 * Tests two things: reading the SHA-256 digest for one named file out of a checksum list of
 * "digest, separator, name" lines, and hashing a file on disk. listed_sha256 must match the name
 * exactly and accept the two-space, space-star and tab separators. It must lower the hex and
 * return nothing for short, non-hex or absent entries. sha256_file returns lower-case hex, or
 * nothing for a missing file.
 */
#include "bridge/checksum.h"

#include <gtest/gtest.h>

#include "support/tool_stand_ins.h"

namespace {

using kelvo_app::bridge::listed_sha256;
using kelvo_app::bridge::sha256_file;

const std::string kA(64, 'a');
// kB mixes letter cases on purpose, and kBLower is the lowered form the lookup must return.
const std::string kB = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789ABCDEF";
const std::string kBLower = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

TEST(Checksum, ListGivesTheDigestOfExactlyTheNamedFile) {
  // Look-alike names stand before and after the wanted entry, and its own line ends in CRLF. The
  // match can succeed only if the carriage return is dropped and prefixes and suffixes are
  // rejected.
  const std::string list = kA + "  yt-dlp_linux_aarch64\n" + kB + "  yt-dlp_linux\r\n" + kA + "  yt-dlp\n";
  const struct {
    const char* what;
    std::string list, name;
    std::optional<std::string> digest;
  } cases[] = {
      {"exact name, upper-case hex lowered, CRLF", list, "yt-dlp_linux", kBLower},
      {"a longer name is no match", kA + "  yt-dlp_linux_aarch64\n", "yt-dlp_linux", std::nullopt},
      {"a shorter name is no match", kA + "  yt-dlp\n", "yt-dlp_linux", std::nullopt},
      {"a name in a folder is no match", kA + "  old/yt-dlp_linux\n", "yt-dlp_linux", std::nullopt},
      {"a longer name ending alike is no match", kA + "  xyt-dlp_linux\n", "yt-dlp_linux", std::nullopt},
      {"marker before a name in a folder", kA + " *old/yt-dlp_linux\n", "yt-dlp_linux", std::nullopt},
      {"the exact line after look-alikes", kB + "  old/yt-dlp_linux\n" + kB + " *xyt-dlp_linux\n" + kA +
           " *yt-dlp_linux\n", "yt-dlp_linux", kA},
      {"binary-mode marker", kA + " *ffmpeg.tar.xz", "ffmpeg.tar.xz", kA},
      {"tab as separator", kA + "\tffmpeg.tar.xz", "ffmpeg.tar.xz", kA},
      {"digest too short", kA.substr(1) + "  ffmpeg.tar.xz", "ffmpeg.tar.xz", std::nullopt},
      {"digest not hex", std::string(64, 'g') + "  ffmpeg.tar.xz", "ffmpeg.tar.xz", std::nullopt},
      {"name in other letter case", kA + "  FFMPEG.tar.xz", "ffmpeg.tar.xz", std::nullopt},
      {"empty list", "", "ffmpeg.tar.xz", std::nullopt},
      {"an HTML page", "<html><body>Not Found</body></html>", "ffmpeg.tar.xz", std::nullopt},
  };
  // Each case is named in the failure message, since many share the same list and name.
  for (const auto& c : cases) EXPECT_EQ(listed_sha256(c.list, c.name), c.digest) << c.what;
}

TEST(Checksum, FileDigestIsLowerCaseHex) {
  kelvo_test::TempDir temp;
  kelvo_test::write_file(temp.path() / "abc", "abc");
  EXPECT_EQ(sha256_file(temp.path() / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A missing file gives an empty optional, not an empty string.
  EXPECT_EQ(sha256_file(temp.path() / "absent"), std::nullopt);
}

}  // namespace
