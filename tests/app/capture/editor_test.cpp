// The annotation editor's commands with their neighbours replaced by recorders: what Copy does with
// and without a dictation, Save and Save to Pictures, the close request, the set-up's practice
// event, the pictures the pages may load, and the Base64 the page sends.
#include "app/capture/editor.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "app/capture/png.h"
#include "app/capture/story.h"
#include "shell/core/main_thread.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"

namespace pravik::capture {
namespace {

using pravik::testing::wait_until;

namespace fs = std::filesystem;

std::string encode_base64(const std::string& in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out += abc[(n >> s) & 63];
  }
  if (i + 1 == in.size()) {
    const uint32_t n = uint8_t(in[i]) << 16;
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    const uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += abc[(n >> s) & 63];
    out += "=";
  }
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::string picture_png() {
  Rgba img{6, 4, std::vector<uint8_t>(6 * 4 * 4, 200)};
  return *encode_png(img);
}

bool has_chunk(const std::string& png, const std::string& type) {
  auto chunks = png_chunks(png);
  if (!chunks) return false;
  for (const auto& c : *chunks)
    if (c.type == type) return true;
  return false;
}

uint32_t density(const std::string& png) {
  auto chunks = png_chunks(png);
  for (const auto& c : *chunks)
    if (c.type == "pHYs") {
      const auto* p = reinterpret_cast<const unsigned char*>(png.data() + c.offset + 8);
      return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
  return 0;
}

// Records what the editor asks of its neighbours.
struct Recorder {
  std::mutex m;
  std::vector<std::string> sounds, closed, shown;
  std::vector<std::pair<std::string, std::string>> events;  // event, window
  std::vector<fs::path> clipboard_files;
  std::vector<std::string> clipboard_bytes;
  bool recording = false;
  bool setup_open = false;
  Status clipboard_answer;
  std::optional<fs::path> dialog_choice;

  std::vector<std::string> copy_of(std::vector<std::string>& v) {
    std::lock_guard l(m);
    return v;
  }
};

class Editor : public ::testing::Test {
 protected:
  void SetUp() override {
    shell::mark_main_thread();  // the clipboard jobs run in place
    reset_editors_for_tests();
    (void)take_story_session();
    data_ = tmp_.path() / "data";
    shots_ = tmp_.path() / "Pictures" / "Screenshots";
    fs::create_directories(data_);
    EditorHooks h;
    auto r = rec_;
    h.dictation_recording = [r] { return r->recording; };
    h.data_dir = [d = data_] { return std::optional<fs::path>(d); };
    h.screenshots_dir = [d = shots_] { return std::optional<fs::path>(d); };
    h.setup_window_open = [r] { return r->setup_open; };
    h.emit = [r](const commands::PageEvent& e, std::string_view w) {
      std::lock_guard l(r->m);
      r->events.emplace_back(e.name(), w);
    };
    h.save_dialog = [r](const std::string&) -> Result<std::optional<fs::path>> { return r->dialog_choice; };
    h.put_png_bytes = [r](const std::string& png) {
      std::lock_guard l(r->m);
      r->clipboard_bytes.push_back(png);
      return r->clipboard_answer;
    };
    h.put_png_file = [r](const fs::path& p) {
      std::lock_guard l(r->m);
      r->clipboard_files.push_back(p);
      return r->clipboard_answer;
    };
    h.play_sound = [r](std::string_view s) {
      std::lock_guard l(r->m);
      r->sounds.emplace_back(s);
    };
    h.make_window = [](const std::string&, int, int) { return Status{}; };
    h.show_window = [r](const std::string& label) {
      std::lock_guard l(r->m);
      r->shown.push_back(label);
    };
    h.close_window = [r](const std::string& label) {
      std::lock_guard l(r->m);
      r->closed.push_back(label);
    };
    set_editor_hooks(std::move(h));
  }
  void TearDown() override {
    set_editor_hooks({});
    (void)take_story_session();
  }

  // An editor on a fresh scratch picture.
  std::string open_editor(std::optional<StoryTarget> story = std::nullopt, double scale = 1.0) {
    const fs::path p = tmp_.path() / ("scratch-" + std::to_string(++scratch_) + ".png");
    std::ofstream(p, std::ios::binary) << picture_png();
    auto label = open_annotation_editor(p, story, scale);
    EXPECT_TRUE(label.ok()) << label.message();
    return label.ok() ? *label : std::string();
  }
  bool closed(const std::string& label) {
    return wait_until([&] {
      auto c = rec_->copy_of(rec_->closed);
      return std::find(c.begin(), c.end(), label) != c.end();
    });
  }

  testing::TempDir tmp_{"editor"};
  fs::path data_, shots_;
  std::shared_ptr<Recorder> rec_ = std::make_shared<Recorder>();
  int scratch_ = 0;
};

TEST_F(Editor, OpensOnlyOnAPictureAndAnswersItsImage) {
  const fs::path not_png = tmp_.path() / "words.png";
  std::ofstream(not_png) << "these are words, not a picture";
  auto refused = open_annotation_editor(not_png, std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "The screenshot is not a readable PNG");

  EXPECT_EQ(editor_image("annotation_editor_999"), std::nullopt);
  const std::string label = open_editor(StoryTarget{7, 1200}, 2.0);
  ASSERT_EQ(label.rfind("annotation_editor_", 0), 0u);
  auto image = editor_image(label);
  ASSERT_TRUE(image);
  EXPECT_EQ(image->scale, 2.0);
  EXPECT_TRUE(image->story);
  EXPECT_TRUE(fs::exists(image->path));
  // Shown once, at the first ready.
  editor_ready(label);
  editor_ready(label);
  EXPECT_EQ(rec_->copy_of(rec_->shown), std::vector<std::string>{label});
}

TEST_F(Editor, CopyOutsideADictationKeepsTheFileAndPutsItOnTheClipboard) {
  const std::string label = open_editor(std::nullopt, 2.0);
  const fs::path picture = editor_entry(label)->path;
  ASSERT_TRUE(editor_copy(label, encode_base64(picture_png())).ok());
  ASSERT_EQ(rec_->clipboard_files.size(), 1u);
  const fs::path kept = rec_->clipboard_files[0];
  EXPECT_EQ(kept.parent_path().filename(), "copied-screenshots");
  const std::string png = read_file(kept);
  EXPECT_EQ(density(png), 5669u);
  EXPECT_TRUE(has_chunk(png, "tEXt"));
  EXPECT_TRUE(decode_png(png).ok());
  EXPECT_EQ(rec_->copy_of(rec_->sounds), std::vector<std::string>{"copied"});
  EXPECT_TRUE(closed(label));
  // The scratch picture goes with the window.
  EXPECT_TRUE(wait_until([&] { return !fs::exists(picture); }));
  EXPECT_EQ(editor_entry(label), std::nullopt);
}

// The main window may call every command: its copy goes to the clipboard, and the main window
// stays open (only an editor's own window closes when its picture is copied).
TEST_F(Editor, ACopyFromTheMainWindowLeavesItOpen) {
  ASSERT_TRUE(editor_copy("main", encode_base64(picture_png())).ok());
  EXPECT_EQ(rec_->clipboard_files.size(), 1u);
  const std::string label = open_editor();
  ASSERT_TRUE(editor_copy(label, encode_base64(picture_png())).ok());
  ASSERT_TRUE(closed(label));
  const auto c = rec_->copy_of(rec_->closed);
  EXPECT_EQ(std::count(c.begin(), c.end(), "main"), 0);
}

TEST_F(Editor, CopyGoesIntoTheDictationItWasOpenedFor) {
  const uint64_t session = next_dictation_session();
  const std::string label = open_editor(StoryTarget{session, 5230});
  ASSERT_TRUE(editor_copy(label, encode_base64(picture_png())).ok());
  EXPECT_TRUE(rec_->clipboard_files.empty());
  EXPECT_TRUE(fs::exists(session_story_dir(data_, session) / "01.png"));
  EXPECT_TRUE(fs::exists(session_story_dir(data_, session) / "01.thumb.png"));
  bool announced = false;
  for (const auto& [e, w] : rec_->events)
    announced = announced || (e == "story-shot-added" && w == "recording_overlay");
  EXPECT_TRUE(announced);
  EXPECT_TRUE(closed(label));
}

TEST_F(Editor, CopyFromAnEndedDictationJoinsTheOneRecordingNow) {
  const uint64_t old_session = next_dictation_session();
  const std::string label = open_editor(StoryTarget{old_session, 100});
  const uint64_t now = next_dictation_session();
  rec_->recording = true;
  recorded_sample_count() = 16 * 3000;
  ASSERT_TRUE(editor_copy(label, encode_base64(picture_png())).ok());
  EXPECT_TRUE(fs::exists(session_story_dir(data_, now) / "01.png"));
  EXPECT_FALSE(fs::exists(session_story_dir(data_, old_session)));
  auto open = take_story_session();
  ASSERT_TRUE(open);
  ASSERT_EQ(open->shots.size(), 1u);
  EXPECT_EQ(open->shots[0].ms, 3000u);
}

TEST_F(Editor, FailuresSayWhyAndKeepTheEditorOpen) {
  const std::string label = open_editor();
  // Bad Base64: nothing written, no sound.
  auto bad = editor_copy(label, "not*base64!");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(rec_->copy_of(rec_->sounds).empty());
  EXPECT_FALSE(fs::exists(data_ / "copied-screenshots") && !fs::is_empty(data_ / "copied-screenshots"));
  // The clipboard refuses: the error sound and text, the window stays.
  rec_->clipboard_answer = make_error("The clipboard refused the screenshots");
  auto refused = editor_copy(label, encode_base64(picture_png()));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "The clipboard refused the screenshots");
  EXPECT_EQ(rec_->copy_of(rec_->sounds), std::vector<std::string>{"error"});
  EXPECT_TRUE(editor_entry(label).has_value());
  EXPECT_TRUE(rec_->copy_of(rec_->closed).empty());
}

TEST_F(Editor, SaveToPicturesNeverReplacesAFile) {
  const std::string label = open_editor();
  const std::string b64 = encode_base64(picture_png());
  auto first = editor_save_default(label, b64);
  auto second = editor_save_default(label, b64);
  ASSERT_TRUE(first.ok()) << first.message();
  ASSERT_TRUE(second.ok()) << second.message();
  EXPECT_NE(*first, *second);
  EXPECT_EQ(fs::path(*first).parent_path(), shots_);
  EXPECT_EQ(fs::path(*first).filename().string().rfind("Screenshot From ", 0), 0u) << *first;
  EXPECT_TRUE(decode_png(read_file(*first)).ok());
  EXPECT_TRUE(decode_png(read_file(*second)).ok());
  // Saves never close the editor.
  EXPECT_TRUE(editor_entry(label).has_value());

  // Many writers at once each get their own file.
  const fs::path wanted = tmp_.path() / "race" / "Screenshot.png";
  fs::create_directories(wanted.parent_path());
  std::mutex m;
  std::set<std::string> written;
  std::vector<std::thread> writers;
  for (int i = 0; i < 8; ++i)
    writers.emplace_back([&, i] {
      auto p = write_new_file(wanted, "content " + std::to_string(i));
      ASSERT_TRUE(p.ok()) << p.message();
      std::lock_guard l(m);
      written.insert(p->string());
    });
  for (auto& t : writers) t.join();
  EXPECT_EQ(written.size(), 8u);
  EXPECT_TRUE(written.count((wanted.parent_path() / "Screenshot-2.png").string()));
}

// Named and placed as the desktop keeps its own screenshots: the moment in local time, and the
// Pictures folder the user's folder list names (or ~/Pictures) with "Screenshots" in it.
TEST(ScreenshotFiles, NamedByTheMomentAndKeptInPicturesScreenshots) {
  const char* tz = std::getenv("TZ");
  const std::string old_tz = tz ? tz : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(screenshot_file_name(1798951491), "Screenshot From 2027-01-03 04-44-51.png");
  if (tz)
    ::setenv("TZ", old_tz.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();

  testing::TempDir config("screenshot-folder");
  const char* old_config = std::getenv("XDG_CONFIG_HOME");
  const std::string saved_config = old_config ? old_config : "";
  ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(screenshots_folder(), fs::path(g_get_home_dir()) / "Pictures" / "Screenshots");
  std::ofstream(config.path() / "user-dirs.dirs")
      << "XDG_PICTURES_DIR=\"" << (config.path() / "Bilder").string() << "\"\n";
  g_reload_user_special_dirs_cache();
  EXPECT_EQ(screenshots_folder(), config.path() / "Bilder" / "Screenshots");
  if (old_config)
    ::setenv("XDG_CONFIG_HOME", saved_config.c_str(), 1);
  else
    ::unsetenv("XDG_CONFIG_HOME");
  g_reload_user_special_dirs_cache();
}

TEST_F(Editor, SaveAsWritesWhereTheUserChose) {
  const std::string label = open_editor(std::nullopt, 2.0);
  const std::string b64 = encode_base64(picture_png());
  auto dismissed = editor_save(label, b64);
  ASSERT_TRUE(dismissed.ok());
  EXPECT_FALSE(*dismissed);
  EXPECT_TRUE(rec_->copy_of(rec_->sounds).empty());
  rec_->dialog_choice = tmp_.path() / "chosen.png";
  auto saved = editor_save(label, b64);
  ASSERT_TRUE(saved.ok()) << saved.message();
  EXPECT_TRUE(*saved);
  EXPECT_EQ(density(read_file(tmp_.path() / "chosen.png")), 5669u);
  // A save is not marked as a copied screenshot.
  EXPECT_FALSE(has_chunk(read_file(tmp_.path() / "chosen.png"), "tEXt"));
  rec_->dialog_choice = tmp_.path() / "no-such-folder" / "x.png";
  EXPECT_FALSE(editor_save(label, b64).ok());
  EXPECT_EQ(rec_->copy_of(rec_->sounds), (std::vector<std::string>{"copied", "error"}));
}

TEST_F(Editor, TheCloseButtonAsksThePageWhileMarksAreUnkept) {
  const std::string label = open_editor();
  editor_unkept(label, true);
  EXPECT_TRUE(editor_close_requested(label));
  EXPECT_TRUE(rec_->copy_of(rec_->closed).empty());
  ASSERT_FALSE(rec_->events.empty());
  EXPECT_EQ(rec_->events.back(), (std::pair<std::string, std::string>{"editor-close-asked", label}));
  editor_unkept(label, false);
  EXPECT_FALSE(editor_close_requested(label));
  EXPECT_TRUE(closed(label));
}

TEST_F(Editor, ThePracticeHearsOfACopyOnlyWhileTheSetUpIsOpen) {
  auto practice_events = [&] {
    std::lock_guard l(rec_->m);
    return std::count_if(rec_->events.begin(), rec_->events.end(), [](const auto& e) {
      return e.first == "onboarding-annotation" && e.second == "main";
    });
  };
  ASSERT_TRUE(editor_copy(open_editor(), encode_base64(picture_png())).ok());
  EXPECT_EQ(practice_events(), 0);
  rec_->setup_open = true;
  ASSERT_TRUE(editor_copy(open_editor(), encode_base64(picture_png())).ok());
  EXPECT_EQ(practice_events(), 1);
}

TEST_F(Editor, PagesLoadOnlyThePicturesShownNow) {
  auto hex = [](const std::string& s) {
    std::string out;
    char b[3];
    for (unsigned char c : s) {
      std::snprintf(b, sizeof b, "%02x", c);
      out += b;
    }
    return out;
  };
  const std::string label = open_editor();
  const std::string path = editor_entry(label)->path.string();
  auto served = capture_page_file(hex(path));
  ASSERT_TRUE(served.ok()) << served.message();
  EXPECT_EQ(*served, fs::path(path));
  const fs::path secret = tmp_.path() / "secret.png";
  std::ofstream(secret) << "private";
  for (const std::string& rest :
       {hex(secret.string()), hex("/etc/passwd"), std::string("zz"), std::string("2"), std::string()})
    EXPECT_FALSE(capture_page_file(rest).ok()) << rest;
}

TEST(EditorBase64, DecodesTheStandardAlphabetOnly) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"YQ==", std::string("a")},
      {"YWI=", std::string("ab")},
      {"YWJj", std::string("abc")},
      {"+/8=", std::string("\xfb\xff")},
      {"YQ=", std::nullopt},       // length
      {"Y===", std::nullopt},      // too much padding
      {"YQ==YWJj", std::nullopt},  // padding inside
      {"YW J", std::nullopt},      // white space
      {"-_8=", std::nullopt},      // the URL alphabet
      {"data:image/png;base64,YQ==", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = decode_base64(c.in);
    EXPECT_EQ(r.ok(), c.out.has_value()) << c.in;
    if (r.ok() && c.out) {
      EXPECT_EQ(*r, *c.out) << c.in;
    }
  }
}

TEST(EditorNames, FirstFreePathCountsBeforeTheExtension) {
  testing::TempDir tmp("free-names");
  const fs::path a = tmp.path() / "Shot.png";
  EXPECT_EQ(first_free_path(a), a);
  std::ofstream(a) << "x";
  EXPECT_EQ(first_free_path(a), tmp.path() / "Shot-2.png");
  std::ofstream(tmp.path() / "Shot-2.png") << "x";
  EXPECT_EQ(first_free_path(a), tmp.path() / "Shot-3.png");
  const fs::path bare = tmp.path() / "notes";
  std::ofstream(bare) << "x";
  EXPECT_EQ(first_free_path(bare), tmp.path() / "notes-2");
  const fs::path dotted = tmp.path() / ".hidden";
  std::ofstream(dotted) << "x";
  EXPECT_EQ(first_free_path(dotted), tmp.path() / ".hidden-2");
}

}  // namespace
}  // namespace pravik::capture
