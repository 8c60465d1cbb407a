// The editor window's desktop arithmetic and bookkeeping without a display: which screen it opens
// on and where, the application it gives the front back to on closing (through a stand-in of the
// front-application tracking), a close called off by a new opening, and the usage counts and event
// sounds of the editor's commands.
#include "app/studio/window.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "app/studio/register_commands.h"
#include "app/studio/signals.h"
#include "app/studio/state.h"
#include "support/inline_dispatch.h"
#include "support/temp_dir.h"

namespace pravik::studio {
namespace {

TEST(Placement, PointerScreenSizeAndCentreInPixels) {
  // Two screens side by side: a 1440x900-point screen at scale 2, then a 1920x1080 one at scale 1.
  const ScreenPixels retina{0, 0, 2880, 1800, 2};
  const ScreenPixels plain{2880, 0, 1920, 1080, 1};
  const std::vector<ScreenPixels> both{retina, plain};
  struct Case {
    const char* what;
    std::optional<std::pair<double, double>> pointer;  // toolkit points
    std::optional<std::size_t> primary;
    int width, height;
    std::optional<std::pair<int, int>> at;
  };
  const Case cases[] = {
      {"pointer on the scale-2 screen", std::make_pair(100.0, 100.0), 1, 1220, 800, std::make_pair(220, 100)},
      // The toolkit's points are its pixels over the scale: the second screen spans 2880 to 4800.
      {"pointer on the scale-1 screen", std::make_pair(3000.0, 500.0), 0, 1220, 800,
       std::make_pair(2880 + 350, 140)},
      {"pointer between the screens: the primary", std::make_pair(2000.0, 50.0), 1, 1220, 800,
       std::make_pair(3230, 140)},
      {"pointer off every screen: the primary", std::make_pair(-50.0, -50.0), 1, 1220, 800,
       std::make_pair(3230, 140)},
      {"no pointer: the primary", std::nullopt, 0, 1220, 800, std::make_pair(220, 100)},
      {"no pointer and no primary: the system places it", std::nullopt, std::nullopt, 1220, 800,
       std::nullopt},
  };
  for (const auto& c : cases) {
    const auto place = place_studio_window(choose_screen(c.pointer, both, c.primary));
    EXPECT_EQ(place.size.width, c.width) << c.what;
    EXPECT_EQ(place.size.height, c.height) << c.what;
    EXPECT_EQ(place.position, c.at) << c.what;
  }
}

TEST(Placement, SmallerScreensShrinkTheWindowAndCentreItsChosenSize) {
  struct Case {
    ScreenPixels screen;
    int width, height;
    std::pair<int, int> at;
  };
  const Case cases[] = {
      {{0, 0, 1280, 720, 1}, 1220, 688, {30, 16}},
      {{0, 0, 2560, 1440, 2}, 1220, 688, {60, 32}},
      // Smaller than the least size (900x620): the chosen size still centres it, 16 points a side.
      {{0, 0, 800, 600, 1}, 768, 568, {16, 16}},
      {{100, 50, 1600, 1200, 2}, 768, 568, {100 + 32, 50 + 32}},
      // Halves go away from zero, on either side of the origin.
      {{0, 0, 1253, 900, 1}, 1220, 800, {17, 50}},
      // -1253 + 16.5 and -901 + 50.5.
      {{-1253, -901, 1253, 901, 1}, 1220, 800, {-1237, -851}},
  };
  for (const auto& c : cases) {
    const auto place = place_studio_window(c.screen);
    EXPECT_EQ(place.size.width, c.width) << c.screen.width << "x" << c.screen.height;
    EXPECT_EQ(place.size.height, c.height) << c.screen.width << "x" << c.screen.height;
    EXPECT_EQ(place.position, std::optional(c.at)) << c.screen.width << "x" << c.screen.height;
  }
  const auto none = place_studio_window(std::nullopt);
  EXPECT_EQ(none.size.width, 1220);
  EXPECT_EQ(none.size.height, 800);
  EXPECT_FALSE(none.position);
}

// The front-application tracking's stand-in: which application is in front, and every hand-back.
struct FrontStandIn {
  std::mutex lock;
  std::optional<std::int32_t> in_front;
  std::vector<std::optional<std::int32_t>> given_back;
  std::function<void()> then;
};

class Front : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = dir.path() / "Demo.mp4";
    std::ofstream(rec) << "video";
    auto f = front_;
    set_front_app_link({[f] {
                          std::lock_guard g(f->lock);
                          return f->in_front;
                        },
                        [f](std::optional<std::int32_t> pid, std::function<void()> then) {
                          std::lock_guard g(f->lock);
                          f->given_back.push_back(pid);
                          f->then = std::move(then);
                        }});
    remember_front_app({});
  }
  void TearDown() override {
    set_front_app_link({});
    remember_front_app({});
  }
  void put_in_front(std::optional<std::int32_t> pid) {
    std::lock_guard g(front_->lock);
    front_->in_front = pid;
  }
  std::vector<std::optional<std::int32_t>> given_back() {
    std::lock_guard g(front_->lock);
    return front_->given_back;
  }

