// The story as the dictation pipeline drives it through its hooks: the start opens a session, a
// screenshot joins it with its small copy, the end places "[Screenshot 1]" among the words, files
// the folder under the recording's name with its "story.md", and the page commands list it and
// refuse names that leave the stories folder.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <random>
#include <thread>

#include "app/capture/png.h"
#include "app/capture/story.h"
#include "app/capture/story_link.h"
#include "app/commands/dispatcher.h"
#include "app/commands/events.h"
#include "app/config/app_dirs.h"
#include "app/dictation/services.h"
#include "support/inline_dispatch.h"

namespace pravik::capture {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class StoryFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    home_ = fs::temp_directory_path() /
            ("pravik-story-flow-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(home_);
    ::setenv("XDG_DATA_HOME", home_.c_str(), 1);
    auto d = app_data_dir();
    ASSERT_TRUE(d.ok());
    data_ = *d;
    fs::create_directories(data_);
    fill_story_hooks(services_);
    commands::command_type_collector(registry_);
    register_story_commands(registry_);
    ASSERT_TRUE(registry_.problems().empty()) << registry_.problems().front();
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  fs::path picture(const std::string& name) {
    const auto p = home_ / name;
    Rgba img{640, 480, std::vector<uint8_t>(640 * 480 * 4, 90)};
    EXPECT_TRUE(write_png_file(p, img).ok());
    return p;
  }
  fs::path home_, data_;
  dictation::DictationServices services_;
  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  testing::InlineDispatch call_{registry_, states_};
};

TEST_F(StoryFlow, AShotTakenMidwayIsFiledAmongTheWords) {
  auto& story = services_.story;
  story.reset_for_dictation();
  auto session = story_session_open();
  ASSERT_TRUE(session.has_value());
  ASSERT_TRUE(add_story_shot(data_, *session, 1000, picture("grab.png")).has_value());
  EXPECT_TRUE(fs::exists(session_story_dir(data_, *session) / "01.thumb.png"));
  EXPECT_TRUE(story.story_has_captures());

  // 2 s of speech, the shot at 1 s: half way through the words.
  const std::string text = story.place_captures("please look at this chart now", "rec-7.wav", 32000);
  EXPECT_EQ(text, "please look at [Screenshot 1] this chart now");
  const fs::path filed = data_ / "stories" / "rec-7";
  EXPECT_TRUE(fs::exists(filed / "01.png"));
  EXPECT_FALSE(fs::exists(session_story_dir(data_, *session)));
  EXPECT_NE(read(filed / "story.md").find("[Screenshot 1]"), std::string::npos);
  EXPECT_TRUE(story.has_story_screenshots());
  EXPECT_TRUE(story.markers_intact(text));
  EXPECT_FALSE(story.markers_intact("please look at this chart now"));

  // The history page lists it; hostile names get nothing.
  auto stories =
      call_("get_stories", {{"fileNames", {"rec-7.wav", "none.wav", "../rec-7", "..", "rec-7/..", "a\\b"}}});
  ASSERT_TRUE(stories.ok) << stories.value;
  ASSERT_EQ(stories.value.size(), 1u);
  EXPECT_EQ(stories.value["rec-7.wav"][0]["n"], 1);
  EXPECT_EQ(stories.value["rec-7.wav"][0]["thumb"], (filed / "01.thumb.png").string());
  for (const char* name : {"../stories/rec-7", "/etc", "..", "rec-7/../rec-7"}) {
    auto copied = call_("copy_story_images", {{"fileName", name}});
    ASSERT_FALSE(copied.ok) << name;
    EXPECT_EQ(copied.value, "No story folder");
  }
}

TEST_F(StoryFlow, WithoutCapturesOrOnCancelNothingIsFiled) {
  auto& story = services_.story;
  story.reset_for_dictation();
  EXPECT_EQ(story.place_captures("just words", "rec-8.wav", 16000), "just words");
  EXPECT_FALSE(fs::exists(data_ / "stories" / "rec-8"));
  EXPECT_FALSE(story.paste_story("just words").has_value());

  story.reset_for_dictation();
  auto session = story_session_open();
  ASSERT_TRUE(add_story_shot(data_, *session, 10, picture("g.png")).has_value());
  story.reset_story_session();
  EXPECT_FALSE(fs::exists(session_story_dir(data_, *session)));
  EXPECT_FALSE(story_session_open().has_value());
  EXPECT_FALSE(story.has_story_screenshots());
}

TEST_F(StoryFlow, CopiedTextsAreResolvedIntoTheText) {
  auto& story = services_.story;
  story.reset_for_dictation();
  ASSERT_TRUE(add_story_text("the quarterly numbers", 1500).has_value());
  const std::string placed = story.place_captures("here they are", "rec-9.wav", 32000);
  EXPECT_EQ(placed, "here they [Copied text 1] are");
  EXPECT_EQ(story.resolve_copied_texts(placed), "here they the quarterly numbers are");
  EXPECT_FALSE(fs::exists(data_ / "stories" / "rec-9"));  // no pictures: no folder
}

TEST_F(StoryFlow, RemovalsCheckTheSession) {
  services_.story.reset_for_dictation();
  auto session = story_session_open();
  ASSERT_TRUE(add_story_shot(data_, *session, 10, picture("r.png")).has_value());
  const auto id = static_cast<uint32_t>(*session);
  auto older = call_("story_remove_shot", {{"sessionId", id + 1}, {"n", 1}});
  EXPECT_EQ(older.value, "This recording has ended");
  auto removed = call_("story_remove_shot", {{"sessionId", id}, {"n", 1}});
  // No page is listening here: the answer says the event was not sent, and the removal stands.
  EXPECT_FALSE(removed.ok);
  EXPECT_NE(removed.value.get<std::string>().find("story-shot-removed"), std::string::npos);
  EXPECT_FALSE(fs::exists(session_story_dir(data_, *session) / "01.png"));
  EXPECT_FALSE(fs::exists(session_story_dir(data_, *session) / "01.thumb.png"));
  auto again = call_("story_remove_shot", {{"sessionId", id}, {"n", 1}});
  EXPECT_EQ(again.value, "Screenshot already removed");
  auto text = call_("story_remove_text", {{"sessionId", id}, {"id", 1}});
  EXPECT_EQ(text.value, "Copied text already removed");
}

TEST_F(StoryFlow, TextsCopiedWhileRecordingJoinTheStory) {
  struct Source {
    std::mutex m;
    CopiedText newest{7, "before the dictation"};
  };
  auto source = std::make_shared<Source>();
  set_copy_source([source]() -> std::optional<CopiedText> {
    std::lock_guard l(source->m);
    return source->newest;
  });
  services_.story.reset_for_dictation();
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  {
    std::lock_guard l(source->m);
    source->newest = {8, "the figures for March"};
  }
  bool joined = false;
  for (int i = 0; i < 40 && !joined; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    joined = story_has_captures();
  }
  EXPECT_TRUE(joined);
  auto session = take_story_session();
  set_copy_source(nullptr);
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(session->texts.size(), 1u);  // the clip from before the start stays out
  EXPECT_EQ(session->texts[0].text, "the figures for March");
}

// Keeps every event sent, with the window it was for.
class Recorded : public commands::EventSink {
 public:
  Status deliver(const std::string& event, const commands::Json& payload,
                 const commands::EventTarget& target) override {
    std::lock_guard l(m);
    sent.push_back({event, target.label.value_or("*"), payload});
    return {};
  }
  struct Sent {
    std::string event, window;
    commands::Json payload;
  };
  std::vector<Sent> of(const std::string& event) {
    std::lock_guard l(m);
    std::vector<Sent> out;
    for (const auto& e : sent)
      if (e.event == event) out.push_back(e);
    return out;
  }
  std::mutex m;
  std::vector<Sent> sent;
};

TEST_F(StoryFlow, APracticeDictationReportsItsCapturesAndKeepsItsPictures) {
  auto events = std::make_shared<Recorded>();
  commands::set_event_sink(events);
  set_practice_source([] { return 7u; });
  services_.story.reset_for_dictation();
  set_practice_source(nullptr);
  auto session = story_session_open();
  ASSERT_TRUE(session.has_value());

  // Every capture that joins tells the set-up's page, with the pieces so far in the order taken.
  ASSERT_TRUE(add_story_shot(data_, *session, 1000, picture("a.png")).has_value());
  ASSERT_TRUE(add_story_text("the March figures", 1200).has_value());
  ASSERT_TRUE(add_story_shot(data_, *session, 1500, picture("b.png"), true).has_value());
  auto added = events->of("onboarding-added");
  ASSERT_EQ(added.size(), 3u);
  EXPECT_EQ(added[0].window, "main");
  EXPECT_EQ(added[0].payload[0], 7);
  EXPECT_EQ(added[0].payload[1], "screenshot");
  EXPECT_EQ(added[1].payload[1], "text");
  EXPECT_EQ(added[2].payload[1], "drawing");
  const auto& pieces = added[2].payload[2];
  ASSERT_EQ(pieces.size(), 3u);
  EXPECT_EQ(pieces[0]["kind"], "screenshot");
  EXPECT_EQ(pieces[1]["kind"], "text");
  EXPECT_EQ(pieces[1]["text"], "the March figures");
  EXPECT_EQ(pieces[2]["drawn"], true);
  // The marker's shot is announced to the pill too; the others' senders do that themselves.
  auto to_pill = events->of("story-shot-added");
  ASSERT_EQ(to_pill.size(), 1u);
  EXPECT_EQ(to_pill[0].window, "recording_overlay");
  EXPECT_EQ(to_pill[0].payload["n"], 2);

  // The end: words and captures in their places, the pictures kept where the page can show them.
  auto story = take_practice_story("one two three four", 32000);
  ASSERT_TRUE(story.has_value());
  EXPECT_EQ(story->text, "one two [Screenshot 1] the March figures three [Screenshot 2] four");
  std::vector<std::string> kinds;
  for (const auto& p : story->pieces) kinds.push_back(p["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"words", "screenshot", "text", "words", "screenshot", "words"}));
  EXPECT_EQ(story->pieces[0]["text"], "one two");
  const fs::path kept = data_ / "stories" / "_session-practice";
  EXPECT_EQ(story->pieces[1]["image"], (kept / "01.png").string());
  EXPECT_TRUE(fs::exists(kept / "01.png"));
  EXPECT_TRUE(story_shows_picture((kept / "02.thumb.png").string()));
  EXPECT_FALSE(story_shows_picture((kept / ".." / "_session-practice" / "01.png").string()));
  EXPECT_FALSE(story_shows_picture((data_ / "stories" / "rec-7" / "01.png").string()));
  EXPECT_FALSE(story_session_open().has_value());
  // Nothing of the practice is filed as a dictation's story.
  EXPECT_FALSE(services_.story.has_story_screenshots());
  commands::set_event_sink(nullptr);
}

TEST_F(StoryFlow, ARealDictationTellsTheSetUpNothing) {
  auto events = std::make_shared<Recorded>();
  commands::set_event_sink(events);
  services_.story.reset_for_dictation();
  auto session = story_session_open();
  ASSERT_TRUE(add_story_shot(data_, *session, 10, picture("c.png")).has_value());
  EXPECT_TRUE(events->of("onboarding-added").empty());
  // While it records, its own shots may be shown; others' may not.
  EXPECT_TRUE(story_shows_picture((session_story_dir(data_, *session) / "01.thumb.png").string()));
  EXPECT_FALSE(story_shows_picture((session_story_dir(data_, *session) / "02.png").string()));
  services_.story.reset_story_session();
  commands::set_event_sink(nullptr);
}

TEST(PracticePieces, SplitAtTheStorysOwnMarkersOnly) {
  StorySession s;
  s.shots = {{1, 0, false}};
  s.texts = {{3, "copied", 0}};
  const fs::path folder = "/data/stories/_session-practice";
  struct Case {
    std::string placed;
    std::vector<std::string> kinds;
  };
  for (const auto& c : std::vector<Case>{
           {"[Screenshot 1] look", {"screenshot", "words"}},
           {"look [Screenshot 1]", {"words", "screenshot"}},
           {"a [Copied text 3] b [Screenshot 1]", {"words", "text", "words", "screenshot"}},
           // Markers of shots that are not in the story stay words.
           {"see [Screenshot 9] and [Copied text 1]", {"words"}},
           {"   ", {}},
       }) {
    const auto pieces = practice_pieces(c.placed, s, folder);
    std::vector<std::string> kinds;
    for (const auto& p : pieces) kinds.push_back(p["kind"]);
    EXPECT_EQ(kinds, c.kinds) << c.placed;
  }
  EXPECT_EQ(practice_pieces("see [Screenshot 9] now", s, folder)[0]["text"], "see [Screenshot 9] now");
}

}  // namespace
}  // namespace pravik::capture
