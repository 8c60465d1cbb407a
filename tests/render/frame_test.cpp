// Golden frames: a testsrc recording drawn at chosen times under plans that each exercise one layer,
// compared with committed PNGs within a small per-pixel tolerance. PRAVIK_UPDATE_GOLDEN=1 rewrites them.
#include "render/frame.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "fixture.h"
#include "render/canvas.h"
#include "render/events.h"
#include "render/media.h"

namespace pravik::render {
namespace {

const std::string kGolden = std::string(PRAVIK_SOURCE_DIR) + "/tests/render/golden/";

// A small red arrow pointer as base64 PNG, made once with Cairo.
std::string pointer_png() {
  Picture p = Picture::blank(24, 32);
  cairo_t* cr = cairo_create(p.surface());
  cairo_move_to(cr, 1, 1);
  cairo_line_to(cr, 1, 28);
  cairo_line_to(cr, 20, 20);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0.9, 0.1, 0.1);
  cairo_fill_preserve(cr);
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_set_line_width(cr, 1.5);
  cairo_stroke(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      p.surface(),
      [](void* closure, const unsigned char* data, unsigned int length) {
        static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

class GoldenFrames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder = new testing::Folder;
    ASSERT_TRUE(testing::make_recording(*folder / "rec.mp4", 4));
  }
  static void TearDownTestSuite() {
    delete folder;
    folder = nullptr;
  }

  void check(const std::string& name, const std::string& plan_json, double t,
             const std::optional<EventsFile>& events = std::nullopt, bool clean = false) {
    auto plan = read_render_plan(plan_json);
    ASSERT_TRUE(plan.ok()) << plan_json;
    auto reader = VideoReader::open((*folder / "rec.mp4").string());
    ASSERT_TRUE(reader.ok());
    auto& video = **reader;
    auto scene = build_scene(*plan, events, clean, video.width(), video.height(), video.duration(),
                             video.picture_starts());
    Picture screen = video.frame_at(recording_time(scene->timeline, t));
    ASSERT_TRUE(screen);
    auto [w, h] = output_size(*scene, std::nullopt, std::nullopt);
    Picture frame = render_frame(screen, t, w, h, *scene);
    ASSERT_TRUE(frame);
    std::string path = kGolden + name + ".png";
    if (std::getenv("PRAVIK_UPDATE_GOLDEN")) {
      ASSERT_TRUE(frame.write_png(path));
      return;
    }
    Picture golden = Picture::from_png_file(path);
    ASSERT_TRUE(golden) << "missing golden frame " << path;
    ASSERT_EQ(golden.width(), frame.width());
    ASSERT_EQ(golden.height(), frame.height());
    auto [worst, share] = testing::difference(frame, golden);
    if (share > 0.002 || worst > 48)
      frame.write_png((std::filesystem::temp_directory_path() / (name + "-actual.png")).string());
    EXPECT_LE(share, 0.002) << name << ": worst channel difference " << worst;
  }

  static Picture draw(const std::string& plan_json, double t) {
    auto plan = read_render_plan(plan_json);
    if (!plan.ok()) return {};
    auto reader = VideoReader::open((*folder / "rec.mp4").string());
    if (!reader.ok()) return {};
    auto& video = **reader;
    auto scene = build_scene(*plan, std::nullopt, false, video.width(), video.height(), video.duration(),
                             video.picture_starts());
    auto [w, h] = output_size(*scene, std::nullopt, std::nullopt);
    return render_frame(video.frame_at(recording_time(scene->timeline, t)), t, w, h, *scene);
  }

  static testing::Folder* folder;
};
testing::Folder* GoldenFrames::folder = nullptr;

std::string in() {
  return "{\"input\":\"rec.mp4\"";
}

TEST_F(GoldenFrames, EachLayerDrawsAsBefore) {
  struct Case {
    const char* name;
    std::string plan;
    double t;
  } cases[] = {
      {"plain", in() + "}", 1.0},
      {"gradient-card", in() + R"(,"background":{"kind":"gradient","colors":["#203a80","#e07030"],"angle":60},
          "padding":0.1,"cornerRadius":24,"shadow":0.8})",
       1.0},
      {"mesh-square", in() + R"(,"shape":"square","background":{"kind":"mesh","colors":["#101828"],
          "blobs":[{"x":0.2,"y":0.3,"rx":0.5,"ry":0.4,"color":"#ff3366"},{"x":0.8,"y":0.8,"rx":0.4,"ry":0.5,"color":"33ccff"}]}})",
       1.0},
      {"glass", in() + R"(,"background":{"kind":"glass"},"cornerRadius":12})", 1.0},
      {"zoom", in() + R"(,"zooms":[{"start":0,"end":4,"level":2,"x":240,"y":60}],"follow":false})", 2.5},
      {"areas", in() + R"(,"areas":[{"kind":"blur","x":20,"y":20,"width":100,"height":80,"amount":4},
          {"kind":"pixelate","x":180,"y":20,"width":120,"height":90,"amount":4},
          {"kind":"spotlight","x":60,"y":140,"width":200,"height":80,"darkness":0.4}]})",
       1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan = c.plan;
    plan.replace(plan.find("rec.mp4"), 7, (*folder / "rec.mp4").string());
    check(c.name, plan, c.t);
  }
}

