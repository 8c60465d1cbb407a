// Pixel operations on the renderer's ARGB32 pictures; see picture.h.
#include "render/picture.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <deque>
#include <mutex>
#include <vector>

#include "render/parallel.h"

namespace pravik::render {

Picture Picture::adopt(cairo_surface_t* surface) {
  Picture p;
  if (!surface) return p;
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS ||
      cairo_image_surface_get_format(surface) != CAIRO_FORMAT_ARGB32) {
    cairo_surface_destroy(surface);
    return p;
  }
  p.surface_ = std::shared_ptr<cairo_surface_t>(surface, cairo_surface_destroy);
  return p;
}

Picture Picture::blank(int width, int height) {
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return {};
  return adopt(cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height));
}

namespace {

// Buffers given back by scratch pictures, kept for the next picture of the same size. Frames are
// drawn over and over at one size, so a few spares cover the whole pipeline.
constexpr std::size_t kSpareBytes = std::size_t(96) << 20;

struct Spares {
  std::mutex lock;
  std::deque<cairo_surface_t*> surfaces;
  std::size_t bytes = 0;
};

Spares& spares() {
  static Spares* s = new Spares;  // never destroyed: pictures may be given back during exit
  return *s;
}

std::size_t bytes_of(cairo_surface_t* s) {
  return std::size_t(cairo_image_surface_get_stride(s)) * std::size_t(cairo_image_surface_get_height(s));
}

void give_back(cairo_surface_t* surface) {
  // A surface Cairo still holds elsewhere is not ours to reuse.
  if (cairo_surface_get_reference_count(surface) != 1 ||
      cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(surface);
    return;
  }
  std::vector<cairo_surface_t*> evicted;
  {
    Spares& s = spares();
    std::lock_guard guard(s.lock);
    s.surfaces.push_back(surface);
    s.bytes += bytes_of(surface);
    while (s.bytes > kSpareBytes && !s.surfaces.empty()) {
      evicted.push_back(s.surfaces.front());
      s.bytes -= bytes_of(s.surfaces.front());
      s.surfaces.pop_front();
    }
  }
  for (auto* e : evicted) cairo_surface_destroy(e);
}

cairo_user_data_key_t view_owner;

}  // namespace

Picture Picture::scratch(int width, int height) {
  if (width <= 0 || height <= 0 || width > 32767 || height > 32767) return {};
  cairo_surface_t* surface = nullptr;
  {
    Spares& s = spares();
    std::lock_guard guard(s.lock);
    for (auto it = s.surfaces.begin(); it != s.surfaces.end(); ++it)
      if (cairo_image_surface_get_width(*it) == width && cairo_image_surface_get_height(*it) == height) {
        surface = *it;
        s.bytes -= bytes_of(surface);
        s.surfaces.erase(it);
        break;
      }
  }
  if (!surface) {
    surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(surface);
      return {};
    }
  }
  Picture p;
  p.surface_ = std::shared_ptr<cairo_surface_t>(surface, give_back);
  return p;
}

Picture Picture::view() const {
  if (!surface_) return {};
  // No flush here: views are taken on many threads at once, after the picture was drawn.
  cairo_surface_t* v = cairo_image_surface_create_for_data(cairo_image_surface_get_data(surface_.get()),
                                                           CAIRO_FORMAT_ARGB32, width(), height(), stride());
  if (cairo_surface_status(v) != CAIRO_STATUS_SUCCESS) {
    cairo_surface_destroy(v);
    return {};
  }
  auto* owner = new std::shared_ptr<cairo_surface_t>(surface_);
  if (cairo_surface_set_user_data(v, &view_owner, owner, [](void* o) {
        delete static_cast<std::shared_ptr<cairo_surface_t>*>(o);
      }) != CAIRO_STATUS_SUCCESS) {
    delete owner;
    cairo_surface_destroy(v);
    return {};
  }
  return adopt(v);
}

