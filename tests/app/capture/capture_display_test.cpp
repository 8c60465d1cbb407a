// Quick captures in the real application on a virtual display with a window manager: a window
// shows coloured squares and a line of large words; "fullscreen" puts on the clipboard a PNG equal
// to a direct grab of the screen, and "text", dragged over the words on the pick window with XTest,
// puts the words on the clipboard. The pick window is drawn to capture-pick.png in the build folder
// for a person to look at. The annotation editor, a page, is driven in capture_editor_test.cpp.
#include "app/clipboard/linux_desktop.h"
#include "capture_scene.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::wait_until;
using namespace pravik::testing::capture_scene;

int steps(const fs::path& work) {
  using pravik::capture::CaptureKind;
  CaptureTarget target(work);
  if (!target.started()) return 50;
  const auto drawn = target.wait_drawn();
  if (!drawn) return 51;
  const int ox = drawn->first, oy = drawn->second;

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
  // The words are kept in the clipboard history too, as a copy by any other program would be.
  if (!wait_until([] {
        auto s = pravik::clipboard::clipboard_service();
        auto newest =
            s ? s->store().slot(1) : pravik::Result<std::optional<pravik::clipboard::Clip>>(std::nullopt);
        return newest && *newest && (*newest)->text.find("QUARTERLY") != std::string::npos;
      }))
    return 64;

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

}  // namespace

TEST(CaptureDisplay, TheStoryKeyAddsAShotToTheDictation) {
  pravik::testing::TempDir home("capture-story");
  const fs::path data = onboarded_home(home);
  // The program finds its shipped resources (the voice-activity model) beside itself.
  ::unsetenv("PRAVIK_RESOURCE_DIR");
  // ALSA reaches the private sound server through its pulse plugin.
  std::ofstream(home.path() / ".asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  pravik::testing::write_settings(data,
                                  {{"onboarding_completed", true}, {"selected_model", "pravik-demo-en"}});
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = run_with_steps(
      "drive the story", [work](pravik::shell::Shell*) { return story_steps(work); },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42)
      << "84: no story session; 85: never recorded; 86: no pick window; 87: no shot; "
         "88: no story.md; 89: no marker; 90: the filed folder; 91: the microphone never recorded";
}

TEST(CaptureDisplay, FullScreenAndTextReachTheClipboard) {
  pravik::testing::TempDir home("capture-display");
  onboarded_home(home);
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  int status = run_with_steps(
      "drive the captures", [work](pravik::shell::Shell*) { return steps(work); }, std::chrono::seconds(120));
  EXPECT_EQ(status, 42) << "5x: the full-screen copy; 6x: the text capture; 7x: the cancel; -1: hung";
}
