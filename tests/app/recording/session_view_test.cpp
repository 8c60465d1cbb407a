// A screen recording in the real application on a virtual desktop (window manager, sound server
// and the real recorder): the record key opens the chooser, the pick arrives as the chooser page
// sends it, the Studio countdown runs 3, 2, 1, the bar follows the take through pause and carry on,
// and the stop ends in an MP4 as long as the bar's clock said. A second, Instant take is thrown
// away with the cancel key pressed twice. The desktop is drawn to session-*.png in the build folder
// for a person to look at.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "app/config/assets.h"
#include "app/recording/bubble.h"
#include "app/recording/camera.h"
#include "app/recording/ink.h"
#include "app/recording/session.h"
#include "app/recording/video_settings.h"
#include "app/recording/windows.h"
#include "app/shortcuts/cancel.h"
#include "app/shortcuts/start.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

// Xlib last: its Status macro would hide the project's Status.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace fs = std::filesystem;
namespace rec = pravik::recording;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return f();
}

int sh(const std::string& command) {
  return std::system(command.c_str());
}

// Presses the keys through XTest, modifiers first, as a person would.
void press(const std::vector<KeySym>& keys) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  auto send = [&](KeySym s, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, s), down, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(30ms);
  };
  for (KeySym k : keys) send(k, true);
  std::this_thread::sleep_for(120ms);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) send(*it, false);
  XCloseDisplay(dpy);
}

// Moves the pointer in small steps, as a hand does, so the page sees every move.
void drag_to(int from_x, int from_y, int to_x, int to_y) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  for (int i = 0; i <= 20; ++i) {
    XTestFakeMotionEvent(dpy, -1, from_x + (to_x - from_x) * i / 20, from_y + (to_y - from_y) * i / 20,
                         CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(25ms);
  }
  XCloseDisplay(dpy);
}

void fake_key(KeySym key, bool down) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, key), down, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

void fake_button(bool down) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  XTestFakeButtonEvent(dpy, 1, down, CurrentTime);
  XSync(dpy, False);
  XCloseDisplay(dpy);
}

// Pixels whose colour is strong (the test camera's bars), against the plain desktop.
int colourful(const std::vector<std::uint8_t>& rgb) {
  int n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    int hi = std::max({rgb[i], rgb[i + 1], rgb[i + 2]}), lo = std::min({rgb[i], rgb[i + 1], rgb[i + 2]});
    if (hi - lo > 80) ++n;
  }
  return n;
}

// Whether the screen shows the bar's red stop button where the bar stands, rather than a window
// over it: what is on screen, read back from the display, not what the bar says of itself.
int bar_red_on_screen() {
  const auto frame = rec::visible_bar_frame();
  if (!frame || frame->width < 1 || frame->height < 1) return 0;
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return 0;
  const int sw = DisplayWidth(dpy, DefaultScreen(dpy)), sh = DisplayHeight(dpy, DefaultScreen(dpy));
  const int x = std::clamp(int(frame->x), 0, sw - 1), y = std::clamp(int(frame->y), 0, sh - 1);
  const int w = std::min(int(frame->width), sw - x), h = std::min(int(frame->height), sh - y);
  int red = 0;
  if (XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), x, y, w, h, AllPlanes, ZPixmap)) {
    for (int yy = 0; yy < h; ++yy)
      for (int xx = 0; xx < w; ++xx) {
        const unsigned long px = XGetPixel(img, xx, yy);
        const int r = (px >> 16) & 0xff, g = (px >> 8) & 0xff, b = px & 0xff;
        if (std::abs(r - 0xef) < 24 && std::abs(g - 0x3b) < 24 && std::abs(b - 0x36) < 24) ++red;
      }
    XDestroyImage(img);
  }
  XCloseDisplay(dpy);
  return red;
}

