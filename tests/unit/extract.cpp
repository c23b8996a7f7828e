/*
 * Checks that archive extraction writes only the wanted tool names, matched by the entry's last
 * path part after case folding, flat into a target folder, deletes the archive whatever the
 * outcome, and refuses encrypted, unsupported, corrupt, link, oversized or mis-sized entries
 * without leaving partial files. The zip table runs through one fixture: it seeds the tools
 * folder, builds the archive inside it, calls extract_from_zip, then compares results, expected
 * files and a full walk of the temporary tree. Separate tests cover the size cap, patched declared
 * sizes, a forked child under a file-size limit, and the tar.xz path.
 */
#include "bridge/extract.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "support/archives.h"
#include "support/tool_stand_ins.h"

namespace {

namespace fs = std::filesystem;
using kelvo_app::bridge::extract_from_tar_xz;
using kelvo_app::bridge::extract_from_zip;
using kelvo_test::read_file;
using kelvo_test::TempDir;
using kelvo_test::write_file;

using Kind = kelvo_test::EntryKind;
using Entry = kelvo_test::ArchiveEntry;
using kelvo_test::make_tar_xz;
using kelvo_test::make_zip;
using kelvo_test::noise;

// Both sizes are real byte counts: the cap test further down shows a noise(3000, …) entry passing
// a cap of 3000 and failing one of 2999.
const std::string kFfmpeg = noise(3000, 1);
const std::string kFfprobe = noise(2000, 2);

// One table row: the archive's entries, files placed in the tools folder first, the expected
// return value and the expected folder contents.
struct ZipCase {
  const char* what;
  std::vector<Entry> entries;
  std::map<std::string, std::string> before;  // files in the tools folder beforehand
  bool result;
  // Also the allow-list for the final walk, so a name must appear here, even with "", for any file
  // of that name to be tolerated.
  std::map<std::string, std::string> after;   // expected files; "" = must not exist
};

// GoogleTest prints a failing parameter through PrintTo; printing only the description keeps
// binary entry data out of the output.
void PrintTo(const ZipCase& c, std::ostream* out) { *out << c.what; }

class ZipExtraction : public ::testing::TestWithParam<ZipCase> {};

TEST_P(ZipExtraction, Table) {
  const ZipCase& c = GetParam();
  TempDir temp;
  const fs::path tools = temp.path() / "tools";
  fs::create_directories(tools);
  // Seeding happens before the archive exists, so tools already present can be checked to survive
  // or be replaced.
  for (const auto& [name, data] : c.before) write_file(tools / name, data);
  // The archive sits inside the tools folder, so the walk below also catches it if it is not
  // deleted.
  const fs::path archive = tools / "ffmpeg.zip";
  ASSERT_TRUE(make_zip(archive, c.entries));

  EXPECT_EQ(extract_from_zip(archive, tools, {"ffmpeg", "ffprobe"}), c.result);
  // Deletion is expected on success and failure alike.
  EXPECT_FALSE(fs::exists(archive));
  for (const auto& [name, data] : c.after) {
    if (data.empty())
      EXPECT_FALSE(fs::exists(tools / name)) << name;
    else
      EXPECT_EQ(read_file(tools / name), data) << name;
  }
  // Only tools files: nothing beside or above the tools folder.
  for (const auto& item : fs::recursive_directory_iterator(temp.path())) {
    // The recursive walk yields the tools folder itself; every other item must sit directly in it
    // and be named in c.after, which catches files written above the folder through "../" or
    // absolute entry names and leftover temporary files.
    if (item.path() == tools) continue;
    EXPECT_TRUE(item.path().parent_path() == tools && c.after.count(item.path().filename().string()))
        << item.path();
  }
}

const std::string kOld = "old ffprobe";

// Descriptions contain spaces, which test names may not, so cases are named case0, case1, and so
// on. Rows show that entries are handled in archive order: in the encrypted row ffmpeg is already
// written when the failure stops extraction, and ffprobe, which comes after it, is not. An
// unsupported method fails even for an unwanted entry. A link under a wanted name is skipped, yet
// the call still fails because ffmpeg is then missing. A trailing space or a ".exe" suffix
// prevents a match.
INSTANTIATE_TEST_SUITE_P(
    Cases, ZipExtraction,
    ::testing::Values(
        ZipCase{"sub-folders, later entry replaces the earlier",
                {{"a/ffmpeg", "first"}, {"b/ffmpeg", kFfmpeg}, {"bin/ffprobe", kFfprobe, Kind::Stored}},
                {}, true, {{"ffmpeg", kFfmpeg}, {"ffprobe", kFfprobe}}},
        ZipCase{"backslashes and upper case",
                {{"bin\\FFMPEG", kFfmpeg}, {"bin\\FfProbe", kFfprobe}},
                {}, true, {{"ffmpeg", kFfmpeg}, {"ffprobe", kFfprobe}, {"FFMPEG", ""}}},
        ZipCase{"folder entries never match",
                {{"ffmpeg/", "", Kind::Folder}, {"bin/", "", Kind::Folder}, {"bin/ffmpeg", kFfmpeg},
                 {"bin/ffprobe", kFfprobe}},
                {}, true, {{"ffmpeg", kFfmpeg}, {"ffprobe", kFfprobe}}},
        ZipCase{"an encrypted entry fails after earlier ones were written",
                {{"ffmpeg", kFfmpeg}, {"notes.txt", "private", Kind::Encrypted}, {"ffprobe", kFfprobe}},
                {}, false, {{"ffmpeg", kFfmpeg}, {"ffprobe", ""}}},
        ZipCase{"an unsupported method fails even for an unwanted entry",
                {{"ffmpeg", kFfmpeg}, {"readme", noise(500, 3), Kind::Bzip2}, {"ffprobe", kFfprobe}},
                {}, false, {{"ffmpeg", kFfmpeg}, {"ffprobe", ""}}},
        ZipCase{"a CRC mismatch writes nothing for the entry",
                {{"ffmpeg", kFfmpeg, Kind::BadCrc}, {"ffprobe", kFfprobe}},
                {}, false, {{"ffmpeg", ""}, {"ffprobe", ""}}},
        ZipCase{"a CRC mismatch keeps the tool that was there",
                {{"ffmpeg", kFfmpeg, Kind::BadCrc}}, {{"ffmpeg", "old ffmpeg"}}, false,
                {{"ffmpeg", "old ffmpeg"}, {"ffprobe", ""}}},
        ZipCase{"a missing wanted name fails",
                {{"bin/ffmpeg", kFfmpeg}}, {}, false, {{"ffmpeg", kFfmpeg}, {"ffprobe", ""}}},
        ZipCase{"a missing wanted name that exists already is fine",
                {{"bin/ffmpeg", kFfmpeg}}, {{"ffprobe", kOld}}, true,
                {{"ffmpeg", kFfmpeg}, {"ffprobe", kOld}}},
        ZipCase{"look-alike names do not match",
                {{"ffmpeg ", kFfmpeg}, {"ffmp\xd0\xb5g", kFfmpeg}, {"ffmpeg.exe", kFfmpeg},
                 {"FFPROBE\xc3\x9f", kFfprobe}},
                {}, false, {{"ffmpeg", ""}, {"ffprobe", ""}}},
        ZipCase{"a link entry is never written, not even under a wanted name",
                {{"ffmpeg", "/etc/passwd", Kind::Link}, {"bin/ffprobe", kFfprobe}},
                {}, false, {{"ffmpeg", ""}, {"ffprobe", kFfprobe}}},
        ZipCase{"path names land flat in the tools folder",
                {{"../x/ffmpeg", kFfmpeg}, {"/abs/../../ffprobe", kFfprobe}},
                {}, true, {{"ffmpeg", kFfmpeg}, {"ffprobe", kFfprobe}}}),
    [](const ::testing::TestParamInfo<ZipCase>& info) { return "case" + std::to_string(info.index); });

// Random bytes are no zip. The first call must fail and still delete the file. The second call
// gets a path that no longer exists, and the folder must end empty.
TEST(ZipExtractionFile, NotAnArchiveOrMissing) {
  TempDir temp;
  const fs::path archive = temp.path() / "deno.zip";
  write_file(archive, noise(5000, 9));
  EXPECT_FALSE(extract_from_zip(archive, temp.path(), {"deno"}));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_FALSE(extract_from_zip(archive, temp.path(), {"deno"}));  // the path names no file
  EXPECT_TRUE(fs::is_empty(temp.path()));
}

// Nothing is written for a refused entry: no tool, no temporary file.
void expect_only(const fs::path& folder, const std::vector<std::string>& names) {
  // The names are sorted so callers can pass a sorted list. An empty list also proves the archive
  // was deleted, because it lay in the same folder.
  std::vector<std::string> found;
  for (const auto& item : fs::directory_iterator(folder)) found.push_back(item.path().filename().string());
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, names);
}

