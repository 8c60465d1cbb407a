// The recordings library over real files in a temporary data folder: the listing from the three
// places with exports filed under their recordings, the keep-until rules, still pictures asked for
// once, save and delete with their side files, hostile paths, and a save onto another file system.
#include "app/library/recordings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "app/clipboard/store.h"
#include "app/commands/registry.h"
#include "app/library/register_commands.h"
#include "app/paste/headless_desktop.h"
#include "app/paste/paste.h"
#include "library_fixtures.h"
#include "support/ci_skip.h"
#include "support/inline_dispatch.h"

namespace pravik::library {
namespace {

using commands::Json;
using fixtures::write;

constexpr const char* kRec = "Recording-2026-03-07-at-14.05.09";

class RecordingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = root_.path() / "data";
    videos_ = data_ / "videos";
    save_ = root_.path() / "saved";
    fs::create_directories(videos_);
    settings_.save_dir = save_.string();
    install_env();
    commands::command_type_collector(registry_);
    register_library_commands(registry_);
    ASSERT_TRUE(registry_.problems().empty()) << registry_.problems().front();
  }
  void TearDown() override {
    wait_for_still_workers();
    set_library_env({});
  }

  void install_env() {
    LibraryEnv e;
    e.data_dir = [this]() -> std::optional<fs::path> { return data_; };
    e.video_settings = [this] { return settings_; };
    e.recording_supported = [] { return true; };
    e.videos_folder = [this]() -> std::optional<fs::path> { return root_.path() / "Videos"; };
    e.frame_picture = [this](const fs::path&, const fs::path& folder) -> std::optional<fs::path> {
      ++frames_drawn_;
      write(folder / "frame-1.png", "png");
      return folder / "frame-1.png";
    };
    e.transcribe_later = [this](const fs::path&) -> Status {
      ++transcripts_started_;
      return {};
    };
    e.play_sound = [this](capture::EventSound kind) { sounds_.push_back(kind); };
    set_library_env(std::move(e));
  }

  // A copy of a made video under `to`, with a modification time `age_days` ago.
  fs::path put(const std::string& kind, const fs::path& to) {
    fs::create_directories(to.parent_path());
    fs::copy_file(fixtures::Videos::get(kind), to, fs::copy_options::overwrite_existing);
    return to;
  }
  void clip(const fs::path& file, bool pinned = false) {
    clipboard::ClipStore store(data_);
    ASSERT_TRUE(store.prepare().ok());
    clipboard::NewClip c;
    c.kind = clipboard::ClipKind::video;
    c.file_paths = {file.string()};
    c.copied_at = 1000 + clips_++;
    c.content_key = file.string();
    auto added = store.add(c);
    ASSERT_TRUE(added.ok()) << added.message();
    if (pinned) {
      ASSERT_TRUE(store.set_pinned(added->clip.id, true).ok());
    }
  }
  const RecordingItem* find(const RecordingsList& l, const fs::path& p) {
    for (const auto& i : l.items)
      if (i.path == p.string()) return &i;
    return nullptr;
  }
  commands::Outcome call(const std::string& name, Json payload) { return call_(name, std::move(payload)); }

  pravik::testing::TempDir root_{"library-rec"};
  fs::path data_, videos_, save_;
  recording::VideoSettings settings_;
  std::atomic<int> frames_drawn_{0};
  std::atomic<int> transcripts_started_{0};
  std::vector<capture::EventSound> sounds_;  // played on the command's own thread
  int clips_ = 0;
  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  pravik::testing::InlineDispatch call_{registry_, states_};
};

