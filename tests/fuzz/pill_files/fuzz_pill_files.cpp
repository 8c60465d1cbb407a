// The pill's two small files as a hand edit or a crash may leave them ("brindlewave-overlay.json",
// "brindlewave-pill.json"). Neither reader may crash; a value read back must write the same text,
// and that text must read back as the same value.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "app/overlay/placement.h"

using namespace pravik::overlay;

namespace {
[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto a = parse_anchor(text)) {
    if (std::isfinite(a->center_x) && std::isfinite(a->edge_y)) {
      auto again = parse_anchor(anchor_text(*a));
      if (!again || !(*again == *a)) fail("an anchor does not survive its own text");
    }
    PlacementInput in;
    in.anchor = a;
    in.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}};
    in.size = kPillSize;
    (void)compute_overlay_position(in);
  }
  if (auto p = parse_pill_side(text)) {
    if (!p->share || std::isfinite(*p->share)) {
      auto again = parse_pill_side(pill_side_text(*p));
      if (!again || !(*again == *p)) fail("a pill side does not survive its own text");
    }
    PlacementInput in;
    in.right_bar = p->right;
    in.share = p->share;
    in.monitors = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}};
    in.size = kRightBarSize;
    (void)compute_overlay_position(in);
  }
  return 0;
}