TEST_F(GoldenFrames, DrawnPointerAndRipple) {
  EventsFile events;
  events.scale = 1;
  events.cursor = std::vector<Row>{{0, 40, 40}, {0.5, 160, 120}, {1.5, 160, 120}, {3, 300, 200}};
  events.clicks = std::vector<Row>{{1.0, 160, 120}};
  events.releases = std::vector<Row>{{1.05, 160, 120}};
  events.pointers = std::vector<PointerShape>{{24, 32, 1, 1, pointer_png()}};
  events.pointer = std::vector<Row>{{0, 0}};
  std::string plan = R"({"input":")" + (*folder / "rec.mp4").string() + R"(","pointer":{"size":1}})";
  check("pointer-ripple", plan, 1.1, events, true);
  // The recording as filmed keeps its own pointer: no second one is drawn, only the ripple.
  auto scene = build_scene(*read_render_plan(plan), events, false, 320, 240, 4, 0);
  EXPECT_FALSE(scene->pointer);
  // One damaged pointer picture turns the drawn pointer off.
  events.pointers->push_back({24, 32, 1, 1, "not base64!"});
  EXPECT_FALSE(build_scene(*read_render_plan(plan), events, true, 320, 240, 4, 0)->pointer);
}

TEST_F(GoldenFrames, TitlesLabelsCaptionsAndKeyLabels) {
  EventsFile events;
  events.scale = 0.5;
  events.keys = std::vector<KeyNote>{{0.9, "Ctrl+S"}};
  std::string plan = R"({"input":")" + (*folder / "rec.mp4").string() + R"(","keys":{},
      "texts":[{"kind":"title","text":"Weekly demo","look":"dark","y":0.15},
               {"text":"Click here","x":80,"y":120}],
      "captions":{"lines":[{"start":0.5,"end":2,"words":[{"text":"Saving","start":0.5},{"text":"the","start":0.9},
                 {"text":"file","start":1.1}]}]}})";
  check("texts", plan, 1.0, events);
  std::string outline = R"({"input":")" + (*folder / "rec.mp4").string() + R"(",
      "texts":[{"kind":"title","text":"Outlined","look":"outline"}],
      "captions":{"look":"subtitle","position":"top","lines":[{"start":0,"end":2,"words":[{"text":"Quiet","start":0.2},
                 {"text":"words","start":0.4}]}]}})";
  check("texts-outline", outline, 1.0);
}

TEST_F(GoldenFrames, BlursWhileTheCameraMoves) {
  // Times while the camera is still on its way: a zoom growing about the card's centre gives the
  // zoom blur; a move between two zoomed places at one level gives the motion blur along the way.
  struct Case {
    const char* name;
    std::string plan;
    double t;
  } cases[] = {
      {"zoom-blur", in() + R"(,"background":{"kind":"gradient","colors":["#203a80","#e07030"]},
          "padding":0.1,"cornerRadius":16,"shadow":0.7,
          "zooms":[{"start":0.5,"end":4,"level":1.6,"x":160,"y":120,"follow":false}]})",
       0.6},
      {"motion-blur", in() + R"(,"zooms":[{"start":0,"end":1.5,"level":2,"x":60,"y":60,"follow":false},
          {"start":1.5,"end":4,"level":2,"x":260,"y":180,"follow":false}]})",
       1.7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string plan = c.plan;
    plan.replace(plan.find("rec.mp4"), 7, (*folder / "rec.mp4").string());
    check(c.name, plan, c.t);
    // The same moment with the blur turned off must look different, or the blur was never drawn.
    std::string still = plan;
    still.insert(still.size() - 1, R"(,"motionBlur":0)");
    auto blurred = draw(plan, c.t), sharp = draw(still, c.t);
    ASSERT_TRUE(blurred && sharp);
    EXPECT_GT(testing::difference(blurred, sharp).second, 0.01);
  }
}

TEST(Frame, PressScaleAndPointerPosition) {
  std::vector<std::pair<double, double>> presses = {{1.0, 1.2}};
  EXPECT_NEAR(press_scale(presses, 1.0 - 0.065), 0.9, 1e-12);
  EXPECT_EQ(press_scale(presses, 1.1), 0.8);
  EXPECT_EQ(press_scale(presses, 2), 1.0);
  EXPECT_NEAR(press_scale(presses, 1.2 + 0.065), 0.9, 1e-12);
  std::vector<double> xs = {0, 60, 120}, ys = {0, 0, 60};
  EXPECT_EQ(pointer_position(xs, ys, 0.5 / 60), (std::pair<double, double>{30, 0}));
  EXPECT_EQ(pointer_position(xs, ys, 10), (std::pair<double, double>{120, 60}));
  EXPECT_EQ(pointer_position({}, {}, 1), (std::pair<double, double>{0, 0}));
}

}  // namespace
}  // namespace pravik::render