void draw_band(std::uint8_t* data, int width, int stride, int first, int last,
               const std::function<void(cairo_t*)>& draw) {
  if (first >= last) return;
  cairo_surface_t* band = cairo_image_surface_create_for_data(
      data + std::size_t(first) * stride, CAIRO_FORMAT_ARGB32, width, last - first, stride);
  if (cairo_surface_status(band) == CAIRO_STATUS_SUCCESS) {
    cairo_t* cr = cairo_create(band);
    cairo_translate(cr, 0, -first);
    draw(cr);
    cairo_destroy(cr);
    cairo_surface_finish(band);
  }
  cairo_surface_destroy(band);
}

void draw_bands(Picture& target, const std::function<void(cairo_t*, int, int)>& draw) {
  if (!target) return;
  std::uint8_t* data = target.data();
  const int w = target.width(), stride = target.stride();
  parallel_rows(target.height(), [&](int first, int last) {
    draw_band(data, w, stride, first, last, [&](cairo_t* cr) { draw(cr, first, last); });
  });
  target.changed();
}

namespace {
struct PngSource {
  std::string_view bytes;
  std::size_t at = 0;
};
cairo_status_t read_png(void* closure, unsigned char* data, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  if (src->bytes.size() - src->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, src->bytes.data() + src->at, length);
  src->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// Pictures read from files are redrawn into ARGB32 so every operation sees one format.
Picture normalise(cairo_surface_t* surface) {
  if (!surface || cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) {
    if (surface) cairo_surface_destroy(surface);
    return {};
  }
  if (cairo_image_surface_get_format(surface) == CAIRO_FORMAT_ARGB32) return Picture::adopt(surface);
  Picture out =
      Picture::blank(cairo_image_surface_get_width(surface), cairo_image_surface_get_height(surface));
  if (out) {
    cairo_t* cr = cairo_create(out.surface());
    cairo_set_source_surface(cr, surface, 0, 0);
    cairo_paint(cr);
    cairo_destroy(cr);
  }
  cairo_surface_destroy(surface);
  return out;
}
}  // namespace

Picture Picture::from_png_bytes(std::string_view bytes) {
  PngSource src{bytes};
  return normalise(cairo_image_surface_create_from_png_stream(read_png, &src));
}

Picture Picture::from_png_file(const std::string& path) {
  return normalise(cairo_image_surface_create_from_png(path.c_str()));
}

Picture Picture::from_file(const std::string& path, int largest) {
  largest = std::max(largest, 2);
  int fw = 0, fh = 0;
  GdkPixbufFormat* format = gdk_pixbuf_get_file_info(path.c_str(), &fw, &fh);
  if (!format || fw < 1 || fh < 1) return {};
  // Pictures only: a drawing format (SVG) would be laid out by a whole document renderer.
  if (gdk_pixbuf_format_is_scalable(format)) return {};
  // A file claiming more pixels than any camera or screen makes is refused rather than decoded
  // into gigabytes.
  if (double(fw) * fh > kMaxPicturePixels) return {};
  GError* error = nullptr;
  GdkPixbuf* loaded = nullptr;
  // Large files are decoded at the size asked for (JPEG decodes scaled), never above their own.
  if (std::max(fw, fh) > largest)
    loaded = gdk_pixbuf_new_from_file_at_scale(path.c_str(), largest, largest, TRUE, &error);
  else
    loaded = gdk_pixbuf_new_from_file(path.c_str(), &error);
  if (error) g_error_free(error);
  if (!loaded) return {};
  GdkPixbuf* upright = gdk_pixbuf_apply_embedded_orientation(loaded);
  g_object_unref(loaded);
  if (!upright) return {};
  int w = gdk_pixbuf_get_width(upright), h = gdk_pixbuf_get_height(upright);
  int channels = gdk_pixbuf_get_n_channels(upright), rowstride = gdk_pixbuf_get_rowstride(upright);
  bool alpha = gdk_pixbuf_get_has_alpha(upright);
  Picture out = Picture::blank(w, h);
  if (out && gdk_pixbuf_get_bits_per_sample(upright) == 8 && channels >= (alpha ? 4 : 3)) {
    const guchar* src = gdk_pixbuf_read_pixels(upright);
    std::uint8_t* dst = out.data();
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const guchar* s = src + std::size_t(y) * rowstride + std::size_t(x) * channels;
        std::uint8_t* d = dst + std::size_t(y) * out.stride() + std::size_t(x) * 4;
        unsigned a = alpha ? s[3] : 255;
        // Cairo keeps premultiplied BGRA in memory.
        d[0] = std::uint8_t((s[2] * a + 127) / 255);
        d[1] = std::uint8_t((s[1] * a + 127) / 255);
        d[2] = std::uint8_t((s[0] * a + 127) / 255);
        d[3] = std::uint8_t(a);
      }
    out.changed();
  } else {
    out = {};
  }
  g_object_unref(upright);
  return out;
}

