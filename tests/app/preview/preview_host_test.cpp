// The preview host in a plain GTK window on a virtual display: it opens, takes a plan, plays at
// about 30 time messages a second, shows the backdrop round the video, refuses a bad plan with one
// error, drops a stale load and keeps only the last of several seeks.
#include "app/preview/preview_host.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/audio/headless_host.h"

namespace {

namespace audio = pravik::platform::audio;

std::vector<nlohmann::json> messages;

void collect(const char* text) {
  messages.push_back(nlohmann::json::parse(text));
}

void pump_for(double seconds) {
  gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    g_usleep(1000);
  }
}

bool pump_until(const std::function<bool()>& done, double seconds = 20) {
  gint64 until = g_get_monotonic_time() + gint64(seconds * 1e6);
  while (g_get_monotonic_time() < until) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (done()) return true;
    g_usleep(1000);
  }
  return done();
}

int count(const std::string& type) {
  return int(
      std::count_if(messages.begin(), messages.end(), [&](const auto& m) { return m["type"] == type; }));
}

class PreviewHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "preview-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir = pattern;
    for (const char* name : {"a.mp4", "b.mp4"}) {
      std::string cmd =
          std::string(PRAVIK_FFMPEG) +
          " -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=4 -c:v libx264 -preset ultrafast "
          "-pix_fmt yuv420p '" +
          (dir / name).string() + "' >/dev/null 2>&1";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    std::string tone = std::string(PRAVIK_FFMPEG) +
                       " -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=4 -f lavfi -i "
                       "sine=frequency=1000:sample_rate=48000:duration=4 -c:v libx264 -preset ultrafast "
                       "-pix_fmt yuv420p -c:a aac -shortest '" +
                       (dir / "tone.mp4").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(tone.c_str()), 0);
    std::string camera = std::string(PRAVIK_FFMPEG) +
                         " -nostdin -y -f lavfi -i testsrc2=size=160x120:rate=30:duration=4 -c:v libx264 "
                         "-preset ultrafast -pix_fmt yuv420p '" +
                         (dir / "cam.mp4").string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(camera.c_str()), 0);
    // No sound card is assumed: the preview's clock is the monotonic one unless a test adds an output.
    audio::set_host(std::make_shared<audio::HeadlessHost>());
  }
  static void TearDownTestSuite() { std::filesystem::remove_all(dir); }

  void SetUp() override {
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    messages.clear();
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 480, 360);
    overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(window), overlay);
    // The page stands above the preview, transparent where the video shows.
    GtkWidget* page = gtk_label_new("page");
    gtk_widget_set_halign(page, GTK_ALIGN_START);
    gtk_widget_set_valign(page, GTK_ALIGN_START);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
    ASSERT_TRUE(bw_preview_open(overlay, collect));
    gtk_widget_show_all(window);
    bw_preview_set_rect(40, 30, 400, 300, 12);
  }
  void TearDown() override {
    bw_preview_close();
    gtk_widget_destroy(window);
    pump_for(0.05);
  }

  std::string plan(const std::string& name, const std::string& more = "") {
    return R"({"input":")" + (dir / name).string() +
           R"(","background":{"kind":"color","colors":["#2050d0"]},"padding":0.1,"shadow":0)" + more + "}";
  }

  static std::filesystem::path dir;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
};
std::filesystem::path PreviewHost::dir;