TEST_F(RecordingsTest, ListingFilesExportsUnderTheirRecordings) {
  const auto raw = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  const auto styled = put("mp4b", videos_ / (std::string(kRec) + "-styled.mp4"));
  const auto gif = put("gif", videos_ / (std::string(kRec) + "-styled-2.gif"));
  write(videos_ / (std::string(kRec) + ".transcript.txt"), "\n[0:00.0] Hello there.\n[0:01.2] Bye.\n\n");
  write(fs::path(styled.string() + ".edit.json"), "{\"version\": 1}");
  // In the save folder: a recording of the program's and one that is not.
  const auto saved = put("mp4", save_ / "Recording-2026-01-02-at-10.11.12.mp4");
  put("mp4", save_ / "holiday.mp4");
  // From the clipboard: a recording elsewhere with its transcript, a plain video, a .mov.
  const auto elsewhere = put("mp4b", root_.path() / "else" / "talk.mp4");
  write(root_.path() / "else" / "talk.transcript.txt", "[0:00.0] A talk.");
  const auto plain = put("mp4", root_.path() / "else" / "plain.mp4");
  const auto mov = put("mp4", root_.path() / "else" / "Recording-2026-01-03-at-10.11.12.mov");
  clip(elsewhere);
  clip(plain);
  clip(mov);

  const RecordingsList list = list_recordings();
  EXPECT_TRUE(list.supported);
  EXPECT_TRUE(list.transcribes);
  EXPECT_EQ(list.save_dir, save_.string());
  ASSERT_EQ(list.items.size(), 3u);
  const RecordingItem* r = find(list, raw);
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->named_by_date);
  EXPECT_FALSE(r->edited_copy);
  EXPECT_EQ(r->transcript, "[0:00.0] Hello there.\n[0:01.2] Bye.");
  EXPECT_FALSE(r->can_transcribe);  // it has a transcript
  EXPECT_FALSE(r->saved_in);
  ASSERT_TRUE(r->kept_until_ms);  // a Studio recording: 30 days after its modification time
  EXPECT_EQ(*r->kept_until_ms, *modified_ms(raw) + 30ll * 86400000);
  EXPECT_NEAR(r->seconds, fixtures::Videos::probed_seconds(raw), 0.05);
  EXPECT_EQ(r->width, 320u);
  ASSERT_EQ(r->exports.size(), 2u);
  for (const auto& x : r->exports) {
    if (x.path == styled.string()) {
      EXPECT_FALSE(x.is_gif);
      EXPECT_TRUE(x.has_edit);
      EXPECT_NEAR(x.seconds, fixtures::Videos::probed_seconds(styled), 0.05);
      EXPECT_EQ(x.height, 360u);
    } else {
      EXPECT_EQ(x.path, gif.string());
      EXPECT_TRUE(x.is_gif);
      EXPECT_FALSE(x.has_edit);
      EXPECT_NEAR(x.seconds, fixtures::Videos::probed_seconds(gif), 0.11);
    }
  }
  EXPECT_GE(r->exports[0].made_at_ms, r->exports[1].made_at_ms);

  const RecordingItem* s = find(list, saved);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->saved_in, save_.string());
  EXPECT_FALSE(s->kept_until_ms);
  EXPECT_FALSE(s->can_transcribe);
  const RecordingItem* e = find(list, elsewhere);
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->named_by_date);
  EXPECT_EQ(e->transcript, "[0:00.0] A talk.");
  // Newest first by the name's date; the clip has only its file's date, which is today.
  EXPECT_EQ(list.items[0].path, elsewhere.string());
  EXPECT_EQ(list.items[1].path, raw.string());
  EXPECT_EQ(list.items[2].path, saved.string());

  // The JSON the page reads has every key, absent values as null.
  const auto j = to_json(list);
  EXPECT_TRUE(j["items"][1]["savedIn"].is_null());
  EXPECT_TRUE(j["items"][1]["picture"].is_null());
  EXPECT_EQ(j["items"][1]["exports"].size(), 2u);
}

TEST_F(RecordingsTest, ExportsPreferTheCopyInTheirOwnFolderAndStandAloneWithoutOne) {
  const auto own = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  const auto there = put("mp4", save_ / (std::string(kRec) + ".mp4"));
  const auto styled_saved = put("mp4b", save_ / (std::string(kRec) + "-styled.mp4"));
  const auto styled_own = put("mp4b", videos_ / (std::string(kRec) + "-styled-3.mp4"));
  auto list = list_recordings();
  ASSERT_EQ(list.items.size(), 2u);
  // Equal times: the copy in the recordings folder, listed first, sorts by path.
  ASSERT_NE(find(list, there), nullptr);
  ASSERT_EQ(find(list, there)->exports.size(), 1u);
  EXPECT_EQ(find(list, there)->exports[0].path, styled_saved.string());
  ASSERT_EQ(find(list, own)->exports.size(), 1u);
  EXPECT_EQ(find(list, own)->exports[0].path, styled_own.string());

  // Without its own recording the export goes to the copy in the save folder; without any, it
  // stands alone.
  fs::remove(own);
  list = list_recordings();
  ASSERT_EQ(find(list, there)->exports.size(), 2u);
  fs::remove(there);
  list = list_recordings();
  const RecordingItem* alone = find(list, styled_own);
  ASSERT_NE(alone, nullptr);
  EXPECT_TRUE(alone->edited_copy);
  EXPECT_TRUE(alone->exports.empty());
}

