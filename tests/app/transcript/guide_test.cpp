// The guide job with stand-in guide writers (shell scripts in the recorder program's place): the
// stand-in page, the verdicts and their failure pages, the card's events, the line on the writer's
// standard input, the list of jobs under way, and moving a guide with its recording.
#include "app/transcript/guide.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "app/recording/store.h"
#include "app/studio/side_files.h"
#include "app/transcript/transcript.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pravik::transcript {
namespace {

using testing::TempDir;

std::string read(const fs::path& p) {
  return studio::read_small_file(p).value_or("<missing>");
}

void script(const fs::path& p, const std::string& body) {
  std::ofstream(p) << "#!/bin/sh\n" << body;
  fs::permissions(p, fs::perms::owner_all);
}

TEST(ShellQuote, EveryNameStaysOneWord) {
  EXPECT_EQ(shell_quote("plain"), "'plain'");
  EXPECT_EQ(shell_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_quote(""), "''");
}

class GuideJob : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = dir_.path() / "take.mp4";
    std::ofstream(recording_) << "video";
    program_ = dir_.path() / "screen-recorder";
    GuideCardHooks h;
    h.card_seconds = [this](const std::string& video) -> std::optional<double> {
      if (video == recording_.string() && card_seconds_) return card_seconds_;
      return std::nullopt;
    };
    h.card_update = [this](const std::string& video, std::optional<std::string> transcript,
                           std::optional<std::string> guide) {
      std::lock_guard g(lock_);
      if (transcript) card_transcript_ = transcript;
      if (guide) card_guide_ = guide;
      EXPECT_EQ(video, recording_.string());
    };
    h.card_event = [this](const commands::PageEvent& event) {
      const auto payload = event.payload();
      std::lock_guard g(lock_);
      EXPECT_EQ(payload["path"], recording_.string());
      events_.push_back(event.name() + " " + payload["state"].get<std::string>());
    };
    h.studio_words_changed = [] {};
    h.now = [] { return std::time_t(1700000000); };
    h.write_transcript = [this](const fs::path& r) -> Result<fs::path> {
      if (!transcript_ok_) return make_error("nothing was said");
      std::ofstream(recording::transcript_path(r)) << "[0:00.0] hi\n";
      return recording::transcript_path(r);
    };
    set_guide_card_hooks(h);
    TranscriptEnv env;
    env.recorder_path = [this]() -> Result<fs::path> {
      if (!recorder_found_) return make_error("The screen recorder is missing");
      return program_;
    };
    set_transcript_env(env);
  }
  void TearDown() override {
    set_guide_card_hooks({});
    set_transcript_env({});
  }

  std::vector<std::string> events() {
    std::lock_guard g(lock_);
    return events_;
  }
  fs::path index() const { return guide_dir(recording_) / "INDEX.md"; }

  TempDir dir_{"guide"};
  fs::path recording_, program_;
  std::optional<double> card_seconds_;
  bool transcript_ok_ = true;
  bool recorder_found_ = true;
  std::mutex lock_;
  std::vector<std::string> events_;
  std::optional<std::string> card_transcript_, card_guide_;
};

TEST_F(GuideJob, TheWritersGuideReplacesTheStandInPage) {
  // The writer checks that the stand-in page is there, keeps its arguments and its one line of
  // input, then writes the page and says it is done.
  std::ofstream(recording_.string() + ".events.json") << "{}";
  script(program_,
         "dir=\"$(dirname \"$3\")\"\n"
         "printf '%s\\n' \"$@\" > \"$dir/args.txt\"\n"
         "read line; printf '%s' \"$line\" > \"$dir/line.txt\"\n"
         "head -1 \"$dir/take.agent/INDEX.md\" > \"$dir/first.txt\"\n"
         "echo '{\"event\":\"working\"}'; echo not json\n"
         "printf 'Guide\\n' > \"$dir/take.agent/INDEX.md\"\n"
         "echo '{\"event\":\"done\",\"path\":\"ignored\"}'\n");
  write_agent_guide(recording_, true);
  EXPECT_EQ(read(dir_.path() / "first.txt"), std::string(kStillWritingHeading) + "\n");
  EXPECT_EQ(read(index()), "Guide\n");
  EXPECT_EQ(read(dir_.path() / "args.txt"), "guide\n--video\n" + recording_.string() +
                                                "\n--await-transcript\n--events\n" + recording_.string() +
                                                ".events.json\n");
  EXPECT_EQ(read(dir_.path() / "line.txt"), recording::transcript_path(recording_).string());
  EXPECT_EQ(events(), (std::vector<std::string>{"video-guide working", "video-transcript working",
                                                "video-transcript done", "video-guide done"}));
  EXPECT_EQ(card_guide_, index().string());
  EXPECT_EQ(card_transcript_, recording::transcript_path(recording_).string());
  EXPECT_EQ(guides_under_way_count(recording_), 0u);
  EXPECT_FALSE(fs::exists(guide_dir(recording_) / ".INDEX.md.part"));
}

