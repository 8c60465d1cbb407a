// The renderer's picture: a shared Cairo ARGB32 image (premultiplied, native byte order, which is
// BGRA in memory on this machine), plus the pixel operations Cairo lacks: Gaussian blur, motion
// and zoom blur, pixelation, colour scaling and Lanczos scaling.
#pragma once

#include <cairo.h>

#include <cstdint>
#include <functional>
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
  // A picture of that size whose pixels are left as they were: its buffer may be one that an
  // earlier picture of the same size gave back, so a frame does not pay for a fresh allocation.
  // The caller writes every pixel.
  static Picture scratch(int width, int height);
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
  // A second surface over the same pixels (no copy), which keeps this one alive. Cairo objects are
  // not shared across threads: each thread drawing from one picture takes its own view. The
  // picture must be finished (data() or changed() called after its last drawing).
  Picture view() const;
  bool write_png(const std::string& path) const;

 private:
  std::shared_ptr<cairo_surface_t> surface_;
};

// Draws into `target` band by band on all cores: draw(cr, first, last) gets a context of its own
// over rows [first, last), already set to the target's coordinates (so the same drawing code works
// for any band). Sources set inside draw must be views taken inside it. Marks the target changed.
void draw_bands(Picture& target, const std::function<void(cairo_t* cr, int first, int last)>& draw);
// One band of the pixels at `data` (rows [first, last)) drawn the same way, for callers that split
// the rows themselves: take data() before the bands start and call changed() when all are done.
void draw_band(std::uint8_t* data, int width, int stride, int first, int last,
               const std::function<void(cairo_t* cr)>& draw);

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
