// The output pump over a tool's stream cut into pieces of every size: lines of any bytes
// (no line break, long lines, invalid UTF-8, CR) are logged and sent without a fault, and
// none is stored longer than the pump's limit.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "bridge/tool_run.h"
#include "fuzz_support.h"

namespace {

// Hands the input over in pieces whose sizes come from its first bytes.
class PieceStream : public kelvo_app::platform::ReadStream {
 public:
  PieceStream(const std::uint8_t* data, std::size_t size, std::uint8_t pattern)
      : data_(data), size_(size), pattern_(pattern) {}
  std::ptrdiff_t read(char* buffer, std::size_t room) override {
    if (done_ == size_) return 0;
    std::size_t piece = 1 + ((pattern_ * (calls_++ + 1)) % 97);
    piece = std::min({piece, room, size_ - done_});
    std::memcpy(buffer, data_ + done_, piece);
    done_ += piece;
    return static_cast<std::ptrdiff_t>(piece);
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_, done_ = 0, calls_ = 0;
  std::uint8_t pattern_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t pattern = data[0];
  auto window = std::make_shared<kelvo_fuzz::CountingWindow>();
  auto log = std::make_shared<kelvo_app::bridge::LineLog>();
  kelvo_app::bridge::pump_output(window, std::make_unique<PieceStream>(data + 1, size - 1, pattern), log,
                                 (pattern & 1) != 0);
  const auto lines = log->copy();
  if (window->scripts > lines.size()) kelvo_fuzz::broken("more lines sent than logged");
  using kelvo_app::bridge::kMaxFileLineBytes, kelvo_app::bridge::kMaxLineBytes;
  for (const auto& line : lines)
    if (line.size() > (line.starts_with("FILE ") ? kMaxFileLineBytes : kMaxLineBytes))
      kelvo_fuzz::broken("a line longer than the pump keeps");
  return 0;
}
