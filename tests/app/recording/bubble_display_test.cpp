// The camera bubble in the real windowing system, with the drawn test camera: it shows moving
// pictures, is dragged by its picture, offers its control bar on hover, and reports each finished
// shape or size change once; the camera code shows it over a pick, keeps it there, saves where it
// was left, and an Instant take of the screen films it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/recording/bubble.h"
#include "app/recording/camera.h"
#include "app/recording/ink.h"
#include "app/recording/recorder_program.h"
#include "app/recording/video_settings.h"
#include "shell/core/main_thread.h"
#include "support/inline_dispatch.h"

// Xlib last: its macros (None, Status, Bool) clash with the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <sys/wait.h>
#undef None
#undef Status
#undef Bool
#undef True
#undef False
constexpr int True = 1, False = 0;

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;

const char* kCamera = "lavfi:testsrc2=size=640x480:rate=30";

struct Choice {
  double width;
  int shape;
};
std::vector<Choice> choices;
void note_choice(double width, std::int32_t shape) {
  choices.push_back({width, shape});
}

void pump_for(double seconds) {
  gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(2000);
  }
}

// Pumps the main loop until the condition holds; generous, since CI machines are busy.
bool pump_until(const std::function<bool()>& done, double seconds = 30) {
  gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(2000);
  }
  return done();
}

::Display* x() {
  static ::Display* d = XOpenDisplay(nullptr);
  return d;
}
void pointer_to(double px, double py) {
  XTestFakeMotionEvent(x(), -1, int(std::lround(px)), int(std::lround(py)), 0);
  XFlush(x());
  pump_for(0.05);
}
void button(bool down) {
  XTestFakeButtonEvent(x(), 1, down, 0);
  XFlush(x());
  pump_for(0.05);
}
// Moves the pointer in small steps, as a hand does, so every motion reaches the window.
void drag_pointer(double x0, double y0, double x1, double y1, int steps = 12) {
  for (int i = 1; i <= steps; ++i) pointer_to(x0 + (x1 - x0) * i / steps, y0 + (y1 - y0) * i / steps);
}

// The screen's pixels in a rectangle, as RGB rows.
std::vector<std::uint8_t> screen_pixels(const Rect& r) {
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, int(r.x), int(r.y), int(r.width), int(r.height));
  std::vector<std::uint8_t> out;
  if (!pb) return out;
  int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
  const guchar* p = gdk_pixbuf_read_pixels(pb);
  for (int yy = 0; yy < gdk_pixbuf_get_height(pb); ++yy)
    for (int xx = 0; xx < gdk_pixbuf_get_width(pb); ++xx)
      for (int c = 0; c < 3; ++c) out.push_back(p[yy * stride + xx * n + c]);
  g_object_unref(pb);
  return out;
}

// Saves the screen for a person to look at, when PRAVIK_SHOTS names a folder.
void keep_shot(const std::string& name) {
  const char* dir = std::getenv("PRAVIK_SHOTS");
  if (!dir) return;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, 800, 600);
  if (pb) {
    gdk_pixbuf_save(pb, (fs::path(dir) / (name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pb);
  }
}

// Pixels whose colour is strong (the test camera's bars), against the grey of the desktop.
int colourful(const std::vector<std::uint8_t>& rgb) {
  int n = 0;
  for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
    int hi = std::max({rgb[i], rgb[i + 1], rgb[i + 2]}), lo = std::min({rgb[i], rgb[i + 1], rgb[i + 2]});
    if (hi - lo > 80) ++n;
  }
  return n;
}

class BubbleDisplay : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "bubble-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("HOME", dir.c_str(), 1);
    fs::create_directories(dir / "data" / "com.pravik.desktop");
    gtk_init(nullptr, nullptr);
    shell::mark_main_thread();
    ASSERT_NE(x(), nullptr);
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void TearDown() override {
    // Hooks of a test that stopped early must not reach its locals from later tests.
    set_camera_hooks({});
    set_ink_hooks({});
    end_ink();
    bw_bubble_hide();
    pointer_to(790, 590);
    pump_for(0.1);
  }
  static fs::path dir;
};
fs::path BubbleDisplay::dir;

