// The relay's response reader: header lines, then the body in pieces, gzip or not, up to
// a cap. Input: one byte for the cap, one for the piece size, the header block up to the
// first empty line, then the body.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "bridge/base64.h"
#include "fuzz_support.h"
#include "main/fetch_exchange.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t cap = 1 + static_cast<std::size_t>(data[0]) * 257;
  const std::size_t piece = 1 + data[1];
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  kelvo_app::app::ResponseReader reader(cap);
  // Header lines, each with its line break, as the client hands them over.
  for (;;) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end == std::string_view::npos ? rest.size() : end + 1);
    rest.remove_prefix(line.size());
    reader.header_line(line);
    if (line == "\n" || line == "\r\n" || rest.empty()) break;
  }
  bool going = true;
  while (going && !rest.empty()) {
    const auto n = std::min(piece, rest.size());
    going = reader.body(rest.data(), n);
    rest.remove_prefix(n);
  }
  if (!going && !reader.capped() && reader.read_error().empty())
    kelvo_fuzz::broken("a stopped body without a reason");
  auto reply = reader.reply(200);
  if (auto* r = std::get_if<kelvo_app::app::FetchReply>(&reply)) {
    auto body = kelvo_app::bridge::base64_decode(r->body);
    if (!body || body->size() > cap) kelvo_fuzz::broken("a body beyond the cap");
  }
  return 0;
}
