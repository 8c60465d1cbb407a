// PNG bytes from outside (the editor's pictures, files on disk): the chunk walker, the density
// writer and the screenshot mark must never read past the input, and what they give must walk
// again. The same bytes as the editor page's Base64 text go through the decoder.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/capture/png.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)pravik::capture::png_chunks(bytes);
  (void)pravik::capture::png_header_size(bytes);
  auto scaled = pravik::capture::png_pixel_scale(bytes, 2.0);
  if (scaled.ok()) {
    auto again = pravik::capture::png_chunks(*scaled);
    if (!again.ok()) std::abort();
    const std::string marked = pravik::capture::mark_png_as_screenshot(*scaled);
    if (!pravik::capture::png_chunks(marked).ok()) std::abort();
    if (pravik::capture::mark_png_as_screenshot(marked) != marked) std::abort();
  }
  const std::string marked = pravik::capture::mark_png_as_screenshot(bytes);
  if (marked.size() != size && marked.size() != size + 30) std::abort();
  if (auto decoded = pravik::capture::decode_base64(bytes)) {
    if (decoded->size() !=
        size / 4 * 3 - (size && bytes[size - 1] == '=') - (size > 1 && bytes[size - 2] == '='))
      std::abort();
    (void)pravik::capture::mark_png_as_screenshot(*decoded);
  }
  if (size < 65536) (void)pravik::capture::decode_png(bytes);
  return 0;
}
