// The card's record and actions with a stand-in desktop: the JSON form, the terminal table, finishing
// a take, delete with undo, the copy and its watcher, saving and save as.
#include "app/card/card.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pravik::card {
namespace {

using pravik::testing::TempDir;
using pravik::testing::wait_until;

void write(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

// What the stand-in desktop saw, shared with the test.
struct Seen {
  std::mutex m;
  int placed = 0, hidden = 0, stepped_back = 0;
  std::vector<std::pair<fs::path, std::string>> clipboard;
  std::int64_t changes = 0;
  std::optional<AppClass> front;
  std::vector<std::string> editors;
  std::vector<Sound> sounds;
  std::optional<Result<std::optional<fs::path>>> dialog_answer;
  std::optional<std::string> dialog_name;
  std::vector<fs::path> revealed;
};

class CardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = dir_.path() / "data";
    videos_ = data_ / "videos";
    save_ = dir_.path() / "saved";
    fs::create_directories(videos_);
    auto seen = seen_;
    CardDesktop d;
    d.place_card = [seen](std::optional<std::uint32_t>) {
      std::lock_guard l(seen->m);
      ++seen->placed;
    };
    d.hide_card = [seen] {
      std::lock_guard l(seen->m);
      ++seen->hidden;
    };
    d.step_card_back = [seen] {
      std::lock_guard l(seen->m);
      ++seen->stepped_back;
    };
    d.front_app = [seen] {
      std::lock_guard l(seen->m);
      return seen->front;
    };
    d.put_on_clipboard = [seen](const fs::path& file, const std::string& text) -> Status {
      std::lock_guard l(seen->m);
      seen->clipboard.push_back({file, text});
      ++seen->changes;
      return {};
    };
    d.change_count = [seen] {
      std::lock_guard l(seen->m);
      return seen->changes;
    };
    d.sound = [seen](Sound s) {
      std::lock_guard l(seen->m);
      seen->sounds.push_back(s);
    };
    d.open_editor = [seen](const std::string& rec, const std::optional<std::string>&) -> Status {
      std::lock_guard l(seen->m);
      seen->editors.push_back(rec);
      return {};
    };
    d.data_dir = [this]() -> Result<fs::path> { return data_; };
    d.save_dir = [this]() -> std::optional<fs::path> { return save_; };
    d.keep_days = [](bool instant) -> std::optional<std::uint32_t> { return instant ? 1u : 30u; };
    d.take_instant = [this] { return instant_.exchange(false); };
    d.take_camera_in_picture = [this] { return filmed_.exchange(false); };
    d.save_dialog = [seen](const std::string& name, const std::optional<fs::path>&) {
      std::lock_guard l(seen->m);
      seen->dialog_name = name;
      return seen->dialog_answer.value_or(std::optional<fs::path>{});
    };
    d.reveal = [seen](const fs::path& p) -> Status {
      std::lock_guard l(seen->m);
      seen->revealed.push_back(p);
      return {};
    };
    set_card_desktop(std::move(d));
    GuideHooks g;
    g.transcribe_recording_later = [this](const fs::path& p) {
      std::lock_guard l(seen_->m);
      later_.push_back(p);
    };
    g.write_guide_index = [this](const fs::path& from, const fs::path& to, const std::optional<fs::path>&,
                                 const std::optional<fs::path>& new_transcript) -> std::optional<fs::path> {
      guide_moves_.push_back({from, to});
      guide_transcript_ = new_transcript;
      const fs::path old_dir = card_guide_dir(from), new_dir = card_guide_dir(to);
      if (!fs::exists(old_dir)) return std::nullopt;
      fs::rename(old_dir, new_dir);
      return new_dir / "INDEX.md";
    };
    set_guide_hooks(std::move(g));
  }
  void TearDown() override {
    close_video_card();
    set_card_desktop({});
    set_guide_hooks({});
  }

