/*
 * Decodes a gzip file into a program file: gunzip_file opens the source and the target's folder
 * and hands decode to write_tool_file, which supplies the file written into. decode inflates the
 * source piece by piece and stops on a cut-short stream, a zlib error, a failed write or output
 * past the cap.
 */
#include "bridge/gunzip.h"

#include <zlib.h>

#include <fstream>
#include <memory>
#include <vector>

#include "bridge/tool_file.h"
#include "platform/files.h"

namespace kelvo_app::bridge {
namespace {

// Streams the decoded data of in into file; true when the stream ended intact within cap.
bool decode(std::ifstream& in, platform::WriteFile& file, std::uint64_t cap) {
  z_stream stream{};
  // 16 + MAX_WBITS makes zlib expect the gzip header and trailer, so the CRC-32 and length are
  // checked before Z_STREAM_END.
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;  // gzip wrapper only
  std::vector<unsigned char> input(32 * 1024);
  unsigned char piece[8 * 1024];
  std::uint64_t total = 0;
  int status = Z_OK;
  while (status != Z_STREAM_END) {
    if (stream.avail_in == 0) {
      in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size()));
      if (in.bad() || in.gcount() == 0) break;  // a stream cut short
      stream.next_in = input.data();
      stream.avail_in = static_cast<uInt>(in.gcount());
    }
    stream.next_out = piece;
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    // Z_BUF_ERROR only means no progress this round; the loop then reads more input, or stops when
    // none is left.
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    const std::size_t produced = sizeof piece - stream.avail_out;
    total += produced;
    if (total > cap || !file.write(reinterpret_cast<char*>(piece), produced)) {
      status = Z_DATA_ERROR;
      break;
    }
  }
  inflateEnd(&stream);
  return status == Z_STREAM_END;
}

}  // namespace

bool gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target,
                 std::uint64_t cap) {
  std::ifstream in(source, std::ios::binary);
  const std::filesystem::path parent = target.parent_path();
  // A bare file name has an empty parent, so the current folder is opened instead.
  auto folder = platform::Folder::open(parent.empty() ? std::filesystem::path(".") : parent);
  if (!in || !folder) return false;
  return write_tool_file(*folder, target.filename().string(),
                         [&](platform::WriteFile& file) { return decode(in, file, cap); });
}

}  // namespace kelvo_app::bridge