// The optional fourth argument is a byte cap, and it is inclusive: a 3000-byte entry fails at 2999
// and passes at 3000.
TEST(ZipExtractionFile, AnEntryAboveTheCapIsRefused) {
  TempDir temp;
  const fs::path archive = temp.path() / "deno.zip";
  const std::string deno = noise(3000, 5);
  ASSERT_TRUE(make_zip(archive, {{"deno", deno}}));
  EXPECT_FALSE(extract_from_zip(archive, temp.path(), {"deno"}, 2999));
  expect_only(temp.path(), {});
  // The refused call deleted the archive, so it is built again.
  ASSERT_TRUE(make_zip(archive, {{"deno", deno}}));
  EXPECT_TRUE(extract_from_zip(archive, temp.path(), {"deno"}, 3000));
  EXPECT_EQ(read_file(temp.path() / "deno"), deno);
}

TEST(ZipExtractionFile, DataOfAnotherSizeThanDeclaredIsRefused) {
  TempDir temp;
  const fs::path archive = temp.path() / "deno.zip";
  const std::string deno(100000, 'd');  // expands from a few hundred bytes
  // Declared sizes below and above the real 100000 bytes, including off by one either way, must
  // all be refused and must leave no file.
  for (std::uint32_t declared : {1000u, 99999u, 100001u, 200000u}) {
    ASSERT_TRUE(make_zip(archive, {{"deno", deno}}));
    ASSERT_TRUE(kelvo_test::set_zip_declared_size(archive, declared));
    EXPECT_FALSE(extract_from_zip(archive, temp.path(), {"deno"})) << declared;
    expect_only(temp.path(), {});
  }
}

