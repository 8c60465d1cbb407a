// The face camera drawn over the frame: its rectangle for a canvas and zoom level, its rounded or
// circular mask and soft shadow (made once per Scene at fixed master sizes, then only scaled), and
// the drawing of one camera picture into a frame.
#pragma once

#include <optional>

#include "render/picture.h"
#include "render/plan.h"
#include "render/scene.h"

namespace pravik::render {

inline constexpr double kBubbleMaster = 512;
inline constexpr double kBubbleShadowMargin = 96;

// The bubble's rectangle on a W x H canvas; z is the zoom level minus 1 (the bubble shrinks as
// the picture zooms in, towards its nearer canvas edges).
Rect bubble_rect(const CameraPlan& camera, double W, double H, double z);

// White rounded rectangle 512 wide, 512 high (683 for "portrait").
Picture bubble_mask_picture(const std::optional<std::string>& shape);
// The mask's shape in black at 45 % on a canvas 96 pixels larger on every side, blurred.
Picture bubble_shadow_picture(const std::optional<std::string>& shape);

// Draws the camera picture into the frame as the plan's bubble; nothing when the plan has no
// camera, the face is empty or no mask can be made.
void draw_bubble(Scene& scene, Picture& frame, const Picture& face, double canvas_w, double canvas_h,
                 double level);

}  // namespace pravik::render
