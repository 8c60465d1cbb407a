// The story of a dictation: placement of the markers among the words, the session and its folder,
// the filed folder's listing, and the names pages may pass.
#include "app/capture/story.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <random>

#include "app/capture/png.h"

namespace pravik::capture {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = fs::temp_directory_path() /
            ("pravik-story-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void touch(const fs::path& p, const std::string& bytes = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_picture(const fs::path& p, int w = 40, int h = 20) {
  Rgba img{w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 4, 128)};
  ASSERT_TRUE(write_png_file(p, img).ok());
}

TEST(StoryPlacement, PutsEachMarkerAfterTheWordSpokenThen) {
  using W = std::vector<TimedWord>;
  const W four{{"one", 0, 400}, {"two", 500, 900}, {"three", 1000, 1400}, {"four", 1500, 1900}};
  struct Case {
    const char* name;
    std::string text;
    std::vector<Placeholder> marks;
    std::optional<W> timings;
    uint64_t speech_ms;
    std::string want;
  } cases[] = {
      {"by timings",
       "one two three four",
       {{"[Screenshot 1]", 1200}},
       four,
       2000,
       "one two three [Screenshot 1] four"},
      {"before the first word",
       "one two three four",
       {{"[Screenshot 1]", 0}},
       W{{"one", 100, 400}},
       2000,
       "[Screenshot 1] one two three four"},
      {"share of speech",
       "one two three four",
       {{"[Screenshot 1]", 1000}},
       std::nullopt,
       2000,
       "one two [Screenshot 1] three four"},
      {"after the end", "one two", {{"[Screenshot 1]", 9000}}, std::nullopt, 2000, "one two [Screenshot 1]"},
      {"taken in order, same spot",
       "one two three four",
       {{"[Copied text 1]", 1600}, {"[Screenshot 1]", 1500}},
       four,
       2000,
       "one two three four [Screenshot 1] [Copied text 1]"},
      {"no words",
       "   ",
       {{"[Screenshot 1]", 10}, {"[Screenshot 2]", 20}},
       std::nullopt,
       0,
       "[Screenshot 1] [Screenshot 2]"},
      {"line breaks stay",
       "one\ntwo",
       {{"[Screenshot 1]", 1000}},
       std::nullopt,
       2000,
       "one [Screenshot 1]\ntwo"},
      {"no speech time", "one two", {{"[Screenshot 1]", 5}}, std::nullopt, 0, "one two [Screenshot 1]"},
      {"timed words cut differently",
       "one two three four",
       {{"[Screenshot 1]", 600}},
       W{{"one two", 0, 800}, {"three four", 1000, 1800}},
       2000,
       "one two [Screenshot 1] three four"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(place_story_captures(c.text, c.marks, c.timings, c.speech_ms), c.want);
  }
}

TEST(StoryPlacement, TimingsPassOnlyWhenTheyHoldTogether) {
  struct Case {
    std::vector<TimedWord> words;
    uint64_t speech_ms;
    bool usable;
  } cases[] = {
      {{{"a", 0, 10}, {"b", 500, 600}}, 1000, true},
      {{{"a", 500, 10}, {"b", 300, 600}}, 1000, true},   // back by exactly 200 ms
      {{{"a", 500, 10}, {"b", 299, 600}}, 1000, false},  // back by more
      {{{"a", 0, 10}, {"b", 3000, 3100}}, 1000, true},
      {{{"a", 0, 10}, {"b", 3001, 3100}}, 1000, false},  // beyond the recording by more than 2 s
      {{}, 1000, false},
  };
  for (const auto& c : cases) EXPECT_EQ(story_timings_usable(c.words, c.speech_ms), c.usable);
}

TEST(StoryMarkers, ResolveAndCheck) {
  const std::vector<StoryText> texts{{1, "alpha", 0}, {2, "[Copied text 1]", 0}};
  EXPECT_EQ(resolve_copied_texts("a [Copied text 1] b [Copied text 2] [Copied text 1]", texts),
            "a alpha b [Copied text 1] alpha");
  const std::vector<StoryShot> shots{{1, 0}, {3, 0}};
  EXPECT_TRUE(story_placeholders_intact("[Screenshot 1] x [Screenshot 3] [Copied text 1] [Copied text 2]",
                                        shots, texts));
  EXPECT_FALSE(story_placeholders_intact("[Screenshot 1] x [Copied text 1] [Copied text 2]", shots, texts));
  EXPECT_FALSE(story_placeholders_intact("[Screenshot 1] [Screenshot 3] [Copied text 1]", shots, texts));
  EXPECT_EQ(shot_file_name(7), "07.png");
  EXPECT_EQ(shot_thumb_name(12), "12.thumb.png");
  EXPECT_EQ(shot_file_name(123), "123.png");
}

TEST(StoryNames, OnlyBareFileNamesPickAFolder) {
  TempDir dir;
  const std::string hostile[] = {"",
                                 "..",
                                 ".",
                                 "../x.wav",
                                 "a/b.wav",
                                 "a\\b.wav",
                                 "..\\x",
                                 "x..y.wav",
                                 "/etc/passwd",
                                 "_session-3",
                                 std::string("a\0b", 3)};
  for (const auto& name : hostile) EXPECT_FALSE(story_dir(dir.path(), name).has_value()) << name;
  EXPECT_EQ(story_dir(dir.path(), "rec-1.wav"), dir.path() / "stories" / "rec-1");
  EXPECT_EQ(story_dir(dir.path(), "rec 2"), dir.path() / "stories" / "rec 2");
}

TEST(StoryFolder, ListsNumberedPicturesWithTheirSmallCopies) {
  TempDir dir;
  const auto f = dir.path() / "s";
  for (const char* name : {"1.png", "02.png", "02.thumb.png", "notes.txt", "x.png", "0.png", "story.md"})
    touch(f / name);
  const auto shots = read_story_folder(f);
  ASSERT_EQ(shots.size(), 2u);
  EXPECT_EQ(shots[0].n, 1u);
  EXPECT_EQ(shots[0].thumb, f / "1.png");
  EXPECT_EQ(shots[1].n, 2u);
  EXPECT_EQ(shots[1].thumb, f / "02.thumb.png");
  EXPECT_TRUE(read_story_folder(dir.path() / "missing").empty());
}

TEST(StorySession, ShotsJoinOnlyTheOpenSession) {
  TempDir dir;
  const uint64_t id = next_dictation_session();
  ASSERT_EQ(story_session_open(), id);
  EXPECT_FALSE(story_has_captures());
  const auto pic = dir.path() / "grab.png";
  write_picture(pic, 800, 400);
  auto shot = add_story_shot(dir.path(), id, 1500, pic);
  ASSERT_TRUE(shot.has_value());
  EXPECT_EQ(shot->n, 1u);
  const auto folder = session_story_dir(dir.path(), id);
  EXPECT_TRUE(fs::exists(folder / "01.png"));
  EXPECT_FALSE(fs::exists(pic));
  auto thumb = read_png_file(folder / "01.thumb.png");
  ASSERT_TRUE(thumb.ok());
  EXPECT_EQ(thumb->width, 320);

  // A picture for an older session is dropped.
  const auto late = dir.path() / "late.png";
  write_picture(late);
  EXPECT_FALSE(add_story_shot(dir.path(), id + 100, 10, late).has_value());
  EXPECT_FALSE(fs::exists(late));
  EXPECT_TRUE(add_story_text("hello", 20).has_value());
  EXPECT_TRUE(story_has_captures());

  auto taken = take_story_session();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->shots.size(), 1u);
  EXPECT_EQ(story_placeholders(*taken).front().text, "[Copied text 1]");
  EXPECT_FALSE(story_session_open().has_value());
  EXPECT_FALSE(add_story_text("no session", 0).has_value());
}

