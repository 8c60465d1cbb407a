// The page commands of the recording session (chooser, bar, window readiness) and their types.
#include "app/recording/session_commands.h"

#include <thread>

#include "app/config/app_dirs.h"
#include "app/recording/descriptions.h"
#include "app/recording/sounds.h"
#include "app/recording/windows.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "platform/screen/screen.h"
#include "platform/screen/screen_cast.h"

namespace pravik::recording {

using commands::Json;

namespace {

constexpr std::string_view kStore = log::app_target<"brindlewave::capture::video::store">;

void save_bar_position() {
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (;;) {
    auto down = mouse_button_down();
    if (!down || !*down) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  }
  auto frame = visible_bar_frame();
  if (!frame) return;
  set_bar_area(Rect{frame->x, frame->y + kBarStrip, frame->width, frame->height - kBarStrip});
  if (!app_data_dir()) return;
  video_settings_store().change([&](VideoSettings& s) {
    s.bar_position = std::pair{frame->x, frame->y + frame->height - kBarBody};
    return true;
  });
  (void)kStore;
}

}  // namespace

void register_session_commands(commands::CommandRegistry& r) {
  describe_recording_session_types(r.types());
  r.bind("video_choose", [](const Target& target) { video_choose(target); });
  r.bind("video_chooser_ready", [](const std::optional<Target>& target) { video_chooser_ready(target); });
  r.bind("video_choose_cancel", [](const std::optional<std::string>& why) { video_choose_cancel(why); });
  r.bind("video_window_ready", [](commands::CallingWindow window) {
    (void)window_ready_step(window.label);
    video_window_ready(window.label);
  });
  r.bind("video_chooser_data", [](std::uint32_t display) -> Result<Json> {
    auto data = video_chooser_data(display);
    if (!data) return data.error();
    return commands::page_json(*data);
  });
  r.bind("video_bar_state", []() -> Json { return commands::page_json(bar_state_json(build_bar_state())); });
  r.bind("video_bar_action", [](const std::string& action) {
    (void)try_detach_thread("the recording bar's command", [action] { video_bar_command(action); });
  });
  r.bind("video_bar_drag", [] {
    (void)start_bar_drag();
    (void)try_detach_thread("keeping the bar's place", save_bar_position);
  });
}

Status recording_possible() {
  // On Wayland the desktop casts the screen through its portal; an X server beside it (XWayland)
  // would show only its own windows.
  if (platform::screen::wayland_session()) {
    if (auto offered = platform::screen::screen_cast_offered(); !offered) return offered;
  } else if (!std::getenv("DISPLAY")) {
    return make_error("there is no X11 display");
  }
  if (auto p = screen_recorder_path(); !p) return p.error();
  return {};
}

namespace {

Result<DesktopCast> desktop_cast() {
  auto cast = platform::screen::start_screen_cast(platform::screen::CastSources::either);
  if (!cast) return cast.error();
  DesktopCast out;
  out.fd = (*cast)->pipewire_fd();
  out.node = (*cast)->node();
  out.keep = *cast;
  return out;
}

}  // namespace

void install_recording_session(SessionLinks links) {
  SessionHooks h;
  fill_window_hooks(h);
  fill_sound_hooks(h, std::move(links.resource_dir));
  h.can_record = [] { return recording_possible(); };
  if (platform::screen::wayland_session()) h.desktop_cast = desktop_cast;
  h.dictation_recording = std::move(links.dictation_recording);
  h.register_cancel_key = std::move(links.register_cancel_key);
  h.unregister_cancel_key = std::move(links.unregister_cancel_key);
  h.deliver_notice = std::move(links.deliver_notice);
  h.data_dir = [] { return app_data_dir(); };
  h.load_video_settings = [] { return video_settings_store().load(); };
  h.recorder_path = [] { return screen_recorder_path(); };
  h.list_shareable = [] { return list_shareable(); };
  h.recover = [](const std::filesystem::path& p) { return recover_recordings(p); };
  // The ink, the camera bubble and the finishing of a take plug in here when they exist.
  if (links.extend) links.extend(h);
  set_session_hooks(std::move(h));
}

}  // namespace pravik::recording
