// Draws one output frame of an edited recording: backdrop (or the glass backdrop made from the
// frame), the card's shadow, the card (the picture with its areas, labels, motion blur and drawn
// pointer, cut to its rounded mask), click ripples, the face camera's bubble, then the canvas-fixed key
// label, titles and caption. The preview and the export both draw through here, so they show the same pixels.
#pragma once

#include <utility>

#include "render/picture.h"
#include "render/scene.h"

namespace pravik::render {

// The whole frame at output time t, width x height pixels. Never fails: missing parts are left out.
Picture render_frame(const Picture& screen, double t, double width, double height, Scene& scene);
// The same with the face camera's picture at t (may be empty) drawn as the plan's bubble.
Picture render_frame(const Picture& screen, const Picture& face, double t, double width, double height,
                     Scene& scene);

std::pair<double, double> pointer_position(const std::vector<double>& xs, const std::vector<double>& ys,
                                           double t);
double press_scale(const std::vector<std::pair<double, double>>& presses, double t);

}  // namespace pravik::render
