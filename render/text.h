// Texts drawn with the picture: labels on the card (they move and zoom with the recording), and the
// canvas-fixed titles, key label and caption. Text is laid out by Pango (HarfBuzz shaping) on
// fontconfig's fonts; each picture that does not change is drawn once and kept in the Scene.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "render/canvas.h"
#include "render/picture.h"
#include "render/scene.h"

namespace pravik::render {

using LineRange = std::pair<int, int>;  // word indexes [from, to)

int text_look(const std::optional<std::string>& look);
int caption_look(const std::optional<std::string>& look);
double caption_position(const std::optional<std::string>& position);
double size_factor(const std::optional<double>& size);
Colour parse_color(const std::optional<std::string>& text);

std::vector<LineRange> greedy_lines(const std::vector<double>& widths, double space, double max_width);
std::vector<LineRange> balanced_lines(const std::vector<double>& widths, double space, double max_width);

struct TextCard {
  Picture picture;
  Rect box;
};
std::optional<TextCard> text_card_picture(const std::string& text, int look, double size, double max_width);

// The label's rectangle in video pixels, kept inside the recording.
Rect label_rect(const TextPlan& plan, double w, double h, const Scene& scene);
// Each plan text's box for the page: fractions of the canvas for titles, video pixels for labels.
std::vector<std::optional<std::vector<double>>> text_boxes(double W, double H, Scene& scene);

struct CaptionLayout {
  std::vector<LineRange> lines;
  double size = 0;
};
CaptionLayout layout_caption(const std::vector<std::string>& words, const CaptionsPlan& plan, double W,
                             double H);

struct KeyMoment {
  double t = 0, opacity = 0;
  std::string label;
};
std::optional<KeyMoment> current_key_note(const std::vector<KeyNote>& shortcuts, double t);

// Draws the labels that are not titles onto the card picture, through the zoom (s about px, py).
void draw_labels(Scene& scene, Picture& card, const SceneGeometry& g, double s, double px, double py,
                 double t);
// Draws the key label, the titles and the caption onto the frame; they do not zoom.
void draw_canvas_texts(Scene& scene, Picture& frame, const SceneGeometry& g, double t);
// Whether fontconfig knows a font family of that name (case ignored).
bool caption_font_exists(const std::string& family);

}  // namespace pravik::render