  fs::path recording(const std::string& name = "Recording-2026-12-27-at-10.00.00.mp4") {
    fs::path p = videos_ / name;
    write(p, "video");
    return p;
  }
  // A recording with every side file it can have.
  fs::path full_recording() {
    fs::path r = recording();
    write(fs::path(r.string() + ".events.json"), "{}");
    write(fs::path(r.string() + ".edit.json"), "{}");
    write(fs::path(r.string() + ".media") / "camera.mp4");
    write(videos_ / "Recording-2026-12-27-at-10.00.00.transcript.txt", "[0:00.0] hello");
    write(card_guide_dir(r) / "INDEX.md", "guide of " + r.string());
    return r;
  }
  CardInfo card_of(const fs::path& r) {
    CardInfo c;
    c.path = r.string();
    c.seconds = 3;
    c.bytes = 5;
    c.editable = true;
    if (fs::exists(r.string() + ".events.json")) c.events = r.string() + ".events.json";
    auto t = r.parent_path() / (r.stem().string() + ".transcript.txt");
    if (fs::exists(t)) c.transcript = t.string();
    return c;
  }

  TempDir dir_{"card"};
  fs::path data_, videos_, save_;
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::atomic<bool> instant_{false}, filmed_{false};
  std::vector<fs::path> later_;
  std::vector<std::pair<fs::path, fs::path>> guide_moves_;
  std::optional<fs::path> guide_transcript_;
};

