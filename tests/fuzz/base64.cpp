// Strict Base64: whatever decodes is the one canonical text of its bytes, and every byte
// sequence survives a round trip.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/base64.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelvo_app::bridge;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (auto bytes = base64_decode(input)) {
    if (base64_encode(*bytes) != input) kelvo_fuzz::broken("a decoded text is not the canonical encoding");
  }
  auto back = base64_decode(base64_encode(input));
  if (!back || *back != input) kelvo_fuzz::broken("an encoding does not decode to its bytes");
  return 0;
}