// Maximizes the main window and brings it forward, as a person reaching for it would; answers
// once its frame covers `r`.
bool main_window_over(pravik::shell::Shell* shell, const rec::Rect& r) {
  (void)pravik::shell::run_on_main<bool>([shell] {
    GtkWidget* w = shell->native_window("main");
    if (!w) return false;
    gtk_widget_show(w);
    gtk_window_maximize(GTK_WINDOW(w));
    gtk_window_present(GTK_WINDOW(w));
    return true;
  });
  return eventually([&] {
    auto covers = pravik::shell::run_on_main<bool>([shell, r] {
      GtkWidget* w = shell->native_window("main");
      GdkWindow* gw = w ? gtk_widget_get_window(w) : nullptr;
      if (!gw || !gdk_window_is_visible(gw)) return false;
      GdkRectangle f{};
      gdk_window_get_frame_extents(gw, &f);
      return f.x <= r.x && f.y <= r.y && f.x + f.width >= r.x + r.width && f.y + f.height >= r.y + r.height;
    });
    return covers && *covers;
  });
}

void record_key() {
  press({XK_Super_L, XK_Shift_L, XK_5});
}

void escape_key() {
  press({XK_Escape});
}

void shoot(const std::string& name) {
  const fs::path png = fs::path(PRAVIK_BINARY_DIR) / name;
  std::this_thread::sleep_for(300ms);  // let the last change be painted
  (void)sh("xwd -root -silent | convert xwd:- png:" + png.string() + " 2>/dev/null");
}