TEST(CardRecord, WritesEveryKeyInOrderWithNulls) {
  struct Case {
    CardInfo card;
    const char* json;
  };
  CardInfo fresh{"/v/a.mp4", 1.5, 2000, std::nullopt, std::nullopt, true, std::nullopt, std::nullopt, 1};
  CardInfo saved{
      "/s/a.mp4",  2, 3, "/s", "/s/a.mp4.events.json", true, "/s/a.transcript.txt", "/s/a.agent/INDEX.md",
      std::nullopt};
  CardInfo exported{"/s/a-styled.gif", 0,           0, std::nullopt, std::nullopt, false, std::nullopt,
                    std::nullopt,      std::nullopt};
  const Case cases[] = {
      {fresh,
       R"({"path":"/v/a.mp4","seconds":1.5,"bytes":2000,"saved_in":null,"events":null,"editable":true,"transcript":null,"guide":null,"kept_days":1})"},
      {saved,
       R"({"path":"/s/a.mp4","seconds":2.0,"bytes":3,"saved_in":"/s","events":"/s/a.mp4.events.json","editable":true,"transcript":"/s/a.transcript.txt","guide":"/s/a.agent/INDEX.md","kept_days":null})"},
      {exported,
       R"({"path":"/s/a-styled.gif","seconds":0.0,"bytes":0,"saved_in":null,"events":null,"editable":false,"transcript":null,"guide":null,"kept_days":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(serialize_card(c.card), c.json);
  // A path that is not UTF-8 still makes valid JSON.
  CardInfo odd = fresh;
  odd.path = std::string("/v/\xff.mp4");
  EXPECT_FALSE(nlohmann::json::parse(serialize_card(odd), nullptr, false).is_discarded());
}

TEST(CardRecord, KnowsTerminalsByTheirWindowClass) {
  const std::pair<const char*, bool> cases[] = {
      {"xterm", true},
      {"XTerm", true},
      {"XTERM", false},
      {"Gnome-terminal", true},
      {"konsole", true},
      {"kitty", true},
      {"Alacritty", true},
      {"org.wezfurlong.wezterm", true},
      {"com.mitchellh.ghostty", true},
      {"foot", true},
      {"Xfce4-terminal", true},
      {"firefox", false},
      {"Nautilus", false},
      {"", false},
      {"xterm ", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_terminal_app(name), want) << name;
  EXPECT_TRUE(is_terminal(AppClass{"xterm", "XTerm"}));
  EXPECT_TRUE(is_terminal(AppClass{"gnome-terminal-server", "Gnome-terminal"}));
  EXPECT_FALSE(is_terminal(AppClass{"Navigator", "firefox"}));
  EXPECT_FALSE(is_terminal(std::nullopt));
}

TEST(CardRecord, MakesPicturesOnlyOfMp4Files) {
  const std::pair<const char*, bool> cases[] = {
      {"/v/a.mp4", true}, {"/v/a.MP4", true},   {"/v/a.Mp4", true}, {"/v/a.gif", false},
      {"/v/.mp4", false}, {"/v/a.mp44", false}, {"/v/a", false},    {"/v/a.mp4.x", false}};
  for (const auto& [p, want] : cases) EXPECT_EQ(has_mp4_extension(p), want) << p;
}

TEST_F(CardTest, KeepDaysFollowTheWayItWasMadeAndWhereItIs) {
  fs::path instant = recording("A.mp4");
  write(fs::path(instant.string() + ".media") / "instant.txt");
  fs::path studio = recording("B.mp4");
  fs::path elsewhere = dir_.path() / "other" / "C.mp4";
  write(elsewhere);
  struct Case {
    fs::path path;
    std::optional<std::string> saved_in;
    std::optional<std::uint32_t> kept;
  };
  const Case cases[] = {{instant, std::nullopt, 1u},
                        {studio, std::nullopt, 30u},
                        {instant, videos_.string(), std::nullopt},
                        {elsewhere, std::nullopt, std::nullopt}};
  for (const auto& c : cases) {
    CardInfo card = card_of(c.path);
    card.saved_in = c.saved_in;
    card.kept_days = 99;  // never trusted: worked out afresh
    show_video_card(card);
    auto page = card_for_page();
    ASSERT_TRUE(page);
    EXPECT_EQ(page->kept_days, c.kept) << c.path;
  }
  close_video_card();
  EXPECT_FALSE(card_for_page());
  EXPECT_EQ(card_file_name().message(), "No recording");
}

TEST_F(CardTest, AnInstantTakeWritesItsMarkersAndOpensTheCard) {
  fs::path r = recording();
  write(fs::path(r.string() + ".events.json"), "{}");
  instant_ = true;
  filmed_ = true;
  finish_take(r, 1234, 4.5);
  const fs::path media(r.string() + ".media");
  EXPECT_EQ(read(media / "instant.txt"), kInstantText);
  EXPECT_EQ(read(media / "instant.txt").size(), 223u);
  EXPECT_TRUE(fs::exists(media / "camera-filmed.txt"));
  EXPECT_FALSE(fs::exists(media / "camera.json"));
  auto card = current_card();
  ASSERT_TRUE(card);
  EXPECT_EQ(card->path, r.string());
  EXPECT_EQ(card->bytes, 1234u);
  EXPECT_TRUE(card->editable);
  EXPECT_EQ(card->events, r.string() + ".events.json");
  EXPECT_FALSE(card->saved_in || card->transcript || card->guide || card->kept_days);
  EXPECT_EQ(seen_->placed, 1);
  EXPECT_EQ(later_, std::vector<fs::path>{r});
  EXPECT_TRUE(seen_->editors.empty());
  // The flags were used up: a second finish is a Studio one.
  finish_take(r, 1, 1);
  EXPECT_EQ(seen_->editors.size(), 1u);
}

TEST_F(CardTest, AStudioTakeOpensTheEditorAndNoCard) {
  fs::path r = recording();
  finish_take(r, 10, 1);
  EXPECT_FALSE(current_card());
  EXPECT_EQ(seen_->placed, 0);
  EXPECT_EQ(seen_->editors, std::vector<std::string>{r.string()});
  EXPECT_FALSE(fs::exists(r.string() + ".media/instant.txt"));
  EXPECT_EQ(later_, std::vector<fs::path>{r});
}

TEST_F(CardTest, DeleteThenUndoKeepsEverySideFile) {
  fs::path r = full_recording();
  show_video_card(card_of(r));
  video_delete(std::chrono::milliseconds(50));
  EXPECT_EQ(seen_->stepped_back, 1);
  EXPECT_TRUE(video_undo_delete());
  EXPECT_FALSE(video_undo_delete());
  // Give the delete's thread its time; whether it ran yet or not, nothing may go.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  for (const auto& p :
       {r, fs::path(r.string() + ".events.json"), fs::path(r.string() + ".edit.json"),
        fs::path(r.string() + ".media/camera.mp4"),
        videos_ / "Recording-2026-12-27-at-10.00.00.transcript.txt", card_guide_dir(r) / "INDEX.md"})
    EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(current_card());
}

TEST_F(CardTest, DeleteRemovesEverythingTheRecordingOwnsAndNoMore) {
  fs::path r = full_recording();
  // A link inside the media folder points at a file the user keeps: the link goes, the file stays.
  fs::path kept = dir_.path() / "keep.txt";
  write(kept, "mine");
  fs::create_symlink(kept, r.string() + ".media/link");
  fs::path other = recording("Other.mp4");
  show_video_card(card_of(r));
  video_delete(std::chrono::milliseconds(10));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(r) && !fs::exists(card_guide_dir(r)); }));
  ASSERT_TRUE(wait_until([&] { return !current_card(); }));
  for (const auto& p :
       {fs::path(r.string() + ".events.json"), fs::path(r.string() + ".edit.json"),
        fs::path(r.string() + ".media"), videos_ / "Recording-2026-12-27-at-10.00.00.transcript.txt"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(p))) << p;
  EXPECT_EQ(read(kept), "mine");
  EXPECT_TRUE(fs::exists(other));
  EXPECT_FALSE(video_undo_delete());
}

