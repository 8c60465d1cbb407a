// Prints how long a key press takes to become the coordinator's Input message: on fed key events
// (the library's own path, no display needed) and, when a display is reachable, from an XTest
// press through the X server's raw events. Run it under xvfb-run for the second figure.
//   bench_keys [presses]
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

#include "app/settings/settings.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/start.h"
#include "app/shortcuts/vakro_keys_backend.h"
#include "keys/listener.h"
#include "platform/secrets/secrets.h"
// After the project's headers: Xlib defines Status as a macro.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

using namespace pravik;
using Clock = std::chrono::steady_clock;

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
std::vector<Clock::time_point> g_arrivals;

void print(const char* path, std::vector<double> us) {
  if (us.empty()) {
    std::printf("%-34s no messages arrived\n", path);
    return;
  }
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * us.size()))]; };
  std::printf("%-34s presses %3zu  median %7.1f us  p95 %7.1f us  max %7.1f us\n", path, us.size(), at(0.5),
              at(0.95), us.back());
}

Clock::time_point wait_arrival(std::size_t n) {
  std::unique_lock lock(g_mutex);
  g_cv.wait_for(lock, std::chrono::seconds(2), [&] { return g_arrivals.size() >= n; });
  return g_arrivals.size() >= n ? g_arrivals[n - 1] : Clock::time_point{};
}

template <class Press, class Release>
std::vector<double> measure(int presses, Press press, Release release) {
  std::vector<double> us;
  {
    std::lock_guard lock(g_mutex);
    g_arrivals.clear();
  }
  std::size_t expected = 0;
  for (int i = 0; i < presses; ++i) {
    const auto t0 = Clock::now();
    press();
    expected += 1;
    const auto t1 = wait_arrival(expected);
    if (t1 != Clock::time_point{}) us.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    release();
    expected += 1;
    wait_arrival(expected);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return us;
}

}  // namespace

int main(int argc, char** argv) {
  const int presses = argc > 1 ? std::atoi(argv[1]) : 200;
  const auto root =
      std::filesystem::temp_directory_path() / ("pravik-bench-keys-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", (root / "xdg").c_str(), 1);
  settings::set_secret_store(std::make_shared<secrets::MemorySecretStore>());

  shortcuts::ShortcutHooks hooks;
  hooks.send_input = [](const std::string&, const std::string&, bool, shortcuts::ShortcutActivation,
                        std::chrono::nanoseconds, bool) {
    std::lock_guard lock(g_mutex);
    g_arrivals.push_back(Clock::now());
    g_cv.notify_all();
  };
  shortcuts::set_shortcut_hooks(hooks);

  // The library's path, on fed key events.
  auto feed = std::make_shared<keys::KeyFeed>();
  shortcuts::set_listener_options({keys::InputSource::feed, feed});
  if (!shortcuts::initialize_shortcuts().ok()) return 1;
  using K = keys::PhysicalEvent::Kind;
  feed->push({K::modifier, keys::mods::kCtrlLeft | keys::mods::kAltLeft, keys::Key::A, true});
  print("fed events -> coordinator", measure(
                                         presses,
                                         [&] {
                                           feed->push({K::key, 0, keys::Key::Space, true});
                                         },
                                         [&] {
                                           feed->push({K::key, 0, keys::Key::Space, false});
                                         }));
  shortcuts::reset_vakro_keys_for_tests();
  shortcuts::reset_shortcuts_initialized_for_tests();

  // The X11 path: XTest press, raw event, grab, manager, handler.
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::printf("%-34s skipped: no display (run under xvfb-run)\n", "XTest press -> coordinator");
  } else {
    shortcuts::set_listener_options({keys::InputSource::x11, nullptr});
    if (!shortcuts::initialize_shortcuts().ok()) return 1;
    auto kc = [&](KeySym s) { return XKeysymToKeycode(dpy, s); };
    XTestFakeKeyEvent(dpy, kc(XK_Control_L), True, CurrentTime);
    XTestFakeKeyEvent(dpy, kc(XK_Alt_L), True, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    print("XTest press -> coordinator", measure(
                                            presses,
                                            [&] {
                                              XTestFakeKeyEvent(dpy, kc(XK_space), True, CurrentTime);
                                              XFlush(dpy);
                                            },
                                            [&] {
                                              XTestFakeKeyEvent(dpy, kc(XK_space), False, CurrentTime);
                                              XFlush(dpy);
                                            }));
    XTestFakeKeyEvent(dpy, kc(XK_Alt_L), False, CurrentTime);
    XTestFakeKeyEvent(dpy, kc(XK_Control_L), False, CurrentTime);
    XSync(dpy, False);
    shortcuts::reset_vakro_keys_for_tests();
    XCloseDisplay(dpy);
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  return 0;
}
