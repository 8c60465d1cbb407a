// The recording's event sounds and start sound go through the capture's kept sounds: a repeated
// sound cuts its last play short, whichever feature played it, and only its own kind.
#include "app/recording/sounds.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/capture/sounds.h"
#include "app/settings/settings.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
namespace rec = pravik::recording;
namespace cap = pravik::capture;

namespace {

// A stand-in output that notes every start and every stop, by play number.
struct Output {
  std::mutex m;
  std::vector<std::string> log;
  std::vector<cap::EventSoundPlan> plans;
  int plays = 0;

  cap::SoundOutput output() {
    return [this](cap::EventSound kind, const std::string& path, const cap::EventSoundPlan& plan) {
      std::lock_guard l(m);
      const std::string name = fs::path(path).stem().string() + "#" + std::to_string(++plays);
      log.push_back("start " + name);
      plans.push_back(plan);
      (void)kind;
      return [this, name] {
        std::lock_guard stopped(m);
        log.push_back("stop " + name);
      };
    };
  }
  std::vector<std::string> take() {
    std::lock_guard l(m);
    return std::exchange(log, {});
  }
};

class RecordingSounds : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", (home_.path() / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
    settings(true, 0.5f, std::nullopt);
    fs::create_directories(home_.path() / "res" / "sounds");
    for (const char* f : {"copied.wav", "error.wav", "recording-started.wav"})
      std::ofstream(home_.path() / "res" / "sounds" / f) << "RIFF";
    cap::set_sound_output(out_.output());
    rec::fill_sound_hooks(hooks_, [dir = home_.path() / "res"] { return std::optional<fs::path>(dir); });
  }
  void TearDown() override { cap::set_sound_output({}); }

  static void settings(bool feedback, float volume, std::optional<std::string> device) {
    auto done = pravik::settings::update_settings([&](pravik::settings::AppSettings& s) {
      s.audio_feedback = feedback;
      s.audio_feedback_volume = volume;
      s.selected_output_device = device;
      return pravik::Status{};
    });
    ASSERT_TRUE(done.ok()) << done.message();
  }

  // One home for the whole program: the settings store, once opened, stays where it was opened.
  static pravik::testing::TempDir& home() {
    static pravik::testing::TempDir dir("recording-sounds");
    return dir;
  }
  pravik::testing::TempDir& home_ = home();
  Output out_;
  rec::SessionHooks hooks_;
};

}  // namespace

TEST_F(RecordingSounds, ARepeatCutsItsOwnKindOnlyAcrossBothFeatures) {
  hooks_.play_event_sound(rec::EventSound::error);
  hooks_.play_event_sound(rec::EventSound::copied);
  hooks_.play_event_sound(rec::EventSound::error);
  EXPECT_EQ(out_.take(),
            (std::vector<std::string>{"start error#1", "start copied#2", "stop error#1", "start error#3"}));
  // The capture's own play of the kind is the same kept sound.
  cap::play_kept_sound(cap::EventSound::copied, (home_.path() / "res" / "sounds" / "copied.wav").string(),
                       {});
  EXPECT_EQ(out_.take(), (std::vector<std::string>{"stop copied#2", "start copied#4"}));
  // The start sound has a kept sound of its own, which the others leave alone.
  EXPECT_TRUE(hooks_.play_start_sound());
  EXPECT_TRUE(hooks_.play_start_sound());
  hooks_.play_event_sound(rec::EventSound::error);
  EXPECT_EQ(out_.take(),
            (std::vector<std::string>{"start recording-started#5", "stop recording-started#5",
                                      "start recording-started#6", "stop error#3", "start error#7"}));
}

TEST_F(RecordingSounds, PlayAtTheFeedbackVolumeOnTheChosenOutput) {
  struct Case {
    const char* name;
    bool feedback;
    std::optional<std::string> chosen;
    bool plays;
    std::optional<std::string> device;
  } cases[] = {
      {"the default output", true, std::nullopt, true, std::nullopt},
      {"\"default\" in any case", true, std::string("DEFAULT"), true, std::nullopt},
      {"a chosen device", true, std::string("USB Speakers"), true, std::string("USB Speakers")},
      {"feedback off", false, std::nullopt, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings(c.feedback, 0.25f, c.chosen);
    out_.plans.clear();
    EXPECT_EQ(hooks_.play_start_sound(), c.plays);
    hooks_.play_event_sound(rec::EventSound::copied);
    std::lock_guard l(out_.m);
    ASSERT_EQ(out_.plans.size(), c.plays ? 2u : 0u);
    for (const auto& p : out_.plans) {
      EXPECT_EQ(p.volume, 0.25f);
      EXPECT_EQ(p.device, c.device);
    }
  }
}

TEST_F(RecordingSounds, AMissingSoundFilePlaysNothing) {
  fs::remove(home_.path() / "res" / "sounds" / "error.wav");
  fs::remove(home_.path() / "res" / "sounds" / "recording-started.wav");
  hooks_.play_event_sound(rec::EventSound::error);
  EXPECT_FALSE(hooks_.play_start_sound());
  EXPECT_TRUE(out_.take().empty());
}

// Plays of one kind from many threads at once still leave exactly one sounding.
TEST_F(RecordingSounds, PlaysFromManyThreadsLeaveOneSounding) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) hooks_.play_event_sound(rec::EventSound::error);
    });
  for (auto& t : threads) t.join();
  const auto log = out_.take();
  int starts = 0, stops = 0;
  for (const auto& e : log) (e.rfind("start", 0) == 0 ? starts : stops)++;
  EXPECT_EQ(starts, 200);
  EXPECT_EQ(stops, 199);
}