TEST_F(GuideJob, WritersWithoutAVerdictGetTheFailurePage) {
  struct Case {
    const char* body;
    const char* reason;
  } cases[] = {
      {"echo '{\"event\":\"working\"}'\n", "the guide writer said nothing"},
      {"echo '{\"event\":\"more\"}'; echo '{\"event\":\"error\"}'; echo '{\"event\":\"done\"}'\n",
       "unreadable video"},
      {"echo '{\"event\":\"failed\",\"message\":\"no video track\"}'\n", "no video track"},
      {"exit 3\n", "the guide writer said nothing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    fs::remove_all(guide_dir(recording_));
    {
      std::lock_guard g(lock_);
      events_.clear();
    }
    script(program_, c.body);
    write_agent_guide(recording_, false);
    const std::string page = read(index());
    EXPECT_EQ(page.rfind("# This guide could not be made\n", 0), 0u) << page;
    EXPECT_NE(page.find("could not: " + std::string(c.reason) + ".\n"), std::string::npos) << page;
    EXPECT_NE(page.find(" frames --video "), std::string::npos);
    EXPECT_EQ(events(), (std::vector<std::string>{"video-guide working", "video-guide failed"}))
        << "no transcript events without the flag";
  }
}

TEST_F(GuideJob, AFinishedGuideFromBeforeStays) {
  fs::create_directories(guide_dir(recording_));
  std::ofstream(index()) << "# Guide from before\n";
  script(program_, "read line; printf '[%s]' \"$line\" > \"$(dirname \"$3\")/line.txt\"\n");
  write_agent_guide(recording_, false);
  EXPECT_EQ(read(index()), "# Guide from before\n");
  EXPECT_EQ(read(dir_.path() / "line.txt"), "[]") << "no transcript: an empty line";
  EXPECT_EQ(events().back(), "video-guide failed");
}

TEST_F(GuideJob, NoRecorderNoTranscriptAndTheStandInsDeadline) {
  recorder_found_ = false;
  transcript_ok_ = false;
  card_seconds_ = 61.2;
  // The stand-in page is seen while the transcript step runs.
  std::string stand_in;
  GuideCardHooks h;
  h.card_seconds = [](const std::string&) { return std::optional<double>(61.2); };
  h.card_event = [this](const commands::PageEvent& event) {
    std::lock_guard g(lock_);
    events_.push_back(event.name() + " " + event.payload()["state"].get<std::string>());
  };
  h.now = [] { return std::time_t(1700000000); };
  h.write_transcript = [&](const fs::path&) -> Result<fs::path> {
    stand_in = read(index());
    return make_error("nothing was said");
  };
  set_guide_card_hooks(h);
  write_agent_guide(recording_, true);
  std::tm start{}, deadline{};
  std::time_t s = 1700000000, d = s + 62 + 120;
  localtime_r(&s, &start);
  localtime_r(&d, &deadline);
  char a[64], b[64];
  std::strftime(a, sizeof a, "%H:%M:%S on %Y-%m-%d", &start);
  std::strftime(b, sizeof b, "%H:%M:%S on %Y-%m-%d", &deadline);
  EXPECT_NE(stand_in.find(std::string("started at ") + a), std::string::npos) << stand_in;
  EXPECT_NE(stand_in.find(std::string("If it still says this at ") + b), std::string::npos) << stand_in;
  const std::string page = read(index());
  EXPECT_NE(page.find("could not: The screen recorder is missing.\n"), std::string::npos) << page;
  EXPECT_EQ(page.find("frames --video"), std::string::npos) << "no program, no command to run";
  EXPECT_EQ(events(), (std::vector<std::string>{"video-guide working", "video-transcript working",
                                                "video-transcript failed", "video-guide failed"}));
}

TEST_F(GuideJob, HostileNamesCannotRunAnythingFromTheFailurePage) {
  const char* names[] = {"a\"$(touch pwned1)\".mp4", "b'$(touch pwned2)'.mp4", "c`touch pwned3`.mp4",
                         "d'; touch pwned4; '.mp4", "e\\\" $HOME.mp4"};
  // A stand-in "recorder" for the command line: it writes its arguments, one per line.
  const fs::path echo = dir_.path() / "it's a recorder";
  script(echo, "printf '%s\\n' \"$@\" > \"$(dirname \"$0\")/ran.txt\"\n");
  for (const char* name : names) {
    SCOPED_TRACE(name);
    const fs::path rec = dir_.path() / name;
    const std::string page = could_not_page(rec, "test", echo);
    const auto open = page.find("```\n");
    ASSERT_NE(open, std::string::npos);
    const std::string line = page.substr(open + 4, page.find('\n', open + 4) - open - 4);
    const std::string command = "cd " + shell_quote(dir_.path().string()) + " && " + line;
    ASSERT_EQ(std::system(command.c_str()), 0) << line;
    EXPECT_EQ(read(dir_.path() / "ran.txt"), "frames\n--video\n" + rec.string() + "\n--at\n0:03.5\n");
    for (int i = 1; i <= 4; ++i) EXPECT_FALSE(fs::exists(dir_.path() / ("pwned" + std::to_string(i))));
  }
}

TEST_F(GuideJob, EachJobTakesOnlyItsOwnEntryOffTheList) {
  EXPECT_EQ(guides_under_way_count(recording_), 0u);
  const auto before = std::chrono::steady_clock::now();
  wait_for_guide_writer(recording_, std::chrono::seconds(30));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(20)) << "no job: at once";

  // Each writer waits until its own release file appears.
  script(program_,
         "d=\"$(dirname \"$3\")\"; n=$(ls \"$d\" | grep -c started); touch \"$d/started$n\"\n"
         "while [ ! -e \"$d/release$n\" ]; do sleep 0.05; done\n"
         "echo '{\"event\":\"done\"}'\n");
  std::thread first([&] { write_agent_guide(recording_, false); });
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_.path() / "started0"); }));
  std::thread second([&] { write_agent_guide(recording_, false); });
  ASSERT_TRUE(testing::wait_until([&] { return fs::exists(dir_.path() / "started1"); }));
  EXPECT_EQ(guides_under_way_count(recording_), 2u);
  std::ofstream(dir_.path() / "release0").put('x');
  first.join();
  EXPECT_EQ(guides_under_way_count(recording_), 1u) << "the second job is still writing";
  std::thread waiter([&] { wait_for_guide_writer(recording_, std::chrono::seconds(120)); });
  std::ofstream(dir_.path() / "release1").put('x');
  second.join();
  waiter.join();
  EXPECT_EQ(guides_under_way_count(recording_), 0u);
}