TEST_F(RecordingsTest, KeepUntilFollowsKindPinAndSettings) {
  const auto instant = put("mp4", videos_ / "Recording-2026-03-07-at-14.05.10.mp4");
  write(fs::path(instant.string() + ".media") / "instant.txt", "");
  const auto pinned = put("mp4", videos_ / "Recording-2026-03-07-at-14.05.11.mp4");
  clip(pinned, true);
  settings_.instant_keep_days = 7;
  auto list = list_recordings();
  EXPECT_EQ(find(list, instant)->kept_until_ms, *modified_ms(instant) + 604800000ll);
  EXPECT_FALSE(find(list, pinned)->kept_until_ms);
  EXPECT_TRUE(find(list, instant)->can_transcribe);
  settings_.instant_keep_days.reset();
  settings_.transcribe = false;
  list = list_recordings();
  EXPECT_FALSE(find(list, instant)->kept_until_ms);
  EXPECT_FALSE(find(list, instant)->can_transcribe);
  EXPECT_FALSE(list.transcribes);
}

// A Studio recording and an Instant take of the program's own with no picture each get a still of
// their first frame, once, and so does one saved to the program's folder; a take with guide pictures
// shows its guide's first one, a GIF shows itself, and nothing is written beside a copied video in
// another folder. Only the Studio recording's guide is told done (a take's guide may still be in the
// making); the list is told of every still.
TEST_F(RecordingsTest, StillsAreAskedForOncePerRecording) {
  std::mutex m;
  std::vector<std::string> guide_done, stills_told;
  {
    LibraryEnv e = library_env();
    e.guide_state = [&](const fs::path& p, const std::string& state) {
      std::lock_guard l(m);
      if (state == "done") guide_done.push_back(p.string());
    };
    e.still_made = [&](const fs::path& p) {
      std::lock_guard l(m);
      stills_told.push_back(p.string());
    };
    set_library_env(std::move(e));
  }
  const auto studio = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  put("mp4", fs::path(studio.string() + ".media") / "clean.mp4");
  const auto instant = put("mp4", videos_ / "Recording-2026-03-07-at-14.06.00.mp4");
  const auto guided = put("mp4", videos_ / "Recording-2026-03-07-at-14.07.00.mp4");
  write(videos_ / "Recording-2026-03-07-at-14.07.00.agent" / "frames" / "frame-1.png", "png");
  const auto gif = put("gif", videos_ / "Recording-2026-03-07-at-14.08.00.gif");
  const auto saved = put("mp4", save_ / "Recording-2026-03-07-at-14.09.00.mp4");
  const auto copied = put("mp4", root_.path() / "elsewhere" / "Recording-2026-03-07-at-14.10.00.mp4");
  clip(copied);
  ASSERT_TRUE(find(list_recordings(), copied));
  (void)list_recordings();
  wait_for_still_workers();
  EXPECT_EQ(frames_drawn_.load(), 3);
  auto list = list_recordings();
  for (const auto& p : {studio, instant, saved}) {
    ASSERT_TRUE(find(list, p)->picture) << p;
    EXPECT_EQ(*find(list, p)->picture, (fs::path(p.string() + ".media") / "still" / "frame-1.png").string());
  }
  ASSERT_TRUE(find(list, guided)->picture);
  EXPECT_NE(find(list, guided)->picture->find(".agent"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(gif.string() + ".media")));
  EXPECT_FALSE(fs::exists(fs::path(copied.string() + ".media")));
  EXPECT_FALSE(find(list, copied)->picture);
  wait_for_still_workers();
  EXPECT_EQ(frames_drawn_.load(), 3);
  std::lock_guard l(m);
  EXPECT_EQ(guide_done, std::vector<std::string>{studio.string()});
  std::sort(stills_told.begin(), stills_told.end());
  std::vector<std::string> want{studio.string(), instant.string(), saved.string()};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(stills_told, want);
}

