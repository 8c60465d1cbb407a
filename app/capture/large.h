// The large screenshot view: a click on a story thumbnail in the pill shows that screenshot large,
// centred on the screen that holds the pill, in the floating window `story_large`. While it is open
// Escape belongs to it (the dictation's cancel key steps aside) and the pill's bar closes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/commands/registry.h"

namespace pravik::capture {

inline constexpr const char* kLargeLabel = "story_large";
inline constexpr const char* kLargePage = "/src/brindlewave/capture/large/index.html";

struct LargeShot {
  static constexpr const char* kName = "LargeShot";
  static constexpr const char* kDoc = " The screenshot the large view shows.";
  uint32_t n = 0;
  std::filesystem::path image;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("n", r.n, " Its number in the dictation.");
    io.req("image", r.image, " The picture's file.");
  }
};

// A rectangle in points, top-left origin.
struct PointRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct WindowFrame {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const WindowFrame&) const = default;
};

// The view's frame on a screen whose visible area is `visible`, for a picture of `pixels` (none
// when its size is unknown) on a screen of `scale` pixels per point: as large as the picture in
// points, never enlarged, within about three quarters of the area, centred in it.
WindowFrame large_view_frame(std::optional<std::pair<uint32_t, uint32_t>> pixels, double scale,
                             const PointRect& visible);

std::atomic<bool>& large_view_open();
std::optional<LargeShot> shown_large_shot();

// What the view asks of its neighbours; start-up fills it.
struct LargeViewHooks {
  std::function<bool()> dictation_recording;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  // Takes Escape for the view (the cancel key steps aside), and gives it back.
  std::function<void()> claim_escape;
  std::function<void()> release_escape;
  // Puts the pill back to the pill alone.
  std::function<void()> close_pill_bar;
  commands::EventHook emit;
};
void set_large_view_hooks(LargeViewHooks hooks);

// Makes the hidden window ahead of need (main thread, at start-up).
void make_large_view_window();
// Shows shot `n` of the open story; false when nothing is shown. None closes the view.
bool story_show_large(std::optional<uint32_t> n);
// The page reports that it is loaded: a waiting show happens now.
std::optional<LargeShot> story_large_ready();
void close_large_view();

void register_large_view_commands(commands::CommandRegistry& registry);

}  // namespace pravik::capture