TEST_F(PreviewHost, OpensPlaysAndShowsTheBackdropRoundTheVideo) {
  bw_preview_set_plan(plan("a.mp4").c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") == 1; }));
  const auto& ready =
      *std::find_if(messages.begin(), messages.end(), [](const auto& m) { return m["type"] == "ready"; });
  EXPECT_EQ(ready["videoWidth"], 320);
  EXPECT_EQ(ready["width"], 320);
  EXPECT_NEAR(ready["duration"].get<double>(), 4.0, 0.05);
  EXPECT_EQ(count("time"), 0);  // no time before ready, nor before playing

  bw_preview_play();
  messages.clear();
  pump_for(1.0);
  int times = count("time");
  EXPECT_GE(times, 20);
  EXPECT_LE(times, 40);
  const auto& last = messages.back();
  EXPECT_TRUE(last["playing"].get<bool>());
  EXPECT_GT(last["t"].get<double>(), 0.8);
  ASSERT_EQ(last["view"].size(), 4u);
  EXPECT_NEAR(last["view"][0].get<double>(), 0.1,
              1e-9);  // the card inside the padding: (320 - 0.8 * 320) / 2

  bw_preview_pause();
  pump_for(0.2);
  // A window grab: the backdrop colour round the video, the test picture inside it.
  GdkWindow* gdk = gtk_widget_get_window(window);
  GdkPixbuf* grab = gdk_pixbuf_get_from_window(gdk, 0, 0, 480, 360);
  ASSERT_TRUE(grab);
  if (const char* keep = std::getenv("PRAVIK_PREVIEW_SCREENSHOT"))
    gdk_pixbuf_save(grab, keep, "png", nullptr, nullptr);
  auto pixel = [&](int x, int y) {
    const guchar* p = gdk_pixbuf_get_pixels(grab) + y * gdk_pixbuf_get_rowstride(grab) +
                      x * gdk_pixbuf_get_n_channels(grab);
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // The frame is 320x240 shown aspect-fit in 400x300 at (40, 30): scale 1.25, the card inset 24 frame pixels.
  auto edge = pixel(40 + 10, 30 + 150);
  EXPECT_NEAR(edge[0], 0x20, 6);
  EXPECT_NEAR(edge[1], 0x50, 6);
  EXPECT_NEAR(edge[2], 0xd0, 6);
  auto inside = pixel(240, 180);
  EXPECT_FALSE(std::abs(inside[0] - 0x20) < 6 && std::abs(inside[1] - 0x50) < 6 &&
               std::abs(inside[2] - 0xd0) < 6);
  g_object_unref(grab);
}

TEST_F(PreviewHost, UnreadablePlanGivesOneErrorAndKeepsWhatPlays) {
  bw_preview_set_plan(plan("a.mp4").c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") == 1; }));
  bw_preview_set_plan(R"({"input": 5})");
  bw_preview_set_plan("\xff\xfe not json");
  pump_for(0.1);
  ASSERT_EQ(count("error"), 2);
  EXPECT_EQ(messages.back()["message"], "The preview's plan could not be read");
  // The same plan again only swaps the look: a time message, no second ready.
  bw_preview_set_plan(plan("a.mp4", R"(,"cornerRadius":30)").c_str());
  pump_for(0.2);
  EXPECT_EQ(count("ready"), 1);
  EXPECT_EQ(messages.back()["type"], "time");
  // A plan that changes the clips composes again: one more ready.
  bw_preview_set_plan(plan("a.mp4", R"(,"clips":[{"start":0,"end":2}])").c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") == 2; }));
}

TEST_F(PreviewHost, StaleLoadsAreDroppedAndMissingFilesReported) {
  bw_preview_set_plan(plan("a.mp4").c_str());
  bw_preview_set_plan(plan("b.mp4").c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") >= 1; }));
  pump_for(0.5);
  EXPECT_EQ(count("ready"), 1);
  EXPECT_EQ(count("error"), 0);
  bw_preview_set_plan(plan("missing.mp4").c_str());
  ASSERT_TRUE(pump_until([] { return count("error") == 1; }));
  bw_preview_set_plan(plan("a.mp4").c_str());
  bw_preview_close();  // closing during a load drops its result
  pump_for(0.5);
  EXPECT_EQ(count("ready"), 1);
}

TEST_F(PreviewHost, SeeksDuringASeekKeepOnlyTheLast) {
  bw_preview_set_plan(plan("a.mp4").c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") == 1; }));
  messages.clear();
  bw_preview_seek(1.0);
  bw_preview_seek(2.0);
  bw_preview_seek(-5);
  bw_preview_seek(99);
  ASSERT_TRUE(pump_until([] { return count("time") >= 1; }));
  pump_for(0.3);
  ASSERT_EQ(count("time"), 1);
  EXPECT_DOUBLE_EQ(messages.back()["t"].get<double>(), 4.0);  // past the end goes to the end
  // Play at the end starts again from the beginning.
  bw_preview_play();
  EXPECT_LT(messages.back()["t"].get<double>(), 0.1);
  EXPECT_TRUE(bw_caption_font_exists("SF Pro"));
  EXPECT_TRUE(bw_caption_font_exists("DEJAVU SANS"));
  EXPECT_FALSE(bw_caption_font_exists("Nope Sans 9"));
}

// With an output, the sound of the recording plays while the picture follows the output's clock,
// and the face camera's bubble is reported with every time message.
TEST_F(PreviewHost, PlaysTheSoundThroughTheOutputWithTheCameraBubble) {
  auto speaker = std::make_shared<audio::HeadlessHost>();
  audio::HeadlessDevice device;
  device.name = "speaker";
  device.default_output = audio::StreamConfig{2, 48000, std::nullopt, audio::SampleFormat::F32};
  auto id = speaker->add_device(device);
  speaker->set_default_output(id);
  audio::set_host(speaker);
  ASSERT_TRUE(bw_preview_open(overlay, collect));  // a new host takes the new output
  audio::set_host(std::make_shared<audio::HeadlessHost>());
  gtk_widget_show_all(window);
  bw_preview_set_rect(40, 30, 400, 300, 12);
  bw_preview_set_plan(
      plan("tone.mp4", R"(,"camera":{"file":")" + (dir / "cam.mp4").string() + R"(","corner":"top-left"})")
          .c_str());
  ASSERT_TRUE(pump_until([] { return count("ready") == 1; }));
  bw_preview_play();
  // The mix is made in the background; once it is in, the tone reaches the output.
  ASSERT_TRUE(pump_until([&] {
    auto played = speaker->rendered(id);
    return std::any_of(played.begin(), played.end(), [](float v) { return std::abs(v) > 0.05f; });
  }));
  ASSERT_TRUE(pump_until([] { return !messages.empty() && messages.back()["type"] == "time"; }));
  const auto& last = messages.back();
  EXPECT_TRUE(last["playing"].get<bool>());
  ASSERT_EQ(last["bubble"].size(), 4u);
  EXPECT_LT(last["bubble"][0].get<double>(), 0.5);  // top-left
  EXPECT_LT(last["bubble"][1].get<double>(), 0.5);
  // The picture's clock is the output's: it never runs ahead of the frames the output took.
  double t = last["t"].get<double>();
  // (one block of 480 frames may be counted before it is recorded).
  EXPECT_LE(t, double(speaker->rendered(id).size() / 2 + 480) / 48000 + 1e-6);
  bw_preview_pause();
  double paused = messages.back()["t"].get<double>();
  pump_for(0.2);
  if (const char* keep = std::getenv("PRAVIK_PREVIEW_SCREENSHOT")) {
    GdkPixbuf* grab = gdk_pixbuf_get_from_window(gtk_widget_get_window(window), 0, 0, 480, 360);
    ASSERT_TRUE(grab);
    gdk_pixbuf_save(grab, (std::string(keep) + ".camera.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(grab);
  }
  messages.clear();
  bw_preview_seek(paused);
  ASSERT_TRUE(pump_until([] { return count("time") >= 1; }));
  EXPECT_DOUBLE_EQ(messages.back()["t"].get<double>(), paused);
}

}  // namespace
