// The face camera in frames: the bubble's rectangle rules, the camera film read along recording time,
// golden frames of each bubble shape drawn over a testsrc recording, and the same pixels whether a
// frame comes from the preview's compositor or the export. Also backdrop pictures that are not PNG.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <future>

#include "fixture.h"
#include "render/bubble.h"
#include "render/canvas.h"
#include "render/compositor.h"
#include "render/export.h"
#include "render/frame.h"
#include "render/media.h"
#include "render/preview.h"

namespace pravik::render {
namespace {

const std::string kGolden = std::string(PRAVIK_SOURCE_DIR) + "/tests/render/golden/";

// A film made by FFmpeg's test sources; `offset` delays its first frame.
bool make_film(const std::filesystem::path& path, const std::string& source, double seconds,
               double offset = 0) {
  std::string cmd = std::string(PRAVIK_FFMPEG) + " -nostdin -y -f lavfi -i " + source +
                    ":duration=" + std::to_string(seconds) + " -c:v libx264 -preset ultrafast -qp 0" +
                    " -pix_fmt yuv444p" + (offset > 0 ? " -output_ts_offset " + std::to_string(offset) : "") +
                    " '" + path.string() + "'";
  return testing::run(cmd) == 0;
}

// Channel values (r, g, b) of one pixel, unpremultiplied is not needed: every frame is opaque.
std::array<int, 3> rgb(const Picture& p, int x, int y) {
  const std::uint8_t* d = p.data() + std::size_t(y) * p.stride() + std::size_t(x) * 4;
  return {d[2], d[1], d[0]};
}

TEST(Bubble, RectanglesFollowSizePlaceCornerAndZoom) {
  struct Case {
    const char* name;
    CameraPlan camera;
    double width, height, z;
    Rect want;
  } cases[] = {
      {"centre given, no size", {.x = 0.9, .y = 0.9}, 1920, 1080, 0, {1588, 799, 281, 281}},
      {"zoomed in keeps the bottom-right corner", {.x = 0.9, .y = 0.9}, 1920, 1080, 1, {1672, 883, 197, 197}},
      {"zoom beyond 2 shrinks no further", {.x = 0.9, .y = 0.9}, 1920, 1080, 3, {1672, 883, 197, 197}},
      {"default corner is bottom-right", {}, 1920, 1080, 0, {1920 - 43 - 281, 1080 - 43 - 281, 281, 281}},
      {"top-left", {.corner = "top-left"}, 1920, 1080, 0, {43, 43, 281, 281}},
      {"top-left shrinks towards its corner", {.corner = "top-left"}, 1920, 1080, 0.5, {43, 43, 239, 239}},
      {"portrait is 4:3 tall",
       {.shape = "portrait", .corner = "bottom-left"},
       1000,
       1000,
       0,
       {40, 1000 - 40 - 347, 260, 347}},
      {"size held to 0.6", {.size = 5, .corner = "top-right"}, 1000, 500, 0, {1000 - 20 - 300, 20, 300, 300}},
      {"size held to 0.12",
       {.size = 0.01, .corner = "top-right"},
       1000,
       500,
       0,
       {1000 - 20 - 60, 20, 60, 60}},
      {"centre near an edge stays inside", {.x = 0, .y = 1}, 1000, 500, 0, {0, 370, 130, 130}},
      {"one coordinate alone falls back to the corner", {.x = 0.5}, 1000, 500, 0, {850, 350, 130, 130}},
      {"non-finite centre falls back to the corner",
       {.x = NAN, .y = 0.5},
       1000,
       500,
       0,
       {850, 350, 130, 130}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bubble_rect(c.camera, c.width, c.height, c.z), c.want);
  }
}

TEST(Bubble, MasksAreCirclesOrRoundedRectanglesAtMasterSize) {
  auto alpha = [](const Picture& p, int x, int y) { return p.data()[y * p.stride() + x * 4 + 3]; };
  Picture circle = bubble_mask_picture(std::nullopt);
  ASSERT_EQ(circle.width(), 512);
  ASSERT_EQ(circle.height(), 512);
  EXPECT_EQ(alpha(circle, 256, 256), 255);
  EXPECT_EQ(alpha(circle, 20, 20), 0);  // outside the circle
  Picture rounded = bubble_mask_picture("rounded");
  EXPECT_EQ(alpha(rounded, 20, 20), 0);    // inside the 102.4 corner's curve
  EXPECT_EQ(alpha(rounded, 60, 60), 255);  // past the curve: a circle would be empty here
  EXPECT_EQ(alpha(circle, 60, 60), 0);
  Picture portrait = bubble_mask_picture("portrait");
  EXPECT_EQ(portrait.height(), 683);
  Picture shadow = bubble_shadow_picture("portrait");
  EXPECT_EQ(shadow.width(), 704);
  EXPECT_EQ(shadow.height(), 683 + 192);
  // Soft: the blur spreads the shadow past the shape's edge but it stays faint there.
  EXPECT_GT(alpha(shadow, 352, 90), 0);
  EXPECT_LT(alpha(shadow, 352, 90), alpha(shadow, 352, 400));
}

class Camera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new testing::Folder;
    ASSERT_TRUE(testing::make_recording(*dir / "rec.mp4", 4));
    ASSERT_TRUE(make_film(*dir / "camera.mp4", "testsrc2=size=160x120:rate=30", 4));
    ASSERT_TRUE(make_film(*dir / "late.mp4", "testsrc2=size=160x120:rate=30", 1, 2));
  }
  static void TearDownTestSuite() {
    delete dir;
    dir = nullptr;
  }
  static std::string file(const char* name) { return (*dir / name).string(); }
  static std::string plan(const std::string& camera, const std::string& more = "") {
    return R"({"input":")" + file("rec.mp4") + R"(","background":{"kind":"color","colors":["#304060"]},
        "padding":0.08,"camera":{"file":")" +
           file("camera.mp4") + "\"" + camera + "}" + more + "}";
  }

  // Draws plan at t as the export does, with the camera film read at the same recording time.
  static Picture draw(const std::string& plan_json, double t, Scene** kept = nullptr) {
    auto plan = read_render_plan(plan_json);
    EXPECT_TRUE(plan.ok()) << plan_json;
    if (!plan.ok()) return {};
    auto reader = VideoReader::open(plan->input);
    EXPECT_TRUE(reader.ok());
    if (!reader.ok()) return {};
    auto& video = **reader;
    static std::shared_ptr<Scene> scene;
    scene = build_scene(*plan, std::nullopt, false, video.width(), video.height(), video.duration(),
                        video.picture_starts());
    if (kept) *kept = scene.get();
    double rec = recording_time(scene->timeline, t);
    FaceFilm face(plan->camera ? plan->camera->file : "");
    auto [w, h] = output_size(*scene, std::nullopt, std::nullopt);
    return render_frame(video.frame_at(rec), plan->camera ? face.at(rec) : Picture(), t, w, h, *scene);
  }

  static testing::Folder* dir;
};
testing::Folder* Camera::dir = nullptr;

TEST_F(Camera, BubbleShapesDrawAsBefore) {
  struct Case {
    const char* name;
    std::string plan;
    double t;
  } cases[] = {
      {"camera-circle", plan(""), 1.0},
      {"camera-portrait-mirrored", plan(R"(,"shape":"portrait","x":0.2,"y":0.4,"size":0.4,"mirror":true)"),
       1.0},
      {"camera-rounded-zoomed",
       plan(R"(,"shape":"rounded","corner":"top-right")",
            R"(,"zooms":[{"start":0,"end":4,"level":2,"x":160,"y":120}],"follow":false)"),
       2.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Picture frame = draw(c.plan, c.t);
    ASSERT_TRUE(frame);
    std::string path = kGolden + c.name + ".png";
    if (std::getenv("PRAVIK_UPDATE_GOLDEN")) {
      ASSERT_TRUE(frame.write_png(path));
      continue;
    }
    Picture golden = Picture::from_png_file(path);
    ASSERT_TRUE(golden) << "missing golden frame " << path;
    ASSERT_EQ(golden.width(), frame.width());
    ASSERT_EQ(golden.height(), frame.height());
    auto [worst, share] = testing::difference(frame, golden);
    if (share > 0.002)
      frame.write_png(
          (std::filesystem::temp_directory_path() / (std::string(c.name) + "-actual.png")).string());
    EXPECT_LE(share, 0.002) << c.name << ": worst channel difference " << worst;
  }
}

TEST_F(Camera, NoCameraEntryOrNoPictureLeavesTheFrameAlone) {
  std::string without = R"({"input":")" + file("rec.mp4") +
                        R"(","background":{"kind":"color","colors":["#304060"]},"padding":0.08})";
  Picture plain = draw(without, 1.0);
  Scene* scene = nullptr;
  Picture with = draw(plan(""), 1.0, &scene);
  ASSERT_TRUE(plain && with && scene);
  // The bubble sits in the bottom-right corner: pixels there change, the top-left stays.
  Rect r = bubble_rect(*scene->plan.camera, with.width(), with.height(), 0);
  int cx = int(r.x + r.width / 2), cy = int(r.y + r.height / 2);
  EXPECT_NE(rgb(plain, cx, cy), rgb(with, cx, cy));
  EXPECT_EQ(rgb(plain, 5, 5), rgb(with, 5, 5));
  // A camera entry without a camera picture draws no bubble and no shadow.
  auto reader = VideoReader::open(file("rec.mp4"));
  Picture screen = (*reader)->frame_at(1.0);
  Picture bare = render_frame(screen, Picture(), 1.0, with.width(), with.height(), *scene);
  EXPECT_EQ(testing::difference(bare, plain).first, 0);
}

