// Feedback sounds (which file, which device, what volume) and the Linux helpers behind muting and
// the lid state: helper programs by absolute path with bounded waits, the sound server's tools.
#include "app/audio/feedback.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "audio_test_support.h"
#include "base/log.h"
#include "platform/audio/system_tools.h"

namespace pravik::audio {
namespace {

using platform::audio::HeadlessDevice;
using platform::audio::HeadlessHost;

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body) {
  auto p = dir / name;
  std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
  chmod(p.c_str(), 0755);
  return p;
}

TEST(SoundFilePath, ThemeFilesFirstThenTheSharedSound) {
  testing::TempDir res, data;
  std::filesystem::create_directories(res.path() / "resources/sounds");
  for (auto f : {"tink.wav", "pop_start.wav"}) std::ofstream(res.path() / "resources/sounds" / f) << "x";
  std::ofstream(data.path() / "custom_stop.wav") << "x";
  audio::ResourceResolver resources = [&](std::string_view rel) -> Result<std::filesystem::path> {
    return res.path() / rel;
  };
  audio::DataDirResolver dir = [&]() -> Result<std::filesystem::path> { return data.path(); };
  auto path = [&](std::string_view theme, bool stop) {
    return audio::sound_file_path(resources, dir, theme, stop);
  };
  EXPECT_EQ(path("pop", false), res.path() / "resources/sounds/pop_start.wav");
  EXPECT_EQ(path("pop", true), res.path() / "resources/sounds/tink.wav");
  EXPECT_EQ(path("custom", true), data.path() / "custom_stop.wav");
  EXPECT_EQ(path("custom", false), res.path() / "resources/sounds/tink.wav");
  EXPECT_EQ(path("marimba", false), res.path() / "resources/sounds/tink.wav");
  audio::ResourceResolver broken = [](std::string_view) -> Result<std::filesystem::path> {
    return make_error("no resource folder");
  };
  EXPECT_FALSE(audio::sound_file_path(broken, dir, "marimba", false));
  EXPECT_EQ(audio::sound_file_path(broken, dir, "custom", true), data.path() / "custom_stop.wav");
}

TEST(FeedbackPlayback, VolumeIsAppliedAndClampedOnTheChosenDevice) {
  auto host = std::make_shared<HeadlessHost>();
  auto def = host->add_device({"Speakers", false, std::nullopt, testing::config(2, 48000)});
  auto usb = host->add_device(
      {"USB Headphones", false, std::nullopt, testing::config(1, 44100, platform::audio::SampleFormat::I16)});
  host->set_default_output(def);
  host->set_speed(8.0);
  const auto tink = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/sounds/tink.wav";
  auto peak = [](const std::vector<float>& v) {
    float p = 0;
    for (float x : v) p = std::max(p, std::abs(x));
    return p;
  };

  ASSERT_TRUE(audio::play_feedback_sound(*host, {1.0f, std::string("USB Headphones")}, tink));
  const float full = peak(host->rendered(usb));
  EXPECT_GT(full, 0.3f);
  EXPECT_TRUE(host->rendered(def).empty());

  // A stored gain above 1 plays at full scale, never louder.
  ASSERT_TRUE(audio::play_feedback_sound(*host, {5.0f, std::string("Speakers")}, tink));
  EXPECT_NEAR(peak(host->rendered(def)), full, 0.01f);

  // Volume 0 is silent; a name that differs in case is not found and the default plays.
  auto before = host->rendered(def).size();
  ASSERT_TRUE(audio::play_feedback_sound(*host, {0.0f, std::string("usb headphones")}, tink));
  auto after = host->rendered(def);
  ASSERT_GT(after.size(), before);
  EXPECT_EQ(peak(std::vector<float>(after.begin() + static_cast<long>(before), after.end())), 0.0f);

  auto missing = audio::play_feedback_sound(*host, {}, "/nonexistent/sound.wav");
  EXPECT_FALSE(missing);
  HeadlessHost no_output;
  EXPECT_FALSE(audio::play_feedback_sound(no_output, {}, tink));
}

TEST(FeedbackPlayback, ACutPlayGoesSilentAndEnds) {
  HeadlessHost host;
  auto def = host.add_device({"Speakers", false, std::nullopt, testing::config(2, 48000)});
  host.set_default_output(def);
  host.set_speed(8.0);
  const auto tink = std::filesystem::path(PRAVIK_SOURCE_DIR) / "resources/sounds/tink.wav";
  audio::PlaybackOptions options{1.0f, std::nullopt, std::make_shared<std::atomic<bool>>(true)};
  ASSERT_TRUE(audio::play_feedback_sound(host, options, tink));
  float peak = 0;
  for (float x : host.rendered(def)) peak = std::max(peak, std::abs(x));
  EXPECT_EQ(peak, 0.0f);  // nothing of the sound reached the device
}

TEST(RunTool, RunsByAbsolutePathWithABoundedWait) {
  testing::TempDir dir;
  auto echo = write_script(dir.path(), "echo-args", "echo \"$1|$2\"; exit 3");
  auto r = platform::audio::run_tool(echo, {"a b", "$HOME;rm -rf /"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->standard_output, "a b|$HOME;rm -rf /\n");  // arguments reach the program untouched
  EXPECT_EQ(r->exit_status, 3);
  EXPECT_FALSE(platform::audio::run_tool("echo-args", {}));  // no search path
  EXPECT_FALSE(platform::audio::run_tool(dir.path() / "absent", {}));
  auto slow = write_script(dir.path(), "slow", "sleep 60");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(platform::audio::run_tool(slow, {}, std::chrono::milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));  // not the script's minute
}

TEST(SoundServerMuter, DrivesWpctlOrPactlAndReportsWhenNeitherAnswers) {
  testing::TempDir dir;
  const auto state = dir.path() / "muted";
  std::ofstream(state) << "0";
  auto wpctl = write_script(dir.path(), "wpctl",
                            "case \"$1\" in get-volume) if [ \"$(cat " + state.string() +
                                ")\" = 1 ]; then echo 'Volume: 0.40 [MUTED]'; else echo 'Volume: 0.40'; fi;;"
                                " set-mute) echo \"$3\" > " +
                                state.string() + ";; esac");
  auto w = platform::audio::make_sound_server_muter({wpctl}, {});
  EXPECT_EQ(w->query_muted(), std::optional<bool>(false));
  ASSERT_TRUE(w->set_muted(true));
  EXPECT_EQ(w->query_muted(), std::optional<bool>(true));

  auto pactl =
      write_script(dir.path(), "pactl", "case \"$1\" in get-sink-mute) echo 'Mute: yes';; *) exit 1;; esac");
  auto p = platform::audio::make_sound_server_muter({dir.path() / "no-wpctl"}, {pactl});
  EXPECT_EQ(p->query_muted(), std::optional<bool>(true));
  EXPECT_FALSE(p->set_muted(false));  // a failing tool is reported, not taken as done

  // wpctl without PipeWire (PulseAudio serves the sound): pactl answers and does the muting.
  const auto pulse_state = dir.path() / "pulse-muted";
  std::ofstream(pulse_state) << "no";
  auto no_pipewire =
      write_script(dir.path(), "wpctl-no-server", "echo 'Could not connect to PipeWire' >&2; exit 1");
  auto pulse = write_script(dir.path(), "pactl-server",
                            "case \"$1\" in get-sink-mute) echo \"Mute: $(cat " + pulse_state.string() +
                                ")\";; set-sink-mute) [ \"$3\" = 1 ] && echo yes > " + pulse_state.string() +
                                " || echo no > " + pulse_state.string() + ";; esac");
  auto fallback = platform::audio::make_sound_server_muter({no_pipewire}, {pulse});
  EXPECT_EQ(fallback->query_muted(), std::optional<bool>(false));
  ASSERT_TRUE(fallback->set_muted(true));
  EXPECT_EQ(fallback->query_muted(), std::optional<bool>(true));
  ASSERT_TRUE(fallback->set_muted(false));
  EXPECT_EQ(fallback->query_muted(), std::optional<bool>(false));
  // Without pactl, wpctl's failure is the answer.
  EXPECT_FALSE(platform::audio::make_sound_server_muter({no_pipewire}, {})->query_muted());
  EXPECT_FALSE(platform::audio::make_sound_server_muter({no_pipewire}, {})->set_muted(true));

  EXPECT_TRUE(w->available());
  auto none = platform::audio::make_sound_server_muter({dir.path() / "x"}, {dir.path() / "y"});
  EXPECT_FALSE(none->available());
  EXPECT_FALSE(none->query_muted());
  auto st = none->set_muted(true);
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("unavailable"), std::string::npos);
}

TEST(LidState, ReadsAcpiStateFiles) {
  testing::TempDir dir;
  EXPECT_FALSE(platform::audio::lid_closed(dir.path() / "missing"));
  std::filesystem::create_directories(dir.path() / "LID0");
  std::ofstream(dir.path() / "LID0/state") << "state:      open\n";
  EXPECT_FALSE(platform::audio::lid_closed(dir.path()));
  std::ofstream(dir.path() / "LID0/state") << "state:      closed\n";
  EXPECT_TRUE(platform::audio::lid_closed(dir.path()));
}

}  // namespace
}  // namespace pravik::audio