// An entry whose data outgrows its declared size is stopped there: a few hundred bytes
// that expand without end must not fill the disk before the size check. The file size
// limit kills the child at the first write beyond what one read may add.
TEST(ZipExtractionFile, ReadingStopsOnceAnEntryOutgrowsItsDeclaredSize) {
  TempDir temp;
  const fs::path archive = temp.path() / "deno.zip";
  constexpr std::uint32_t kDeclared = 1000;
  // 1000 declared bytes plus 128 KiB gives 132072 bytes, the most the child may write before the
  // kernel stops it.
  constexpr rlim_t kLimit = kDeclared + 128 * 1024;
  // 8 MiB of one repeated byte compresses to very little, so the archive stays small while its
  // data far outgrows the declared 1000 bytes.
  ASSERT_TRUE(make_zip(archive, {{"deno", std::string(8 << 20, 'd')}}));
  ASSERT_TRUE(kelvo_test::set_zip_declared_size(archive, kDeclared));
  const auto extract_within_limit = [&] {
    const rlimit limit{kLimit, kLimit};
    // With RLIMIT_FSIZE set, a write past the limit raises SIGXFSZ, whose default action ends the
    // process, so such a child never reaches _exit.
    setrlimit(RLIMIT_FSIZE, &limit);
    // The exit code is inverted: it is 0 only when extraction returns false. _exit leaves at once,
    // without running exit handlers in the forked child.
    _exit(extract_from_zip(archive, temp.path(), {"deno"}) ? 1 : 0);
  };
  // EXPECT_EXIT runs the lambda in a child process, so the lowered limit never reaches the test
  // process. The empty pattern accepts any stderr output.
  EXPECT_EXIT(extract_within_limit(), ::testing::ExitedWithCode(0), "");
}

TEST(TarXzExtraction, AnEntryAboveTheCapIsRefused) {
  TempDir temp;
  const fs::path archive = temp.path() / "ffmpeg.tar.xz";
  // The entry sits under bin/, yet the cap still applies to it by its base name.
  ASSERT_TRUE(make_tar_xz(archive, {{"bin/ffmpeg", kFfmpeg}}));
  // One byte under the entry's size is refused, and the archive is gone too.
  EXPECT_FALSE(extract_from_tar_xz(archive, temp.path(), {"ffmpeg"}, kFfmpeg.size() - 1));
  expect_only(temp.path(), {});
}

TEST(TarXzExtraction, TakesRegularFilesFlatAndDeletesTheArchive) {
  TempDir temp;
  const fs::path archive = temp.path() / "ffmpeg.tar.xz";
  // Folder entries, a non-wanted doc file and the extra link given as the last argument must all
  // be passed over.
  ASSERT_TRUE(make_tar_xz(archive,
              {{"ffmpeg-master-latest-linux64-gpl/", "", Kind::Folder},
               {"ffmpeg-master-latest-linux64-gpl/bin/", "", Kind::Folder},
               {"ffmpeg-master-latest-linux64-gpl/bin/ffmpeg", kFfmpeg},
               {"ffmpeg-master-latest-linux64-gpl/bin/ffprobe", kFfprobe},
               {"ffmpeg-master-latest-linux64-gpl/doc/ffmpeg.html", "<html>"}},
              "ffmpeg-master-latest-linux64-gpl/lib/ffprobe"));
  // Nested entries land flat in the target folder.
  ASSERT_TRUE(extract_from_tar_xz(archive, temp.path(), {"ffmpeg", "ffprobe"}));
  EXPECT_FALSE(fs::exists(archive));
  EXPECT_EQ(read_file(temp.path() / "ffmpeg"), kFfmpeg);
  EXPECT_EQ(read_file(temp.path() / "ffprobe"), kFfprobe);  // the link is no match
  EXPECT_FALSE(fs::is_symlink(temp.path() / "ffprobe"));
}

TEST(TarXzExtraction, ATruncatedArchiveFails) {
  TempDir temp;
  const fs::path archive = temp.path() / "ffmpeg.tar.xz";
  // The large noise entry fills most of the compressed stream, so cutting 5000 bytes off the end
  // breaks it.
  ASSERT_TRUE(make_tar_xz(archive, {{"bin/ffprobe", kFfprobe}, {"bin/ffmpeg", noise(200000, 4)}}));
  std::string bytes = read_file(archive);
  write_file(archive, bytes.substr(0, bytes.size() - 5000));
  EXPECT_FALSE(extract_from_tar_xz(archive, temp.path(), {"ffmpeg", "ffprobe"}));
  EXPECT_FALSE(fs::exists(archive));
  // The broken entry leaves no file, and the archive is still deleted.
  EXPECT_FALSE(fs::exists(temp.path() / "ffmpeg"));
}

}  // namespace