TEST_F(Camera, FilmIsReadInItsOwnTimeRangeAndTheLastFrameStays) {
  FaceFilm late(file("late.mp4"));  // frames from 2 s to 3 s
  EXPECT_FALSE(late.at(0.5));       // before the camera started, with nothing seen yet
  Picture first = late.at(2.1);
  ASSERT_TRUE(first);
  EXPECT_EQ(first.width(), 160);
  Picture end = late.at(5.0);  // after it stopped: the last frame seen
  ASSERT_TRUE(end);
  EXPECT_EQ(end.surface(), first.surface());
  Picture later = late.at(2.8);  // going back reopens the film
  ASSERT_TRUE(later);
  EXPECT_GT(testing::difference(later, first).first, 0);
  EXPECT_EQ(late.at(1.0).surface(), later.surface());  // a seek into the gap keeps the last frame
  FaceFilm missing(file("nothing-here.mp4"));
  EXPECT_FALSE(missing.at(1.0));
}

TEST_F(Camera, PreviewAndExportDrawTheSameBubble) {
  std::string json = plan(R"(,"shape":"rounded")");
  auto parsed = read_render_plan(json);
  ASSERT_TRUE(parsed.ok());
  auto opened = open_recording(*parsed);
  ASSERT_TRUE(opened.ok()) << opened.message();
  EXPECT_EQ(opened->face_path, file("camera.mp4"));
  EXPECT_NE(opened->asked.find("camera.mp4"), std::string::npos);
  auto made = compose_recording(*parsed, *opened, kPreviewMaxWidth, kPreviewMaxHeight, kPreviewFps);
  ASSERT_TRUE(made.ok());
  FrameCompositor compositor;
  std::promise<Picture> drawn;
  compositor.start({opened->picture_path, 1.5, made->width, made->height, made->box, made->face_path},
                   [&](FrameEnd end, Picture p, const std::string&) {
                     drawn.set_value(end == FrameEnd::drawn ? p : Picture());
                   });
  Picture preview = drawn.get_future().get();
  ASSERT_TRUE(preview);
  Picture exported = draw(json, 1.5);
  ASSERT_TRUE(exported);
  EXPECT_EQ(testing::difference(preview, exported).first, 0);

  // A missing camera file opens the recording without a camera.
  auto gone = read_render_plan(R"({"input":")" + file("rec.mp4") + R"(","camera":{"file":")" +
                               file("nothing-here.mp4") + R"("}})");
  auto without = open_recording(*gone);
  ASSERT_TRUE(without.ok());
  EXPECT_TRUE(without->face_path.empty());
  auto bubble = bubble_fractions(*made->box->get(), made->width, made->height, 0);
  ASSERT_TRUE(bubble);
  EXPECT_GT((*bubble)[0], 0.5);
  EXPECT_GT((*bubble)[1], 0.5);
}