  testing::TempDir dir{"studio-front"};
  std::filesystem::path rec;
  std::shared_ptr<FrontStandIn> front_ = std::make_shared<FrontStandIn>();
};

TEST_F(Front, OnlyAnotherLiveApplicationCountsAsInFront) {
  struct Case {
    std::optional<std::int32_t> in_front;
    bool other;
  };
  for (auto [pid, other] : {Case{std::nullopt, false}, Case{0, false}, Case{-7, false},
                            Case{std::int32_t(::getpid()), false}, Case{4242, true}}) {
    put_in_front(pid);
    const FrontApp f = ask_front_app();
    EXPECT_EQ(f.other, other) << pid.value_or(-1);
    EXPECT_EQ(f.pid, other ? *pid : 0) << pid.value_or(-1);
  }
  set_front_app_link({});
  EXPECT_FALSE(ask_front_app().other);
}

TEST_F(Front, TheMemoryIsTakenOnceAndOnlyWhileTheEditorHasTheFocus) {
  struct Case {
    FrontApp remembered;
    bool focused;
    std::optional<std::int32_t> gives_back;
  };
  const Case cases[] = {
      {{true, 4242}, true, 4242}, {{true, 4242}, false, std::nullopt}, {{false, 0}, true, std::nullopt}};
  for (const auto& c : cases) {
    remember_front_app(c.remembered);
    EXPECT_EQ(take_front_to_give_back(c.focused), c.gives_back) << c.remembered.pid << " " << c.focused;
    // Taken: a second close gives nothing back.
    EXPECT_EQ(take_front_to_give_back(true), std::nullopt);
  }
}

TEST_F(Front, ClosingGivesTheFrontBackToTheApplicationTheEditorWasOpenedOver) {
  put_in_front(4242);
  ASSERT_TRUE(open_studio_window(rec.string(), std::nullopt, true));
  // No window: nothing is handed back and nothing is closed.
  close_studio_window_with(false, true);
  EXPECT_TRUE(given_back().empty());
  close_studio_window_with(true, true);
  EXPECT_EQ(given_back(), (std::vector<std::optional<std::int32_t>>{4242}));
  // A second close finds the memory taken: it closes without handing anything back.
  close_studio_window_with(true, true);
  EXPECT_EQ(given_back(), (std::vector<std::optional<std::int32_t>>{4242, std::nullopt}));

  // Opened quietly over the other application: closing gives nothing back.
  ASSERT_TRUE(open_studio_window(rec.string(), std::nullopt, false));
  close_studio_window_with(true, true);
  EXPECT_EQ(given_back().back(), std::nullopt);
  // Opened from this application itself: nothing either.
  put_in_front(std::int32_t(::getpid()));
  ASSERT_TRUE(open_studio_window(rec.string(), std::nullopt, true));
  close_studio_window_with(true, true);
  EXPECT_EQ(given_back().back(), std::nullopt);
}

TEST_F(Front, AGoneRecordingChangesNothingAndAReopeningKeepsTheWindow) {
  put_in_front(4242);
  ASSERT_TRUE(open_studio_window(rec.string(), std::nullopt, true));
  const auto generation = editor_generation().load();
  put_in_front(777);
  EXPECT_EQ(open_studio_window((dir.path() / "gone.mp4").string(), std::nullopt, true).message(),
            "That recording is gone");
  EXPECT_EQ(editor_generation().load(), generation);
  EXPECT_EQ(edited_recording().value().path, rec.string());
  close_studio_window_with(true, true);
  EXPECT_EQ(given_back().back(), std::optional<std::int32_t>(4242));

  // The close finishes only while no opening came after it.
  EXPECT_TRUE(finish_studio_close(editor_generation().load()));
  const auto before = editor_generation().load();
  ASSERT_TRUE(open_studio_window(rec.string(), std::nullopt, false));
  EXPECT_FALSE(finish_studio_close(before));
}

