// Frame rendering on Cairo ARGB32 pictures; see frame.h. Every picture of the card lives in canvas
// pixels, so the zoom is one Cairo transform applied wherever the card's content is drawn.
#include "render/frame.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <tuple>

#include "render/bubble.h"
#include "render/canvas.h"
#include "render/parallel.h"
#include "render/text.h"

namespace pravik::render {
namespace {

// The zoom transform Z about the fixed point P: p -> s p - (s - 1) P.
struct Zoom {
  double s = 1, px = 0, py = 0;
  void apply(cairo_t* cr) const {
    cairo_translate(cr, -(s - 1) * px, -(s - 1) * py);
    cairo_scale(cr, s, s);
  }
  double x(double v) const { return s * v - (s - 1) * px; }
  double y(double v) const { return s * v - (s - 1) * py; }
};

Zoom zoom_of(const SceneGeometry& g, const ZoomState& z) {
  return {z.level, g.card_x + g.card_w * z.x, g.card_y + g.card_h * z.y};
}

double smoothstep(double x) {
  x = std::clamp(x, 0.0, 1.0);
  return x * x * (3 - 2 * x);
}

// Puts `top` over `base` through a mask picture placed at (mx, my): base = lerp(base, top, mask).
void blend_with_mask(Picture& base, const Picture& top, const Picture& mask, double mx, double my) {
  cairo_t* cr = cairo_create(base.surface());
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, top.surface(), 0, 0);
  cairo_mask_surface(cr, mask.surface(), mx, my);
  cairo_destroy(cr);
}

void apply_blur_areas(const Scene& scene, Picture& card, const SceneGeometry& g, const Zoom& z, double t,
                      double q) {
  double k = g.card_w / std::max(scene.video_w, 1.0);
  for (const auto& area : scene.areas) {
    if (area.kind == AreaKind::spotlight) continue;
    bool active = std::any_of(area.ranges.begin(), area.ranges.end(),
                              [&](const TimeRange& r) { return range_active(r, t, area.output_ends); });
    if (!active) continue;
    double x0 = z.x(g.card_x + area.box.x * k), y0 = z.y(g.card_y + area.box.y * k);
    double x1 = z.x(g.card_x + (area.box.x + area.box.width) * k),
           y1 = z.y(g.card_y + (area.box.y + area.box.height) * k);
    Picture effect = card.copy();
    if (!effect) continue;
    if (area.kind == AreaKind::blur) {
      gaussian_blur(effect, area.amount * q);
    } else {
      double cell = std::max(2 * area.amount * q, 2.0);
      gaussian_blur(effect, cell / 2);
      pixelate(effect, x0, y0, cell);
    }
    double d = std::max(1.5 * q, 1.0);
    int mw = int(std::ceil(x1 - x0 + 4 * d + 6 * d)), mh = int(std::ceil(y1 - y0 + 4 * d + 6 * d));
    Picture mask = Picture::blank(mw, mh);
    if (!mask) continue;
    cairo_t* cr = cairo_create(mask.surface());
    cairo_rectangle(cr, 3 * d, 3 * d, x1 - x0 + 4 * d, y1 - y0 + 4 * d);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
    gaussian_blur(mask, d);
    blend_with_mask(card, effect, mask, x0 - 5 * d, y0 - 5 * d);
  }
}

void apply_spotlights(const Scene& scene, Picture& card, const SceneGeometry& g, const Zoom& z, double t,
                      double q) {
  double k = g.card_w / std::max(scene.video_w, 1.0);
  Picture holes;
  double strongest = 0;
  for (const auto& area : scene.areas) {
    if (area.kind != AreaKind::spotlight) continue;
    const TimeRange* range = nullptr;
    for (const auto& r : area.ranges)
      if (range_active(r, t, area.output_ends)) {
        range = &r;
        break;
      }
    if (!range) continue;
    double a = 1;
    if (range->first > 0.001) a = std::min(a, (t - range->first) / 0.15);
    if (range->second < area.output_ends - 0.001) a = std::min(a, (range->second - t) / 0.15);
    a = std::clamp(a, 0.0, 1.0);
    if (a <= 0) continue;
    if (!holes) holes = Picture::blank(card.width(), card.height());
    if (!holes) return;
    double x0 = z.x(g.card_x + area.box.x * k), y0 = z.y(g.card_y + area.box.y * k);
    double w = z.s * area.box.width * k, h = z.s * area.box.height * k;
    cairo_t* cr = cairo_create(holes.surface());
    rounded_rect(cr, x0, y0, w, h, std::min({6 * q, w / 2, h / 2}));
    cairo_set_source_rgba(cr, 1, 1, 1, a);
    cairo_fill(cr);
    cairo_destroy(cr);
    strongest = std::max(strongest, area.darkness * a);
  }
  if (!holes || strongest <= 0) return;
  Picture dark = card.copy();
  scale_colour(dark, std::pow(1 - strongest, 2.2));
  blend_with_mask(dark, card, holes, 0, 0);
  card = dark;
}

void motion_blur(const Scene& scene, Picture& card, const SceneGeometry& g, const ZoomState& now, double t,
                 double unit) {
  double m = scene.plan.motion_blur.value_or(1);
  if (!(m > 0)) return;
  m = std::min(m, 1.0);
  ZoomState before = zoom_state_at(scene.camera, t - 1.0 / 60);
  Zoom z = zoom_of(g, now), z0 = zoom_of(g, before);
  double cx = g.card_x + g.card_w / 2, cy = g.card_y + g.card_h / 2;
  double dx = z.x(cx) - z0.x(cx), dy = z.y(cy) - z0.y(cy), dist = std::hypot(dx, dy);
  double grow = std::hypot(g.card_w * (now.level - before.level), g.card_h * (now.level - before.level));
  if (dist < grow && grow >= unit) {
    zoom_blur(card, z.px, z.py,
              40 * std::min(0.1, m * std::abs(now.level - before.level) / std::max(before.level, 0.0001)));
  } else if (dist >= unit) {
    motion_blur(card, std::min(0.25 * m * dist, 0.04 * g.canvas_w), std::atan2(-dy, dx));
  }
}

void draw_pointer(const Scene& scene, Picture& card, const SceneGeometry& g, const Zoom& z, double t) {
  if (!scene.pointer || scene.sprites.empty()) return;
  int shape = 0;
  for (const auto& [at, index] : scene.pointer_shape_at)
    if (at <= t) shape = index;
  shape = std::clamp(shape, 0, int(scene.sprites.size()) - 1);
  const PointerSprite& sprite = scene.sprites[std::size_t(shape)];
  double k = g.card_w / std::max(scene.video_w, 1.0);
  double f = z.s * k * scene.pointer_size * press_scale(scene.pointer->presses, t);
  double w = f * sprite.width, h = f * sprite.height;
  const Picture* picture = &sprite.sizes.front();
  for (const auto& p : sprite.sizes)
    if (p.height() >= h) picture = &p;
  double r = h / std::max(picture->height(), 1);
  auto [vx, vy] = pointer_position(scene.pointer->xs, scene.pointer->ys, t);
  double px = z.x(g.card_x + vx * k), py = z.y(g.card_y + vy * k);
  cairo_t* cr = cairo_create(card.surface());
  cairo_translate(cr, px - w * sprite.hot_x, py - h * sprite.hot_y);
  cairo_scale(cr, r, r);
  cairo_set_source_surface(cr, picture->surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
}

void draw_ripples(const Scene& scene, const SceneLayers& layers, Picture& frame, const Zoom& z, double t) {
  if (!layers.ripple || scene.clicks.empty()) return;
  const auto& g = layers.geometry;
  double k = g.card_w / std::max(scene.video_w, 1.0);
  cairo_t* cr = cairo_create(frame.surface());
  for (const auto& click : scene.clicks) {
    double p = 2 * (t - click[0]);
    if (p < 0 || p > 1) continue;
    double a = std::pow(1 - p, 3);
    double x = click[1], y = click[2];
    if (scene.pointer) std::tie(x, y) = pointer_position(scene.pointer->xs, scene.pointer->ys, click[0]);
    double cx = z.x(g.card_x + x * k), cy = z.y(g.card_y + y * k);
    double r = z.s * k * std::min(scene.video_w, scene.video_h) * (0.012 + 0.03 * (1 - a));
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, r / 90, r / 90);
    cairo_set_source_surface(cr, layers.ripple.surface(), -120, -120);
    cairo_paint_with_alpha(cr, a);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
}

Picture glass_backdrop(const Picture& screen, const SceneGeometry& g) {
  int qw = std::max(int(g.canvas_w / 4), 1), qh = std::max(int(g.canvas_h / 4), 1);
  Picture small = Picture::blank(qw, qh);
  Picture out = Picture::scratch(int(g.canvas_w), int(g.canvas_h));
  if (!small || !out) return Picture::blank(int(g.canvas_w), int(g.canvas_h));
  cairo_t* cr = cairo_create(small.surface());
  cairo_scale(cr, double(qw) / std::max(screen.width(), 1), double(qh) / std::max(screen.height(), 1));
  cairo_set_source_surface(cr, screen.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(cr), CAIRO_EXTEND_PAD);
  cairo_paint(cr);
  cairo_destroy(cr);
  gaussian_blur(small, std::min(g.canvas_w, g.canvas_h) * 0.035 * 0.25);
  // Saturation 1.55 and brightness -0.05, as a colour matrix on premultiplied pixels.
  std::uint8_t* d = small.data();
  for (int y = 0; y < qh; ++y)
    for (int x = 0; x < qw; ++x) {
      std::uint8_t* p = d + std::size_t(y) * small.stride() + std::size_t(x) * 4;
      double b = p[0], gr = p[1], r = p[2], a = p[3];
      double luma = 0.2126 * r + 0.7152 * gr + 0.0722 * b;
      auto adjust = [&](double c) { return std::clamp(luma + (c - luma) * 1.55 - 0.05 * a, 0.0, a); };
      p[0] = std::uint8_t(std::lround(adjust(b)));
      p[1] = std::uint8_t(std::lround(adjust(gr)));
      p[2] = std::uint8_t(std::lround(adjust(r)));
    }
  small.changed();
  (void)small.data();
  // Every pixel is painted, so the reused buffer needs no clearing (SOURCE onto nothing is OVER).
  draw_bands(out, [&](cairo_t* band, int, int) {
    Picture part = small.view();
    cairo_set_operator(band, CAIRO_OPERATOR_SOURCE);
    cairo_scale(band, 4, 4);
    cairo_set_source_surface(band, part.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(band), CAIRO_FILTER_BILINEAR);
    cairo_pattern_set_extend(cairo_get_source(band), CAIRO_EXTEND_PAD);
    cairo_paint(band);
  });
  return out;
}

}  // namespace

std::pair<double, double> pointer_position(const std::vector<double>& xs, const std::vector<double>& ys,
                                           double t) {
  std::size_t n = std::min(xs.size(), ys.size());
  if (n == 0 || !std::isfinite(t)) return {0, 0};
  double i = std::max(t, 0.0) * 60;
  std::size_t i0 = std::min(std::size_t(std::floor(i)), n - 1), i1 = std::min(i0 + 1, n - 1);
  double u = std::clamp(i - double(i0), 0.0, 1.0);
  return {xs[i0] + u * (xs[i1] - xs[i0]), ys[i0] + u * (ys[i1] - ys[i0])};
}

double press_scale(const std::vector<std::pair<double, double>>& presses, double t) {
  double best = 1;
  for (auto [down, up] : presses) {
    double c = 1;
    if (t >= down - 0.13 && t < down)
      c = 1 - 0.2 * smoothstep((t - (down - 0.13)) / 0.13);
    else if (t >= down && t <= up)
      c = 0.8;
    else if (t > up && t <= up + 0.13)
      c = 0.8 + 0.2 * smoothstep((t - up) / 0.13);
    else
      continue;
    best = std::min(best, c);
  }
  return best;
}

Picture render_frame(const Picture& screen, double t, double width, double height, Scene& scene) {
  return render_frame(screen, Picture(), t, width, height, scene);
}

Picture render_frame(const Picture& screen, const Picture& face, double t, double width, double height,
                     Scene& scene) {
  auto layers = layers_for(scene, width, height);
  const SceneGeometry& g = layers->geometry;
  ZoomState state = zoom_state_at(scene.camera, t);
  Zoom z = zoom_of(g, state);
  double k = g.card_w / std::max(scene.video_w, 1.0);
  double point_scale = scene.events && scene.events->scale ? *scene.events->scale : 2.0;
  double q = z.s * k * point_scale;

  // The backdrop with the card's shadow, and the card picture, are drawn band by band on all
  // cores into buffers reused from earlier frames.
  const bool glass = scene.glass && screen;
  Picture frame = glass ? glass_backdrop(screen, g)
                        : Picture::scratch(layers->background.width(), layers->background.height());
  if (!frame) return frame;
  Picture card = Picture::scratch(frame.width(), frame.height());
  const bool drawCard = card && screen;
  const int W = frame.width(), H = frame.height();
  std::uint8_t* frame_pixels = frame.data();
  std::uint8_t* card_pixels = card ? card.data() : nullptr;
  const std::uint8_t* backdrop = glass ? nullptr : layers->background.data();
  const int backdropStride = glass ? 0 : layers->background.stride();
  double sw = 1, sh = 1;
  // The shadow was baked once when the layers were made (its last write flushed it) and is shared
  // by every frame of the Scene: it is only read here, through views.
  if (screen) {
    (void)screen.data();
    sw = screen.width() > 1 ? screen.width() : 1;
    sh = screen.height() > 1 ? screen.height() : 1;
  }
  parallel_rows(H, [&](int first, int last) {
    if (backdrop)
      for (int y = first; y < last; ++y)
        std::memcpy(frame_pixels + std::size_t(y) * frame.stride(),
                    backdrop + std::size_t(y) * backdropStride, std::size_t(W) * 4);
    if (layers->shadow)
      draw_band(frame_pixels, W, frame.stride(), first, last, [&](cairo_t* cr) {
        Picture shadow = layers->shadow.view();
        z.apply(cr);
        cairo_set_source_surface(cr, shadow.surface(), g.card_x - layers->shadow_margin,
                                 g.card_y - layers->shadow_margin + 16 * layers->unit);
        cairo_paint(cr);
      });
    if (!card_pixels) return;
    for (int y = first; y < last; ++y)
      std::memset(card_pixels + std::size_t(y) * card.stride(), 0, std::size_t(W) * 4);
    if (!drawCard) return;
    draw_band(card_pixels, W, card.stride(), first, last, [&](cairo_t* kc) {
      Picture source = screen.view();
      z.apply(kc);
      cairo_translate(kc, g.card_x, g.card_y);
      cairo_scale(kc, g.card_w / sw, g.card_h / sh);
      cairo_set_source_surface(kc, source.surface(), 0, 0);
      // A mild downscale or any upscale reads well bilinear; stronger downscales need the box filter.
      double shrink = z.s * g.card_w / sw;
      cairo_pattern_set_filter(cairo_get_source(kc),
                               shrink >= 0.6 ? CAIRO_FILTER_BILINEAR : CAIRO_FILTER_GOOD);
      cairo_pattern_set_extend(cairo_get_source(kc), CAIRO_EXTEND_PAD);
      cairo_rectangle(kc, 0, 0, sw, sh);
      cairo_fill(kc);
    });
  });
  frame.changed();
  if (card) card.changed();

  if (drawCard) {
    if (!scene.areas.empty()) {
      apply_blur_areas(scene, card, g, z, t, q);
      apply_spotlights(scene, card, g, z, t, q);
    }
    draw_labels(scene, card, g, z.s, z.px, z.py, t);
    motion_blur(scene, card, g, state, t, layers->unit);
    draw_pointer(scene, card, g, z, t);

    // The card mask: the card shows inside its rounded rectangle, zoomed with it.
    (void)card.data();
    draw_bands(frame, [&](cairo_t* cr, int, int) {
      Picture shown = card.view();
      cairo_save(cr);
      z.apply(cr);
      rounded_rect(cr, g.card_x, g.card_y, g.card_w, g.card_h,
                   layers->corner_radius * g.card_w / std::max(layers->mask_w, 1));
      cairo_restore(cr);
      cairo_set_source_surface(cr, shown.surface(), 0, 0);
      cairo_fill(cr);
    });
  }
  draw_ripples(scene, *layers, frame, z, t);
  draw_bubble(scene, frame, face, g.canvas_w, g.canvas_h, z.s);
  draw_canvas_texts(scene, frame, g, t);
  return frame;
}

}  // namespace pravik::render