TEST_F(Camera, ExportedVideoShowsTheBubble) {
  std::string project =
      plan("", R"(,"output":")" + file("out.mp4") + R"(","fps":30,"format":"mp4","size":null)");
  auto request = read_render_plan(project);
  ASSERT_TRUE(request.ok());
  ExportRequest r;
  r.plan = *request;
  r.fps = 30;
  r.format = "mp4";
  auto result = export_video(r, [](double) {});
  ASSERT_TRUE(result.ok()) << result.message();
  // The exported frame near 1 s against the frame drawn directly, in the bubble's middle.
  std::string png = file("out-1s.png");
  ASSERT_EQ(testing::run(std::string(PRAVIK_FFMPEG) + " -nostdin -y -ss 1.0 -i '" + file("out.mp4") +
                         "' -frames:v 1 '" + png + "'"),
            0);
  Picture got = Picture::from_png_file(png);
  Scene* scene = nullptr;
  Picture want = draw(plan(""), 1.0, &scene);
  ASSERT_TRUE(got && want && scene);
  ASSERT_EQ(got.width(), want.width());
  Rect b = bubble_rect(*scene->plan.camera, want.width(), want.height(), 0);
  double total = 0;
  int n = 0;
  for (int y = int(b.y + b.height * 0.3); y < int(b.y + b.height * 0.7); ++y)
    for (int x = int(b.x + b.width * 0.3); x < int(b.x + b.width * 0.7); ++x, ++n)
      for (int c = 0; c < 3; ++c) total += std::abs(rgb(got, x, y)[c] - rgb(want, x, y)[c]);
  EXPECT_LT(total / (3.0 * n), 12) << "the exported bubble differs from the drawn one";
}

