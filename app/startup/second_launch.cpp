// The second launch's rules (see second_launch.h).
#include "app/startup/second_launch.h"

#include <algorithm>
#include <mutex>

#include "base/log.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kStudioTarget = log::app_target<"brindlewave::capture::video::studio">;

std::mutex g_hooks_mutex;
EditorHooks g_hooks;

bool has(const std::vector<std::string>& argv, std::string_view option) {
  // The program path comes first and is never an option.
  return std::find(argv.begin() + (argv.empty() ? 0 : 1), argv.end(), option) != argv.end();
}

}  // namespace

SecondLaunch read_second_launch(const std::vector<std::string>& argv, const std::string& cwd) {
  SecondLaunch out;
  using K = SecondLaunch::Kind;
  if (has(argv, "--toggle-transcription")) {
    out.kind = K::toggle_transcription;
  } else if (has(argv, "--toggle-post-process")) {
    out.kind = K::toggle_post_process;
  } else if (has(argv, "--cancel")) {
    out.kind = K::cancel;
  } else if (has(argv, "--close-editor")) {
    out.kind = K::close_editor;
  } else if (has(argv, "--edit-recording")) {
    const auto it = std::find(argv.begin() + 1, argv.end(), "--edit-recording");
    if (it + 1 == argv.end()) {
      out.kind = K::edit_recording_without_path;
    } else {
      out.kind = K::edit_recording;
      // Taken verbatim; a relative path means the folder the user ran the second launch in.
      std::filesystem::path p(*(it + 1));
      out.recording = (p.is_relative() && !cwd.empty()) ? std::filesystem::path(cwd) / p : p;
      out.bring_to_front = !has(argv, "--quietly");
    }
  }
  return out;
}

void set_editor_hooks(EditorHooks hooks) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void run_editor_request(const SecondLaunch& request) {
  EditorHooks hooks;
  {
    std::lock_guard l(g_hooks_mutex);
    hooks = g_hooks;
  }
  switch (request.kind) {
    case SecondLaunch::Kind::close_editor:
      if (hooks.close_studio_window)
        hooks.close_studio_window();
      else
        log::info(kStudioTarget, "--close-editor: the recording editor is not available in this build.");
      return;
    case SecondLaunch::Kind::edit_recording_without_path:
      log::warn(kStudioTarget, "--edit-recording needs a recording's path");
      return;
    case SecondLaunch::Kind::edit_recording: {
      if (!hooks.open_studio_window) {
        log::warn(kStudioTarget, "--edit-recording: the recording editor is not available in this build.");
        return;
      }
      // The recording's events side file, when it is there.
      std::filesystem::path events = request.recording;
      events.replace_extension(".events.json");
      std::error_code ec;
      if (!std::filesystem::is_regular_file(events, ec)) events.clear();
      if (Status s = hooks.open_studio_window(request.recording, events, request.bring_to_front); !s)
        log::warn(kStudioTarget, "--edit-recording: {}", s.message());
      return;
    }
    default:
      return;
  }
}

}  // namespace pravik::startup
