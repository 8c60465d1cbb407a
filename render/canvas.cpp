// Canvas sizes, card geometry and the baked layers of one render size; see canvas.h.
#include "render/canvas.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <mutex>

namespace pravik::render {

std::optional<double> shape_aspect(const std::optional<std::string>& shape) {
  if (!shape) return std::nullopt;
  if (*shape == "wide") return 16.0 / 9.0;
  if (*shape == "vertical") return 9.0 / 16.0;
  if (*shape == "square") return 1.0;
  if (*shape == "classic") return 4.0 / 3.0;
  if (*shape == "tall") return 3.0 / 4.0;
  return std::nullopt;
}

std::pair<double, double> canvas_size(const Scene& scene) {
  double w = scene.video_w, h = scene.video_h;
  auto r = shape_aspect(scene.plan.shape);
  if (!r || !(w > 0) || !(h > 0)) return {w, h};
  auto even_up = [](double v) {
    double c = std::ceil(v);
    return std::fmod(c, 2) != 0 ? c + 1 : c;
  };
  if (w / h > *r) return {w, even_up(w / *r)};
  return {even_up(h * *r), h};
}

std::pair<double, double> output_size(const Scene& scene, std::optional<double> max_width,
                                      std::optional<double> max_height) {
  auto [w, h] = canvas_size(scene);
  double s = 1;
  if (max_width && *max_width > 0) s = std::min(*max_width / w, 1.0);
  if (max_height && *max_height > 0 && *max_height / h < s) s = *max_height / h;
  if (scene.plan.size && *scene.plan.size > 0 && *scene.plan.size / std::min(w, h) < s)
    s = *scene.plan.size / std::min(w, h);
  if (!(s < 1)) return {w, h};
  auto side = [&](double v) {
    auto n = static_cast<long long>(rnd(v * s));
    n &= ~1LL;
    return double(std::max(n, 2LL));
  };
  return {side(w), side(h)};
}

Colour backdrop_color(const std::string& text) {
  const Colour fallback{0.08, 0.08, 0.1};
  std::size_t a = 0, b = text.size();
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (a < b && blank(text[a])) ++a;
  while (b > a && blank(text[b - 1])) --b;
  std::string s = text.substr(a, b - a);
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6) return fallback;
  // The digits are read from the start; reading stops at the first character that is not one.
  unsigned value = 0;
  std::size_t digits = 0;
  for (char c : s) {
    int d = std::isxdigit(static_cast<unsigned char>(c))
                ? (std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10))
                : -1;
    if (d < 0) break;
    value = value * 16 + unsigned(d);
    ++digits;
  }
  if (digits == 0) return fallback;
  return {((value >> 16) & 0xff) / 255.0, ((value >> 8) & 0xff) / 255.0, (value & 0xff) / 255.0};
}

void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  double r = std::max(std::min(radius, std::min(w, h) / 2), 0.0);
  cairo_new_sub_path(cr);
  if (r <= 0) {
    cairo_rectangle(cr, x, y, w, h);
    return;
  }
  cairo_arc(cr, x + w - r, y + r, r, -M_PI / 2, 0);
  cairo_arc(cr, x + w - r, y + h - r, r, 0, M_PI / 2);
  cairo_arc(cr, x + r, y + h - r, r, M_PI / 2, M_PI);
  cairo_arc(cr, x + r, y + r, r, M_PI, 3 * M_PI / 2);
  cairo_close_path(cr);
}