// The listing never waits for a still: while the recorder is still drawing it, the list answers
// with the placeholder, and the picture is there on the listing after the list is told.
TEST_F(RecordingsTest, AListingDoesNotWaitForItsStills) {
  std::mutex m;
  std::condition_variable cv;
  bool go_on = false, told = false;
  {
    LibraryEnv e = library_env();
    e.frame_picture = [&](const fs::path&, const fs::path& folder) -> std::optional<fs::path> {
      std::unique_lock l(m);
      cv.wait_for(l, std::chrono::seconds(60), [&] { return go_on; });
      write(folder / "frame-1.png", "png");
      return folder / "frame-1.png";
    };
    e.still_made = [&](const fs::path&) {
      std::lock_guard l(m);
      told = true;
      cv.notify_all();
    };
    set_library_env(std::move(e));
  }
  const auto instant = put("mp4", videos_ / "Recording-2026-03-07-at-14.06.00.mp4");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(find(list_recordings(), instant)->picture);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  {
    std::unique_lock l(m);
    go_on = true;
    cv.notify_all();
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return told; }));
  }
  EXPECT_TRUE(find(list_recordings(), instant)->picture);
}

TEST_F(RecordingsTest, SaveMovesSideFilesAndNeverReplaces) {
  const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  write(videos_ / (std::string(kRec) + ".transcript.txt"), "[0:00.0] Words.");
  write(fs::path(p.string() + ".events.json"), "{}");
  write(fs::path(p.string() + ".edit.json"), "{}");
  write(fs::path(p.string() + ".media") / "clean.mp4", "c");
  write(videos_ / (std::string(kRec) + ".agent") / "INDEX.md", "# Guide");
  // Someone else's file of the same name is already in the save folder.
  write(save_ / (std::string(kRec) + ".mp4"), "not ours");

  auto answer = call("recording_save", {{"path", p.string()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  const fs::path d = save_ / (std::string(kRec) + "-2.mp4");
  EXPECT_EQ(answer.value["path"], d.string());
  EXPECT_EQ(answer.value["savedIn"], save_.string());
  EXPECT_TRUE(answer.value["keptUntilMs"].is_null());
  EXPECT_EQ(answer.value["canTranscribe"], false);
  EXPECT_EQ(fixtures::run("cat '" + (save_ / (std::string(kRec) + ".mp4")).string() + "'"), "not ours");
  EXPECT_FALSE(fs::exists(p));
  for (const auto& side :
       {fs::path(d.string() + ".events.json"), fs::path(d.string() + ".edit.json"),
        fs::path(d.string() + ".media") / "clean.mp4", save_ / (std::string(kRec) + "-2.transcript.txt"),
        save_ / (std::string(kRec) + "-2.agent") / "INDEX.md"})
    EXPECT_TRUE(fs::exists(side)) << side;
  EXPECT_TRUE(fs::is_empty(videos_));

  EXPECT_EQ(call("recording_save", {{"path", d.string()}}).value, "That recording is already saved");
  settings_.save_dir.reset();
  const auto q = put("mp4", videos_ / "Recording-2026-03-07-at-14.05.12.mp4");
  auto to_videos = call("recording_save", {{"path", q.string()}});
  ASSERT_TRUE(to_videos.ok) << to_videos.value;
  EXPECT_EQ(to_videos.value["savedIn"], (root_.path() / "Videos" / "Pravik").string());
}

TEST_F(RecordingsTest, SaveOntoAnotherFileSystemAndItsRetry) {
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(root_.path().c_str(), &a), 0);
  if (::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev) PRAVIK_SKIP_UNLESS_CI("no second file system");
  // The save folder on the memory file system, removed at the end whatever happens.
  std::string pattern = "/dev/shm/pravik-library-XXXXXX";
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  const fs::path other = pattern;
  struct Gone {
    fs::path p;
    ~Gone() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } gone{other};
  settings_.save_dir = other.string();
  const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  write(fs::path(p.string() + ".media") / "clean.mp4", "c");
  auto answer = call("recording_save", {{"path", p.string()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_EQ(answer.value["path"], (other / (std::string(kRec) + ".mp4")).string());
  EXPECT_FALSE(fs::exists(p));
  EXPECT_FALSE(fs::exists(p.string() + ".media"));
  EXPECT_TRUE(fs::exists(other / (std::string(kRec) + ".mp4.media") / "clean.mp4"));

  // A move that copied but left the original behind: the retry finishes it without a "-2" copy.
  const auto again = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  auto retry = call("recording_save", {{"path", again.string()}});
  ASSERT_TRUE(retry.ok) << retry.value;
  EXPECT_EQ(retry.value["path"], (other / (std::string(kRec) + ".mp4")).string());
  EXPECT_FALSE(fs::exists(other / (std::string(kRec) + "-2.mp4")));
  EXPECT_FALSE(fs::exists(again));
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The guide's page names the recording, its guide folder and its transcript by absolute path; after a
// save every one of them names the new place, on the same file system and across to another.
TEST_F(RecordingsTest, SaveTellsTheGuideWhereTheRecordingWent) {
  struct stat here {
  }, shm{};
  ASSERT_EQ(::stat(root_.path().c_str(), &here), 0);
  const bool other_fs = ::stat("/dev/shm", &shm) == 0 && here.st_dev != shm.st_dev;
  std::string pattern = "/dev/shm/pravik-library-XXXXXX";
  std::optional<fs::path> other;
  if (other_fs && ::mkdtemp(pattern.data())) other = fs::path(pattern);
  struct Gone {
    std::optional<fs::path> p;
    ~Gone() {
      std::error_code ec;
      if (p) fs::remove_all(*p, ec);
    }
  } gone{other};
  std::vector<fs::path> folders = {save_};
  if (other) folders.push_back(*other);
  for (const auto& folder : folders) {
    SCOPED_TRACE(folder.string());
    settings_.save_dir = folder.string();
    // Taken: the save lands on "-2", so the page must follow the renamed file, not the old name.
    write(folder / (std::string(kRec) + ".mp4"), "someone else's");
    const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
    const auto old_guide = videos_ / (std::string(kRec) + ".agent");
    const auto old_transcript = videos_ / (std::string(kRec) + ".transcript.txt");
    write(old_transcript, "[0:00.0] Words.");
    write(old_guide / "INDEX.md", "# Guide\nVideo: " + p.string() +
                                      "\nFrames: " + (old_guide / "frames").string() +
                                      "\nTranscript: " + old_transcript.string() + "\n");
    auto answer = call("recording_save", {{"path", p.string()}});
    ASSERT_TRUE(answer.ok) << answer.value;
    const fs::path d = folder / (std::string(kRec) + "-2.mp4");
    ASSERT_EQ(answer.value["path"], d.string());
    const auto page = read_text(folder / (std::string(kRec) + "-2.agent") / "INDEX.md");
    EXPECT_EQ(page, "# Guide\nVideo: " + d.string() +
                        "\nFrames: " + (folder / (std::string(kRec) + "-2.agent") / "frames").string() +
                        "\nTranscript: " + (folder / (std::string(kRec) + "-2.transcript.txt")).string() +
                        "\n");
    EXPECT_EQ(page.find(videos_.string()), std::string::npos);
    EXPECT_FALSE(fs::exists(old_guide));
  }
}

// Copying a screenshot is heard: the copied sound when the clipboard took it, the error sound for
// every failure, a refused or vanished path included.
TEST_F(RecordingsTest, ScreenshotCopyPlaysItsSound) {
  auto clipboard = std::make_shared<paste::HeadlessClipboard>();
  paste::PasteEnvironment env;
  env.clipboard = clipboard;
  paste::set_paste_environment(env);
  struct Reset {
    ~Reset() { paste::set_paste_environment({}); }
  } reset;
  const auto shot = data_ / "stories" / "Recording-1" / "1.png";
  write(shot, "\x89PNG\r\n\x1a\n");
  write(root_.path() / "outside.png", "x");
  struct Case {
    const char* what;
    std::string path;
    bool refuse_writes;
    bool ok;
    capture::EventSound sound;
  };
  for (const Case& c :
       {Case{"taken", shot.string(), false, true, capture::EventSound::copied},
        Case{"the clipboard refuses", shot.string(), true, false, capture::EventSound::error},
        Case{"not ours", (root_.path() / "outside.png").string(), false, false, capture::EventSound::error},
        Case{"gone", (data_ / "stories" / "gone.png").string(), false, false, capture::EventSound::error}}) {
    sounds_.clear();
    clipboard->fail_writes = c.refuse_writes;
    auto answer = call("screenshots_copy", {{"path", c.path}});
    EXPECT_EQ(answer.ok, c.ok) << c.what << ": " << answer.value;
    EXPECT_EQ(sounds_, std::vector<capture::EventSound>{c.sound}) << c.what;
  }
}

// The pages' files are answered as the checked file itself, for the shell to stream; anything that
// is not one of the library's own files is refused.
TEST_F(RecordingsTest, LibraryFilesNameOnlyTheLibrarysOwn) {
  const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  const auto gif = put("gif", videos_ / (std::string(kRec) + "-styled.gif"));
  write(data_ / "stories" / "Recording-1" / "1.png", "png");
  const auto outside = put("mp4", root_.path() / "elsewhere" / "holiday.mp4");
  fs::create_symlink(outside, videos_ / "Recording-2026-03-07-at-14.05.14.mp4");
  write(root_.path() / "elsewhere" / "a.png", "png");
  auto encoded = [](const fs::path& f) {
    std::string out;
    for (unsigned char c : f.string()) {
      if (c == ' ' || c >= 0x80) {
        char buf[4];
        std::snprintf(buf, sizeof buf, "%%%02X", c);
        out += buf;
      } else {
        out += char(c);
      }
    }
    return out;
  };
  auto served = library_file(encoded(p));
  ASSERT_TRUE(served.ok()) << served.message();
  EXPECT_EQ(served->file, fs::canonical(p));
  EXPECT_EQ(served->mime, "video/mp4");
  EXPECT_EQ(library_file(encoded(gif))->mime, "image/gif");
  EXPECT_EQ(library_file(encoded(data_ / "stories" / "Recording-1" / "1.png"))->mime, "image/png");
  // Served by where it lies (the recordings or the save folder), never by a name that looks right.
  const auto saved = put("mp4", save_ / "Recording-2026-03-07-at-14.05.20.mp4");
  EXPECT_EQ(library_file(encoded(saved))->file, fs::canonical(saved));
  const auto named = put("mp4", root_.path() / "elsewhere" / "Recording-2026-03-07-at-14.05.15.mp4");
  write(root_.path() / "elsewhere" / "Recording-2026-03-07-at-14.05.15.transcript.txt", "x");
  ASSERT_TRUE(checked_recording_path(named.string()));
  for (const fs::path& refused :
       {named, outside, fs::path(videos_ / "Recording-2026-03-07-at-14.05.14.mp4"),
        fs::path(videos_ / ".." / ".." / "elsewhere" / "holiday.mp4"), root_.path() / "elsewhere" / "a.png",
        fs::path(videos_ / "gone.mp4"), fs::path(videos_)})
    EXPECT_FALSE(library_file(encoded(refused)).ok()) << refused;
}

TEST_F(RecordingsTest, DeleteTakesSideFilesAndRefusesSavedOnes) {
  const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  write(videos_ / (std::string(kRec) + ".transcript.txt"), "x");
  write(fs::path(p.string() + ".events.json"), "{}");
  write(fs::path(p.string() + ".media") / "still" / "a.png", "x");
  write(videos_ / (std::string(kRec) + ".agent") / "frames" / "frame-1.png", "x");
  // A link inside the guide must go as a link: what it points at stays.
  write(root_.path() / "precious.txt", "keep");
  fs::create_symlink(root_.path() / "precious.txt", videos_ / (std::string(kRec) + ".agent") / "link");
  auto answer = call("recording_delete", {{"path", p.string()}});
  ASSERT_TRUE(answer.ok) << answer.value;
  EXPECT_TRUE(fs::is_empty(videos_));
  EXPECT_TRUE(fs::exists(root_.path() / "precious.txt"));

  const auto saved = put("mp4", save_ / (std::string(kRec) + ".mp4"));
  EXPECT_EQ(call("recording_delete", {{"path", saved.string()}}).value,
            "A saved recording is deleted in the file manager, not here");
  EXPECT_TRUE(fs::exists(saved));
  // A file no item can be built of is left alone.
  write(videos_ / "Recording-2026-03-07-at-14.05.13.mp4", "not a video");
  EXPECT_FALSE(
      call("recording_delete", {{"path", (videos_ / "Recording-2026-03-07-at-14.05.13.mp4").string()}}).ok);
  EXPECT_TRUE(fs::exists(videos_ / "Recording-2026-03-07-at-14.05.13.mp4"));
}

TEST_F(RecordingsTest, HostilePathsAreRefused) {
  const auto outside = put("mp4", root_.path() / "elsewhere" / (std::string(kRec) + ".mp4"));
  write(root_.path() / "elsewhere" / (std::string(kRec) + ".transcript.txt"), "x");
  fs::create_symlink(outside, videos_ / "Recording-2026-03-07-at-14.05.14.mp4");
  write(root_.path() / "notes.txt", "x");
  struct Case {
    const char* what;
    std::string path;
  };
  for (const Case& c :
       {Case{"dot-dot out of the folder",
             (videos_ / ".." / ".." / "elsewhere" / (std::string(kRec) + ".mp4")).string()},
        Case{"a link out of the folder", (videos_ / "Recording-2026-03-07-at-14.05.14.mp4").string()},
        Case{"another folder", outside.string()},
        Case{"not a recording's name", (root_.path() / "notes.txt").string()},
        Case{"relative", "videos/" + std::string(kRec) + ".mp4"}, Case{"empty", ""}}) {
    auto answer = call("recording_delete", {{"path", c.path}});
    EXPECT_FALSE(answer.ok) << c.what;
    EXPECT_TRUE(fs::exists(outside)) << c.what;
    EXPECT_TRUE(fs::exists(root_.path() / "elsewhere" / (std::string(kRec) + ".transcript.txt"))) << c.what;
  }
  EXPECT_TRUE(fs::exists(root_.path() / "notes.txt"));
  for (const char* bad : {"", "relative.mp4", "/x/a.txt", "/x/a.mov", "/x/holiday.MP4"})
    EXPECT_EQ(call("recording_open", {{"path", bad}}).value, "That is not a recording") << bad;
  EXPECT_TRUE(checked_recording_path((videos_ / "Recording-2025-01-02-at-10.11.12.mp4").string()));
  EXPECT_EQ(call("recording_copy", {{"path", (videos_ / "x.mp4").string()}}).value,
            "That recording is no longer there");
  // A file that passes by its name or its transcript but lies elsewhere is not copied.
  for (const std::string& elsewhere :
       {outside.string(), (videos_ / "Recording-2026-03-07-at-14.05.14.mp4").string()})
    EXPECT_EQ(call("recording_copy", {{"path", elsewhere}}).value, "That is not a recording") << elsewhere;
  fs::create_directory(videos_ / "folder.mp4");
  EXPECT_EQ(call("recording_copy", {{"path", (videos_ / "folder.mp4").string()}}).value,
            "That recording is no longer there");
}

TEST_F(RecordingsTest, TranscriptAskedTwiceStartsOnce) {
  const auto p = put("mp4", videos_ / (std::string(kRec) + ".mp4"));
  ASSERT_TRUE(call("recording_transcribe", {{"path", p.string()}}).ok);
  ASSERT_TRUE(call("recording_transcribe", {{"path", p.string()}}).ok);
  EXPECT_EQ(transcripts_started_.load(), 1);
  // The claim goes about half a second later; wait for it with room to spare.
  for (int i = 0; i < 200 && transcript_claimed(p); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(transcript_claimed(p));
  write(videos_ / (std::string(kRec) + ".transcript.txt"), "[0:00.0] Done.");
  EXPECT_EQ(call("recording_transcribe", {{"path", p.string()}}).value,
            "A transcript cannot be made for that recording");
}

TEST(ExportCopy, SameFileCopiesNothingAndFailureLeavesNoPart) {
  pravik::testing::TempDir dir("library-export");
  const auto src = dir.path() / "a-styled.mp4";
  write(src, "video");
  EXPECT_TRUE(export_copy_job(src, src).ok());
  EXPECT_TRUE(export_copy_job(src, dir.path() / "out.mp4").ok());
  EXPECT_FALSE(fs::exists(dir.path() / "out.mp4.part"));
  auto failed = export_copy_job(src, dir.path() / "missing" / "out.mp4");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(
      failed.message().rfind("Could not copy to " + (dir.path() / "missing" / "out.mp4").string() + ": ", 0),
      0u);
  EXPECT_FALSE(fs::exists(dir.path() / "missing" / "out.mp4.part"));
}

}  // namespace
}  // namespace pravik::library