// Backdrop pictures in any format gdk-pixbuf reads, filling the canvas centred.
TEST_F(Camera, BackdropPicturesOfOtherFormatsAreDecoded) {
  auto image = [&](const char* name, const std::string& source) {
    std::string path = file(name);
    EXPECT_EQ(testing::run(std::string(PRAVIK_FFMPEG) + " -nostdin -y -f lavfi -i " + source +
                           " -frames:v 1 '" + path + "'"),
              0);
    return path;
  };
  std::string red_jpeg = image("red.jpg", "color=c=0xdd1010:size=64x48");
  // Left half green, right half blue, twice as wide as high.
  std::string halves =
      image("halves.jpeg", "color=c=0x10c010:size=200x100,drawbox=x=100:y=0:w=100:h=100:c=0x1010d0:t=fill");
  std::string big = image("big.jpg", "color=c=0xdd1010:size=3000x2000");
  std::string png = image("blue.png", "color=c=0x1010d0:size=40x40");
  std::ofstream(file("broken.jpg")) << "not a picture at all";
  std::ofstream(file("drawing.svg")) << R"(<svg xmlns="http://www.w3.org/2000/svg" width="40" height="40">)"
                                     << R"(<rect width="40" height="40" fill="#ff0000"/></svg>)";
  struct Case {
    const char* name;
    std::string path;
    int x, y;
    std::array<int, 3> want;
  } cases[] = {
      {"jpeg", red_jpeg, 50, 50, {0xdd, 0x10, 0x10}},
      {"large jpeg decoded at the size needed", big, 10, 90, {0xdd, 0x10, 0x10}},
      {"png still reads", png, 50, 50, {0x10, 0x10, 0xd0}},
      // A 2:1 picture on a square canvas is cut on its long side: green left of the middle, blue right.
      {"centred fill, left", halves, 30, 50, {0x10, 0xc0, 0x10}},
      {"centred fill, right", halves, 70, 50, {0x10, 0x10, 0xd0}},
      {"unreadable falls back to the colour", file("broken.jpg"), 50, 50, {0x40, 0x40, 0x40}},
      {"missing falls back to the colour", file("none.webp"), 50, 50, {0x40, 0x40, 0x40}},
      {"drawings are not pictures", file("drawing.svg"), 50, 50, {0x40, 0x40, 0x40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BackgroundPlan p;
    p.kind = "image";
    p.file = c.path;
    p.colors = std::vector<std::string>{"#404040"};
    Picture backdrop = make_backdrop(p, 100, 100);
    ASSERT_TRUE(backdrop);
    ASSERT_EQ(backdrop.width(), 100);
    auto got = rgb(backdrop, c.x, c.y);
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.want[i], 12) << "channel " << i;
  }
}

}  // namespace
}  // namespace pravik::render
