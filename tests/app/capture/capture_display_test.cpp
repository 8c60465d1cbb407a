// Quick captures in the real application on a virtual display with a window manager: a window
// shows coloured squares and a line of large words; "fullscreen" puts on the clipboard a PNG equal
// to a direct grab of the screen, and "text", dragged over the words on the pick window with XTest,
// puts the words on the clipboard. The pick window is drawn to capture-pick.png in the build folder
// for a person to look at.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

namespace fs = std::filesystem;

namespace {

using pravik::testing::wait_until;

using pravik::testing::in_child;

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdout_file = "/dev/null") {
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
std::string clipboard_as(const fs::path& work, const std::string& target) {
  const fs::path out = work / "clip.out";
  pid_t pid = spawn({"xclip", "-selection", "clipboard", "-o", "-t", target}, out.string());
  if (pid < 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream f(out, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

void move_pointer(Display* d, int x, int y) {
  XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
}

fs::path private_home(const pravik::testing::TempDir& home) {
  const std::string h = home.str();
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
  ::mkdir((h + "/run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
  ::setenv("PRAVIK_RESOURCE_DIR", PRAVIK_SOURCE_DIR "/resources", 1);
  const fs::path data = fs::path(h) / "data" / "com.pravik.desktop";
  fs::create_directories(data);
  std::ofstream(data / "settings_store.json") << R"({"settings": {"onboarding_completed": true}})";
  return data;
}

int steps(const fs::path& work) {
  using pravik::capture::CaptureKind;
  const fs::path ready = work / "target";
  pid_t target = spawn({PRAVIK_CAPTURE_TARGET, ready.string()});
  if (target < 0) return 50;
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{target};
  if (!wait_until([&] {
        return fs::exists(ready.string() + ".ready") && fs::file_size(ready.string() + ".ready") > 0;
      }))
    return 51;
  int ox = 0, oy = 0;
  std::ifstream(ready.string() + ".ready") >> ox >> oy;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  // 1. The whole screen, equal to a direct grab.
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) return 52;
  pravik::capture::start_capture_action(CaptureKind::fullscreen);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!wait_until([] { return !pravik::capture::capture_in_progress().load(); })) return 53;
  const std::string png = clipboard_as(work, "image/png");
  auto copied = pravik::capture::decode_png(png);
  if (!copied) return 54;
  auto direct = (*screen)->grab(std::nullopt);
  if (!direct) return 55;
  if (copied->width != direct->width || copied->height != direct->height) return 56;
  if (copied->pixels != direct->rgba) return 57;
  if (clipboard_as(work, "text/uri-list").find("copied-screenshots") == std::string::npos) return 58;

  // 2. The words of a dragged area.
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 60;
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};
  pravik::capture::start_capture_action(CaptureKind::text);
  if (!wait_until([] { return pravik::platform::screen::pick_window_shown(); })) return 61;
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  move_pointer(d, ox + 15, oy + 130);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  for (int i = 1; i <= 10; ++i) move_pointer(d, ox + 15 + i * 56, oy + 130 + i * 9);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  if (auto shown = (*screen)->grab(std::nullopt)) {
    pravik::capture::Rgba picture{shown->width, shown->height, std::move(shown->rgba)};
    (void)pravik::capture::write_png_file(fs::path(PRAVIK_BINARY_DIR) / "capture-pick.png", picture);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  if (!wait_until([] { return !pravik::capture::capture_in_progress().load(); })) return 62;
  const std::string words = clipboard_as(work, "UTF8_STRING");
  if (words.find("QUARTERLY") == std::string::npos) {
    std::fprintf(stderr, "The clipboard holds: \"%s\"\n", words.c_str());
    return 63;
  }

  // 3. Escape on the pick window cancels and leaves the clipboard as it was.
  pravik::capture::start_capture_action(CaptureKind::screenshot);
  if (!wait_until([] { return pravik::platform::screen::pick_window_shown(); })) return 70;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  const KeyCode esc = XKeysymToKeycode(d, 0xff1b);
  XTestFakeKeyEvent(d, esc, True, CurrentTime);
  XTestFakeKeyEvent(d, esc, False, CurrentTime);
  XFlush(d);
  if (!wait_until([] { return !pravik::capture::capture_in_progress().load(); })) return 71;
  if (clipboard_as(work, "UTF8_STRING") != words) return 72;
  return 42;
}

// Drags on the pick window from one point to another, as a hand would.
void drag(Display* d, int x0, int y0, int x1, int y1) {
  move_pointer(d, x0, y0);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XFlush(d);
  for (int i = 1; i <= 10; ++i) move_pointer(d, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
}

// A dictation spoken into the null sink; half way the story key takes an area, which joins the
// dictation as shot 1 with its small copy, and the filed story.md carries its marker.
int story_steps(const fs::path& work) {
  auto app = pravik::startup::dictation_app();
  if (!app) return 80;
  auto data = pravik::app_data_dir();
  if (!data) return 81;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 82;
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};
  const fs::path speech = work / "speech.wav";
  const std::string say =
      "espeak-ng -w '" + speech.string() + "' 'please look at this chart and then the table below'";
  if (std::system(say.c_str()) != 0) return 83;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app->send_transcription_toggle("transcribe", "test");
  if (!wait_until([] { return pravik::capture::story_session_open().has_value(); })) return 84;
  const uint64_t session = *pravik::capture::story_session_open();
  // The microphone may take seconds to open on a busy machine: speak once it records.
  if (!wait_until([&] { return app->audio() && app->audio()->is_recording(); })) return 91;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string play = "paplay '" + speech.string() + "'";
  std::thread player([play] { (void)std::system(play.c_str()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1200));
  // The story key: true once the recorder records.
  if (!wait_until([] { return pravik::capture::take_story_screenshot(); })) {
    player.join();
    return 85;
  }
  if (!wait_until([] { return pravik::platform::screen::pick_window_shown(); })) {
    player.join();
    return 86;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  drag(d, 200, 200, 600, 400);
  const fs::path folder = pravik::capture::session_story_dir(*data, session);
  const bool shot =
      wait_until([&] { return fs::exists(folder / "01.png") && fs::exists(folder / "01.thumb.png"); });
  player.join();
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  app->send_transcription_toggle("transcribe", "test");
  if (!shot) return 87;
  fs::path md;
  if (!wait_until(
          [&] {
            std::error_code ec;
            for (fs::directory_iterator it(*data / "stories", ec), end; !ec && it != end; it.increment(ec))
              if (fs::exists(it->path() / "story.md")) {
                md = it->path() / "story.md";
                return true;
              }
            return false;
          },
          std::chrono::seconds(60)))
    return 88;
  std::ifstream in(md);
  const std::string text((std::istreambuf_iterator<char>(in)), {});
  if (text.find("[Screenshot 1]") == std::string::npos) {
    std::fprintf(stderr, "story.md holds: \"%s\"\n", text.c_str());
    return 89;
  }
  if (!fs::exists(md.parent_path() / "01.thumb.png") || fs::exists(folder)) return 90;
  return 42;
}

// Runs a script in a window's page and gives its JSON answer, or "" when it failed.
std::string ask_window(pravik::shell::Shell* shell, const std::string& label, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([shell, label, script, answer] {
    shell->evaluate(label, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

// Where a window's page begins on the screen.
std::optional<std::pair<int, int>> page_origin(pravik::shell::Shell* shell, const std::string& label) {
  auto at = pravik::shell::run_on_main<std::optional<std::pair<int, int>>>(
      [shell, label]() -> std::optional<std::pair<int, int>> {
        WebKitWebView* v = shell->web_view(label);
        GdkWindow* w = v ? gtk_widget_get_window(GTK_WIDGET(v)) : nullptr;
        if (!w) return std::nullopt;
        int x = 0, y = 0;
        gdk_window_get_origin(w, &x, &y);
        return std::pair{x, y};
      });
  return at ? *at : std::nullopt;
}

bool window_visible(pravik::shell::Shell* shell, const std::string& label) {
  auto v = pravik::shell::run_on_main<bool>([shell, label] {
    auto r = shell->is_visible(label);
    return r && *r;
  });
  return v && *v;
}

void save_screen(const std::string& name) {
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) return;
  if (auto shown = (*screen)->grab(std::nullopt)) {
    pravik::capture::Rgba picture{shown->width, shown->height, std::move(shown->rgba)};
    (void)pravik::capture::write_png_file(fs::path(PRAVIK_BINARY_DIR) / name, picture);
  }
}

// Draws a window's page as the web engine painted it, for a person to look at.
void snapshot_window(pravik::shell::Shell* shell, const std::string& label, const std::string& name) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto drawn = std::make_shared<std::promise<bool>>();
  const fs::path png = fs::path(PRAVIK_BINARY_DIR) / name;
  (void)pravik::shell::run_on_main<bool>([shell, label, png, drawn] {
    shell->snapshot(label, [png, drawn](cairo_surface_t* s) {
      drawn->set_value(s && cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS);
    });
    return true;
  });
  (void)drawn->get_future().wait_for(std::chrono::seconds(10));
}

void type_text(Display* d, const std::string& text) {
  for (char c : text) {
    const std::string name = c == ' ' ? "space" : std::string(1, c);
    const KeySym sym = XStringToKeysym(name.c_str());
    const KeyCode code = XKeysymToKeycode(d, sym);
    const bool upper = std::isupper(static_cast<unsigned char>(c));
    const KeyCode shift = XKeysymToKeycode(d, 0xffe1);
    if (upper) XTestFakeKeyEvent(d, shift, True, CurrentTime);
    XTestFakeKeyEvent(d, code, True, CurrentTime);
    XTestFakeKeyEvent(d, code, False, CurrentTime);
    if (upper) XTestFakeKeyEvent(d, shift, False, CurrentTime);
    XFlush(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The whole screen in the annotation editor: an arrow, a box and a word drawn with the real
// pointer and keys, then Copy: the clipboard gets a PNG of the screen's size marked as a
// screenshot, with the marks' red in it, and the window closes.
int editor_steps(pravik::shell::Shell* shell, const fs::path& work) {
  using pravik::capture::CaptureKind;
  const fs::path ready = work / "target";
  pid_t target = spawn({PRAVIK_CAPTURE_TARGET, ready.string()});
  if (target < 0) return 50;
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{target};
  if (!wait_until([&] {
        return fs::exists(ready.string() + ".ready") && fs::file_size(ready.string() + ".ready") > 0;
      }))
    return 51;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 52;
  struct Close {
    Display* d;
    ~Close() { XCloseDisplay(d); }
  } close{d};

  pravik::capture::start_capture_action(CaptureKind::annotatescreen);
  std::string label;
  if (!wait_until([&] {
        auto labels =
            pravik::shell::run_on_main<std::vector<std::string>>([shell] { return shell->window_labels(); });
        if (!labels) return false;
        for (const auto& l : *labels)
          if (l.rfind("annotation_editor_", 0) == 0) label = l;
        return !label.empty();
      }))
    return 53;
  if (!wait_until([&] { return window_visible(shell, label); })) return 54;
  // The picture is drawn once the canvas has the screen's size.
  if (!wait_until(
          [&] { return ask_window(shell, label, "document.querySelector('canvas')?.width ?? 0") != "0"; }))
    return 55;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto origin = page_origin(shell, label);
  if (!origin) return 56;
  const std::string rect = ask_window(
      shell, label,
      "(() => { const r = document.querySelector('canvas').getBoundingClientRect();"
      " return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; })()");
  int cl = 0, ct = 0, cw = 0, ch = 0;
  if (std::sscanf(rect.c_str(), "[%d,%d,%d,%d]", &cl, &ct, &cw, &ch) != 4 || cw < 100) return 57;
  const int x0 = origin->first + cl, y0 = origin->second + ct;
  auto at = [&](double fx, double fy) { return std::pair{x0 + int(fx * cw), y0 + int(fy * ch)}; };
  // A busy machine answers scripts late: each press is tried until it lands, and a press whose
  // answer came too late is not made twice (the page remembers what was pressed).
  auto press_tool = [&](const std::string& name) {
    const std::string script = "(() => { window.pressed = window.pressed || {}; if (window.pressed['" + name +
                               "']) return true; const b = [...document.querySelectorAll('button')].find(b "
                               "=> b.textContent.trim() === '" +
                               name + "'); if (!b || b.disabled) return false; window.pressed['" + name +
                               "'] = true; b.click(); return true; })()";
    return wait_until([&] { return ask_window(shell, label, script) == "true"; });
  };
  // An arrow to the squares, a box round the words.
  if (!press_tool("Arrow")) return 58;
  auto [ax, ay] = at(0.55, 0.45);
  auto [bx, by] = at(0.25, 0.12);
  drag(d, ax, ay, bx, by);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!press_tool("Box")) return 59;
  auto [cx, cy] = at(0.03, 0.14);
  auto [ex, ey] = at(0.45, 0.24);
  drag(d, cx, cy, ex, ey);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (!press_tool("Text")) return 60;
  auto [tx, ty] = at(0.56, 0.47);
  move_pointer(d, tx, ty);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  if (!wait_until(
          [&] { return ask_window(shell, label, "document.querySelectorAll('.ed-text').length") == "1"; }))
    return 70;
  type_text(d, "Look here");
  std::string typed;
  if (!wait_until([&] {
        typed = ask_window(shell, label, "document.querySelector('.ed-text')?.value ?? ''");
        return typed == "\"Look here\"";
      })) {
    std::fprintf(stderr, "The text box holds %s\n", typed.c_str());
    return 71;
  }
  snapshot_window(shell, label, "capture-editor-typing.png");
  const KeyCode enter = XKeysymToKeycode(d, 0xff0d);
  XTestFakeKeyEvent(d, enter, True, CurrentTime);
  XTestFakeKeyEvent(d, enter, False, CurrentTime);
  XFlush(d);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  move_pointer(d, 5, 5);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  save_screen("capture-editor-screen.png");
  snapshot_window(shell, label, "capture-editor.png");
  const std::string marks = ask_window(shell, label, "document.querySelectorAll('.ed-text').length");
  if (!pravik::capture::editor_entry(label) || !pravik::capture::editor_entry(label)->unkept) return 61;
  (void)marks;

  // Copy: the window closes and the clipboard holds the marked-up screen.
  if (!press_tool("Copy") && pravik::capture::editor_entry(label)) return 62;
  if (!wait_until([&] { return !pravik::capture::editor_entry(label); })) return 63;
  const std::string png = clipboard_as(work, "image/png");
  auto copied = pravik::capture::decode_png(png);
  if (!copied) return 64;
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) return 65;
  auto bounds = (*screen)->bounds();
  if (!bounds || copied->width != bounds->width || copied->height != bounds->height) return 66;
  if (png.find("Screenshot") == std::string::npos) return 67;
  // The marks' red (#e5322d) is in the picture.
  int red = 0;
  for (std::size_t i = 0; i + 3 < copied->pixels.size(); i += 4)
    if (copied->pixels[i] > 200 && copied->pixels[i + 1] < 80 && copied->pixels[i + 1] > 30 &&
        copied->pixels[i + 2] < 80 && copied->pixels[i + 2] > 25)
      ++red;
  if (red < 200) {
    std::fprintf(stderr, "Only %d red pixels in the copy\n", red);
    return 68;
  }
  if (!wait_until([&] { return !window_visible(shell, label); })) return 69;
  return 42;
}

// A story screenshot shown large while a dictation records (as far as the view is concerned), then
// closed again with a null show.
int large_steps(pravik::shell::Shell* shell, const fs::path& work) {
  auto data = pravik::app_data_dir();
  if (!data) return 80;
  pravik::capture::LargeViewHooks h;
  h.dictation_recording = [] { return true; };
  h.data_dir = [d = *data] { return std::optional<fs::path>(d); };
  h.emit = [](std::string_view e, std::string_view w, const nlohmann::json& p) {
    (void)pravik::commands::emit_to(w, e, p);
  };
  pravik::capture::set_large_view_hooks(h);
  const uint64_t session = pravik::capture::next_dictation_session();
  // A picture with the target's pattern: coloured squares on white, 1200 x 700.
  pravik::capture::Rgba img{1200, 700, std::vector<uint8_t>(1200 * 700 * 4, 255)};
  const uint8_t colours[4][3] = {{230, 25, 25}, {25, 180, 50}, {25, 75, 230}, {230, 205, 25}};
  for (int i = 0; i < 8; ++i)
    for (int y = 60; y < 260; ++y)
      for (int x = 40 + i * 140; x < 160 + i * 140 && x < 1200; ++x)
        for (int c = 0; c < 3; ++c) img.pixels[(std::size_t(y) * 1200 + x) * 4 + c] = colours[i % 4][c];
  const fs::path picture = work / "shot.png";
  if (!pravik::capture::write_png_file(picture, img)) return 81;
  if (!pravik::capture::add_story_shot(*data, session, 500, picture)) return 82;
  if (!pravik::capture::story_show_large(1u)) return 83;
  if (!wait_until([&] { return window_visible(shell, pravik::capture::kLargeLabel); })) return 84;
  if (!wait_until([&] {
        return ask_window(shell, pravik::capture::kLargeLabel,
                          "document.querySelector('.lv-picture')?.naturalWidth ?? 0") == "1200";
      }))
    return 85;
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  save_screen("capture-large-screen.png");
  snapshot_window(shell, pravik::capture::kLargeLabel, "capture-large.png");
  if (pravik::capture::story_show_large(std::nullopt)) return 86;
  if (!wait_until([&] { return !window_visible(shell, pravik::capture::kLargeLabel); })) return 87;
  (void)pravik::capture::take_story_session();
  return 42;
}

}  // namespace

TEST(CaptureDisplay, TheStoryKeyAddsAShotToTheDictation) {
  pravik::testing::TempDir home("capture-story");
  const fs::path data = private_home(home);
  // The program finds its shipped resources (the voice-activity model) beside itself.
  ::unsetenv("PRAVIK_RESOURCE_DIR");
  // ALSA reaches the private sound server through its pulse plugin.
  std::ofstream(home.path() / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  std::ofstream(data / "settings_store.json")
      << R"({"settings": {"onboarding_completed": true, "selected_model": "pravik-demo-en"}})";
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = in_child(
      [work] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("drive the story", [work](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, work] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            shell->quit(story_steps(work));
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42)
      << "84: no story session; 85: never recorded; 86: no pick window; 87: no shot; "
         "88: no story.md; 89: no marker; 90: the filed folder; 91: the microphone never recorded";
}

TEST(CaptureDisplay, FullScreenAndTextReachTheClipboard) {
  pravik::testing::TempDir home("capture-display");
  private_home(home);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = in_child(
      [work] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("drive the captures", [work](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, work] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            shell->quit(steps(work));
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 42) << "5x: the full-screen copy; 6x: the text capture; 7x: the cancel; -1: hung";
}

TEST(CaptureDisplay, TheEditorMarksUpAndCopiesTheScreen) {
  if (!pravik::config::AssetTable::compiled().find(pravik::capture::kEditorPage))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("capture-editor");
  private_home(home);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = in_child(
      [work] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("drive the editor", [work](pravik::AppContext& app) -> pravik::Status {
          std::thread([shell = app.shell, work] {
            std::this_thread::sleep_for(std::chrono::seconds(2));
            const int editor = editor_steps(shell, work);
            shell->quit(editor == 42 ? large_steps(shell, work) : editor);
          }).detach();
          return {};
        });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42) << "5x-6x: the editor; 8x: the large view; -1: hung";
}
