// KWin sends a QImage's bits: the format is Qt's enumeration. The 32-bit kinds hold one native
// 0xAARRGGBB word a pixel; the 8888 kinds hold the bytes R, G, B, A in that order.
#include "platform/screen/kwin_image.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace pravik::platform::screen {
namespace {

enum class Layout { native_argb, bytes_rgba };

std::optional<Layout> layout_of(uint32_t format) {
  switch (format) {
    case 4:  // RGB32
    case 5:  // ARGB32
    case 6:  // ARGB32, premultiplied
      return Layout::native_argb;
    case 16:  // RGBX8888
    case 17:  // RGBA8888
    case 18:  // RGBA8888, premultiplied
      return Layout::bytes_rgba;
    default:
      return std::nullopt;
  }
}

std::optional<uint32_t> lookup_uint(GVariant* results, const char* key) {
  guint32 value = 0;
  if (g_variant_lookup(results, key, "u", &value)) return value;
  return std::nullopt;
}

}  // namespace

Result<Image> decode_kwin_image(GVariant* results, std::string_view bytes) {
  if (!results || !g_variant_is_of_type(results, G_VARIANT_TYPE_VARDICT))
    return make_error("KWin's screenshot reply is not a dictionary");
  const gchar* type = nullptr;
  if (g_variant_lookup(results, "type", "&s", &type) && type && std::strcmp(type, "raw") != 0)
    return make_error(std::string("KWin's screenshot is of a kind Pravik does not read (") + type + ")");
  auto format = lookup_uint(results, "format");
  auto width = lookup_uint(results, "width");
  auto height = lookup_uint(results, "height");
  auto stride = lookup_uint(results, "stride");
  if (!format || !width || !height || !stride)
    return make_error("KWin's screenshot reply lacks its format, width, height or stride");
  auto layout = layout_of(*format);
  if (!layout)
    return make_error("KWin's screenshot has a pixel format Pravik does not read (" +
                      std::to_string(*format) + ")");
  const std::size_t w = *width;
  const std::size_t h = *height;
  const std::size_t s = *stride;
  if (w == 0 || h == 0) return make_error("KWin's screenshot is empty");
  if (w > kKwinMaxPixels / h)
    return make_error("KWin's screenshot is too large (" + std::to_string(w) + "x" + std::to_string(h) + ")");
  if (s < w * 4 || s > kKwinMaxBytes / h)
    return make_error("KWin's screenshot has a row length that does not fit its width");
  // The last row may come without its padding.
  const std::size_t least = s * (h - 1) + w * 4;
  if (bytes.size() < least || bytes.size() > s * h)
    return make_error("KWin's screenshot has " + std::to_string(bytes.size()) + " bytes where " +
                      std::to_string(w) + "x" + std::to_string(h) + " pixels need " + std::to_string(s * h));
  Image out;
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  out.rgba.resize(w * h * 4);
  for (std::size_t y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const uint8_t*>(bytes.data()) + y * s;
    uint8_t* row = out.rgba.data() + y * w * 4;
    if (*layout == Layout::bytes_rgba) {
      std::memcpy(row, in, w * 4);
    } else {
      for (std::size_t x = 0; x < w; ++x) {
        uint32_t word;
        std::memcpy(&word, in + x * 4, 4);
        row[x * 4] = static_cast<uint8_t>(word >> 16);
        row[x * 4 + 1] = static_cast<uint8_t>(word >> 8);
        row[x * 4 + 2] = static_cast<uint8_t>(word);
      }
    }
    // A screen has no see-through parts, and with full alpha premultiplied values are plain ones.
    for (std::size_t x = 0; x < w; ++x) row[x * 4 + 3] = 255;
  }
  return out;
}

}  // namespace pravik::platform::screen
