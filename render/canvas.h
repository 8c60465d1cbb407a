// Canvas geometry and the layers that stay the same from frame to frame: the canvas of the plan's
// shape that contains the whole picture, the render size, the card (the framed picture) and, once per
// render size, the backdrop, the card's rounded mask, its shadow and the click ripple.
#pragma once

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "render/picture.h"
#include "render/plan.h"
#include "render/scene.h"

namespace pravik::render {

struct SceneGeometry {
  double canvas_w = 0, canvas_h = 0, video_w = 0, video_h = 0, card_x = 0, card_y = 0, card_w = 0, card_h = 0;
};

struct SceneLayers {
  SceneGeometry geometry;
  Rect canvas_rect;
  double unit = 1;
  Picture background;
  Picture mask;
  int mask_w = 0, mask_h = 0;
  Picture shadow;
  double shadow_margin = 0;
  Picture ripple;
  // Corner radius of the card in render pixels, held to half its shorter side.
  double corner_radius = 0;
};

struct Colour {
  double r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// Rounds to the nearest whole number, halves away from zero.
inline double rnd(double v) {
  return std::round(v);
}

std::optional<double> shape_aspect(const std::optional<std::string>& shape);
std::pair<double, double> canvas_size(const Scene& scene);
std::pair<double, double> output_size(const Scene& scene, std::optional<double> max_width,
                                      std::optional<double> max_height);
std::shared_ptr<const SceneLayers> layers_for(Scene& scene, double width, double height);
std::shared_ptr<const SceneLayers> make_layers(const Scene& scene, double width, double height);
Picture make_backdrop(const std::optional<BackgroundPlan>& plan, int width, int height);
Colour backdrop_color(const std::string& text);
Picture ripple_sprite();
// Fills a rounded rectangle path on a Cairo context (radius held to half the shorter side).
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius);

}  // namespace pravik::render
