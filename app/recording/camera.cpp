// The camera worker, showing and hiding the bubble and remembering its spot; see camera.h. Shows
// run only on the worker, so two never overlap; hides run anywhere, and the exchange of the window
// number to 0 makes exactly one of several hides do the work. A hide that comes while a show waits
// for the main thread raises the hide count, and the show hides again when it sees that.
#include "app/recording/camera.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "app/recording/bubble.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"

namespace pravik::recording {
namespace {

constexpr std::string_view kVideoTarget = log::app_target<"brindlewave::capture::video">;

std::atomic<std::uint32_t> g_window_number{0};
std::atomic<std::uint64_t> g_hide_count{0};
std::atomic<bool> g_set_up{false};  // the bubble was set up: its choices may be kept

std::mutex g_area_mutex;
std::optional<Rect> g_area;

std::mutex g_hooks_mutex;
CameraHooks g_hooks;

CameraHooks hooks() {
  std::lock_guard lock(g_hooks_mutex);
  return g_hooks;
}

std::string phase_name() {
  auto h = hooks();
  return h.phase_name ? h.phase_name() : "idle";
}

// The request channel and its worker, made at the first request and kept for the process.
struct Worker {
  std::mutex m;
  std::condition_variable cv;
  std::deque<CameraRequest> queue;
  std::uint64_t sent = 0, handled = 0;
};
Worker& worker() {
  static Worker* w = [] {
    auto* made = new Worker;  // lives as long as the process, like its thread
    (void)try_detach_thread("the camera's requests", [made] {
      while (true) {
        CameraRequest r;
        {
          std::unique_lock lock(made->m);
          made->cv.wait(lock, [&] { return !made->queue.empty(); });
          r = made->queue.front();
          made->queue.pop_front();
        }
        switch (r.kind) {
          case CameraRequest::Kind::picked:
            show_camera_picture(r.place, "picked in the chooser");
            break;
          case CameraRequest::Kind::nothing_picked:
            hide_camera_picture("nothing is picked");
            break;
          case CameraRequest::Kind::camera_setting_changed: {
            auto h = hooks();
            std::optional<Rect> pick = h.chooser_pick ? h.chooser_pick() : std::nullopt;
            // A setting changed while recording does not move the bubble.
            if (h.choosing && h.choosing() && pick) show_camera_picture(*pick, "a camera setting changed");
            break;
          }
        }
        {
          std::lock_guard lock(made->m);
          ++made->handled;
        }
        made->cv.notify_all();
      }
    });
    return made;
  }();
  return *w;
}

}  // namespace

void set_camera_hooks(CameraHooks h) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(h);
}

void apply_video_option(const CameraRequest& request) {
  Worker& w = worker();
  {
    std::lock_guard lock(w.m);
    w.queue.push_back(request);
    ++w.sent;
  }
  w.cv.notify_all();
}

bool camera_requests_done(std::chrono::milliseconds limit) {
  Worker& w = worker();
  std::unique_lock lock(w.m);
  std::uint64_t target = w.sent;
  return w.cv.wait_for(lock, limit, [&] { return w.handled >= target; });
}

std::uint32_t bubble_window_number() {
  return g_window_number.load();
}

std::string bubble_labels_text() {
  // The chooser's English words for the bar, in the bubble's order.
  return "Shape\nCircle\nSquare\nPortrait\nSize";
}

void keep_bubble_choice(double width, std::int32_t shape) {
  if (shape < 0 || shape > 2 || !g_set_up) return;
  double w = clamp_bubble_width(width);
  video_settings_store().change([&](VideoSettings& s) {
    s.camera_width = w;
    s.camera_shape = kShapeNames[std::size_t(shape)];
    return true;
  });
}

std::uint32_t show_camera_bubble(const BubbleShowing& s) {
  if (s.first) {
    std::string labels = bubble_labels_text();
    bw_bubble_setup(kBubbleMinWidth, kBubbleMaxWidth, labels.c_str(), keep_bubble_choice);
    g_set_up = true;
  }
  double f[4];
  std::optional<Rect> shown;
  if (bw_bubble_frame(f)) shown = Rect{f[0], f[1], f[2], f[3]};
  auto place = choose_bubble_place(shown, s.previous, s.settings.camera_spot, s.target, s.width, s.height);
  // The size rule again, on the width alone: what the bubble is asked for.
  double size = clamp_bubble_width(s.width);
  const auto& device = s.settings.camera_device;
  bool usable = device && device->find('\0') == std::string::npos;
  std::uint32_t number =
      bw_bubble_show(usable ? device->c_str() : nullptr, place.has_value(), place ? place->x : 0,
                     place ? place->y : 0, size, shape_index(s.settings.camera_shape));
  bw_bubble_controls(true);
  return number;
}

void show_camera_picture(const Rect& place, const std::string& reason) {
  VideoSettings settings = video_settings_store().load();
  if (!settings.camera) {
    hide_camera_picture("the camera is off");
    return;
  }
  // Linux has no camera permission of its own to ask: a camera that cannot be opened shows the
  // bubble dark, with one log line from the feed.
  std::uint64_t hides_before = g_hide_count.load();
  log::info(kVideoTarget, "Camera picture shown: {} ({})", reason, phase_name());
  auto [w, h] = camera_bubble_size(settings.camera_width, settings.camera_size, settings.camera_shape);
  std::optional<Rect> previous;
  {
    std::lock_guard lock(g_area_mutex);
    previous = g_area;
    g_area = place;
  }
  static std::atomic<bool> shown_once{false};
  BubbleShowing showing{previous, settings, place, w, h, false};
  auto number = shell::run_on_main<std::uint32_t>(
      [showing]() mutable {
        showing.first = !shown_once.exchange(true);
        return show_camera_bubble(showing);
      },
      kBubbleWait);
  if (!number || *number == 0) log::warn(kVideoTarget, "Camera picture: the window did not come up");
  g_window_number = number.value_or(0);
  if (g_hide_count.load() != hides_before) hide_camera_picture("a hide came while it was being shown");
}

void hide_camera_picture(const std::string& reason) {
  g_hide_count.fetch_add(1);
  if (g_window_number.exchange(0) == 0) return;
  log::info(kVideoTarget, "Camera picture hidden: {} ({})", reason, phase_name());
  std::optional<Rect> area;
  {
    std::lock_guard lock(g_area_mutex);
    area = std::exchange(g_area, std::nullopt);
  }
  auto frame = shell::run_on_main<std::optional<Rect>>(
      [] {
        double f[4];
        std::optional<Rect> out;
        if (bw_bubble_frame(f)) out = Rect{f[0], f[1], f[2], f[3]};
        bw_bubble_hide();
        return out;
      },
      kBubbleWait);
  if (!frame || !*frame || !area) return;
  auto spot = spot_in_area(**frame, *area);
  if (!spot) return;
  video_settings_store().change([&](VideoSettings& s) {
    s.camera_spot = *spot;
    return true;
  });
}

}  // namespace pravik::recording