int Picture::width() const {
  return surface_ ? cairo_image_surface_get_width(surface_.get()) : 0;
}
int Picture::height() const {
  return surface_ ? cairo_image_surface_get_height(surface_.get()) : 0;
}
int Picture::stride() const {
  return surface_ ? cairo_image_surface_get_stride(surface_.get()) : 0;
}
std::uint8_t* Picture::data() const {
  if (!surface_) return nullptr;
  cairo_surface_flush(surface_.get());
  return cairo_image_surface_get_data(surface_.get());
}
void Picture::changed() const {
  if (surface_) cairo_surface_mark_dirty(surface_.get());
}

Picture Picture::copy() const {
  Picture out = scratch(width(), height());
  if (!out) return out;
  const std::uint8_t* from = data();
  std::uint8_t* to = out.data();
  const std::size_t row = std::size_t(width()) * 4, in_stride = std::size_t(stride()),
                    out_stride = std::size_t(out.stride());
  parallel_rows(height(), [&](int first, int last) {
    for (int y = first; y < last; ++y) std::memcpy(to + y * out_stride, from + y * in_stride, row);
  });
  out.changed();
  return out;
}

bool Picture::write_png(const std::string& path) const {
  return surface_ && cairo_surface_write_to_png(surface_.get(), path.c_str()) == CAIRO_STATUS_SUCCESS;
}

namespace {

// One box pass of width 2r+1 along rows (or columns), edges repeated.
void box_pass(std::uint8_t* data, int w, int h, int stride, int r, bool horizontal) {
  if (r <= 0) return;
  int n = horizontal ? w : h, lines = horizontal ? h : w;
  std::ptrdiff_t step = horizontal ? 4 : stride, line_step = horizontal ? stride : 4;
  const std::uint32_t div = std::uint32_t(2 * r + 1);
  parallel_rows(lines, [&](int first, int last) {
    std::vector<std::uint32_t> line(std::size_t(n) * 4);
    for (int l = first; l < last; ++l) {
      std::uint8_t* base = data + l * line_step;
      for (int i = 0; i < n; ++i)
        for (int c = 0; c < 4; ++c) line[std::size_t(i) * 4 + c] = base[i * step + c];
      std::uint32_t sum[4] = {0, 0, 0, 0};
      for (int k = -r; k <= r; ++k) {
        int i = std::clamp(k, 0, n - 1);
        for (int c = 0; c < 4; ++c) sum[c] += line[std::size_t(i) * 4 + c];
      }
      for (int i = 0; i < n; ++i) {
        for (int c = 0; c < 4; ++c) base[i * step + c] = std::uint8_t((sum[c] + div / 2) / div);
        int out = std::clamp(i - r, 0, n - 1), in = std::clamp(i + r + 1, 0, n - 1);
        for (int c = 0; c < 4; ++c) sum[c] += line[std::size_t(in) * 4 + c] - line[std::size_t(out) * 4 + c];
      }
    }
  });
}

}  // namespace

