// The scene the capture tests on a virtual display share: the real application's headers, X11 with
// XTest for a hand on the pointer, programs started beside the test, the clipboard as another
// program reads it, and a private home. Used by capture_display_test.cpp and by
// capture_editor_test.cpp, whose case needs the pages.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audio/manager.h"
#include "app/capture/editor.h"
#include "app/capture/large.h"
#include "app/capture/png.h"
#include "app/capture/quick.h"
#include "app/capture/story.h"
#include "app/commands/events.h"
#include "app/config/app_dirs.h"
#include "app/config/assets.h"
#include "app/dictation/dictation.h"
#include "app/startup/core_services.h"
#include "app/startup/dictation_link.h"
#include "app/startup/run.h"
#include "platform/screen/screen.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/page_driver.h"
#include "support/private_home.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

// Last: Xlib's macros would rename the types above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <gtk/gtk.h>
#undef Status
#undef Bool
#undef None

extern char** environ;

namespace pravik::testing::capture_scene {

inline pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_file = "/dev/null") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// What the clipboard offers under `target`, read by another program.
inline std::string clipboard_as(const std::filesystem::path& work, const std::string& target) {
  const std::filesystem::path out = work / "clip.out";
  pid_t pid = spawn({"xclip", "-selection", "clipboard", "-o", "-t", target}, out.string());
  if (pid < 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream f(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

inline void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

// A private home whose settings say the onboarding has been completed.
inline std::filesystem::path onboarded_home(const pravik::testing::TempDir& home) {
  const std::filesystem::path data = pravik::testing::private_home(home);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  return data;
}

// Runs the real program in a child and, two seconds after its start-up, `steps` on a thread of their
// own; the program quits with what they answer (42 when every step passed). The child's status, -1
// when it hung past `limit`.
inline int run_with_steps(const char* name, std::function<int(pravik::shell::Shell*)> steps,
                          std::chrono::seconds limit) {
  return pravik::testing::in_child(
      [name, steps] {
        pravik::startup::install_core_services();
        pravik::add_setup_step(name, [steps](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, steps] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            shell->quit(steps(shell));
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      limit);
}

// Drags on the pick window from one point to another, as a hand would.
inline void drag(Display* d, int x0, int y0, int x1, int y1) {
  move_pointer(d, x0, y0);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  for (int i = 1; i <= 10; ++i) move_pointer(d, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

// The window of coloured squares and large words that the captures aim at, started beside the test
// and ended with this handle.
class CaptureTarget {
 public:
  explicit CaptureTarget(const std::filesystem::path& work)
      : ready_((work / "target").string()), pid_(spawn({PRAVIK_CAPTURE_TARGET, ready_})) {}
  ~CaptureTarget() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  CaptureTarget(const CaptureTarget&) = delete;
  CaptureTarget& operator=(const CaptureTarget&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits until the window is drawn, then gives where it stands on the screen; none when it never is.
  std::optional<std::pair<int, int>> wait_drawn() const {
    const std::string file = ready_ + ".ready";
    if (!wait_until([&] { return std::filesystem::exists(file) && std::filesystem::file_size(file) > 0; }))
      return std::nullopt;
    std::pair<int, int> origin{0, 0};
    std::ifstream(file) >> origin.first >> origin.second;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    return origin;
  }

 private:
  std::string ready_;
  pid_t pid_;
};

}  // namespace pravik::testing::capture_scene