TEST_F(BubbleDisplay, ShowsTheMovingCameraAndAnswersItsFrame) {
  EXPECT_EQ(bw_bubble_show(kCamera, false, 0, 0, 200, 0), 0u);  // nothing to keep in place yet
  double f[4];
  EXPECT_FALSE(bw_bubble_frame(f));
  bw_bubble_setup(300, 200, "Form\nRound", note_choice);  // both ignored: limits kept, labels kept
  std::uint32_t number = bw_bubble_show(kCamera, true, 100, 50, 200, 0);
  EXPECT_NE(number, 0u);
  ASSERT_TRUE(bw_bubble_frame(f));
  EXPECT_EQ(f[0], 100);
  EXPECT_EQ(f[1], 50);
  EXPECT_EQ(f[2], 200);
  EXPECT_EQ(f[3], 200);
  ASSERT_TRUE(pump_until([] { return bubble_view().pictures_drawn >= 3; }))
      << "no camera pictures were drawn";
  Rect inner{150, 100, 100, 100};
  auto first = screen_pixels(inner);
  std::vector<std::uint8_t> later;
  EXPECT_TRUE(pump_until([&] {
    later = screen_pixels(inner);
    return later != first;
  })) << "the picture does not move";
  EXPECT_GT(colourful(later), 1000) << "the camera's picture is not on the screen";
  // The corner of the circle is cut away: the desktop shows there.
  EXPECT_LT(colourful(screen_pixels({101, 51, 8, 8})), 4);
  keep_shot("bubble-circle");
  // Shown again with the same camera: the camera keeps running, the bubble stays where it is.
  std::uint64_t drawn = bubble_view().pictures_drawn;
  EXPECT_EQ(bw_bubble_show(kCamera, false, 0, 0, 500, 2), number);
  auto v = bubble_view();
  EXPECT_EQ(v.frame, (Rect{100, 50, 360, 480}));
  EXPECT_EQ(v.shape, 2);
  EXPECT_TRUE(pump_until([&] { return bubble_view().pictures_drawn > drawn + 2; }));
  keep_shot("bubble-portrait");
  bw_bubble_show(kCamera, false, 0, 0, 240, 1);
  EXPECT_TRUE(pump_until([&] { return bubble_view().pictures_drawn > drawn + 6; }));
  keep_shot("bubble-rounded");
  bw_bubble_hide();
  EXPECT_FALSE(bw_bubble_frame(f));
  EXPECT_FALSE(bubble_view().shown);
}

TEST_F(BubbleDisplay, DraggingMovesItAndTheBarReportsEachFinishedChangeOnce) {
  bw_bubble_setup(120, 360, "Form\nRound\nSquare\nTall\nSize", note_choice);
  choices.clear();
  bw_bubble_show(kCamera, true, 200, 150, 200, 0);
  bw_bubble_controls(true);
  pump_for(0.3);
  EXPECT_EQ(bubble_view().labels[3], "Tall");
  // Drag by the picture.
  pointer_to(300, 250);
  button(true);
  drag_pointer(300, 250, 450, 330);
  button(false);
  ASSERT_TRUE(pump_until([] {
    return bubble_view().frame == Rect{350, 230, 200, 200};
  })) << bubble_view().frame.x
      << "," << bubble_view().frame.y;
  EXPECT_TRUE(choices.empty()) << "a move is not a shape or size choice";
  // The bar comes up under the bubble while the pointer rests on it.
  ASSERT_TRUE(pump_until([] { return bubble_view().bar_shown; }));
  auto v = bubble_view();
  EXPECT_EQ(v.bar_frame, (Rect{350 - 13, 230 + 208, 226, 38}));
  // Over the gap onto the portrait button, and press it.
  pointer_to(v.bar_frame.x + 68 + 15, v.bar_frame.y + 19);
  pump_for(0.5);
  ASSERT_TRUE(bubble_view().bar_shown) << "the bar faded while the pointer crossed to it";
  button(true);
  button(false);
  ASSERT_TRUE(pump_until([] { return choices.size() == 1; }));
  EXPECT_EQ(choices[0].width, 200);
  EXPECT_EQ(choices[0].shape, 2);
  EXPECT_EQ(bubble_view().frame.height, 267);
  keep_shot("bubble-bar");
  // The slider's knob, dragged to the far right: one report, at the release.
  v = bubble_view();
  double knob = v.bar_frame.x + 110 + 22 + v.slider_value * (112 - 46);
  double my = v.bar_frame.y + 19;
  pointer_to(knob, my);
  button(true);
  drag_pointer(knob, my, v.bar_frame.x + 110 + 112 + 40, my);
  EXPECT_EQ(choices.size(), 1u) << "no reports during the drag";
  button(false);
  ASSERT_TRUE(pump_until([] { return choices.size() == 2; }));
  EXPECT_EQ(choices[1].width, 360);
  EXPECT_EQ(choices[1].shape, 2);
  EXPECT_EQ(bubble_view().width, 360);
  // Away from both: the bar goes after its short delay; forbidding the controls takes it at once.
  pointer_to(790, 590);
  EXPECT_TRUE(pump_until([] { return !bubble_view().bar_shown; }, 10));
  bw_bubble_controls(false);
  pointer_to(bubble_view().frame.x + 50, bubble_view().frame.y + 50);
  pump_for(0.5);
  EXPECT_FALSE(bubble_view().bar_shown);
  EXPECT_EQ(choices.size(), 2u);
}