void gaussian_blur(Picture& picture, double radius) {
  if (!picture || !(radius > 0.3)) return;
  // Three box passes whose widths give the Gaussian's variance (sigma = radius).
  double sigma = std::min(radius, 2000.0);
  double ideal = std::sqrt(12 * sigma * sigma / 3 + 1);
  int r = std::max(int(std::floor((ideal - 1) / 2)), 0);
  std::uint8_t* d = picture.data();
  for (int pass = 0; pass < 3; ++pass) {
    box_pass(d, picture.width(), picture.height(), picture.stride(), r, true);
    box_pass(d, picture.width(), picture.height(), picture.stride(), r, false);
  }
  picture.changed();
}

namespace {

// Averages `taps` samples per pixel, tap k of pixel (x, y) read at (x + ax_k + bx_k * x,
// y + ay_k + by_k * y), nearest pixel, edges repeated: constant offsets for a motion blur, offsets
// growing towards a centre for a zoom blur. The source columns of every tap are worked out once
// per call (they do not depend on the row); a tap with a constant column offset adds a shifted row.
// Rows are split across cores.
void directional_average(Picture& picture, const std::vector<std::array<float, 4>>& taps) {
  if (!picture || taps.empty()) return;
  // 16-bit sums hold up to 257 taps of 255.
  if (taps.size() > 257) return;
  Picture src = picture.copy();
  if (!src) return;
  const int w = picture.width(), h = picture.height(), sstride = src.stride(), dstride = picture.stride();
  const std::uint8_t* s = src.data();
  std::uint8_t* d = picture.data();
  const std::uint32_t n = std::uint32_t(taps.size());
  // (sum + n/2) / n by a multiply: exact for every sum below 2^32 / n.
  const std::uint64_t reciprocal = ((std::uint64_t(1) << 32) + n - 1) / n;
  struct Tap {
    bool shifted = false;
    int offset = 0;            // source column - column, when shifted
    std::vector<int> columns;  // source column of each column otherwise
  };
  std::vector<Tap> plan(taps.size());
  for (std::size_t k = 0; k < taps.size(); ++k) {
    const auto& t = taps[k];
    Tap& p = plan[k];
    if (t[1] == 0) {
      p.shifted = true;
      // int() of a negative position only ever lands below column 0, which is clamped to 0 anyway.
      p.offset = int(std::floor(t[0] + 0.5f));
      continue;
    }
    p.columns.resize(std::size_t(w));
    float fx = t[0] + 0.5f;
    const float step = 1 + t[1];
    for (int x = 0; x < w; ++x, fx += step) {
      int sx = int(fx);
      p.columns[std::size_t(x)] = sx < 0 ? 0 : (sx >= w ? w - 1 : sx);
    }
  }
  auto divide = [&](std::uint32_t sum) {
    return std::uint8_t((std::uint64_t(sum + n / 2) * reciprocal) >> 32);
  };
  const bool gather = std::any_of(plan.begin(), plan.end(), [](const Tap& p) { return !p.shifted; });
  if (gather) {
    // Columns differ from tap to tap and column to column (a zoom blur): each pixel sums its taps
    // in two words, two channels of 16 bits in each, reading the source columns pixel by pixel.
    std::vector<int> columns(std::size_t(w) * n);
    for (std::size_t k = 0; k < n; ++k)
      for (int x = 0; x < w; ++x)
        columns[std::size_t(x) * n + k] =
            plan[k].shifted ? std::clamp(x + plan[k].offset, 0, w - 1) : plan[k].columns[std::size_t(x)];
    parallel_rows(h, [&](int first, int last) {
      std::vector<const std::uint8_t*> rows(n);
      for (int y = first; y < last; ++y) {
        for (std::size_t k = 0; k < n; ++k) {
          const auto& t = taps[k];
          int sy = std::clamp(int(std::floor(y + t[2] + t[3] * y + 0.5f)), 0, h - 1);
          rows[k] = s + std::size_t(sy) * sstride;
        }
        std::uint8_t* out = d + std::size_t(y) * dstride;
        const int* c = columns.data();
        for (int x = 0; x < w; ++x, c += n) {
          std::uint32_t even = 0, odd = 0;
          for (std::size_t k = 0; k < n; ++k) {
            std::uint32_t v;
            std::memcpy(&v, rows[k] + std::size_t(c[k]) * 4, 4);
            even += v & 0x00ff00ffu;
            odd += (v >> 8) & 0x00ff00ffu;
          }
          out[x * 4 + 0] = divide(even & 0xffff);
          out[x * 4 + 1] = divide(odd & 0xffff);
          out[x * 4 + 2] = divide(even >> 16);
          out[x * 4 + 3] = divide(odd >> 16);
        }
      }
    });
    picture.changed();
    return;
  }
  parallel_rows(h, [&](int first, int last) {
    std::vector<std::uint16_t> sums(std::size_t(w) * 4);
    std::uint16_t* q = sums.data();
    for (int y = first; y < last; ++y) {
      std::fill(sums.begin(), sums.end(), std::uint16_t(0));
      for (std::size_t k = 0; k < taps.size(); ++k) {
        const auto& t = taps[k];
        int sy = std::clamp(int(std::floor(y + t[2] + t[3] * y + 0.5f)), 0, h - 1);
        const std::uint8_t* row = s + std::size_t(sy) * sstride;
        const Tap& p = plan[k];
        // Columns whose source lies left of the picture read column 0, right of it column w - 1;
        // between, the source is the row itself moved by the offset.
        const int lo = std::clamp(-p.offset, 0, w), hi = std::clamp(w - p.offset, lo, w);
        for (int x = 0; x < lo; ++x)
          for (int c = 0; c < 4; ++c) q[x * 4 + c] = std::uint16_t(q[x * 4 + c] + row[c]);
        const int shift = p.offset * 4;
        for (int i = lo * 4; i < hi * 4; ++i) q[i] = std::uint16_t(q[i] + row[i + shift]);
        const std::uint8_t* end = row + std::size_t(w - 1) * 4;
        for (int x = hi; x < w; ++x)
          for (int c = 0; c < 4; ++c) q[x * 4 + c] = std::uint16_t(q[x * 4 + c] + end[c]);
      }
      std::uint8_t* out = d + std::size_t(y) * dstride;
      for (std::size_t i = 0; i < sums.size(); ++i) out[i] = divide(sums[i]);
    }
  });
  picture.changed();
}

}  // namespace