TEST_F(CardTest, DeleteLeavesASavedRecordingAndANewCardAlone) {
  fs::path r = recording();
  CardInfo saved = card_of(r);
  saved.saved_in = videos_.string();
  show_video_card(saved);
  video_delete(std::chrono::milliseconds(10));
  EXPECT_FALSE(current_card());
  EXPECT_TRUE(fs::exists(r));

  fs::path old = recording("Old.mp4");
  show_video_card(card_of(old));
  video_delete(std::chrono::milliseconds(100));
  fs::path next = recording("Next.mp4");
  show_video_card(card_of(next));
  ASSERT_TRUE(wait_until([&] { return !fs::exists(old); }));
  ASSERT_TRUE(current_card());
  EXPECT_EQ(current_card()->path, next.string());
}

TEST_F(CardTest, PendingDeletesAreCarriedOutAtExit) {
  fs::path r = recording();
  show_video_card(card_of(r));
  video_delete(std::chrono::hours(1));
  finish_pending_deletes();
  EXPECT_FALSE(fs::exists(r));
}

TEST_F(CardTest, CopyOffersTheGuideToATerminalAndTheFileElsewhere) {
  fs::path r = full_recording();
  const fs::path index = card_guide_dir(r) / "INDEX.md";
  show_video_card(card_of(r));
  seen_->front = AppClass{"xterm", "XTerm"};
  ASSERT_TRUE(video_copy());
  {
    std::lock_guard l(seen_->m);
    ASSERT_EQ(seen_->clipboard.size(), 1u);
    EXPECT_EQ(seen_->clipboard[0].first, index);
    EXPECT_EQ(seen_->clipboard[0].second, guide_text(r, index));
    EXPECT_EQ(seen_->sounds, std::vector<Sound>{Sound::copied});
  }
  // The user goes to another application: the watcher writes the file form.
  {
    std::lock_guard l(seen_->m);
    seen_->front = AppClass{"Navigator", "firefox"};
  }
  ASSERT_TRUE(wait_until([&] {
    std::lock_guard l(seen_->m);
    return seen_->clipboard.size() >= 2;
  }));
  {
    std::lock_guard l(seen_->m);
    EXPECT_EQ(seen_->clipboard[1].first, r);
    // Something else is copied: the watch ends.
    ++seen_->changes;
  }
  ASSERT_TRUE(wait_until([] { return !copy_watcher_running(); }));
  std::lock_guard l(seen_->m);
  EXPECT_EQ(seen_->clipboard.size(), 2u);
}

TEST_F(CardTest, CopyWithoutAGuideOffersTheRecording) {
  fs::path r = recording();
  show_video_card(card_of(r));
  seen_->front = AppClass{"xterm", "XTerm"};
  ASSERT_TRUE(video_copy());
  EXPECT_EQ(seen_->clipboard.at(0).first, r);
  close_video_card();
  EXPECT_EQ(video_copy().message(), "No recording");
}

