// The recordings sweep in a temporary videos folder on a fake clock: keep days by kind, kept and
// pinned recordings, pieces recovered, the recording being made left alone, and no deletion at all
// when the pins cannot be read; a recording's side paths; the video options' values and refusals.
#include "app/recording/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/recording/register_commands.h"

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

class VideosFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pravik-videos-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    now_ = Clock::now();
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A file or folder last changed `age` seconds before the pass's clock.
  fs::path make(const std::string& name, std::int64_t age, bool folder = false) {
    fs::path p = dir_ / name;
    fs::create_directories(p.parent_path());
    if (folder)
      fs::create_directories(p);
    else
      std::ofstream(p) << "x";
    auto when = Clock::to_time_t(now_) - age;
    timespec times[2] = {{when, 0}, {when, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
    return p;
  }
  SweepHooks hooks() {
    SweepHooks h;
    h.protected_recordings = [this] { return protected_; };
    h.pinned_clip_files = [this]() -> Result<std::vector<fs::path>> { return pinned_; };
    h.recover = [this](const fs::path& p) -> Result<Kept> {
      recovered_.push_back(p);
      fs::remove_all(p.string() + ".parts");
      std::ofstream(p) << "joined";
      return Kept{p, 2.5, 6, false, false};
    };
    h.queue_kept_notice = [this] { ++notices_; };
    h.settings = [this] { return settings_; };
    h.now = [this] { return now_; };
    return h;
  }
  fs::path dir_;
  Clock::time_point now_;
  std::vector<fs::path> protected_, pinned_, recovered_;
  int notices_ = 0;
  VideoSettings settings_;
};

TEST_F(VideosFolder, KeepDaysByKindOnAFakeClock) {
  const std::int64_t day = 86400;
  auto instant_new = make("i1.mp4", day - 1);
  make("i1.mp4.media/instant.txt", 10);
  auto instant_old = make("i2.mp4", day);
  make("i2.mp4.media/instant.txt", 10);
  auto side = make("i2.mp4.events.json", 5);
  auto studio = make("s.mp4", 2 * day);
  auto studio_side = make("s.mp4.events.json", 40 * day);
  auto future = make("f.mp4", -100);
  auto stray = make("notes.txt", 40 * day);
  auto dot = make(".mp4", 40 * day);
  sweep_pass(dir_, hooks());
  EXPECT_TRUE(fs::exists(instant_new));
  EXPECT_FALSE(fs::exists(instant_old));
  EXPECT_FALSE(fs::exists(side));
  EXPECT_FALSE(fs::exists(dir_ / "i2.mp4.media"));
  EXPECT_TRUE(fs::exists(studio));
  EXPECT_TRUE(fs::exists(studio_side));
  EXPECT_TRUE(fs::exists(future));
  EXPECT_FALSE(fs::exists(stray));  // both keeps are day counts: the larger, 30 days
  EXPECT_FALSE(fs::exists(dot));
}

TEST_F(VideosFolder, KeptForGoodAndPinned) {
  settings_.instant_keep_days.reset();
  auto instant = make("i.mp4", 400 * 86400);
  make("i.mp4.media/instant.txt", 10);
  auto stray = make("notes.txt", 400 * 86400);
  auto pinned = make("p.mp4", 400 * 86400);
  auto pinned_side = make("p.mp4.edit.json", 400 * 86400);
  pinned_ = {pinned};
  sweep_pass(dir_, hooks());
  EXPECT_TRUE(fs::exists(instant));
  EXPECT_TRUE(fs::exists(stray));
  EXPECT_TRUE(fs::exists(pinned));
  EXPECT_TRUE(fs::exists(pinned_side));
}

TEST_F(VideosFolder, RecoversPiecesButNeverTheRecordingBeingMade) {
  make("a.mp4.parts", 10, true);
  make("b.mp4.parts", 10, true);
  auto live = dir_ / "live.mp4";
  make("live.mp4.parts", 40 * 86400, true);
  protected_ = {live};
  sweep_pass(dir_, hooks());
  EXPECT_EQ(recovered_, (std::vector<fs::path>{dir_ / "a.mp4", dir_ / "b.mp4"}));
  EXPECT_EQ(notices_, 1);
  EXPECT_TRUE(fs::exists(dir_ / "live.mp4.parts"));
}

TEST_F(VideosFolder, ARecordingStartedDuringThePassIsLeftAlone) {
  make("a.mp4.parts", 10, true);
  make("b.mp4.parts", 10, true);
  SweepHooks h = hooks();
  auto recover = h.recover;
  // While a.mp4 is recovered, a recording starts at b.mp4.
  h.recover = [&, recover](const fs::path& p) {
    protected_ = {dir_ / "b.mp4"};
    return recover(p);
  };
  sweep_pass(dir_, h);
  EXPECT_EQ(recovered_, std::vector<fs::path>{dir_ / "a.mp4"});
  EXPECT_TRUE(fs::exists(dir_ / "b.mp4.parts"));
}

TEST_F(VideosFolder, UnreadablePinsStopAllDeletion) {
  auto old = make("o.mp4", 400 * 86400);
  SweepHooks h = hooks();
  h.pinned_clip_files = []() -> Result<std::vector<fs::path>> { return make_error("locked"); };
  sweep_pass(dir_, h);
  EXPECT_TRUE(fs::exists(old));
}

TEST(StorePaths, SidePathsAndNames) {
  auto paths = recordings_store_paths("/v/Recording-1.mp4");
  EXPECT_EQ(paths, (std::vector<fs::path>{"/v/Recording-1.mp4.events.json", "/v/Recording-1.mp4.edit.json",
                                          "/v/Recording-1.mp4.media", "/v/Recording-1.transcript.txt",
                                          "/v/Recording-1.agent"}));
  EXPECT_EQ(guide_dir("/v/clip.gif"), fs::path("/v/clip.gif.agent"));
  EXPECT_TRUE(belongs_to_recording("/v/a.mp4.parts", "/v/a.mp4"));
  EXPECT_FALSE(belongs_to_recording("/v/a.mp4.other", "/v/a.mp4"));
}

TEST(VideoOptions, AcceptedPairsAndRefusals) {
  VideoSettings s;
  EXPECT_EQ(apply_video_option(s, "fps", std::string("45")).message(), "fps cannot be Some(\"45\")");
  EXPECT_EQ(apply_video_option(s, "fps", std::nullopt).message(), "fps cannot be None");
  EXPECT_EQ(apply_video_option(s, "mode", std::string("a\"b")).message(), "mode cannot be Some(\"a\\\"b\")");
  EXPECT_EQ(s, VideoSettings{});
  ASSERT_TRUE(apply_video_option(s, "camera", std::string("cam-2")));
  ASSERT_TRUE(apply_video_option(s, "camera", std::nullopt));
  EXPECT_FALSE(s.camera);
  EXPECT_EQ(s.camera_device, "cam-2");
  ASSERT_TRUE(apply_video_option(s, "microphone", std::string("mic-1")));
  ASSERT_TRUE(apply_video_option(s, "microphone", std::string("off")));
  EXPECT_TRUE(s.mic_off);
  EXPECT_EQ(s.microphone, "mic-1");
  ASSERT_TRUE(apply_video_option(s, "microphone", std::nullopt));
  EXPECT_FALSE(s.mic_off);
  EXPECT_FALSE(s.microphone);
  s.camera_width = 333;
  ASSERT_TRUE(apply_video_option(s, "camera_size", std::string("large")));
  EXPECT_EQ(s.camera_width, 280.0);
  ASSERT_TRUE(apply_video_option(s, "size", std::string("half")));
  EXPECT_TRUE(s.half_size);
}

}  // namespace
}  // namespace pravik::recording