void motion_blur(Picture& picture, double radius, double angle) {
  if (!picture || !(radius >= 0.5)) return;
  int count = std::clamp(int(std::ceil(radius * 2)) + 1, 2, 48);
  double dx = std::cos(angle) * radius, dy = -std::sin(angle) * radius;  // y up to y down
  std::vector<std::array<float, 4>> taps;
  for (int k = 0; k < count; ++k) {
    double f = 2 * (double(k) / (count - 1) - 0.5);
    taps.push_back({float(dx * f), 0, float(dy * f), 0});
  }
  directional_average(picture, taps);
}

void zoom_blur(Picture& picture, double cx, double cy, double amount) {
  if (!picture || !(amount > 0)) return;
  double share = std::min(amount, 4.0) / 100.0;
  std::vector<std::array<float, 4>> taps;
  for (int k = 0; k < 10; ++k) {
    double f = share * k / 9;
    // x + (cx - x) f = x (1 - f) + cx f
    taps.push_back({float(cx * f), float(-f), float(cy * f), float(-f)});
  }
  directional_average(picture, taps);
}

void pixelate(Picture& picture, double ox, double oy, double cell) {
  if (!picture || !(cell >= 1)) return;
  Picture src = picture.copy();
  int w = picture.width(), h = picture.height();
  const std::uint8_t* s = src.data();
  std::uint8_t* d = picture.data();
  for (int y = 0; y < h; ++y) {
    double cy = oy + (std::floor((y + 0.5 - oy) / cell) + 0.5) * cell;
    int sy = std::clamp(int(cy), 0, h - 1);
    for (int x = 0; x < w; ++x) {
      double cx = ox + (std::floor((x + 0.5 - ox) / cell) + 0.5) * cell;
      int sx = std::clamp(int(cx), 0, w - 1);
      std::memcpy(d + std::size_t(y) * picture.stride() + std::size_t(x) * 4,
                  s + std::size_t(sy) * src.stride() + std::size_t(sx) * 4, 4);
    }
  }
  picture.changed();
}

