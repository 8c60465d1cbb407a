// The recording session joined to the ink, the camera bubble and the headset claim; see
// session_joins.h.
#include "app/recording/session_joins.h"

#include <memory>

#include "app/audio/claim_headset.h"
#include "app/recording/bubble.h"
#include "app/recording/camera.h"
#include "app/recording/ink.h"
#include "app/recording/recorder_program.h"
#include "app/recording/windows.h"
#include "platform/audio/audio_host.h"
#include "shell/core/main_thread.h"

namespace pravik::recording {

BarInk bar_ink_at(std::uint64_t now) {
  std::lock_guard lock(ink_mutex());
  const InkState& s = ink_state();
  BarInk b;
  b.can = s.can;
  b.on = s.marker || s.pen;
  b.hold = s.hold;
  b.explain = now < s.explain_until_ms;
  b.shots = s.shots;
  for (const auto& t : s.thumbs) b.thumbs.push_back(t.string());
  return b;
}

namespace {

bool phase_is(Phase p) {
  return video_phase() == p;
}

std::shared_ptr<void> claim_headset_of(const std::optional<std::string>& microphone) {
  audio::RecorderDeviceLister lister = []() -> Result<std::vector<audio::RecorderMicrophone>> {
    auto devices = list_devices();
    if (!devices) return devices.error();
    std::vector<audio::RecorderMicrophone> out;
    for (const auto& m : devices->microphones) out.push_back({m.id, m.name, m.usual});
    return out;
  };
  auto host = platform::audio::host();
  if (!host) return nullptr;
  auto sender = audio::claim_headset_for_recording(std::move(host), std::move(lister), microphone);
  if (!sender) return nullptr;
  return std::make_shared<audio::Channel<audio::Unit>::Sender>(std::move(*sender));
}

}  // namespace

void join_session_features(SessionHooks& h, FeatureLinks links) {
  auto alt_free = links.alt_hold_free;
  auto composited = links.composited;
  h.start_ink = [alt_free, composited](std::uint64_t take, const std::optional<TargetPlace>& area) {
    std::optional<Rect> rect;
    if (area && (!composited || composited())) rect = area->rect();
    const bool hold = rect && (!alt_free || alt_free());
    // The ink window lies on the recorded place, so its points are the picture's points.
    begin_ink(take, rect, {0.0, 0.0}, hold);
  };
  h.end_ink = [] { end_ink(); };
  h.pause_ink = [] { pause_ink(); };
  h.ink_state = [] { return bar_ink_at(clock_ms()); };
  h.hide_camera_picture = [](const std::string& reason) { hide_camera_picture(reason); };
  h.bubble_window = [] { return bubble_window_number(); };
  h.share_camera = [] { return share_bubble_camera(); };
  h.bubble_controls = [](bool on) {
    (void)shell::run_on_main<bool>(
        [on] {
          bw_bubble_controls(on);
          return true;
        },
        kBubbleWait);
  };
  h.bubble_frame = []() -> std::optional<Rect> {
    auto frame = shell::run_on_main<std::optional<Rect>>(
        []() -> std::optional<Rect> {
          double f[4];
          if (!bw_bubble_frame(f)) return std::nullopt;
          return Rect{f[0], f[1], f[2], f[3]};
        },
        kBubbleWait);
    return frame ? *frame : std::nullopt;
  };
  h.camera_pick = [](const std::optional<Rect>& place) {
    apply_video_option(place ? CameraRequest::picked(*place) : CameraRequest::nothing());
  };
  h.claim_headset = claim_headset_of;

  InkHooks ink;
  ink.send_to_recorder = [](const std::string& line) {
    std::lock_guard l(session_mutex());
    RecordingSession& s = session_locked();
    if (!s.recorder) return false;
    send_recorder_command_locked(s, line);
    return true;
  };
  ink.recording = [] { return phase_is(Phase::recording); };
  ink.paused = [] { return phase_is(Phase::paused); };
  ink.current_take = []() -> std::uint64_t {
    std::lock_guard l(session_mutex());
    const RecordingSession& s = session_locked();
    return s.phase == Phase::recording || s.phase == Phase::paused ? s.session_number : 0;
  };
  ink.bar_rect = [] { return bar_area(); };
  ink.bar_state_changed = [] { emit_bar_state(); };
  if (links.capture)
    ink.capture = [capture = links.capture](const Rect& r, const std::filesystem::path& png) -> Status {
      if (!capture(r, png)) return make_error("The screen could not be grabbed");
      return {};
    };
  ink.ink_window = [](bool drawing) { (void)set_ink_window_drawing(drawing); };
  set_ink_hooks(std::move(ink));

  CameraHooks camera;
  camera.chooser_pick = []() -> std::optional<Rect> {
    const TargetPlace p = chooser_pick();
    if (!p.found) return std::nullopt;
    return p.rect();
  };
  camera.choosing = [] { return phase_is(Phase::choosing); };
  camera.phase_name = [] { return phase_log_name(video_phase()); };
  set_camera_hooks(std::move(camera));
}

}  // namespace pravik::recording
