// Texts drawn with the picture: labels on the card (they move and zoom with the recording), and the
// canvas-fixed titles, key label and caption. Text is laid out by Pango on fontconfig's fonts.
#pragma once

#include <string>

#include "render/canvas.h"
#include "render/picture.h"
#include "render/scene.h"

namespace pravik::render {

// Draws the labels that are not titles onto the card picture, through the zoom (s about px, py).
void drawLabels(Scene& scene, Picture& card, const SceneGeometry& g, double s, double px, double py,
                double t);
// Draws the key label, the titles and the caption onto the frame; they do not zoom.
void drawCanvasTexts(Scene& scene, Picture& frame, const SceneGeometry& g, double t);
// Whether fontconfig knows a font family of that name.
bool captionFontExists(const std::string& family);

}  // namespace pravik::render
