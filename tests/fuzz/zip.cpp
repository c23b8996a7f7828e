// ZIP extraction over arbitrary archive bytes.
#include "bridge/extract.h"
#include "extract_common.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return kelvo_fuzz::extract_input(kelvo_app::bridge::extract_from_zip, "ffmpeg.zip", data, size);
}
