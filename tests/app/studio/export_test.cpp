// The export road with a stand-in renderer that speaks the renderer's line protocol: the file lands
// in the save folder under the first free "-styled" name with its edit and its re-timed transcript,
// one export runs at a time, and a cancel mid-export leaves no file behind.
#include "app/studio/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/recording/store.h"
#include "app/studio/signals.h"
#include "support/temp_dir.h"

namespace pravik::studio {
namespace {

using namespace std::chrono_literals;

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string read(const fs::path& p) {
  return read_small_file(p).value_or("<missing>");
}

// The renderer's stand-in: copies its project beside itself, reports progress, then by the mode in
// FAKE_RENDER finishes, hangs (until killed) or quits without a verdict.
constexpr const char* kFakeRenderer = R"(#!/bin/sh
project="$3"
cp "$project" "$(dirname "$0")/last-project.json"
out=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["output"])' "$project")
echo '{"event":"progress","fraction":0.25}'
echo 'not a line'
case "$FAKE_RENDER" in
  hang) exec sleep 60 ;;
  quit) exit 0 ;;
  fail) echo '{"event":"error","message":"No space left on device"}'; exit 1 ;;
esac
printf video > "$out"
echo '{"event":"progress","fraction":1.0}'
echo "{\"event\":\"done\",\"path\":\"$out\",\"seconds\":2.0,\"bytes\":5}"
)";

