// URL parsing by the shell's rules: any text, parsed or refused, without a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_support.h"
#include "shell/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = kelvo_app::shell::parse_url(text)) {
    if (url->scheme.empty()) kelvo_fuzz::broken("a parsed URL without a scheme");
  }
  return 0;
}
