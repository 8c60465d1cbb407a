// The set-up's state files, window layout and answers.
#include "app/setup/setup.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/text_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pravik::setup;

namespace {

void put(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

TEST(SetupState, NeededAndEndedFollowTheFileThenTheSettings) {
  pravik::testing::TempDir dir("setup-state");
  const fs::path d = dir.path();
  struct Case {
    std::optional<std::string> file;  // none: no file
    bool completed;
    bool needed;
    bool ended;
  };
  const Case cases[] = {
      {std::nullopt, false, true, false},  // first launch
      {std::nullopt, true, false, false},  // set up before the file existed
      {"started", true, true, false},     {"ended", false, false, true}, {"ended\n", false, false, true},
      {"  ended  ", false, false, true},  {"Ended", true, true, false},  {"", true, true, false},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    fs::remove(d / "setup-state", ec);
    if (c.file) put(d / "setup-state", *c.file);
    SCOPED_TRACE(c.file.value_or("(none)"));
    EXPECT_EQ(setup_needed(d, c.completed), c.needed);
    EXPECT_EQ(setup_has_ended(d), c.ended);
  }
  EXPECT_TRUE(setup_needed(std::nullopt, false));
  EXPECT_FALSE(setup_needed(std::nullopt, true));
  EXPECT_FALSE(setup_has_ended(std::nullopt));
}

TEST(SetupState, WritesTheWordWithoutLineEndAndLeavesAMatchingFileAlone) {
  pravik::testing::TempDir dir("setup-write");
  const fs::path f = dir.path() / "setup-state";
  write_setup_state(dir.path(), "started");
  EXPECT_EQ(pravik::read_text_file(f).value_or(""), "started");
  write_setup_state(dir.path(), "ended");
  EXPECT_EQ(pravik::read_text_file(f).value_or(""), "ended");
  put(f, "ended\n");
  write_setup_state(dir.path(), "ended");  // already ended once trimmed: not rewritten
  EXPECT_EQ(pravik::read_text_file(f).value_or(""), "ended\n");
  write_setup_state(std::nullopt, "started");  // no folder: nothing happens
}

TEST(SetupState, AReplayStepIsHandedOutOnce) {
  pravik::testing::TempDir dir("setup-replay");
  EXPECT_EQ(take_replay_step(dir.path()), std::nullopt);
  write_replay_step(dir.path(), "permissions");
  EXPECT_EQ(take_replay_step(dir.path()), "permissions");
  EXPECT_EQ(take_replay_step(dir.path()), std::nullopt);
  put(dir.path() / "setup-replay-step", "  \n");
  EXPECT_EQ(take_replay_step(dir.path()), std::nullopt);
  EXPECT_FALSE(fs::exists(dir.path() / "setup-replay-step"));
  EXPECT_EQ(take_replay_step(std::nullopt), std::nullopt);
}

TEST(SetupLayout, FramesForSetUpAndNormalMode) {
  struct Case {
    bool setup;
    std::optional<LayoutRect> area;
    double title;
    Layout want;
  };
  const Case cases[] = {
      {true, LayoutRect{0, 0, 1440, 900}, 0, {false, true, 1152, 810, 500, 450, 144, 45}},
      {false, LayoutRect{0, 0, 1440, 900}, 0, {true, true, 1400, 900, 1000, 700, 20, 0}},
      {true, LayoutRect{0, 0, 2560, 1415}, 0, {false, true, 1440, 1000, 500, 450, 560, 208}},
      {true, LayoutRect{0, 0, 700, 560}, 0, {false, true, 700, 560, 500, 450, 0, 0}},
      // A 28-point title bar comes off the content height; the minimum height never exceeds it.
      {true, LayoutRect{0, 0, 1440, 900}, 28, {false, true, 1152, 782, 500, 450, 144, 45}},
      {true, LayoutRect{0, 0, 700, 470}, 28, {false, true, 700, 442, 500, 442, 0, 0}},
      // Halves round away from zero; an offset work area keeps its origin.
      {false, LayoutRect{1280, 25, 1001, 775}, 0, {true, true, 1001, 775, 1000, 700, 1280, 25}},
      {true, std::nullopt, 0, {false, false, 1000, 720, 500, 450, 0, 0}},
      {false, std::nullopt, 0, {true, false, 1400, 900, 1000, 700, 0, 0}},
  };
  for (const auto& c : cases) {
    const Layout got = compute_layout(c.setup, c.area, c.title);
    SCOPED_TRACE(testing::Message() << "setup " << c.setup << " area " << (c.area ? c.area->width : -1) << "x"
                                    << (c.area ? c.area->height : -1));
    EXPECT_EQ(got.maximisable, c.want.maximisable);
    EXPECT_EQ(got.has_monitor, c.want.has_monitor);
    EXPECT_DOUBLE_EQ(got.width, c.want.width);
    EXPECT_DOUBLE_EQ(got.height, c.want.height);
    EXPECT_DOUBLE_EQ(got.min_width, c.want.min_width);
    EXPECT_DOUBLE_EQ(got.min_height, c.want.min_height);
    EXPECT_DOUBLE_EQ(got.x, c.want.x);
    EXPECT_DOUBLE_EQ(got.y, c.want.y);
  }
}

TEST(SetupAnswers, MemoryDrawingPermissionsAndPanes) {
  EXPECT_EQ(memory_gib(16ull << 30), 16u);
  EXPECT_EQ(memory_gib(24'000'000'000ull), 22u);
  EXPECT_EQ(memory_gib(0), 0u);
  EXPECT_EQ(memory_gib((uint64_t(UINT32_MAX) + 1) << 30), std::nullopt);

  EXPECT_EQ(drawing_mode(false, true), "off");
  EXPECT_EQ(drawing_mode(true, true), "hold");
  EXPECT_EQ(drawing_mode(true, false), "pen");

  EXPECT_EQ(device_permission_word(true), "allowed");
  EXPECT_EQ(device_permission_word(false), "off");

  for (const char* kind : {"microphone", "accessibility", "screen", "camera"})
    EXPECT_TRUE(permission_pane(kind));
  for (const char* kind : {"Microphone", "input", "", " camera"}) {
    auto p = permission_pane(kind);
    ASSERT_FALSE(p) << kind;
    EXPECT_EQ(p.message(), "Unknown permission");
  }
}

TEST(PracticeDictation, AnEmptyEndingIsReportedOnceAndOnlyWhileArmed) {
  std::atomic<uint32_t> awaited{7}, armed{7};
  std::vector<nlohmann::json> sent;
  auto emit = [&](const pravik::commands::PracticeDictation& p) {
    sent.push_back(pravik::commands::event_payload(p));
  };
  auto listens = [] { return true; };
  emit_onboarding_dictation(7, awaited, armed, listens, emit);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], nlohmann::json::array({7, ""}));
  EXPECT_EQ(awaited.load(), 0u);

  emit_onboarding_dictation(0, awaited, armed, listens, emit);  // token 0: nothing
  EXPECT_EQ(sent.size(), 1u);

  awaited = 7;
  armed = 0;  // the page disarmed meanwhile
  emit_onboarding_dictation(7, awaited, armed, listens, emit);
  EXPECT_EQ(sent.size(), 1u);
  EXPECT_EQ(awaited.load(), 0u);

  armed = 7;
  emit_onboarding_dictation(
      7, awaited, armed, [] { return false; }, emit);  // nobody listens
  EXPECT_EQ(sent.size(), 1u);

  awaited = 9;  // another practice's result is still due: left alone
  emit_onboarding_dictation(7, awaited, armed, listens, emit);
  EXPECT_EQ(awaited.load(), 9u);
}

TEST(SetupMarks, TheFrontmostTestNeedsTheSetUpOpen) {
  SetupHooks h;
  h.main_window_focused = [] { return true; };
  set_hooks(h);
  setup_open() = false;
  EXPECT_FALSE(is_frontmost_app());
  setup_open() = true;
  EXPECT_TRUE(is_frontmost_app());
  h.main_window_focused = [] { return false; };
  set_hooks(h);
  EXPECT_FALSE(is_frontmost_app());
  setup_open() = false;
  set_hooks({});
}

}  // namespace