// Runs `job` on a thread of its own while the main loop turns, as the camera worker's callers do.
template <class F>
void off_main(F job) {
  auto done = std::async(std::launch::async, job);
  ASSERT_TRUE(
      pump_until([&] { return done.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
  done.get();
}

TEST_F(BubbleDisplay, TheCameraWorkerShowsOverPicksAndSavesTheSpot) {
  std::optional<Rect> pick;
  bool choosing = true;
  set_camera_hooks({[&] { return pick; }, [&] { return choosing; }, [] { return std::string("choosing"); }});
  video_settings_store().change([](VideoSettings& s) {
    s.camera = true;
    s.camera_device = kCamera;
    s.camera_size = "small";
    s.camera_width.reset();
    s.camera_spot.reset();
    s.camera_shape = "circle";
    return true;
  });
  // Two picks at once: handled in order, the bubble ends over the second, bottom-left 24 in.
  apply_video_option(CameraRequest::picked({0, 0, 400, 300}));
  apply_video_option(CameraRequest::picked({400, 0, 400, 600}));
  ASSERT_TRUE(pump_until([] { return camera_requests_done(std::chrono::milliseconds(0)); }));
  EXPECT_NE(bubble_window_number(), 0u);
  // The first went bottom-left, 24 in (24, 136); the second keeps its share of the first area.
  EXPECT_EQ(bubble_view().frame, (Rect{400 + 400 * (94.0 / 400) - 70, 600 * (206.0 / 300) - 70, 140, 140}));
  // A camera setting changed while choosing: shown again for the current pick, kept in place.
  pick = Rect{400, 0, 400, 600};
  video_settings_store().change([](VideoSettings& s) {
    s.camera_shape = "portrait";
    return true;
  });
  apply_video_option(CameraRequest::setting_changed());
  ASSERT_TRUE(pump_until([] { return camera_requests_done(std::chrono::milliseconds(0)); }));
  // Grown about its nearest corner (lower right): the right and bottom edges stay.
  EXPECT_EQ(bubble_view().frame, (Rect{424, 482 - 187, 140, 187}));
  // While recording a setting change moves nothing.
  choosing = false;
  video_settings_store().change([](VideoSettings& s) {
    s.camera_shape = "circle";
    return true;
  });
  apply_video_option(CameraRequest::setting_changed());
  ASSERT_TRUE(pump_until([] { return camera_requests_done(std::chrono::milliseconds(0)); }));
  EXPECT_EQ(bubble_view().frame.height, 187);
  // Hidden: the centre's share of the area is saved; a second hide does nothing.
  off_main([] { hide_camera_picture("the chooser closed"); });
  EXPECT_EQ(bubble_window_number(), 0u);
  EXPECT_FALSE(bubble_view().shown);
  auto spot = video_settings_store().load().camera_spot;
  ASSERT_TRUE(spot);
  EXPECT_DOUBLE_EQ(spot->first, (424 + 70 - 400) / 400.0);
  EXPECT_DOUBLE_EQ(spot->second, (295 + 93.5) / 600.0);
  video_settings_store().change([](VideoSettings& s) {
    s.camera_spot = std::pair{0.5, 0.5};
    return true;
  });
  off_main([] { hide_camera_picture("the chooser closed"); });
  EXPECT_EQ(video_settings_store().load().camera_spot, (std::pair{0.5, 0.5}));
  // The camera off in the settings: a pick hides rather than shows.
  video_settings_store().change([](VideoSettings& s) {
    s.camera = false;
    return true;
  });
  apply_video_option(CameraRequest::picked({0, 0, 400, 300}));
  ASSERT_TRUE(pump_until([] { return camera_requests_done(std::chrono::milliseconds(0)); }));
  EXPECT_EQ(bubble_window_number(), 0u);
  set_camera_hooks({});
}

// A `record` run of the screen recorder, driven over its standard input like the session does.
class Recorder {
 public:
  explicit Recorder(const fs::path& out, const std::vector<std::string>& extra = {}) {
    const char* program = PRAVIK_SCREEN_RECORDER;
    auto listed = run_recorder(program, {"windows"}, std::chrono::seconds(60));
    auto shareable = listed ? read_shareable(listed->out) : Result<Shareable>(make_error("no listing"));
    if (!shareable || shareable->displays.empty()) return;
    std::vector<std::string> args = {program,
                                     "record",
                                     "--out",
                                     out.string(),
                                     "--no-mic",
                                     "--display",
                                     std::to_string(shareable->displays[0].id)};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int out_fd = -1;
    started_ = g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr,
                                        nullptr, &pid_, &in_fd_, &out_fd, nullptr, nullptr);
    if (started_) events_ = fdopen(out_fd, "r");
  }
  ~Recorder() {
    if (in_fd_ >= 0) ::close(in_fd_);
    if (events_) fclose(events_);
    if (started_) {
      int status = 0;
      waitpid(pid_, &status, 0);
      g_spawn_close_pid(pid_);
    }
  }
  bool started() const { return started_; }
  bool send(const std::string& line) {
    std::lock_guard lock(m_);
    std::string l = line + "\n";
    return in_fd_ >= 0 && ::write(in_fd_, l.data(), l.size()) == ssize_t(l.size());
  }
  // Waits (turning the main loop) for the event line with this word.
  bool wait_for(const std::string& word) {
    auto line = std::async(std::launch::async, [&] {
      char buf[4096];
      while (fgets(buf, sizeof buf, events_))
        if (std::string(buf).find("\"" + word + "\"") != std::string::npos) return true;
      return false;
    });
    if (!pump_until([&] { return line.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60))
      return false;
    return line.get();
  }

 private:
  bool started_ = false;
  GPid pid_{};
  int in_fd_ = -1;
  FILE* events_ = nullptr;
  std::mutex m_;
};

TEST_F(BubbleDisplay, AnInstantTakeFilmsTheBubble) {
  bw_bubble_show(kCamera, true, 500, 300, 200, 0);
  ASSERT_TRUE(pump_until([] { return bubble_view().pictures_drawn >= 3; }));
  fs::path out = dir / "take.mp4";
  {
    Recorder r(out);
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.wait_for("started"));
    pump_for(1.5);
    ASSERT_TRUE(r.send("stop"));
    ASSERT_TRUE(r.wait_for("stopped"));
  }
  // A frame from the middle of the take, at the screen's own size, as raw RGB.
  fs::path raw = dir / "frame.rgb";
  std::string cmd = std::string(PRAVIK_FFMPEG) + " -v error -y -ss 0.8 -i '" + out.string() +
                    "' -frames:v 1 -f rawvideo -pix_fmt rgb24 '" + raw.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  std::ifstream in(raw, std::ios::binary);
  std::vector<std::uint8_t> frame((std::istreambuf_iterator<char>(in)), {});
  const int W = 800;
  ASSERT_EQ(frame.size(), std::size_t(W) * 600 * 3);
  auto region = [&](const Rect& r) {
    std::vector<std::uint8_t> px;
    for (int yy = int(r.y); yy < int(r.y + r.height); ++yy)
      for (int xx = int(r.x); xx < int(r.x + r.width); ++xx)
        for (int c = 0; c < 3; ++c) px.push_back(frame[(std::size_t(yy) * W + xx) * 3 + c]);
    return px;
  };
  EXPECT_GT(colourful(region({550, 350, 100, 100})), 3000) << "the bubble is not in the recording";
  EXPECT_LT(colourful(region({100, 100, 100, 100})), 50)
      << "the desktop is colourful: the check proves nothing";
}

// The width and height of a video's first picture stream, read by ffprobe.
std::string video_size(const fs::path& video) {
  std::string probe = std::string(PRAVIK_FFMPEG);
  probe.replace(probe.rfind("ffmpeg"), 6, "ffprobe");
  std::string cmd = probe + " -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" +
                    video.string() + "'";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ',')) out.pop_back();
  return out;
}