void scale_colour(Picture& picture, double f) {
  if (!picture) return;
  f = std::clamp(f, 0.0, 1.0);
  std::uint8_t* d = picture.data();
  for (int y = 0; y < picture.height(); ++y) {
    std::uint8_t* row = d + std::size_t(y) * picture.stride();
    for (int x = 0; x < picture.width(); ++x)
      for (int c = 0; c < 3; ++c) row[x * 4 + c] = std::uint8_t(std::lround(row[x * 4 + c] * f));
  }
  picture.changed();
}

Picture lanczos_scale(const Picture& picture, double factor) {
  if (!picture || !(factor > 0)) return {};
  if (factor == 1) return picture;
  int w = std::max(int(std::lround(picture.width() * factor)), 1),
      h = std::max(int(std::lround(picture.height() * factor)), 1);
  auto kernel = [](double x) {
    x = std::abs(x);
    if (x < 1e-9) return 1.0;
    if (x >= 3) return 0.0;
    double px = M_PI * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
  };
  // Separable: rows first into floats, then columns.
  auto weights = [&](int out_n, int in_n, std::vector<std::vector<std::pair<int, double>>>& table) {
    double scale = double(out_n) / in_n, support = scale < 1 ? 3 / scale : 3;
    table.resize(std::size_t(out_n));
    for (int o = 0; o < out_n; ++o) {
      double centre = (o + 0.5) / scale - 0.5, total = 0;
      for (int i = int(std::floor(centre - support)); i <= int(std::ceil(centre + support)); ++i) {
        double wgt = kernel((i - centre) * std::min(scale, 1.0));
        if (wgt == 0) continue;
        table[std::size_t(o)].emplace_back(std::clamp(i, 0, in_n - 1), wgt);
        total += wgt;
      }
      for (auto& e : table[std::size_t(o)]) e.second /= total;
    }
  };
  std::vector<std::vector<std::pair<int, double>>> wx, wy;
  weights(w, picture.width(), wx);
  weights(h, picture.height(), wy);
  int iw = picture.width(), ih = picture.height();
  std::vector<float> mid(std::size_t(w) * ih * 4);
  const std::uint8_t* s = picture.data();
  for (int y = 0; y < ih; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (auto [i, wgt] : wx[std::size_t(x)])
          acc += wgt * s[std::size_t(y) * picture.stride() + std::size_t(i) * 4 + c];
        mid[(std::size_t(y) * w + x) * 4 + c] = float(acc);
      }
  Picture out = Picture::blank(w, h);
  if (!out) return out;
  std::uint8_t* d = out.data();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double px[4];
      for (int c = 0; c < 4; ++c) {
        double acc = 0;
        for (auto [i, wgt] : wy[std::size_t(y)]) acc += wgt * mid[(std::size_t(i) * w + x) * 4 + c];
        px[c] = std::clamp(acc, 0.0, 255.0);
      }
      // Ringing may push a colour above its alpha; premultiplied pixels must not.
      for (int c = 0; c < 3; ++c) px[c] = std::min(px[c], px[3]);
      for (int c = 0; c < 4; ++c)
        d[std::size_t(y) * out.stride() + std::size_t(x) * 4 + c] = std::uint8_t(std::lround(px[c]));
    }
  (void)iw;
  out.changed();
  return out;
}

bool decode_base64(std::string_view text, std::string& out) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  if (text.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value(c)) < 0) {
        return false;
      }
    }
    std::uint32_t n = std::uint32_t(v[0]) << 18 | std::uint32_t(v[1]) << 12 | std::uint32_t(v[2]) << 6 |
                      std::uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return true;
}

}  // namespace pravik::render