TEST_F(CardTest, SaveMovesEverythingAndNeverOverwrites) {
  fs::path r = full_recording();
  // A file of that name is in the save folder already, and a stray side file of the free name too.
  write(save_ / r.filename(), "someone else's");
  write(save_ / "Recording-2026-12-27-at-10.00.00-2.mp4.edit.json", "stray");
  show_video_card(card_of(r));
  auto saved = video_save();
  ASSERT_TRUE(saved) << saved.message();
  const fs::path dest = save_ / "Recording-2026-12-27-at-10.00.00-2.mp4";
  EXPECT_EQ(saved->path, dest.string());
  EXPECT_EQ(saved->saved_in, save_.string());
  EXPECT_EQ(read(save_ / r.filename()), "someone else's");
  EXPECT_EQ(read(dest), "video");
  EXPECT_FALSE(fs::exists(r));
  EXPECT_EQ(saved->events, dest.string() + ".events.json");
  EXPECT_TRUE(fs::exists(dest.string() + ".events.json"));
  EXPECT_TRUE(fs::exists(dest.string() + ".media/camera.mp4"));
  EXPECT_EQ(saved->transcript, (save_ / "Recording-2026-12-27-at-10.00.00-2.transcript.txt").string());
  EXPECT_TRUE(fs::exists(*saved->transcript));
  // The stray file was not written over: the edit stayed behind.
  EXPECT_EQ(read(save_ / "Recording-2026-12-27-at-10.00.00-2.mp4.edit.json"), "stray");
  EXPECT_TRUE(fs::exists(r.string() + ".edit.json"));
  ASSERT_EQ(guide_moves_.size(), 1u);
  EXPECT_EQ(guide_moves_[0], std::pair(r, dest));
  EXPECT_EQ(guide_transcript_, fs::path(*saved->transcript));
  EXPECT_EQ(saved->guide, (card_guide_dir(dest) / "INDEX.md").string());
  EXPECT_EQ(*current_card(), *saved);
  EXPECT_FALSE(card_for_page()->kept_days);
}

TEST_F(CardTest, SaveAsAsksAndMayReplaceWhatTheUserConfirmed) {
  fs::path r = recording();
  show_video_card(card_of(r));
  // Cancelled: nothing moves.
  auto cancelled = video_save_as();
  ASSERT_TRUE(cancelled);
  EXPECT_FALSE(*cancelled);
  EXPECT_EQ(seen_->dialog_name, r.filename().string());
  EXPECT_TRUE(fs::exists(r));
  // Onto an existing file the dialog confirmed: it is replaced.
  const fs::path there = dir_.path() / "chosen" / "mine.mp4";
  write(there, "old");
  seen_->dialog_answer = std::optional<fs::path>(there);
  auto saved = video_save_as();
  ASSERT_TRUE(saved) << saved.message();
  ASSERT_TRUE(*saved);
  EXPECT_EQ(read(there), "video");
  EXPECT_EQ((*saved)->saved_in, there.parent_path().string());
  // Onto its own path: nothing moves, the folder is noted.
  auto again = video_save_as();
  ASSERT_TRUE(again && *again);
  EXPECT_EQ((*again)->path, there.string());
  EXPECT_EQ(guide_moves_.size(), 1u);
  seen_->dialog_answer = Result<std::optional<fs::path>>(make_error("channel closed"));
  EXPECT_EQ(video_save_as().message(), "channel closed");
}

