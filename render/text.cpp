// Labels, titles, key labels and captions; see text.h.
#include "render/text.h"

namespace pravik::render {

void drawLabels(Scene&, Picture&, const SceneGeometry&, double, double, double, double) {}
void drawCanvasTexts(Scene&, Picture&, const SceneGeometry&, double) {}
bool captionFontExists(const std::string&) {
  return false;
}

}  // namespace pravik::render