TEST_F(GuideJob, APageLinkIsNeverWrittenThrough) {
  fs::create_directories(guide_dir(recording_));
  const fs::path victim = dir_.path() / "victim.txt";
  std::ofstream(victim) << "keep";
  fs::create_symlink(victim, guide_dir(recording_) / ".INDEX.md.part");
  ASSERT_TRUE(write_guide_page(recording_, "page\n").ok());
  EXPECT_EQ(read(victim), "keep");
  EXPECT_EQ(read(index()), "page\n");
  EXPECT_FALSE(fs::is_symlink(index()));
}

TEST_F(GuideJob, TheGuideFollowsItsRecording) {
  EXPECT_EQ(write_guide_index(recording_, dir_.path() / "other.mp4"), std::nullopt) << "no guide folder";

  const std::string old_rec = recording_.string();
  const std::string page = "Video " + old_rec + " guide " + guide_dir(recording_).string() + " said " +
                           recording::transcript_path(recording_).string() + " extra OLD-T\n";
  ASSERT_TRUE(write_guide_page(recording_, page).ok());
  const fs::path moved = dir_.path() / "kept" / "saved.mp4";
  fs::create_directories(moved.parent_path());
  auto where = write_guide_index(recording_, moved, std::pair<std::string, std::string>{"OLD-T", "NEW-T"});
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, (guide_dir(moved) / "INDEX.md").string());
  EXPECT_EQ(read(*where), "Video " + moved.string() + " guide " + guide_dir(moved).string() + " said " +
                              recording::transcript_path(moved).string() + " extra NEW-T\n");
  EXPECT_FALSE(fs::exists(guide_dir(recording_)));

  // The same path: nothing to move or replace.
  where = write_guide_index(moved, moved);
  ASSERT_TRUE(where);
  EXPECT_EQ(*where, (guide_dir(moved) / "INDEX.md").string());

  // A rename that fails leaves the guide where it was.
  auto stuck = write_guide_index(moved, dir_.path() / "no" / "such" / "folder.mp4");
  ASSERT_TRUE(stuck);
  EXPECT_EQ(*stuck, (guide_dir(moved) / "INDEX.md").string());
}

}  // namespace
}  // namespace pravik::transcript