TEST_F(BubbleDisplay, AStudioTakeFilmsTheCameraAtItsOwnSizeFromTheBubblesReader) {
  // A camera streams to one reader: the bubble's reader is the only one opening this camera.
  bw_bubble_show(kCamera, true, 500, 300, 200, 0);
  ASSERT_TRUE(pump_until([] { return bubble_view().pictures_drawn >= 3; }));
  auto socket = share_bubble_camera();
  ASSERT_TRUE(socket) << "the bubble's camera could not be shared";
  fs::path out = dir / "studio.mp4";
  std::uint64_t drawn = 0;
  {
    Recorder r(out, {"--clean", "--camera", "--camera-stream", *socket});
    ASSERT_TRUE(r.started());
    ASSERT_TRUE(r.wait_for("started"));
    drawn = bubble_view().pictures_drawn;
    pump_for(1.5);
    EXPECT_GT(bubble_view().pictures_drawn, drawn + 10) << "the bubble stopped while the camera was filmed";
    ASSERT_TRUE(r.send("stop"));
    ASSERT_TRUE(r.wait_for("stopped"));
  }
  fs::path camera = fs::path(out.string() + ".media") / "camera.mp4";
  ASSERT_TRUE(fs::exists(camera)) << "no camera film was written";
  EXPECT_EQ(video_size(camera), "640,480") << "the camera's film is not at the camera's size";
  EXPECT_EQ(video_size(out), "800,600");
  // The share ended with the recorder: a second one can be made for the next take.
  EXPECT_TRUE(pump_until([] { return share_bubble_camera().has_value(); }, 5));
  // A bubble that is not shown shares nothing.
  bw_bubble_hide();
  pump_for(0.3);
  EXPECT_FALSE(share_bubble_camera());
}