TEST(StoryFiling, StoryMdLinksPicturesAndSegmentsSplitAtThem) {
  TempDir dir;
  touch(dir.path() / "01.png");
  const std::string text = "look [Screenshot 1] here and [Screenshot 2] there";
  ASSERT_TRUE(write_story_md(dir.path(), text).ok());
  EXPECT_EQ(read(dir.path() / "story.md"), "look [Screenshot 1](01.png) here and [Screenshot 2] there\n");
  const auto segments = story_segments(text, dir.path());
  ASSERT_EQ(segments.size(), 3u);
  EXPECT_EQ(segments[0].text, "look ");
  EXPECT_EQ(segments[1].picture, dir.path() / "01.png");
  EXPECT_EQ(segments[2].text, " here and [Screenshot 2] there");
  EXPECT_EQ(story_segments("[Screenshot 1]", dir.path()).size(), 1u);
}

TEST(StoryFolders, SweepAndScratchNames) {
  TempDir dir;
  touch(dir.path() / "stories" / "_session-4" / "01.png");
  touch(dir.path() / "stories" / "rec-1" / "01.png");
  sweep_stories(dir.path());
  EXPECT_FALSE(fs::exists(dir.path() / "stories" / "_session-4"));
  EXPECT_TRUE(fs::exists(dir.path() / "stories" / "rec-1" / "01.png"));

  auto first = new_capture_path(dir.path());
  ASSERT_TRUE(first.has_value());
  touch(*first);
  auto second = new_capture_path(dir.path());
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(second->parent_path(), dir.path() / "quick-captures");

  // Two copies in one second keep both files; a week-old one goes.
  const auto old = dir.path() / "copied-screenshots" / "old.png";
  touch(old);
  fs::last_write_time(old, fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  auto a = keep_copied_screenshot(dir.path());
  ASSERT_TRUE(a.has_value());
  touch(*a);
  auto b = keep_copied_screenshot(dir.path());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(a->filename().string().starts_with("Screenshot "));
  EXPECT_FALSE(fs::exists(old));
}

}  // namespace
}  // namespace pravik::capture