struct Heard {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<std::pair<std::string, Json>> events;
  bool wait_for(const std::string& name, std::chrono::seconds limit = 60s) {
    std::unique_lock g(lock);
    return changed.wait_for(g, limit, [&] {
      return std::any_of(events.begin(), events.end(), [&](const auto& e) { return e.first == name; });
    });
  }
  Json payload(const std::string& name) {
    std::lock_guard g(lock);
    for (const auto& e : events)
      if (e.first == name) return e.second;
    return Json("<none>");
  }
};

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = (dir.path() / "rec" / "Demo.mp4").string();
    write(rec, "video");
    write(recording::transcript_path(rec), "[0:05.0] kept\n[0:15.0] cut\n[0:24.0] faster\n");
    renderer = dir.path() / "bin" / "screen-recorder";
    write(renderer, kFakeRenderer);
    fs::permissions(renderer, fs::perms::owner_all);
    load_editor_recording(rec, std::nullopt);
    // The worker is detached and may speak after a failed test has ended: its hooks own what they use.
    const fs::path root = dir.path(), program = renderer;
    hooks.data_dir = [root]() -> Result<fs::path> { return root / "data"; };
    hooks.save_dir = [root]() -> std::optional<fs::path> { return root / "saved"; };
    hooks.recorder = [program]() -> Result<fs::path> { return program; };
    hooks.emit = [h = heard_](const commands::PageEvent& event) {
      std::lock_guard g(h->lock);
      h->events.emplace_back(event.name(), event.payload());
      h->changed.notify_all();
    };
    hooks.editor_on = [](const std::string&) { return true; };
    ::setenv("FAKE_RENDER", "ok", 1);
  }
  void TearDown() override {
    // An export left running by a failed check must not outlive the fixture's folder.
    cancel_export();
    for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(100ms);
  }
  Json spec_with_cuts() {
    return Json::parse(R"({"background_kind":"gradient","background_colors":["#111111"],"background_angle":90,
      "padding":0.1,"corner_radius":8,"shadow":0.4,"follow":false,"ripples":true,
      "zooms":[{"start":1,"end":3,"level":2,"x":10,"y":10}],
      "clips":[{"start":0,"end":10,"speed":1},{"start":20,"end":30,"speed":2}]})");
  }
  std::vector<std::string> files_in(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
      out.push_back(fs::relative(it->path(), folder).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir dir{"studio-export"};
  std::string rec;
  fs::path renderer;
  ExportHooks hooks;
  std::shared_ptr<Heard> heard_ = std::make_shared<Heard>();
  Heard& heard = *heard_;
};

TEST_F(Export, FilesTheVideoUnderTheFirstFreeNameWithItsEditAndTranscript) {
  auto spec = spec_with_cuts();
  ASSERT_TRUE(start_export(spec, nullptr, hooks));
  ASSERT_TRUE(heard.wait_for("video-studio-done"));
  Json card = heard.payload("video-studio-done");
  const fs::path first = dir.path() / "saved" / "Demo-styled.mp4";
  EXPECT_EQ(card["path"], first.string());
  EXPECT_EQ(card["seconds"], 2.0);
  EXPECT_EQ(read(first), "video");
  EXPECT_TRUE(read_saved_edit(first));
  EXPECT_EQ(read(recording::transcript_path(first)), "[0:05.0] kept\n[0:12.0] faster\n");
  EXPECT_EQ(heard.payload("video-studio-progress"), 0.25);
  auto project = Json::parse(read(renderer.parent_path() / "last-project.json"));
  EXPECT_EQ(project["fps"], 60);
  EXPECT_TRUE(project["size"].is_null());
  // The project and the output lived in a private folder, gone now.
  EXPECT_EQ(files_in(dir.path() / "data" / "videos"), std::vector<std::string>{});
  EXPECT_EQ(last_export_path().value_or(""), first.string());

  // A second export never replaces the first.
  {
    std::lock_guard g(heard.lock);
    heard.events.clear();
  }
  Json gif = {{"format", "gif"}, {"size", 100}};
  // Wait until the first export has let go (its flag clears before the done event is sent).
  for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(start_export(spec, &gif, hooks));
  ASSERT_TRUE(heard.wait_for("video-studio-done"));
  project = Json::parse(read(renderer.parent_path() / "last-project.json"));
  EXPECT_EQ(project["fps"], 15);
  EXPECT_EQ(project["size"], 240.0);
  EXPECT_EQ(heard.payload("video-studio-done")["path"], (dir.path() / "saved" / "Demo-styled.gif").string());
  ASSERT_TRUE(heard.wait_for("video-studio-done"));
  for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(50ms);
  {
    std::lock_guard g(heard.lock);
    heard.events.clear();
  }
  ASSERT_TRUE(start_export(spec, nullptr, hooks));
  ASSERT_TRUE(heard.wait_for("video-studio-done"));
  EXPECT_EQ(heard.payload("video-studio-done")["path"],
            (dir.path() / "saved" / "Demo-styled-2.mp4").string());
  EXPECT_EQ(read(first), "video");
}

TEST_F(Export, CancelMidExportLeavesNoFile) {
  ::setenv("FAKE_RENDER", "hang", 1);
  ASSERT_TRUE(start_export(spec_with_cuts(), nullptr, hooks));
  EXPECT_EQ(start_export(spec_with_cuts(), nullptr, hooks).message(), "Already exporting");
  ASSERT_TRUE(heard.wait_for("video-studio-progress"));
  cancel_export();
  ASSERT_TRUE(heard.wait_for("video-studio-error"));
  EXPECT_EQ(heard.payload("video-studio-error"), "cancelled");
  EXPECT_EQ(files_in(dir.path() / "data" / "videos"), std::vector<std::string>{});
  EXPECT_EQ(files_in(dir.path() / "saved"), std::vector<std::string>{});
}

TEST_F(Export, FailuresReachThePageInItsWords) {
  struct Case {
    const char* mode;
    const char* payload;
  };
  for (auto [mode, payload] : {Case{"quit", "The renderer quit without finishing"}, Case{"fail", "noRoom"}}) {
    ::setenv("FAKE_RENDER", mode, 1);
    {
      std::lock_guard g(heard.lock);
      heard.events.clear();
    }
    for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(start_export(spec_with_cuts(), nullptr, hooks));
    ASSERT_TRUE(heard.wait_for("video-studio-error")) << mode;
    EXPECT_EQ(heard.payload("video-studio-error"), payload) << mode;
  }
  for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(files_in(dir.path() / "data" / "videos"), std::vector<std::string>{});
  cancel_export();  // with no export running: nothing happens
  EXPECT_FALSE(exporting_flag().load());
}

// The program's own hooks count a finished export and sound the error of a failed one; a cancel is
// neither. The fixture's places stand in for the program's folders and renderer.
TEST_F(Export, AFinishedExportCountsAndAFailedOneSoundsTheError) {
  struct Signals {
    std::mutex lock;
    std::vector<usage::UsageCount::Kind> counts;
    std::vector<recording::EventSound> sounds;
  };
  auto heard_signals = std::make_shared<Signals>();
  set_studio_signals({[heard_signals](usage::UsageCount::Kind k) {
                        std::lock_guard g(heard_signals->lock);
                        heard_signals->counts.push_back(k);
                      },
                      [heard_signals](recording::EventSound s) {
                        std::lock_guard g(heard_signals->lock);
                        heard_signals->sounds.push_back(s);
                      }});
  ExportHooks real = default_export_hooks();
  real.data_dir = hooks.data_dir;
  real.save_dir = hooks.save_dir;
  real.recorder = hooks.recorder;
  real.emit = hooks.emit;
  real.editor_on = hooks.editor_on;
  using Kind = usage::UsageCount::Kind;
  using Sound = recording::EventSound;
  struct Case {
    const char* mode;
    const char* event;
    std::vector<Kind> counts;
    std::vector<Sound> sounds;
  };
  const Case cases[] = {{"ok", "video-studio-done", {Kind::recording_exported}, {}},
                        {"fail", "video-studio-error", {}, {Sound::error}},
                        {"hang", "video-studio-error", {}, {}}};
  for (const auto& c : cases) {
    ::setenv("FAKE_RENDER", c.mode, 1);
    for (int i = 0; i < 600 && exporting_flag().load(); ++i) std::this_thread::sleep_for(50ms);
    {
      std::lock_guard g(heard.lock);
      heard.events.clear();
    }
    ASSERT_TRUE(start_export(spec_with_cuts(), nullptr, real)) << c.mode;
    if (std::string(c.mode) == "hang") {
      ASSERT_TRUE(heard.wait_for("video-studio-progress")) << c.mode;
      cancel_export();
    }
    ASSERT_TRUE(heard.wait_for(c.event)) << c.mode;
    // The sound and the count come before the event that ends the export.
    std::lock_guard g(heard_signals->lock);
    EXPECT_EQ(heard_signals->counts, c.counts) << c.mode;
    EXPECT_EQ(heard_signals->sounds, c.sounds) << c.mode;
    heard_signals->counts.clear();
    heard_signals->sounds.clear();
  }
  set_studio_signals({});
}

#ifdef PRAVIK_SCREEN_RECORDER
// The recorder program's own renderer on a two-second fixture: a real MP4 lands in the save folder.
TEST_F(Export, TheRealRendererMakesTheVideo) {
  const std::string make = std::string(PRAVIK_FFMPEG) +
                           " -nostdin -y -f lavfi -i testsrc=size=160x120:rate=15:duration=2 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p '" +
                           rec + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  hooks.recorder = []() -> Result<fs::path> { return fs::path(PRAVIK_SCREEN_RECORDER); };
  Json spec = spec_with_cuts();
  spec["clips"] = Json::parse(R"([{"start":0.5,"end":1.5,"speed":1}])");
  ASSERT_TRUE(start_export(spec, nullptr, hooks));
  ASSERT_TRUE(heard.wait_for("video-studio-done", 180s)) << heard.payload("video-studio-error").dump();
  const fs::path made = dir.path() / "saved" / "Demo-styled.mp4";
  EXPECT_EQ(heard.payload("video-studio-done")["path"], made.string());
  std::error_code ec;
  EXPECT_GT(fs::file_size(made, ec), 1000u);
  EXPECT_EQ(files_in(dir.path() / "data" / "videos"), std::vector<std::string>{});
}
#endif

}  // namespace
}  // namespace pravik::studio