TEST_F(BubbleDisplay, HoldingAltDuringATakeDrawsAndTheMarkReachesTheEventsFile) {
  fs::path out = dir / "ink.mp4";
  Recorder r(out);
  ASSERT_TRUE(r.started());
  ASSERT_TRUE(r.wait_for("started"));
  std::mutex m;
  std::vector<std::string> lines;
  std::atomic<bool> recording{true};
  set_ink_hooks({[&](const std::string& l) {
                   {
                     std::lock_guard lock(m);
                     lines.push_back(l);
                   }
                   return r.send(l);
                 },
                 [&] { return recording.load(); },
                 [] { return false; },
                 [] { return std::uint64_t(77); },
                 [] {
                   return std::optional<Rect>(Rect{0, 560, 200, 40});
                 },
                 {},
                 {}});
  auto sent = [&](const std::string& l) {
    std::lock_guard lock(m);
    return std::count(lines.begin(), lines.end(), l);
  };
  begin_ink(77, Rect{0, 0, 800, 600}, {0, 0}, true);
  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  register_ink_commands(registry);
  commands::StateRegistry states;
  pravik::testing::InlineDispatch call{registry, states};

  // Alt held on its own: the marker, then drawing on, told to the recorder.
  pointer_to(300, 300);
  KeyCode alt = XKeysymToKeycode(x(), XK_Alt_L);
  XTestFakeKeyEvent(x(), alt, True, 0);
  XFlush(x());
  ASSERT_TRUE(pump_until([&] { return sent("draw on") == 1; })) << "Alt alone did not switch drawing on";
  EXPECT_EQ(call("video_ink_state", nlohmann::json::object()).value["on"], true);
  // The marker claimed by a dictation: Alt does not draw on the recording.
  marker_option_claim() = true;
  ASSERT_TRUE(pump_until([&] { return sent("draw off") == 1; }));
  marker_option_claim() = false;
  ASSERT_TRUE(pump_until([&] { return sent("draw on") == 2; })) << "the marker did not come back";
  // A drag with Alt held, as the ink page reports it: the stroke, then its mark.
  button(true);
  ASSERT_TRUE(call("video_ink_stroke", {{"down", true}}).ok);
  drag_pointer(300, 300, 420, 360);
  button(false);
  ASSERT_TRUE(call("video_ink_stroke", {{"down", false}}).ok);
  ASSERT_TRUE(
      call("video_ink_mark",
           {{"mark", {{"id", 1}, {"x1", 300}, {"y1", 300}, {"x2", 420}, {"y2", 360}, {"drawn_ms", 400}}}})
          .ok);
  XTestFakeKeyEvent(x(), alt, False, 0);
  XFlush(x());
  ASSERT_TRUE(pump_until([&] { return sent("draw off") == 2; })) << "letting go of Alt did not end drawing";
  recording = false;
  end_ink();
  ASSERT_TRUE(r.send("stop"));
  ASSERT_TRUE(r.wait_for("stopped"));
  set_ink_hooks({});
  std::ifstream in(out.string() + ".events.json");
  auto events = nlohmann::json::parse(in, nullptr, false);
  ASSERT_TRUE(events.is_object());
  ASSERT_EQ(events["marks"].size(), 1u) << events["marks"];
  const auto& mark = events["marks"][0];
  EXPECT_EQ(mark["kind"], "marker");
  EXPECT_EQ(mark["id"], 1);
  EXPECT_EQ(mark["x2"], 420.0);
  EXPECT_EQ(mark["drawn"], 0.4);
  EXPECT_GT(mark["t"].get<double>(), 0);
}

}  // namespace
}  // namespace pravik::recording
