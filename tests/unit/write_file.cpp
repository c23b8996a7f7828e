// A file written in pieces handed to the system together: every byte arrives in order,
// whatever the size against the piece and the number of pieces per call; failures are
// reported.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/files.h"
#include "support/tool_stand_ins.h"

using kelvo_app::platform::Folder;

namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return bytes;
}

TEST(WriteFile, PiecesArriveWholeAndInOrder) {
  kelvo_test::TempDir dir;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  constexpr std::size_t kPiece = 8192;
  // Sizes around one piece and around one call's worth of pieces (64), and a large one.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kPiece - 1, kPiece, kPiece + 1, 64 * kPiece,
                           64 * kPiece + 1, 3 * 64 * kPiece + 17}) {
    SCOPED_TRACE(size);
    const std::string data = pattern(size);
    const std::string name = "out-" + std::to_string(size) + ".bin";
    auto file = folder->create_new(name);
    ASSERT_TRUE(file);
    // Two chunks, as a download hands them over.
    ASSERT_TRUE(file->write_pieces(data.data(), size / 3, kPiece));
    ASSERT_TRUE(file->write_pieces(data.data() + size / 3, size - size / 3, kPiece));
    ASSERT_TRUE(file->close());
    EXPECT_TRUE(kelvo_test::read_file(dir.path() / name) == data);
  }
}

// A new file is only ever a new one: whatever holds the name already (a file, a link to
// a file or to nothing, a link out of the folder) fails the create and stays as it was.
TEST(WriteFile, CreatingANameThatIsTakenFails) {
  kelvo_test::TempDir dir, outside;
  auto folder = Folder::open(dir.path());
  ASSERT_TRUE(folder);
  kelvo_test::write_file(dir.path() / "file.txt", "earlier");
  kelvo_test::write_file(outside.path() / "target.txt", "outside");
  std::filesystem::create_symlink(outside.path() / "target.txt", dir.path() / "link.txt");
  std::filesystem::create_symlink(outside.path() / "missing.txt", dir.path() / "dangling.txt");
  for (const char* name : {"file.txt", "link.txt", "dangling.txt"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(folder->create_new(name));
  }
  EXPECT_EQ(kelvo_test::read_file(dir.path() / "file.txt"), "earlier");
  EXPECT_EQ(kelvo_test::read_file(outside.path() / "target.txt"), "outside");
  EXPECT_FALSE(std::filesystem::exists(outside.path() / "missing.txt"));
}

TEST(WriteFile, AFullDeviceFailsTheWrite) {
  const int fd = open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "no /dev/full";
  kelvo_app::platform::WriteFile file(fd);
  const std::string data = pattern(100000);
  EXPECT_FALSE(file.write_pieces(data.data(), data.size(), 8192));
}

}  // namespace
