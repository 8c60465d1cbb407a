// KWin's screenshot reply and the bytes of its pipe, both from another process: the first two bytes
// say how long the serialized a{sv} after them is (little-endian), the rest is the picture. The reader
// must never read past either, and a picture it gives must hold exactly its pixels.
#include <glib.h>

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/screen/kwin_image.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::size_t rest = size - 2;
  std::size_t split = std::size_t(data[0]) | std::size_t(data[1]) << 8;
  if (split > rest) split = rest;
  GBytes* bytes = g_bytes_new(data + 2, split);
  GVariant* results = g_variant_ref_sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes, FALSE));
  g_bytes_unref(bytes);
  const std::string_view picture(reinterpret_cast<const char*>(data + 2 + split), rest - split);
  auto image = pravik::platform::screen::decode_kwin_image(results, picture);
  if (image.ok()) {
    if (image->width <= 0 || image->height <= 0) std::abort();
    if (image->rgba.size() != std::size_t(image->width) * std::size_t(image->height) * 4) std::abort();
    if (image->rgba.size() > picture.size()) std::abort();
  }
  g_variant_unref(results);
  return 0;
}