// What the editor counted and played, heard through its seam.
struct Heard {
  std::mutex lock;
  std::vector<usage::UsageCount::Kind> counts;
  std::vector<recording::EventSound> sounds;
};

class StudioCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::command_type_collector(registry_);
    register_studio_commands(registry_);
    auto h = heard_;
    set_studio_signals({[h](usage::UsageCount::Kind k) {
                          std::lock_guard g(h->lock);
                          h->counts.push_back(k);
                        },
                        [h](recording::EventSound s) {
                          std::lock_guard g(h->lock);
                          h->sounds.push_back(s);
                        }});
    std::lock_guard g(last_export().lock);
    last_export().card.reset();
  }
  void TearDown() override {
    set_studio_signals({});
    set_studio_links({});
    std::lock_guard g(last_export().lock);
    last_export().card.reset();
  }
  void exported(const std::filesystem::path& p) {
    std::lock_guard g(last_export().lock);
    last_export().card = CardInfo{p.string()};
  }
  std::pair<std::vector<usage::UsageCount::Kind>, std::vector<recording::EventSound>> take_heard() {
    std::lock_guard g(heard_->lock);
    auto out = std::make_pair(heard_->counts, heard_->sounds);
    heard_->counts.clear();
    heard_->sounds.clear();
    return out;
  }

  testing::TempDir dir{"studio-commands"};
  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  testing::InlineDispatch call_{registry_, states_};
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
};

using Kind = usage::UsageCount::Kind;
using Sound = recording::EventSound;

TEST_F(StudioCommands, CopyingTheExportSoundsAndCountsByItsOutcome) {
  const auto video = dir.path() / "Demo-styled.mp4";
  std::ofstream(video) << "video";
  std::optional<Status> copy_answer;
  std::vector<std::filesystem::path> copied;
  StudioLinks links;
  links.copy_payload = [&](const std::filesystem::path& p) -> Status {
    copied.push_back(p);
    return *copy_answer;
  };
  set_studio_links(links);
  struct Case {
    const char* what;
    bool has_export;
    bool file_there;
    Status copy;
    std::string error;  // empty: success
    std::vector<Kind> counts;
    std::vector<Sound> sounds;
  };
  const Case cases[] = {
      {"before any export", false, true, {}, "No export", {}, {Sound::error}},
      {"export deleted since", true, false, {}, "That video is no longer there", {}, {Sound::error}},
      {"clipboard refuses",
       true,
       true,
       make_error("The clipboard is busy"),
       "The clipboard is busy",
       {},
       {Sound::error}},
      {"copied", true, true, {}, "", {Kind::recording_copied}, {Sound::copied}},
  };
  for (const auto& c : cases) {
    copy_answer = c.copy;
    {
      std::lock_guard g(last_export().lock);
      last_export().card.reset();
    }
    if (c.has_export) exported(c.file_there ? video : dir.path() / "gone.mp4");
    const auto out = call_("video_studio_copy_export", commands::Json::object());
    if (c.error.empty()) {
      EXPECT_TRUE(out.ok) << c.what << ": " << out.value;
    } else {
      EXPECT_FALSE(out.ok) << c.what;
      EXPECT_EQ(out.value, c.error) << c.what;
    }
    const auto [counts, sounds] = take_heard();
    EXPECT_EQ(counts, c.counts) << c.what;
    EXPECT_EQ(sounds, c.sounds) << c.what;
  }
  EXPECT_EQ(copied, (std::vector<std::filesystem::path>{video, video}));
}

TEST_F(StudioCommands, OnlyASuccessfulOpeningCountsAnEditorOpening) {
  Status answer;
  StudioLinks links;
  links.open_from_card = [&] { return answer; };
  set_studio_links(links);
  answer = make_error("No recording to edit");
  auto out = call_("video_studio_open", commands::Json::object());
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.value, "No recording to edit");
  EXPECT_TRUE(take_heard().first.empty());
  answer = {};
  out = call_("video_studio_open", commands::Json::object());
  EXPECT_TRUE(out.ok) << out.value;
  EXPECT_EQ(take_heard().first, std::vector<Kind>{Kind::recording_editor_opened});
  // Without the card's link there is nothing to open and nothing counted.
  set_studio_links({});
  EXPECT_FALSE(call_("video_studio_open", commands::Json::object()).ok);
  EXPECT_TRUE(take_heard().first.empty());
}

}  // namespace
}  // namespace pravik::studio
