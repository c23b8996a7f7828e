#include "bridge/gunzip.h"

#include <gtest/gtest.h>

#include "support/archives.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::bridge::gunzip_file;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::write_file;

// Larger than one read of the decoder, so the stream spans several pieces.
const std::string kProgram = kelvo_test::noise(100'000, 7);

std::string with_byte_flipped(std::string bytes, std::size_t from_end) {
  bytes[bytes.size() - from_end] ^= 0x01;
  return bytes;
}

TEST(Gunzip, DecodesOnlyAnIntactStream) {
  const std::string good = kelvo_test::gzip(kProgram);
  const struct {
    const char* what;
    std::string stream;
    bool ok;
  } cases[] = {
      {"intact", good, true},
      {"bytes after the first member are not part of it", good + "trailing", true},
      {"CRC-32 does not match", with_byte_flipped(good, 8), false},
      {"length does not match", with_byte_flipped(good, 4), false},
      {"cut short", good.substr(0, good.size() / 2), false},
      {"trailer missing", good.substr(0, good.size() - 8), false},
      {"a web page, not gzip", "<html>" + std::string(2000, '-') + "</html>", false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    write_file(temp.path() / "ffmpeg.gz", c.stream);
    EXPECT_EQ(gunzip_file(temp.path() / "ffmpeg.gz", temp.path() / "ffmpeg"), c.ok);
    if (c.ok) {
      EXPECT_EQ(read_file(temp.path() / "ffmpeg"), kProgram);
    }
  }
}

TEST(Gunzip, MissingSourceCreatesNothing) {
  TempDir temp;
  EXPECT_FALSE(gunzip_file(temp.path() / "absent.gz", temp.path() / "ffmpeg"));
  EXPECT_FALSE(fs::exists(temp.path() / "ffmpeg"));
}

TEST(Gunzip, UnwritableTargetFails) {
  TempDir temp;
  write_file(temp.path() / "ffmpeg.gz", kelvo_test::gzip(kProgram));
  EXPECT_FALSE(gunzip_file(temp.path() / "ffmpeg.gz", temp.path() / "absent" / "ffmpeg"));
}

}  // namespace
