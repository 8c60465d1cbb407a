// Ink on recordings: the Alt key's state machine, what a poll of the watcher decides (pen off,
// shots, clearing the page), when drawing is wanted, the ink page's commands and the lines they
// send the recorder, the private folder of the marks, and the small copies of the shots.
#include "app/recording/ink.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "support/inline_dispatch.h"

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;
using S = OptionState;

TEST(InkOptionKey, TheMarkerNeedsAltAloneFor150Ms) {
  OptionInput alt;
  alt.option = true;
  struct Step {
    const char* what;
    OptionInput in;
    std::uint64_t at;
    S expected;
  };
  auto with = [&](auto change) {
    OptionInput in = alt;
    change(in);
    return in;
  };
  OptionInput up;
  // One hold, polled every few milliseconds: alone at 1000, marker at the first poll at 1150.
  std::vector<Step> hold = {
      {"pressed", alt, 1000, S::alone},
      {"149 ms", alt, 1149, S::alone},
      {"150 ms", alt, 1150, S::marker},
      {"a press with the marker draws on", with([](auto& i) { i.button = true; }), 1200, S::marker},
      {"released", up, 1300, S::up}};
  OptionStep st;
  for (const auto& s : hold) {
    st = next_option_state(st, s.in, s.at);
    EXPECT_EQ(st.state, s.expected) << s.what;
  }
  struct Case {
    const char* what;
    S from;
    OptionInput in;
    S expected;
  } cases[] = {
      {"with shift", S::up, with([](auto& i) { i.other_modifier = true; }), S::spoiled},
      {"a key typed during the hold", S::alone, with([](auto& i) { i.key_went_down = true; }), S::spoiled},
      {"another key held", S::marker, with([](auto& i) { i.other_key = true; }), S::spoiled},
      {"a click in the first 150 ms", S::alone, with([](auto& i) { i.button_went_down = true; }), S::spoiled},
      {"a button held from up", S::up, with([](auto& i) { i.button = true; }), S::spoiled},
      {"spoiled waits for the release", S::spoiled, alt, S::spoiled},
      {"a key typed with the marker", S::marker, with([](auto& i) { i.key_went_down = true; }), S::spoiled},
      {"a key went down as Alt came", S::up, with([](auto& i) { i.key_went_down = true; }), S::spoiled},
      {"released from anything", S::spoiled, up, S::up},
  };
  for (const auto& c : cases)
    EXPECT_EQ(next_option_state({c.from, 0}, c.in, 5000).state, c.expected) << c.what;
}

TEST(InkWatcher, PenGoesOffShotsComeAndThePageClears) {
  InkState s;
  s.can = true;
  s.pen = true;
  s.pen_start_strokes = 4;
  s.strokes = 4;
  s.last_stroke_ms = 0;
  // The pen with no stroke since it came on stays on.
  EXPECT_FALSE(ink_tick(s, 10000).pen_changed);
  EXPECT_TRUE(s.pen);
  // One stroke, still being drawn: nothing.
  s.strokes = 5;
  s.stroke_down = true;
  s.page = s.unshot = true;
  auto t = ink_tick(s, 10000);
  EXPECT_FALSE(t.pen_changed || t.shot_due || t.clear_page);
  // It ended at 10000: at 10499 nothing yet, at 10500 the pen goes off and a shot is due.
  s.stroke_down = false;
  s.last_stroke_ms = 10000;
  t = ink_tick(s, 10499);
  EXPECT_FALSE(t.pen_changed || t.shot_due);
  t = ink_tick(s, 10500);
  EXPECT_TRUE(t.pen_changed);
  EXPECT_FALSE(s.pen);
  EXPECT_TRUE(t.shot_due);
  EXPECT_TRUE(s.shot_pending);
  // One shot at a time; the page stays while a shot is under way.
  EXPECT_FALSE(ink_tick(s, 20000).shot_due);
  EXPECT_FALSE(ink_tick(s, 20000).clear_page);
  s.shot_pending = false;
  s.unshot = false;
  EXPECT_FALSE(ink_tick(s, 12999).clear_page);
  t = ink_tick(s, 13000);
  EXPECT_TRUE(t.clear_page);
  EXPECT_FALSE(s.page || s.replace);
}

