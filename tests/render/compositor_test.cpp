// The serial compositor: failure before any frame, reuse of the last frame, cancel of waiting
// requests, Scene swaps, and the same pixels as the export's drawing for the same plan and time.
#include "render/compositor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>

#include "fixture.h"
#include "render/canvas.h"
#include "render/frame.h"
#include "render/preview.h"

namespace pravik::render {
namespace {

struct Outcome {
  FrameEnd end;
  Picture picture;
  std::string error;
};

std::future<Outcome> request(FrameCompositor& c, FrameRequest r) {
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto future = promise->get_future();
  c.start(std::move(r), [promise](FrameEnd end, Picture p, const std::string& e) {
    promise->set_value({end, p, e});
  });
  return future;
}

bool same_pixels(const Picture& a, const Picture& b) {
  if (a.width() != b.width() || a.height() != b.height()) return false;
  for (int y = 0; y < a.height(); ++y)
    if (std::memcmp(a.data() + y * a.stride(), b.data() + y * b.stride(), std::size_t(a.width()) * 4) != 0)
      return false;
  return true;
}

class Compositor : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::make_recording(dir / "rec.mp4", 2));
    plan = *read_render_plan(R"({"input":")" + (dir / "rec.mp4").string() +
                             R"(","background":{"kind":"color","colors":["#336699"]},"cornerRadius":8,
                                "zooms":[{"start":0.5,"end":2,"level":1.5,"x":100,"y":80}]})");
    auto opened = open_recording(plan);
    ASSERT_TRUE(opened.ok()) << opened.message();
    recording = *opened;
    auto composed = compose_recording(plan, recording, kPreviewMaxWidth, kPreviewMaxHeight, kPreviewFps);
    ASSERT_TRUE(composed.ok());
    made = *composed;
  }
  testing::Folder dir;
  RenderPlan plan;
  OpenRecording recording;
  ComposedRecording made;
};

TEST_F(Compositor, DrawsTheSamePixelsAsTheExportsDrawing) {
  FrameCompositor c;
  auto out = request(c, {recording.picture_path, 1.2, made.width, made.height, made.box}).get();
  ASSERT_EQ(out.end, FrameEnd::drawn);
  auto reader = VideoReader::open(recording.picture_path);
  ASSERT_TRUE(reader.ok());
  auto scene = build_scene(plan, std::nullopt, false, recording.width, recording.height, recording.duration,
                           recording.picture_starts);
  Picture direct = render_frame((*reader)->frame_at(recording_time(scene->timeline, 1.2)), 1.2, made.width,
                                made.height, *scene);
  EXPECT_TRUE(same_pixels(out.picture, direct));
  // Going back in time reopens the decoder rather than showing a later frame.
  auto early = request(c, {recording.picture_path, 0.0, made.width, made.height, made.box}).get();
  auto again = VideoReader::open(recording.picture_path);
  Picture first = render_frame((*again)->frame_at(0), 0, made.width, made.height, *scene);
  EXPECT_TRUE(same_pixels(early.picture, first));
}

TEST_F(Compositor, FailsWithoutAnyFrameAndThenReusesTheLastOne) {
  FrameCompositor c;
  auto none = request(c, {(dir / "missing.mp4").string(), 0, made.width, made.height, made.box}).get();
  EXPECT_EQ(none.end, FrameEnd::failed);
  EXPECT_EQ(none.error, "A frame could not be drawn");
  ASSERT_EQ(request(c, {recording.picture_path, 0.5, made.width, made.height, made.box}).get().end,
            FrameEnd::drawn);
  // Nothing to decode now: the last frame seen is drawn instead of failing.
  EXPECT_EQ(request(c, {(dir / "missing.mp4").string(), 0.5, made.width, made.height, made.box}).get().end,
            FrameEnd::drawn);
  EXPECT_EQ(request(c, {recording.picture_path, 0.5, 1, 1, made.box}).get().end, FrameEnd::failed);
}

TEST_F(Compositor, CancelEndsWaitingRequestsAndLaterOnesAreDrawn) {
  FrameCompositor c;
  // Hold the worker on a first request while more wait behind it.
  std::promise<void> release;
  auto gate = release.get_future().share();
  std::promise<void> busy;
  c.start({recording.picture_path, 0, made.width, made.height, made.box},
          [&](FrameEnd, Picture, const std::string&) {
            busy.set_value();
            gate.wait();
          });
  busy.get_future().wait();
  std::vector<std::future<Outcome>> waiting;
  for (int i = 0; i < 3; ++i)
    waiting.push_back(request(c, {recording.picture_path, 0.1 * i, made.width, made.height, made.box}));
  c.cancel_all_pending();
  auto after = request(c, {recording.picture_path, 0.5, made.width, made.height, made.box});
  release.set_value();
  for (auto& w : waiting) EXPECT_EQ(w.get().end, FrameEnd::cancelled);
  EXPECT_EQ(after.get().end, FrameEnd::drawn);
}

TEST_F(Compositor, SwappedScenesDrawTheNewLook) {
  FrameCompositor c;
  auto before = request(c, {recording.picture_path, 0.2, made.width, made.height, made.box}).get();
  RenderPlan red = plan;
  red.background->colors = std::vector<std::string>{"#ff0000"};
  made.box->set(
      build_scene(red, std::nullopt, false, recording.width, recording.height, recording.duration, 0));
  auto after = request(c, {recording.picture_path, 0.2, made.width, made.height, made.box}).get();
  ASSERT_EQ(after.end, FrameEnd::drawn);
  const std::uint8_t* px = after.picture.data();  // top-left corner: the backdrop, BGRA
  EXPECT_GE(px[2], 240);                          // red, a little under the card's shadow
  EXPECT_LE(px[1], 5);
  EXPECT_FALSE(same_pixels(before.picture, after.picture));
}

TEST(PreviewOpening, RefusesEmptyAndPictureLessRecordings) {
  testing::Folder dir;
  ASSERT_EQ(testing::run(std::string(PRAVIK_FFMPEG) + " -nostdin -y -f lavfi -i sine=duration=1 '" +
                         (dir / "sound.wav").string() + "'"),
            0);
  ASSERT_EQ(
      testing::run(std::string(PRAVIK_FFMPEG) +
                   " -nostdin -y -f lavfi -i testsrc=size=320x240:rate=30:duration=0.03 -c:v libx264 '" +
                   (dir / "tiny.mp4").string() + "'"),
      0);
  RenderPlan plan;
  plan.input = (dir / "sound.wav").string();
  EXPECT_EQ(open_recording(plan).message(), "The recording has no picture");
  plan.input = (dir / "tiny.mp4").string();
  EXPECT_EQ(open_recording(plan).message(), "The recording is empty");
  // What the plan asks to be opened includes whether the side files exist now.
  plan.pointer = PointerPlan{};
  plan.clean = (dir / "clean.mp4").string();
  std::string before = asked_key(plan);
  std::filesystem::copy_file(dir / "tiny.mp4", dir / "clean.mp4");
  EXPECT_NE(asked_key(plan), before);
}

}  // namespace
}  // namespace pravik::render
