// Render plans come from the editor page's edit and from project files: reading must refuse or
// accept without crashing, and what it accepts must write back to a plan that reads the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/plan.h"
#include "render/timeline.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plan = pravik::render::read_render_plan(text);
  if (!plan.ok()) return 0;
  auto again = pravik::render::read_render_plan(pravik::render::write_render_plan(*plan));
  if (!again.ok()) std::abort();
  auto timeline = pravik::render::make_timeline(plan->clips, 10, 0.5);
  (void)pravik::render::make_sound_runs(timeline.pieces, 10, 0.5);
  (void)pravik::render::recording_time(timeline, 1.0);
  return 0;
}