TEST(InkWatcher, DrawingIsWantedAwayFromTheBar) {
  InkState s;
  s.can = true;
  s.marker = true;
  EXPECT_TRUE(wanted_drawing(s, true, false, false));
  EXPECT_FALSE(wanted_drawing(s, true, false, true)) << "over the bar its buttons work";
  EXPECT_FALSE(wanted_drawing(s, false, false, false)) << "paused: nothing is drawn";
  s.drawing = true;
  EXPECT_TRUE(wanted_drawing(s, true, true, true)) << "a stroke in progress keeps its state";
  s.drawing = false;
  EXPECT_FALSE(wanted_drawing(s, true, true, false));
  s.marker = false;
  s.pen = true;
  EXPECT_TRUE(wanted_drawing(s, true, false, false));
  s.can = false;
  EXPECT_FALSE(wanted_drawing(s, true, false, false)) << "a window recording cannot draw";
}

TEST(InkMarks, TheRecorderGetsTheBoxMovedByTheOriginAndSeconds) {
  auto m = read_ink_mark(
      {{"id", 7}, {"x1", 1}, {"y1", 2}, {"x2", 30.5}, {"y2", 40}, {"drawn_ms", 1234.5}, {"z", 1}});
  ASSERT_TRUE(m) << m.message();
  EXPECT_EQ(mark_line(*m, {100, 50}),
            R"(mark {"id":7,"kind":"marker","x1":101.0,"y1":52.0,"x2":130.5,"y2":90.0,"drawn":1.235})");
  auto negative = read_ink_mark(nlohmann::json::array({3, 0, 0, 0, 0, -5}));
  ASSERT_TRUE(negative);
  EXPECT_NE(mark_line(*negative, {0, 0}).find("\"drawn\":0.0"), std::string::npos);
  EXPECT_FALSE(read_ink_mark(nlohmann::json::array({3, 0, 0, 0, 0})));
  EXPECT_FALSE(read_ink_mark({{"id", 1}, {"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}}));
  EXPECT_FALSE(read_ink_mark({{"id", -1}, {"x1", 1}, {"y1", 2}, {"x2", 3}, {"y2", 4}, {"drawn_ms", 1}}));
  EXPECT_FALSE(read_ink_mark({{"id", 1}, {"x1", "1"}, {"y1", 2}, {"x2", 3}, {"y2", 4}, {"drawn_ms", 1}}));
  EXPECT_EQ(gone_line({4, 5}, true), R"(gone {"ids":[4,5],"undone":true})");
}

class InkCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::command_type_collector(registry_);
    register_ink_commands(registry_);
    ASSERT_TRUE(registry_.problems().empty()) << registry_.problems().front();
    lines_.clear();
    set_ink_hooks({[this](const std::string& l) {
                     std::lock_guard lock(m_);
                     lines_.push_back(l);
                     return true;
                   },
                   [] { return true; },
                   [] { return false; },
                   [] { return std::uint64_t(0); },
                   {},
                   {},
                   {}});
    end_ink();
  }
  void TearDown() override {
    end_ink();
    set_ink_hooks({});
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(m_);
    return lines_;
  }
  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  pravik::testing::InlineDispatch call_{registry_, states_};
  std::mutex m_;
  std::vector<std::string> lines_;
};

TEST_F(InkCommands, StrokesAndMarksReachTheRecorderOnlyOnceTheOriginIsKnown) {
  nlohmann::json mark = {{"id", 1}, {"x1", 0}, {"y1", 0}, {"x2", 0}, {"y2", 0}, {"drawn_ms", 0}};
  ASSERT_TRUE(call_("video_ink_mark", {{"mark", mark}}).ok);
  EXPECT_TRUE(lines().empty()) << "no origin yet";
  // A window take: no watcher, but marks have an origin.
  begin_ink(9, std::nullopt, {10, 20}, true);
  std::uint64_t before;
  {
    std::lock_guard lock(ink_mutex());
    before = ink_state().strokes;
  }
  ASSERT_TRUE(call_("video_ink_stroke", {{"down", true}}).ok);
  ASSERT_TRUE(call_("video_ink_stroke", {{"down", false}}).ok);
  {
    std::lock_guard lock(ink_mutex());
    EXPECT_EQ(ink_state().strokes, before + 1);
    EXPECT_TRUE(ink_state().page && ink_state().unshot && !ink_state().stroke_down);
  }
  ASSERT_TRUE(call_("video_ink_mark", {{"mark", mark}}).ok);
  EXPECT_FALSE(call_("video_ink_mark", {{"mark", nlohmann::json::array({1, 2, 3, 4, 5})}}).ok);
  ASSERT_TRUE(call_("video_ink_gone", {{"ids", nlohmann::json::array()}, {"undone", false}}).ok);
  ASSERT_TRUE(call_("video_ink_gone", {{"ids", {1}}, {"undone", false}}).ok);
  auto sent = lines();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], R"(mark {"id":1,"kind":"marker","x1":10.0,"y1":20.0,"x2":10.0,"y2":20.0,"drawn":0.0})");
  EXPECT_EQ(sent[1], R"(gone {"ids":[1],"undone":false})");
  auto mode = call_("video_ink_state", nlohmann::json::object());
  ASSERT_TRUE(mode.ok);
  EXPECT_EQ(mode.value["take"], 9);
  EXPECT_EQ(mode.value["on"], false);
  // The pen cannot draw in a window take: the bar explains instead.
  ASSERT_TRUE(call_("video_ink_toggle", nlohmann::json::object()).ok);
  bool explained = false;
  for (int i = 0; i < 1000 && !explained; ++i) {
    {
      std::lock_guard lock(ink_mutex());
      explained = ink_state().explain_until_ms > clock_ms();
    }
    if (!explained) usleep(10000);
  }
  EXPECT_TRUE(explained);
  std::lock_guard lock(ink_mutex());
  EXPECT_FALSE(ink_state().pen);
}