namespace {

Picture plain(Colour c, int w, int h) {
  Picture p = Picture::blank(w, h);
  if (!p) return p;
  cairo_t* cr = cairo_create(p.surface());
  cairo_set_source_rgb(cr, c.r, c.g, c.b);
  cairo_paint(cr);
  cairo_destroy(cr);
  return p;
}

Picture mesh_backdrop(Colour first, const std::vector<BlobPlan>& blobs, int w, int h) {
  Picture p = plain(first, w, h);
  if (!p) return p;
  cairo_t* cr = cairo_create(p.surface());
  for (const auto& blob : blobs) {
    if (!(blob.rx > 0) || !(blob.ry > 0)) continue;
    Colour c = backdrop_color(blob.color);
    cairo_save(cr);
    cairo_translate(cr, blob.x * w, blob.y * h);
    cairo_scale(cr, blob.rx * w, blob.ry * h);
    cairo_pattern_t* g = cairo_pattern_create_radial(0, 0, 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(g, 0, c.r, c.g, c.b, 1);
    cairo_pattern_add_color_stop_rgba(g, 0.5, c.r, c.g, c.b, 0.45);
    cairo_pattern_add_color_stop_rgba(g, 1, c.r, c.g, c.b, 0);
    cairo_set_source(cr, g);
    cairo_arc(cr, 0, 0, 1, 0, 2 * M_PI);
    cairo_fill(cr);
    cairo_pattern_destroy(g);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  return p;
}

// One picture file kept decoded: a backdrop is asked for again at every new render size.
std::mutex picture_cache_lock;
std::string picture_cache_key;
Picture picture_cache;

Picture load_picture(const std::string& file, int largest) {
  std::lock_guard guard(picture_cache_lock);
  std::string key = file + "@" + std::to_string(largest);
  if (key == picture_cache_key && picture_cache) return picture_cache;
  Picture loaded = Picture::from_file(file, largest);
  if (!loaded) return {};
  picture_cache_key = key;
  picture_cache = loaded;
  return loaded;
}

Picture image_backdrop(const std::string& file, int w, int h) {
  int pw = 0, ph = 0;
  if (!gdk_pixbuf_get_file_info(file.c_str(), &pw, &ph) || pw < 2 || ph < 2) return {};
  double fill = std::max(double(w) / pw, double(h) / ph);
  Picture source = load_picture(file, int(std::ceil(std::max(pw, ph) * fill)));
  if (!source || source.width() < 2 || source.height() < 2) return {};
  Picture p = Picture::blank(w, h);
  if (!p) return p;
  double s = std::max(double(w) / source.width(), double(h) / source.height());
  cairo_t* cr = cairo_create(p.surface());
  cairo_translate(cr, (w - source.width() * s) / 2, (h - source.height() * s) / 2);
  cairo_scale(cr, s, s);
  cairo_set_source_surface(cr, source.surface(), 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_destroy(cr);
  return p;
}

}  // namespace

Picture make_backdrop(const std::optional<BackgroundPlan>& plan, int w, int h) {
  const Colour black{0, 0, 0};
  if (!plan) return plain(black, w, h);
  if (plan->kind == "image" && plan->file)
    if (Picture p = image_backdrop(*plan->file, w, h)) return p;
  std::vector<Colour> colours;
  if (plan->colors)
    for (const auto& c : *plan->colors) colours.push_back(backdrop_color(c));
  if (plan->kind == "none" || colours.empty()) return plain(black, w, h);
  if (plan->kind == "mesh")
    return mesh_backdrop(colours[0], plan->blobs.value_or(std::vector<BlobPlan>{}), w, h);
  if (plan->kind == "color" || colours.size() == 1) return plain(colours[0], w, h);
  Picture p = Picture::blank(w, h);
  if (!p) return plain(colours[0], w, h);
  double theta = plan->angle && std::isfinite(*plan->angle) ? *plan->angle * M_PI / 180 : 0.6108652381980153;
  double s = std::sin(theta), c = std::cos(theta);
  double half = (std::abs(s * w) + std::abs(c * h)) / 2;
  // The gradient is given with y pointing up; Cairo's y points down.
  double x0 = w / 2.0 - s * half, y0 = h - (h / 2.0 - c * half), x1 = w / 2.0 + s * half,
         y1 = h - (h / 2.0 + c * half);
  cairo_pattern_t* g = cairo_pattern_create_linear(x0, y0, x1, y1);
  for (std::size_t i = 0; i < colours.size(); ++i)
    cairo_pattern_add_color_stop_rgb(g, double(i) / double(colours.size() - 1), colours[i].r, colours[i].g,
                                     colours[i].b);
  cairo_pattern_set_extend(g, CAIRO_EXTEND_PAD);
  cairo_t* cr = cairo_create(p.surface());
  cairo_set_source(cr, g);
  cairo_paint(cr);
  cairo_destroy(cr);
  cairo_pattern_destroy(g);
  return p;
}

Picture ripple_sprite() {
  Picture p = Picture::blank(240, 240);
  if (!p) return p;
  cairo_t* cr = cairo_create(p.surface());
  cairo_arc(cr, 120, 120, 90, 0, 2 * M_PI);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.22);
  cairo_fill(cr);
  cairo_arc(cr, 120, 120, 90 - 4.5, 0, 2 * M_PI);
  cairo_set_line_width(cr, 9);
  cairo_set_source_rgba(cr, 1, 1, 1, 0.85);
  cairo_stroke(cr);
  cairo_destroy(cr);
  return p;
}

std::shared_ptr<const SceneLayers> make_layers(const Scene& scene, double width, double height) {
  auto layers = std::make_shared<SceneLayers>();
  int W = std::max(int(std::trunc(width)), 2), H = std::max(int(std::trunc(height)), 2);
  const auto& plan = scene.plan;
  double p = scene.has_frame ? std::clamp(plan.padding.value_or(0.06), 0.0, 0.2) : 0.0;
  if (std::isnan(p)) p = 0.06;
  double m = 2 * std::min(W, H) * p;
  double vw = std::max(scene.video_w, 1.0), vh = std::max(scene.video_h, 1.0);
  double f = std::min((W - m) / vw, (H - m) / vh);
  SceneGeometry& g = layers->geometry;
  g = {double(W),        double(H),        scene.video_w, scene.video_h,
       (W - vw * f) / 2, (H - vh * f) / 2, vw * f,        vh * f};
  layers->canvas_rect = {0, 0, double(W), double(H)};
  layers->unit = W / std::max(canvas_size(scene).first, 1.0);
  double unit = layers->unit;
  double rc = 0, strength = 0;
  if (scene.has_frame) {
    rc = unit * std::max(plan.corner_radius.value_or(0), 0.0);
    double sh = plan.shadow.value_or(0.5);
    strength = sh <= 0 || std::isnan(sh) ? 0 : std::min(sh, 1.0);
  }
  std::optional<BackgroundPlan> backdrop;
  if (scene.has_frame && !scene.glass) backdrop = plan.background;
  layers->background = make_backdrop(backdrop, W, H);

  int cw = std::max(int(rnd(vw * f)), 2), ch = std::max(int(rnd(vh * f)), 2);
  double radius = std::max(std::min(rc, std::min(cw, ch) / 2.0), 0.0);
  layers->corner_radius = radius;
  layers->mask_w = cw;
  layers->mask_h = ch;
  layers->mask = Picture::blank(cw, ch);
  if (layers->mask) {
    cairo_t* cr = cairo_create(layers->mask.surface());
    rounded_rect(cr, 0, 0, cw, ch, radius);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_fill(cr);
    cairo_destroy(cr);
  }
  layers->shadow_margin = std::ceil(unit * 110);
  if (strength > 0) {
    int M = int(layers->shadow_margin);
    layers->shadow = Picture::blank(cw + 2 * M, ch + 2 * M);
    if (layers->shadow) {
      cairo_t* cr = cairo_create(layers->shadow.surface());
      rounded_rect(cr, M, M, cw, ch, radius);
      cairo_set_source_rgba(cr, 0, 0, 0, strength * 0.62);
      cairo_fill(cr);
      cairo_destroy(cr);
      gaussian_blur(layers->shadow, unit * (26 * strength + 12));
    }
  }
  if (plan.ripples.value_or(true) && !scene.clicks.empty()) layers->ripple = ripple_sprite();
  return layers;
}

std::shared_ptr<const SceneLayers> layers_for(Scene& scene, double width, double height) {
  std::string key = std::to_string(static_cast<long long>(std::trunc(width))) + "x" +
                    std::to_string(static_cast<long long>(std::trunc(height)));
  std::lock_guard guard(scene.lock);
  auto it = scene.layers_by_size.find(key);
  if (it != scene.layers_by_size.end()) return it->second;
  auto layers = make_layers(scene, width, height);
  scene.layers_by_size.emplace(key, layers);
  return layers;
}

}  // namespace pravik::render