TEST_F(CardTest, SaveAsTakesTheFrontForItsDialogAndGivesItBackWhateverTheAnswer) {
  // What happened around the dialog, in order; the give-back runs on a thread of its own.
  struct Steps {
    std::mutex m;
    std::vector<std::string> seen;
    std::optional<std::int32_t> front;
    void add(std::string s) {
      std::lock_guard l(m);
      seen.push_back(std::move(s));
    }
    std::vector<std::string> copy() {
      std::lock_guard l(m);
      return seen;
    }
  };
  auto steps = std::make_shared<Steps>();
  auto seen = seen_;
  CardDesktop d = card_desktop();
  d.front_app_pid = [steps] {
    steps->add("front?");
    std::lock_guard l(steps->m);
    return steps->front;
  };
  d.on_main = [steps](std::function<void()> job, std::chrono::milliseconds limit) {
    steps->add("main " + std::to_string(limit.count()));
    job();
    return true;
  };
  d.come_to_front = [steps] { steps->add("come to front"); };
  d.give_front_back = [steps](std::int32_t pid) { steps->add("give back " + std::to_string(pid)); };
  d.save_dialog = [steps, seen](const std::string&, const std::optional<fs::path>&) {
    steps->add("dialog");
    std::lock_guard l(seen->m);
    return seen->dialog_answer.value_or(std::optional<fs::path>{});
  };
  set_card_desktop(std::move(d));
  const fs::path r = recording();
  show_video_card(card_of(r));

  using Answer = Result<std::optional<fs::path>>;
  struct Case {
    const char* what;
    std::optional<std::int32_t> front;
    Answer answer;
    std::string error;  // empty: the command succeeds
  };
  const Case cases[] = {
      // This application itself in front: nothing to give back.
      {"cancelled, nobody else in front", std::nullopt, std::optional<fs::path>{}, ""},
      {"cancelled", 4242, std::optional<fs::path>{}, ""},
      {"the answer was lost", 4243, Answer(make_error("channel closed")), "channel closed"},
      {"saved", 4244, std::optional<fs::path>(dir_.path() / "chosen" / "mine.mp4"), ""},
  };
  std::size_t gives = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    {
      std::lock_guard l(steps->m);
      steps->seen.clear();
      steps->front = c.front;
    }
    {
      std::lock_guard l(seen_->m);
      seen_->dialog_answer = c.answer;
    }
    auto got = video_save_as();
    EXPECT_EQ(got.ok() ? std::string() : got.message(), c.error);
    const std::vector<std::string> before{"front?", "main 5000", "come to front", "dialog"};
    if (c.front) {
      const std::string give = "give back " + std::to_string(*c.front);
      ASSERT_TRUE(wait_until([&] { return steps->copy().size() == before.size() + 1; }))
          << steps->copy().size();
      auto want = before;
      want.push_back(give);
      EXPECT_EQ(steps->copy(), want);
      ++gives;
    } else {
      EXPECT_EQ(steps->copy(), before);
    }
  }
  EXPECT_EQ(gives, 3u);
  // The saved case really saved.
  EXPECT_EQ(read(dir_.path() / "chosen" / "mine.mp4"), "video");
  // No recording: no dialog, and the front is not touched.
  close_video_card();
  {
    std::lock_guard l(steps->m);
    steps->seen.clear();
    steps->front = 4245;
  }
  EXPECT_EQ(video_save_as().message(), "No recording");
  EXPECT_TRUE(steps->copy().empty());
}

TEST_F(CardTest, RevealNeedsTheFile) {
  fs::path r = recording();
  show_video_card(card_of(r));
  ASSERT_TRUE(video_reveal());
  EXPECT_EQ(seen_->revealed, std::vector<fs::path>{fs::canonical(r)});
  fs::remove(r);
  EXPECT_EQ(video_reveal().message(), "The file is not there");
  close_video_card();
  EXPECT_EQ(video_reveal().message(), "No recording on the card");
}

TEST_F(CardTest, TheGuideSideFillsOnlyTheCardOfItsRecording) {
  fs::path r = recording();
  show_video_card(card_of(r));
  EXPECT_FALSE(set_card_transcript(videos_ / "other.mp4", videos_ / "other.transcript.txt"));
  EXPECT_TRUE(set_card_transcript(r, videos_ / "t.txt"));
  EXPECT_TRUE(set_card_guide(r, card_guide_dir(r) / "INDEX.md"));
  EXPECT_EQ(current_card()->transcript, (videos_ / "t.txt").string());
  EXPECT_EQ(current_card()->guide, (card_guide_dir(r) / "INDEX.md").string());
}

TEST(CardPictures, GoInAPrivateFolder) {
  auto dir = private_picture_dir();
  ASSERT_TRUE(dir) << dir.message();
  struct stat st {};
  ASSERT_EQ(::lstat(dir->c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*private_picture_dir(), *dir);
  // Swapped for a link: a new private folder is made, the link is not used.
  fs::path moved = dir->string() + "-moved";
  fs::rename(*dir, moved);
  fs::create_symlink(moved, *dir);
  auto again = private_picture_dir();
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *dir);
  fs::remove(*dir);
  fs::remove_all(moved);
  fs::remove_all(*again);
}

}  // namespace
}  // namespace pravik::card