TEST(InkShots, TheMarksFolderIsPrivateAndFilesAreNeverReused) {
  std::string pattern = (fs::temp_directory_path() / "ink-test-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  fs::path dir = pattern;
  ::setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  auto folder = marks_folder();
  ASSERT_TRUE(folder) << folder.message();
  EXPECT_EQ(folder->parent_path(), dir);
  EXPECT_EQ(folder->filename().string().rfind("pravik-marks-", 0), 0u);
  EXPECT_NE(folder->filename().string(), "pravik-marks-" + std::to_string(::getpid()));
  struct stat st;
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(*marks_folder(), *folder) << "one folder for the process";
  fs::path file = *folder / "1.png";
  auto fd = open_new_file(file);
  ASSERT_TRUE(fd);
  ::close(*fd);
  EXPECT_FALSE(open_new_file(file)) << "an existing file is refused";
  fs::create_symlink(dir / "elsewhere", *folder / "2.png");
  EXPECT_FALSE(open_new_file(*folder / "2.png")) << "a link is refused";
  EXPECT_FALSE(fs::exists(dir / "elsewhere"));

  // Small copies: the longer side 320, proportions kept; a missing picture gives none.
  GdkPixbuf* big = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 640, 480);
  gdk_pixbuf_fill(big, 0xef3b36ff);
  ASSERT_TRUE(gdk_pixbuf_save(big, (dir / "big.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(big);
  ASSERT_TRUE(make_thumbnail(dir / "big.png", *folder / "big-small.png"));
  int w = 0, h = 0;
  ASSERT_TRUE(gdk_pixbuf_get_file_info((*folder / "big-small.png").c_str(), &w, &h));
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 240);
  EXPECT_FALSE(make_thumbnail(dir / "missing.png", *folder / "missing-small.png"));
  EXPECT_FALSE(make_thumbnail(dir / "big.png", *folder / "big-small.png")) << "never over an existing file";
  fs::remove_all(dir);
}

}  // namespace
}  // namespace pravik::recording
