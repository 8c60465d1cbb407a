// PNG bytes from outside (the editor's pictures, files on disk): the chunk walker and the density
// writer must never read past the input, and what they give must walk again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/capture/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pravik::capture::png_chunks(bytes);
  auto scaled = pravik::capture::png_pixel_scale(bytes, 2.0);
  if (scaled.ok()) {
    auto again = pravik::capture::png_chunks(*scaled);
    if (!again.ok()) std::abort();
  }
  if (size < 65536) (void)pravik::capture::decode_png(bytes);
  return 0;
}
