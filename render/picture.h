// The renderer's picture: a shared Cairo ARGB32 image (premultiplied, native byte order, which is
// BGRA in memory on this machine), plus the pixel operations Cairo lacks: Gaussian blur, motion
// and zoom blur, pixelation, colour scaling and Lanczos scaling.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace pravik::render {

inline constexpr double kMaxPicturePixels = 256.0 * 1024 * 1024;

class Picture {
 public:
  Picture() = default;
  // A transparent picture of that size; empty when the size is not above 0 or Cairo fails.
  static Picture blank(int width, int height);
  // Takes a reference to an existing image surface.
  static Picture adopt(cairo_surface_t* surface);
  static Picture from_png_bytes(std::string_view bytes);
  static Picture from_png_file(const std::string& path);
  // Any picture file gdk-pixbuf can read (PNG, JPEG, and WebP or others where a loader is
  // installed), with its embedded orientation applied, scaled down so that its longer side is at
  // most `largest` pixels (never up). Empty when the file cannot be read or is larger than
  // kMaxPicturePixels.
  static Picture from_file(const std::string& path, int largest);

  explicit operator bool() const { return surface_ != nullptr; }
  int width() const;
  int height() const;
  int stride() const;
  std::uint8_t* data() const;
  cairo_surface_t* surface() const { return surface_.get(); }
  // Marks direct pixel changes so Cairo drops what it cached of the surface.
  void changed() const;
  Picture copy() const;
  bool write_png(const std::string& path) const;

 private:
  std::shared_ptr<cairo_surface_t> surface_;
};

// Gaussian blur of the whole picture in place (three box passes), edges repeated outward.
void gaussian_blur(Picture& picture, double radius);
// Blur along a direction (radians, y up) over a length of radius pixels, edges repeated.
void motion_blur(Picture& picture, double radius, double angle);
// Blur along the lines through a centre; amount is the share of the distance sampled.
void zoom_blur(Picture& picture, double cx, double cy, double amount);
// Square cells of side `cell` on a grid through (ox, oy), each the colour of its centre.
void pixelate(Picture& picture, double ox, double oy, double cell);
// Multiplies the colour channels by f, leaving alpha.
void scale_colour(Picture& picture, double f);
// A picture scaled by factor with a Lanczos-3 filter.
Picture lanczos_scale(const Picture& picture, double factor);

// Standard base64 without options; none when the text is not valid base64.
bool decode_base64(std::string_view text, std::string& out);

}  // namespace pravik::render
