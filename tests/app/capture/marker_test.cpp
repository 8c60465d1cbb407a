// The dictation marker's phases: taking it up starts a sheet, strokes are counted with the first
// one's moment kept, putting it down empty goes back to the pointer and after drawing shoots the
// screen into the story; the hidden-sheet number never goes down; the pill's tool is checked.
#include "app/capture/marker.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "app/capture/png.h"
#include "app/capture/story.h"
#include "support/inline_dispatch.h"

namespace pravik::capture {
namespace {

namespace fs = std::filesystem;

bool wait_for(const std::function<bool()>& done, int seconds = 20) {
  for (int i = 0; i < seconds * 100; ++i) {
    if (done()) return true;
    usleep(10000);
  }
  return done();
}

class Marker : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "marker-test-XXXXXX").string();
    ASSERT_TRUE(::mkdtemp(pattern.data()));
    dir_ = pattern;
    ::setenv("XDG_RUNTIME_DIR", dir_.c_str(), 1);
    shots_ = 0;
    MarkerHooks h;
    h.shoot = [this](const fs::path& png) {
      ++shots_;
      Rgba red{4, 4, std::vector<uint8_t>(64, 200)};
      return write_png_file(png, red).ok();
    };
    h.data_dir = [this] { return std::optional<fs::path>(dir_); };
    h.position_ms = [this] { return position_.load(); };
    h.emit = [this](const pravik::commands::StoryInkMode& state) {
      std::lock_guard lock(m_);
      sent_.push_back(pravik::commands::event_payload(state));
    };
    h.window = [this](MarkerPhase phase) {
      std::lock_guard lock(m_);
      if (windows_.empty() || windows_.back() != phase) windows_.push_back(phase);
    };
    set_marker_hooks(std::move(h));
    session_ = next_dictation_session();
    marker_dictation_started();
  }
  void TearDown() override {
    marker_dictation_ended();
    (void)take_story_session();
    set_marker_hooks({});
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  std::uint64_t session_ = 0;
  std::atomic<int> shots_{0};
  std::atomic<std::uint64_t> position_{0};
  std::mutex m_;
  std::vector<nlohmann::json> sent_;
  std::vector<MarkerPhase> windows_;  // the ink window's phases, each change once
  std::vector<MarkerPhase> windows() {
    std::lock_guard lock(m_);
    return windows_;
  }
};

TEST_F(Marker, DrawingThenPuttingDownAddsTheMarkerShotToTheStory) {
  EXPECT_EQ(marker_state().phase, MarkerPhase::pointer);
  std::uint64_t sheet = marker_state().sheet;
  take_marker();
  EXPECT_EQ(marker_state().phase, MarkerPhase::drawing);
  EXPECT_EQ(marker_state().sheet, sheet + 1);
  EXPECT_EQ(current_ink_state()["phase"], "drawing");
  position_ = 1500;
  marker_stroke(true);
  marker_stroke(false);
  position_ = 2500;
  marker_stroke(true);
  EXPECT_EQ(marker_state().strokes, 2u);
  EXPECT_EQ(marker_state().first_stroke_ms, 1500u);
  marker_stroke(false);
  marker_stroke(false);  // an end without a start changes nothing
  EXPECT_EQ(marker_state().strokes, 2u);
  // The page hides the sheet; the shot then goes into the story at the first stroke's moment.
  marker_sheet_hidden(marker_state().sheet);
  switch_marker_tool("pointer");
  EXPECT_NE(marker_state().phase, MarkerPhase::drawing);
  ASSERT_TRUE(wait_for([&] {
    std::size_t n = 0;
    with_story_session([&](StorySession& s) { n = s.shots.size(); });
    return n == 1;
  }));
  EXPECT_EQ(shots_.load(), 1);
  std::uint64_t ms = 0;
  with_story_session([&](StorySession& s) { ms = s.shots[0].ms; });
  EXPECT_EQ(ms, 1500u);
  EXPECT_TRUE(fs::exists(session_story_dir(dir_, session_) / shot_file_name(1)));
  // Faded and back in the pointer phase, ready for another sheet; the state said so on the way.
  ASSERT_TRUE(wait_for([] { return marker_state().phase == MarkerPhase::pointer; }));
  std::lock_guard lock(m_);
  bool shooting = false, fading = false;
  for (const auto& s : sent_) {
    shooting |= s["phase"] == "shooting";
    fading |= s["phase"] == "fading" && s["shots"] == 1;
  }
  EXPECT_TRUE(shooting && fading);
  // The ink window was up for the drawing, stayed for the shot and its fading, then went.
  EXPECT_EQ(windows_,
            (std::vector<MarkerPhase>{MarkerPhase::pointer, MarkerPhase::drawing, MarkerPhase::shooting,
                                      MarkerPhase::fading, MarkerPhase::pointer}));
  // Nothing of the shot is left outside the story.
  for (const auto& e : fs::directory_iterator(dir_))
    EXPECT_NE(e.path().filename().string().rfind("pravik-marker-", 0), 0u) << e.path();
}

TEST_F(Marker, PuttingItDownEmptyShootsNothing) {
  take_marker();
  switch_marker_tool("pointer");
  EXPECT_EQ(marker_state().phase, MarkerPhase::pointer);
  usleep(400000);
  EXPECT_EQ(shots_.load(), 0);
  EXPECT_EQ(windows(),
            (std::vector<MarkerPhase>{MarkerPhase::pointer, MarkerPhase::drawing, MarkerPhase::pointer}));
  // Strokes reported outside the drawing phase change nothing.
  marker_stroke(true);
  EXPECT_EQ(marker_state().strokes, 0u);
  // The key while drawing puts the marker down as the pointer does.
  take_marker();
  take_marker();
  EXPECT_EQ(marker_state().phase, MarkerPhase::pointer);
}

TEST_F(Marker, TheHiddenSheetNeverGoesDownAndToolsAreChecked) {
  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  register_marker_commands(registry);
  ASSERT_TRUE(registry.problems().empty()) << registry.problems().front();
  commands::StateRegistry states;
  pravik::testing::InlineDispatch call{registry, states};
  EXPECT_TRUE(call("story_ink_hidden", {{"sheet", 3}}).ok);
  EXPECT_TRUE(call("story_ink_hidden", {{"sheet", 2}}).ok);
  EXPECT_FALSE(call("story_marker_tool", {{"tool", "Marker"}}).ok);
  EXPECT_TRUE(call("story_marker_tool", {{"tool", "marker"}}).ok);
  ASSERT_TRUE(wait_for([] { return marker_state().phase == MarkerPhase::drawing; }));
  auto state = call("story_ink_state", nlohmann::json::object());
  ASSERT_TRUE(state.ok);
  EXPECT_EQ(state.value["phase"], "drawing");
  EXPECT_EQ(state.value.begin().key(), "phase");
  marker_dictation_ended();
  EXPECT_EQ(current_ink_state()["phase"], "off");
}

}  // namespace
}  // namespace pravik::capture