std::string ask_window(pravik::shell::Shell* shell, const std::string& label, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([=] {
    shell->evaluate(label, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(10s) != std::future_status::ready) return "";
  return future.get();
}

bool page_holds(pravik::shell::Shell* shell, const std::string& label, const std::string& condition) {
  return eventually([&] { return ask_window(shell, label, "!!(" + condition + ")") == "true"; });
}

// A frame of the video at `seconds`, as RGB rows of `width` pixels.
std::vector<std::uint8_t> video_frame(const fs::path& video, double seconds, int& width, int& height) {
  std::string cmd = "ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                    video.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  width = height = 0;
  if (std::fscanf(p, "%d,%d", &width, &height) != 2) width = height = 0;
  ::pclose(p);
  if (width <= 0 || height <= 0) return {};
  const fs::path raw = video.string() + ".frame.rgb";
  cmd = "ffmpeg -v error -y -ss " + std::to_string(seconds) + " -i '" + video.string() +
        "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw.string() + "'";
  if (sh(cmd) != 0) return {};
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> frame((std::istreambuf_iterator<char>(in)), {});
  std::error_code ec;
  fs::remove(raw, ec);
  if (frame.size() != std::size_t(width) * height * 3) return {};
  return frame;
}

double probe_seconds(const fs::path& video) {
  std::string cmd = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + video.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  char buf[64] = {};
  const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return got ? std::atof(buf) : -1;
}

bool visible(pravik::shell::Shell* shell, const std::string& label) {
  auto v = pravik::shell::run_on_main<bool>([=] {
    auto r = shell->is_visible(label);
    return r && *r;
  });
  return v && *v;
}

}  // namespace

TEST(RecordingSession, StudioTakeWithPauseThenAnInstantTakeThrownAway) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no recording pages in this build");
  pravik::testing::TempDir home("session-view");
  const fs::path data = pravik::testing::private_home(home);
  rec::VideoSettings settings;
  settings.mode = rec::RecordingMode::studio;
  settings.mic_off = false;
  std::ofstream(data / rec::kVideoSettingsFile) << rec::serialize(settings);
  pravik::testing::write_settings(data, {{"audio_feedback", true}});

  int status = pravik::testing::run_main_window(
      "",
      [data](pravik::shell::Shell* shell) {
        // The recorder sits beside the program, not beside this test.
        const fs::path program = fs::path(PRAVIK_BINARY_DIR) / "app" / "screen-recorder";
        auto hooks = rec::session_hooks();
        std::mutex m;
        std::optional<fs::path> finished;
        hooks.recorder_path = [program]() -> pravik::Result<fs::path> { return program; };
        hooks.can_record = [] { return pravik::Status{}; };
        hooks.list_shareable = [program]() -> pravik::Result<rec::Shareable> {
          auto done = rec::run_recorder(program, {"windows"}, rec::kListLimit);
          if (!done) return done.error();
          return rec::read_shareable(done->out);
        };
        hooks.finish_take = [&](const fs::path& p, std::uint64_t, double) {
          std::lock_guard l(m);
          finished = p;
        };
        rec::set_session_hooks(hooks);

        // The record key opens one chooser per screen.
        if (!eventually([] { return pravik::shortcuts::shortcuts_initialized(); })) return 49;
        record_key();
        if (!eventually([] { return rec::video_phase() == rec::Phase::choosing; })) return 50;
        std::uint32_t display = 0;
        if (!eventually([&] {
              auto listing = rec::chooser_listing_copy();
              if (!listing || !*listing || (*listing)->displays.empty()) return false;
              display = (*listing)->displays.front().id;
              return true;
            }))
          return 51;
        const std::string chooser = "video_chooser_" + std::to_string(display);
        // The chooser page is loaded: it says so, as every recording page does, and then shows.
        auto chooser_ready = [&] {
          if (!eventually([&] {
                auto has = pravik::shell::run_on_main<bool>([&] { return shell->has_window(chooser); });
                return has && *has;
              }))
            return false;
          return eventually([&] {
            return ask_window(shell, chooser,
                              R"(__PRAVIK_IPC__.post(JSON.stringify({id: 900000, cmd: "video_window_ready", )"
                              R"(args: {}})); true)") == "true";
          });
        };
        if (!chooser_ready() || !eventually([&] { return visible(shell, chooser); })) return 52;
        // The chooser's own view is on its page, with the toolbar for the whole screen.
        if (!page_holds(shell, chooser, "document.querySelector('.chooser-toolbar .chooser-record')"))
          return 74;

        // The pick, as the chooser page sends it: an area, so the outline shows.
        const std::string pick =
            R"(__PRAVIK_IPC__.post(JSON.stringify({id: 900001, cmd: "video_choose", args: {target: )"
            R"({kind: "area", display: )" +
            std::to_string(display) + R"(, x: 240, y: 160, width: 800, height: 520}}})); true)";
        if (ask_window(shell, chooser, pick) != "true") return 53;

        // Studio: 3, 2, 1, then the recorder records and the bar says so.
        std::vector<std::uint32_t> numbers;
        bool shot = false;
        std::thread shooter;
        std::string countdown_seen;
        if (!eventually([&] {
              if (auto n = rec::countdown_number(); n && (numbers.empty() || numbers.back() != *n)) {
                numbers.push_back(*n);
                if (*n == 2 && !shot) {
                  // On a thread of its own, so the watch of the numbers goes on meanwhile.
                  shooter = std::thread([shell, &countdown_seen] {
                    std::this_thread::sleep_for(300ms);  // the page follows the number a moment later
                    // The disc's number, and whether the Studio line lies whole inside the window.
                    countdown_seen = ask_window(
                        shell, "video_countdown",
                        "(() => { const s = document.querySelector('.vc-studio'); const r = s && "
                        "s.getBoundingClientRect(); const whole = !!s && r.left >= 0 && r.right <= "
                        "window.innerWidth && s.scrollWidth <= s.clientWidth + 1; return "
                        "(document.querySelector('.vc-disc')?.innerText ?? '') + (whole ? ' whole' : ' "
                        "cut'); })()");
                    shoot("session-countdown.png");
                  });
                  shot = true;
                }
              }
              return rec::video_phase() == rec::Phase::recording;
            })) {
          if (shooter.joinable()) shooter.join();
          return 54;
        }
        if (shooter.joinable()) shooter.join();
        if (numbers != std::vector<std::uint32_t>{3, 2, 1}) return 55;
        std::fprintf(stderr, "the countdown page showed %s\n", countdown_seen.c_str());
        if (countdown_seen.find("whole") == std::string::npos) return 48;
        if (visible(shell, chooser)) return 56;
        if (!page_holds(shell, "video_bar",
                        "document.querySelector('.vb-stop') && "
                        "/0:0\\d/.test(document.querySelector('.vb-time').innerText)"))
          return 57;
        if (!visible(shell, "video_outline")) return 58;
        if (!page_holds(shell, "video_outline", "document.querySelector('.vo-frame')")) return 59;
        std::this_thread::sleep_for(1500ms);
        shoot("session-bar-outline.png");

        // Resting the pointer on Pause brings up the bar's own tooltip above the bar.
        if (const auto bar = rec::visible_bar_frame()) {
          const std::string box =
              ask_window(shell, "video_bar",
                         "(() => { const r = document.querySelector('[aria-label=\"Pause\"]')"
                         ".getBoundingClientRect(); return Math.round(r.left + r.width / 2) + ',' + "
                         "Math.round(r.top + r.height / 2); })()");
          int bx = 0, by = 0;
          if (std::sscanf(box.c_str(), "\"%d,%d\"", &bx, &by) != 2 &&
              std::sscanf(box.c_str(), "%d,%d", &bx, &by) != 2)
            return 78;
          drag_to(int(bar->x) + bx - 40, int(bar->y) + by, int(bar->x) + bx, int(bar->y) + by);
          if (!page_holds(shell, "video_bar",
                          "document.querySelector('.vb-tip-shown')?.innerText === 'Pause'"))
            return 79;
          shoot("session-bar-tooltip.png");
          drag_to(int(bar->x) + bx, int(bar->y) + by, 20, 20);
          if (!page_holds(shell, "video_bar", "!document.querySelector('.vb-tip-shown')")) return 80;
        }

        // Pause and carry on from the bar.
        (void)ask_window(shell, "video_bar",
                         "document.querySelector('[aria-label=\"Pause\"]').click(); true");
        if (!eventually([] { return rec::video_phase() == rec::Phase::paused; })) return 60;
        if (!page_holds(shell, "video_bar", "document.body.innerText.includes('Paused')")) return 61;
        std::this_thread::sleep_for(800ms);
        shoot("session-bar-paused.png");
        (void)ask_window(shell, "video_bar",
                         "document.querySelector('[aria-label=\"Carry on recording\"]').click(); true");
        if (!eventually([] { return rec::video_phase() == rec::Phase::recording; })) return 62;
        std::this_thread::sleep_for(1500ms);

        // The record key stops; the take is handed on, as long as the clock said. The clock is the
        // last one the bar showed: it stands still from the stop on, however long the key takes to
        // arrive on a busy machine.
        double clock = rec::build_bar_state().elapsed_ms / 1000.0;
        record_key();
        if (!eventually(
                [&] {
                  const rec::BarState b = rec::build_bar_state();
                  if (b.phase == rec::Phase::recording || b.phase == rec::Phase::stopping)
                    clock = b.elapsed_ms / 1000.0;
                  std::lock_guard l(m);
                  return finished.has_value();
                },
                60s))
          return 63;
        fs::path video;
        {
          std::lock_guard l(m);
          video = *finished;
        }
        const double length = probe_seconds(video);
        std::fprintf(stderr, "clock %.2f s, video %.2f s\n", clock, length);
        if (length < 0 || std::abs(length - clock) > 1.5) return 64;
        if (!eventually([&] { return !visible(shell, "video_bar") && !visible(shell, "video_outline"); }))
          return 65;

        // An Instant take, thrown away with the cancel key pressed twice.
        rec::video_settings_store().change([](rec::VideoSettings& s) {
          s.mode = rec::RecordingMode::instant;
          return true;
        });
        record_key();
        if (!eventually([&] { return visible(shell, chooser); })) return 66;  // ready once: shown at once
        const std::string screen = R"(__PRAVIK_IPC__.post(JSON.stringify({id: 900002, cmd: "video_choose", )"
                                   R"(args: {target: {kind: "screen", display: )" +
                                   std::to_string(display) + R"(}}})); true)";
        (void)ask_window(shell, chooser, screen);
        if (!eventually([] { return rec::video_phase() == rec::Phase::recording; })) return 67;
        std::optional<fs::path> out;
        {
          std::lock_guard l(rec::session_mutex());
          out = rec::session_locked().output_path;
        }
        if (!out) return 68;
        // The bar is drawn on screen before the main window comes forward.
        if (!eventually([] { return bar_red_on_screen() > 500; })) return 75;
        // The main window brought forward over the bar's place: the bar must stay above it.
        const auto bar_frame = rec::visible_bar_frame();
        if (!bar_frame || !main_window_over(shell, *bar_frame)) return 77;
        std::this_thread::sleep_for(1000ms);
        shoot("session-bar-instant.png");
        if (!eventually([] { return bar_red_on_screen() > 500; })) {
          std::fprintf(stderr, "the bar's stop button shows %d red pixels\n", bar_red_on_screen());
          return 76;
        }
        // The cancel key is taken for the take on a task of its own; once it is, one press is enough
        // (a second one, however late the first arrives, would throw the take away unasked).
        if (!eventually([] { return rec::cancel_key_taken(); })) return 69;
        pravik::shortcuts::wait_for_cancel_tasks();
        escape_key();
        if (!eventually([] { return rec::build_bar_state().escaping; })) return 69;
        if (!page_holds(shell, "video_bar", "document.body.innerText.includes('Discard recording?')"))
          return 70;
        shoot("session-bar-escaping.png");
        // The question lasts five seconds, which the shot may use up on a busy machine: let it
        // lapse, ask afresh and answer at once.
        if (!eventually([] { return !rec::build_bar_state().escaping; })) return 70;
        escape_key();
        if (!eventually([] { return rec::build_bar_state().escaping; })) return 70;
        escape_key();
        if (!eventually([] { return rec::video_phase() == rec::Phase::idle; })) return 71;
        if (!eventually([&] { return !fs::exists(*out); })) return 72;
        {
          std::lock_guard l(m);
          if (*finished != video) return 73;  // the thrown-away take was not handed on
        }
        return 42;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(status, 42) << "50-80: the step of that number failed; 44: the page never came up; -1: hung";
}

// An Instant take of the whole screen with the camera on: the bubble shows from the chooser on and
// is filmed into the recording, and holding Alt while dragging draws on the ink page, whose mark
// reaches the recording's events file.
TEST(RecordingSession, InstantTakeFilmsTheBubbleAndAltDrawsAMark) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no recording pages in this build");
  pravik::testing::TempDir home("session-camera");
  const fs::path data = pravik::testing::private_home(home);
  rec::VideoSettings settings;
  settings.mode = rec::RecordingMode::instant;
  settings.mic_off = true;
  settings.camera = true;
  settings.camera_device = "lavfi:testsrc2=size=640x480:rate=30";
  settings.camera_width = 240;
  std::ofstream(data / rec::kVideoSettingsFile) << rec::serialize(settings);
  pravik::testing::write_settings(data, {{"audio_feedback", false}});

  int status = pravik::testing::run_main_window(
      "",
      [](pravik::shell::Shell* shell) {
        const fs::path program = fs::path(PRAVIK_BINARY_DIR) / "app" / "screen-recorder";
        auto hooks = rec::session_hooks();
        std::mutex m;
        std::optional<fs::path> finished;
        hooks.recorder_path = [program]() -> pravik::Result<fs::path> { return program; };
        hooks.can_record = [] { return pravik::Status{}; };
        hooks.list_shareable = [program]() -> pravik::Result<rec::Shareable> {
          auto done = rec::run_recorder(program, {"windows"}, rec::kListLimit);
          if (!done) return done.error();
          return rec::read_shareable(done->out);
        };
        hooks.finish_take = [&](const fs::path& p, std::uint64_t, double) {
          std::lock_guard l(m);
          finished = p;
        };
        rec::set_session_hooks(hooks);

        if (!eventually([] { return pravik::shortcuts::shortcuts_initialized(); })) return 49;
        record_key();
        if (!eventually([] { return rec::video_phase() == rec::Phase::choosing; })) return 50;
        std::uint32_t display = 0;
        if (!eventually([&] {
              auto listing = rec::chooser_listing_copy();
              if (!listing || !*listing || (*listing)->displays.empty()) return false;
              display = (*listing)->displays.front().id;
              return true;
            }))
          return 51;
        const std::string chooser = "video_chooser_" + std::to_string(display);
        if (!eventually([&] {
              auto has = pravik::shell::run_on_main<bool>([&] { return shell->has_window(chooser); });
              return has && *has &&
                     ask_window(
                         shell, chooser,
                         R"(__PRAVIK_IPC__.post(JSON.stringify({id: 910000, cmd: "video_window_ready", )"
                         R"(args: {}})); true)") == "true";
            }))
          return 52;
        // The screen under the pointer, as the chooser page reports it: the bubble comes up on it.
        const std::string screen_target = R"({kind: "screen", display: )" + std::to_string(display) + "}";
        (void)ask_window(shell, chooser,
                         R"(__PRAVIK_IPC__.post(JSON.stringify({id: 910001, cmd: "video_chooser_ready", )"
                         R"(args: {target: )" +
                             screen_target + R"(}})); true)");
        auto bubble = [] {
          return pravik::shell::run_on_main<rec::BubbleView>([] { return rec::bubble_view(); })
              .value_or(rec::BubbleView{});
        };
        if (!eventually([&] { return rec::bubble_window_number() != 0 && bubble().pictures_drawn >= 3; }))
          return 53;
        (void)ask_window(shell, chooser,
                         R"(__PRAVIK_IPC__.post(JSON.stringify({id: 910002, cmd: "video_choose", )"
                         R"(args: {target: )" +
                             screen_target + R"(}})); true)");
        if (!eventually([] { return rec::video_phase() == rec::Phase::recording; })) return 54;
        const rec::BubbleView shown = bubble();
        if (!shown.shown || rec::bubble_window_number() == 0) return 55;  // the pick keeps the bubble
        std::this_thread::sleep_for(1000ms);
        shoot("session-bubble-take.png");

        // Alt held on its own, then a drag: the ink page draws and reports the stroke.
        const int x0 = 200, y0 = 200, x1 = 420, y1 = 330;
        drag_to(x0 - 20, y0 - 20, x0, y0);
        fake_key(XK_Alt_L, true);
        const bool drawing = eventually([] {
          std::lock_guard lock(rec::ink_mutex());
          return rec::ink_state().drawing;
        });
        if (drawing) {
          fake_button(true);
          drag_to(x0, y0, x1, y1);
          fake_button(false);
          std::this_thread::sleep_for(300ms);
          shoot("session-ink-take.png");
        }
        fake_key(XK_Alt_L, false);
        if (!drawing) return 56;

        std::this_thread::sleep_for(700ms);
        record_key();
        if (!eventually(
                [&] {
                  std::lock_guard l(m);
                  return finished.has_value();
                },
                60s))
          return 57;
        fs::path video;
        {
          std::lock_guard l(m);
          video = *finished;
        }
        // The mark is in the events file beside the recording.
        std::ifstream in(video.string() + ".events.json");
        auto events = nlohmann::json::parse(in, nullptr, false);
        if (!events.is_object() || !events.contains("marks") || events["marks"].empty()) {
          std::fprintf(stderr, "events: %s\n", events.dump().substr(0, 400).c_str());
          return 58;
        }
        const auto& mark = events["marks"][0];
        if (mark.value("kind", "") != "marker") return 59;
        // The box of the stroke, about where it was drawn (the page's line has some width).
        const double mx1 = mark.value("x1", -1.0), mx2 = mark.value("x2", -1.0);
        if (std::min(mx1, mx2) > x0 + 10 || std::max(mx1, mx2) < x1 - 10) {
          std::fprintf(stderr, "mark: %s\n", mark.dump().c_str());
          return 60;
        }

        // The bubble's picture is in the recording where the bubble stood.
        int width = 0, height = 0;
        const auto frame = video_frame(video, 0.8, width, height);
        if (frame.empty()) return 61;
        auto region = [&](int rx, int ry, int rw, int rh) {
          std::vector<std::uint8_t> px;
          for (int yy = std::max(ry, 0); yy < std::min(ry + rh, height); ++yy)
            for (int xx = std::max(rx, 0); xx < std::min(rx + rw, width); ++xx)
              for (int c = 0; c < 3; ++c) px.push_back(frame[(std::size_t(yy) * width + xx) * 3 + c]);
          return px;
        };
        const rec::Rect f = shown.frame;
        const int inner = int(f.width / 2);
        const int in_bubble =
            colourful(region(int(f.x + f.width / 4), int(f.y + f.height / 4), inner, inner));
        (void)sh("ffmpeg -v error -y -ss 0.8 -i '" + video.string() + "' -frames:v 1 '" +
                 (fs::path(PRAVIK_BINARY_DIR) / "session-bubble-frame.png").string() + "'");
        // The strip above the main window is bare desktop.
        const int desktop = colourful(region(0, 0, 200, 40));
        std::fprintf(stderr, "bubble at %.0f,%.0f %.0fx%.0f: %d colourful pixels, desktop corner %d\n", f.x,
                     f.y, f.width, f.height, in_bubble, desktop);
        if (in_bubble < inner * inner / 4 || desktop > 50) return 62;
        return 42;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(status, 42) << "49-62: the step of that number failed; 44: the page never came up; -1: hung";
}
