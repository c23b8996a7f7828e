/*
 * Checks that gunzip_file writes the target only when the first gzip member decodes whole and its
 * trailer's CRC-32 and length match, within a size cap, and that the result is runnable. On any
 * failure the target keeps its earlier content or stays absent, and no other file is left in the
 * folder.
 */
#include "bridge/gunzip.h"

#include <gtest/gtest.h>

#include <set>

#include "platform/files.h"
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

using Names = std::set<std::string>;

// Collects the folder's names as a set, so a comparison fails on any extra file, such as a
// leftover temporary one.
Names entries(const fs::path& folder) {
  Names names;
  for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
  return names;
}

// The gzip trailer is the last 8 bytes: CRC-32, then the uncompressed length. from_end 8 hits the
// CRC's first byte and 4 the length's first byte; xor with 0x01 flips one bit.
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
    // The default cap applies, as no third argument is given.
    EXPECT_EQ(gunzip_file(temp.path() / "ffmpeg.gz", temp.path() / "ffmpeg"), c.ok);
    if (c.ok) {
      EXPECT_EQ(read_file(temp.path() / "ffmpeg"), kProgram);
      // A decoded tool must also come out runnable.
      EXPECT_TRUE(kelvo_app::platform::runnable_file(temp.path() / "ffmpeg"));
    }
    // A failed decoding leaves no part of the tool under any name.
    EXPECT_EQ(entries(temp.path()), c.ok ? (Names{"ffmpeg", "ffmpeg.gz"}) : Names{"ffmpeg.gz"});
  }
}

// The tool is whole or as it was: a decoding that fails, or grows past the cap, leaves an
// earlier file untouched.
TEST(Gunzip, FailureLeavesTheEarlierFileAndTheCapHolds) {
  // The cap is inclusive: exactly the program's size passes, one byte less fails.
  const std::string good = kelvo_test::gzip(kProgram);
  const struct {
    const char* what;
    std::string stream;
    std::uint64_t cap;
    bool ok;
  } cases[] = {
      {"at the cap", good, kProgram.size(), true},
      {"one byte past the cap", good, kProgram.size() - 1, false},
      {"cut short", good.substr(0, good.size() / 2), kelvo_app::bridge::kArchiveEntryCap, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir temp;
    write_file(temp.path() / "ffmpeg.gz", c.stream);
    // An earlier tool is placed at the target to prove failure leaves it unchanged.
    write_file(temp.path() / "ffmpeg", "earlier tool");
    EXPECT_EQ(gunzip_file(temp.path() / "ffmpeg.gz", temp.path() / "ffmpeg", c.cap), c.ok);
    EXPECT_EQ(read_file(temp.path() / "ffmpeg"), c.ok ? kProgram : "earlier tool");
    // Success or failure, only the source and target remain.
    EXPECT_EQ(entries(temp.path()), (Names{"ffmpeg", "ffmpeg.gz"}));
  }
}

TEST(Gunzip, MissingSourceCreatesNothing) {
  TempDir temp;
  EXPECT_FALSE(gunzip_file(temp.path() / "absent.gz", temp.path() / "ffmpeg"));
  EXPECT_FALSE(fs::exists(temp.path() / "ffmpeg"));
}

// The target's parent folder does not exist, so writing must fail.
TEST(Gunzip, UnwritableTargetFails) {
  TempDir temp;
  write_file(temp.path() / "ffmpeg.gz", kelvo_test::gzip(kProgram));
  EXPECT_FALSE(gunzip_file(temp.path() / "ffmpeg.gz", temp.path() / "absent" / "ffmpeg"));
}

}  // namespace
