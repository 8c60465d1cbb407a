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
  double canvasW = 0, canvasH = 0, videoW = 0, videoH = 0, cardX = 0, cardY = 0, cardW = 0, cardH = 0;
};

struct SceneLayers {
  SceneGeometry geometry;
  Rect canvasRect;
  double unit = 1;
  Picture background;
  Picture mask;
  int maskW = 0, maskH = 0;
  Picture shadow;
  double shadowMargin = 0;
  Picture ripple;
  // Corner radius of the card in render pixels, held to half its shorter side.
  double cornerRadius = 0;
};

struct Colour {
  double r = 0, g = 0, b = 0;
  bool operator==(const Colour&) const = default;
};

// Rounds to the nearest whole number, halves away from zero.
inline double rnd(double v) {
  return std::round(v);
}

std::optional<double> shapeAspect(const std::optional<std::string>& shape);
std::pair<double, double> canvasSize(const Scene& scene);
std::pair<double, double> outputSize(const Scene& scene, std::optional<double> maxWidth,
                                     std::optional<double> maxHeight);
std::shared_ptr<const SceneLayers> layersFor(Scene& scene, double width, double height);
std::shared_ptr<const SceneLayers> makeLayers(const Scene& scene, double width, double height);
Picture makeBackdrop(const std::optional<BackgroundPlan>& plan, int width, int height);
Colour backdropColor(const std::string& text);
Picture rippleSprite();
// Fills a rounded rectangle path on a Cairo context (radius held to half the shorter side).
void rounded_rect(cairo_t* cr, double x, double y, double w, double h, double radius);

}  // namespace pravik::render
