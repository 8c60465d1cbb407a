// The face camera bubble; see bubble.h.
#include "render/bubble.h"

#include <algorithm>
#include <cmath>

#include "render/canvas.h"

namespace pravik::render {
namespace {

double mask_height(const std::optional<std::string>& shape) {
  return shape && *shape == "portrait" ? rnd(kBubbleMaster * 4 / 3) : kBubbleMaster;
}

double corner_radius(const std::optional<std::string>& shape, double height) {
  double cap = shape && (*shape == "rounded" || *shape == "portrait") ? 102.4 : 256;
  return std::max(0.0, std::min(std::min(kBubbleMaster, height) / 2, cap));
}

}  // namespace

Rect bubble_rect(const CameraPlan& camera, double W, double H, double z) {
  double d = camera.size && std::isfinite(*camera.size) ? std::clamp(*camera.size, 0.12, 0.6) : 0.26;
  double ratio = camera.shape && *camera.shape == "portrait" ? 4.0 / 3 : 1;
  double m = std::min(W, H);
  double w = rnd(m * d), h = rnd(w * ratio);
  double left = 0, top = 0;
  if (camera.x && camera.y && std::isfinite(*camera.x) && std::isfinite(*camera.y)) {
    left = std::min(W - w, std::max(0.0, rnd(*camera.x * W - w / 2)));
    top = std::min(H - h, std::max(0.0, rnd(*camera.y * H - h / 2)));
  } else {
    std::string corner = camera.corner.value_or("bottom-right");
    double g = rnd(m * 0.04);
    top = corner.starts_with("top") ? g : H - g - h;
    left = corner.ends_with("left") ? g : W - g - w;
  }
  double factor = z <= 0 ? 1 : 1 - 0.3 * std::min(z, 1.0);
  double w2 = rnd(factor * w), h2 = rnd(factor * h);
  double x = left + w / 2 > W / 2 ? left + w - w2 : left;
  double y = top + h / 2 > H / 2 ? top + h - h2 : top;
  return {x, y, w2, h2};
}

Picture bubble_mask_picture(const std::optional<std::string>& shape) {
  double h = mask_height(shape);
  Picture mask = Picture::blank(int(kBubbleMaster), int(h));
  if (!mask) return mask;
  cairo_t* cr = cairo_create(mask.surface());
  rounded_rect(cr, 0, 0, kBubbleMaster, h, corner_radius(shape, h));
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_fill(cr);
  cairo_destroy(cr);
  return mask;
}

Picture bubble_shadow_picture(const std::optional<std::string>& shape) {
  double h = mask_height(shape);
  Picture shadow =
      Picture::blank(int(kBubbleMaster + 2 * kBubbleShadowMargin), int(h + 2 * kBubbleShadowMargin));
  if (!shadow) return shadow;
  cairo_t* cr = cairo_create(shadow.surface());
  rounded_rect(cr, kBubbleShadowMargin, kBubbleShadowMargin, kBubbleMaster, h, corner_radius(shape, h));
  cairo_set_source_rgba(cr, 0, 0, 0, 0.45);
  cairo_fill(cr);
  cairo_destroy(cr);
  gaussian_blur(shadow, 26);
  return shadow;
}

void draw_bubble(Scene& scene, Picture& frame, const Picture& face, double canvas_w, double canvas_h,
                 double level) {
  if (!scene.plan.camera || !face || !frame) return;
  Picture mask, shadow;
  {
    std::lock_guard guard(scene.lock);
    if (!scene.bubble) {
      Picture made = bubble_mask_picture(scene.plan.camera->shape);
      // Without a mask nothing is drawn now; the next frame tries again.
      if (!made) return;
      scene.bubble = std::make_pair(made, bubble_shadow_picture(scene.plan.camera->shape));
    }
    mask = scene.bubble->first;
    shadow = scene.bubble->second;
  }
  Rect r = bubble_rect(*scene.plan.camera, canvas_w, canvas_h, level - 1);
  int iw = int(rnd(r.width)), ih = int(rnd(r.height));
  if (iw < 1 || ih < 1) return;

  // The camera picture less 2 pixels on every edge, cut centrally to the bubble's shape.
  double fw = face.width(), fh = face.height();
  double cw = std::max(fw - 4, 2.0), ch = std::max(fh - 4, 2.0);
  double cx = (fw - cw) / 2, cy = (fh - ch) / 2;
  if (cw / ch > r.width / r.height) {
    double kept = ch * r.width / r.height;
    cx += (cw - kept) / 2;
    cw = kept;
  } else {
    double kept = cw * r.height / r.width;
    cy += (ch - kept) / 2;
    ch = kept;
  }
  Picture placed = Picture::blank(iw, ih);
  if (!placed) return;
  cairo_t* fc = cairo_create(placed.surface());
  if (scene.plan.camera->mirror.value_or(false)) {
    cairo_translate(fc, iw, 0);
    cairo_scale(fc, -1, 1);
  }
  cairo_scale(fc, iw / cw, ih / ch);
  cairo_translate(fc, -cx, -cy);
  cairo_set_source_surface(fc, face.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(fc), CAIRO_FILTER_GOOD);
  cairo_pattern_set_extend(cairo_get_source(fc), CAIRO_EXTEND_PAD);
  cairo_paint(fc);
  cairo_destroy(fc);

  double u = r.width / kBubbleMaster;
  cairo_t* cr = cairo_create(frame.surface());
  if (shadow) {
    cairo_save(cr);
    cairo_translate(cr, r.x - kBubbleShadowMargin * u, r.y - kBubbleShadowMargin * u + 0.03 * r.width);
    cairo_scale(cr, u, u);
    cairo_set_source_surface(cr, shadow.surface(), 0, 0);
    cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_rectangle(cr, r.x, r.y, iw, ih);
  cairo_clip(cr);
  cairo_translate(cr, r.x, r.y);
  cairo_set_source_surface(cr, placed.surface(), 0, 0);
  cairo_scale(cr, u, u);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_mask_surface(cr, mask.surface(), 0, 0);
  cairo_destroy(cr);
}

}  // namespace pravik::render
