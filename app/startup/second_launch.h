// What a second launch asks of the running copy. The single-instance service hands over the second
// process's arguments and working folder; each rule looks for an argument equal to its option, and
// only the first rule that matches applies. The recording editor plugs in through editor hooks;
// until it exists, its two options are logged as not available.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::startup {

struct SecondLaunch {
  enum class Kind {
    toggle_transcription,
    toggle_post_process,
    cancel,
    close_editor,
    edit_recording,
    edit_recording_without_path,
    show_main_window,
  };
  Kind kind = Kind::show_main_window;
  std::filesystem::path recording;  // edit_recording: resolved against the second launch's folder
  bool bring_to_front = true;       // edit_recording: false with --quietly
};

SecondLaunch read_second_launch(const std::vector<std::string>& argv, const std::string& cwd);

struct EditorHooks {
  // Opens the editor on a recording (with its events file, when there is one).
  std::function<Status(const std::filesystem::path& recording, const std::filesystem::path& events_file,
                       bool bring_to_front)>
      open_studio_window;
  std::function<void()> close_studio_window;
};
void set_editor_hooks(EditorHooks hooks);

// Acts on the editor's two options: through the hooks, or a log line when there is no editor.
void run_editor_request(const SecondLaunch& request);

}  // namespace pravik::startup
