#include "bridge/gunzip.h"

#include <zlib.h>

#include <fstream>
#include <vector>

namespace kelvo_app::bridge {

bool gunzip_file(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::ifstream in(source, std::ios::binary);
  if (!in) return false;
  std::ofstream out(target, std::ios::binary | std::ios::trunc);
  if (!out) return false;

  z_stream stream{};
  if (inflateInit2(&stream, 16 + MAX_WBITS) != Z_OK) return false;  // gzip wrapper only
  std::vector<unsigned char> input(32 * 1024);
  unsigned char piece[8 * 1024];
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
    if (status != Z_OK && status != Z_STREAM_END && status != Z_BUF_ERROR) break;
    std::size_t produced = sizeof piece - stream.avail_out;
    if (produced > 0 && !out.write(reinterpret_cast<char*>(piece), static_cast<std::streamsize>(produced)))
      break;
  }
  inflateEnd(&stream);
  out.close();
  return status == Z_STREAM_END && !out.fail();
}

}  // namespace kelvo_app::bridge
