// The audio page commands against a manager on the headless host with in-memory settings.
#include "app/audio/commands.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/audio/register_commands.h"
#include "audio_test_support.h"
#include "support/inline_dispatch.h"

namespace pravik::audio {

using commands::command_type_collector;
using commands::CommandRegistry;
using commands::Json;
using commands::StateRegistry;
namespace {

using platform::audio::HeadlessDevice;
using platform::audio::HeadlessHost;
using pravik::audio::AudioSettings;
using pravik::audio::VadBackend;
namespace t = pravik::audio::testing;

struct Rig {
  std::shared_ptr<HeadlessHost> host = std::make_shared<HeadlessHost>();
  t::TempDir data;
  pravik::audio::SettingsAccess settings;
  std::shared_ptr<AudioRecordingManager> manager;
  platform::audio::DeviceId mic = 0, speakers = 0;

  explicit Rig(bool devices = true) {
    AudioSettings s;
    s.vad_backend = VadBackend::builtin;
    settings = pravik::audio::memory_settings(s);
    if (devices) {
      HeadlessDevice m{"Studio Mic", false, t::config(4, 48000)};
      m.input_ranges = {{4, 8000, 48000, {}, platform::audio::SampleFormat::F32}};
      mic = host->add_device(m);
      speakers = host->add_device({"Speakers", false, std::nullopt, t::config(2, 48000)});
      host->set_default_input(mic);
      host->set_default_output(speakers);
      host->set_speed(8.0);
    }
    pravik::audio::AudioContext ctx;
    ctx.host = host;
    ctx.settings = settings;
    ctx.resolve_resource = t::source_resources();
    ctx.app_data_dir = [dir = data.path()]() -> Result<std::filesystem::path> { return dir; };
    ctx.claim_headset = false;
    manager = *AudioRecordingManager::create(ctx);
  }
};

TEST(AudioCommands, DeviceListsAlwaysStartWithDefault) {
  Rig rig;
  auto mics = get_available_microphones(*rig.manager);
  ASSERT_TRUE(mics);
  EXPECT_EQ(*mics, (std::vector<AudioDevice>{{"default", "Default", true}, {"0", "Studio Mic", false}}));
  auto outs = get_available_output_devices(*rig.manager);
  ASSERT_TRUE(outs);
  EXPECT_EQ(*outs, (std::vector<AudioDevice>{{"default", "Default", true}, {"0", "Speakers", false}}));
  EXPECT_EQ(
      pravik::audio::to_json(*mics).dump(),
      R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":"Studio Mic","is_default":false}])");

  Rig empty(false);
  EXPECT_EQ(get_available_microphones(*empty.manager)->size(), 1u);
  empty.host->set_enumeration_error("no audio layer");
  EXPECT_EQ(get_available_output_devices(*empty.manager).message(),
            "Failed to list output devices: no audio layer");
  EXPECT_EQ(get_available_microphones(*empty.manager).message(),
            "Failed to list audio devices: no audio layer");
}

TEST(AudioCommands, DefaultMeansNoStoredChoice) {
  Rig rig;
  ASSERT_TRUE(set_selected_microphone(*rig.manager, "default"));
  EXPECT_FALSE(rig.settings.load().selected_microphone);
  EXPECT_EQ(get_selected_microphone(*rig.manager), "default");
  ASSERT_TRUE(set_selected_microphone(*rig.manager, "Default"));  // capital D is a device name
  EXPECT_EQ(rig.settings.load().selected_microphone, std::optional<std::string>("Default"));
  ASSERT_TRUE(set_clamshell_microphone(*rig.manager, "Studio Mic"));
  EXPECT_EQ(get_clamshell_microphone(*rig.manager), "Studio Mic");
  ASSERT_TRUE(set_selected_output_device(*rig.manager, "default"));
  EXPECT_EQ(get_selected_output_device(*rig.manager), "default");
}

TEST(AudioCommands, RefusedChangesLeaveTheStoredSettingAlone) {
  Rig rig;
  ASSERT_TRUE(set_selected_channel(*rig.manager, uint16_t{2}));
  ASSERT_TRUE(rig.manager->try_start_recording("t", 0));
  auto mic = set_selected_microphone(*rig.manager, "Studio Mic");
  EXPECT_EQ(mic.message(),
            "Failed to update selected device: Cannot change the input device while recording");
  EXPECT_FALSE(rig.settings.load().selected_microphone);
  auto ch = set_selected_channel(*rig.manager, std::nullopt);
  EXPECT_EQ(ch.message(),
            "Failed to update channel selection: Cannot change the input channel while recording");
  EXPECT_EQ(rig.settings.load().selected_channel, std::optional<uint16_t>(2));
  auto vad = change_vad_backend_setting(*rig.manager, VadBackend::silero);
  EXPECT_EQ(vad.message(), "Cannot change the VAD backend while recording");
  EXPECT_EQ(rig.settings.load().vad_backend, VadBackend::builtin);
  EXPECT_TRUE(is_recording(*rig.manager));
  ASSERT_TRUE(rig.manager->finish_recording("t", rig.manager->cancel_token()));
  EXPECT_FALSE(is_recording(*rig.manager));
  // Stored once the microphone has taken the new detector.
  ASSERT_TRUE(change_vad_backend_setting(*rig.manager, VadBackend::silero));
  EXPECT_EQ(rig.settings.load().vad_backend, VadBackend::silero);

  Rig none(false);
  auto mode = update_microphone_mode(*none.manager, true);
  EXPECT_EQ(mode.message(),
            "Failed to update microphone mode: Failed to open recorder: No input device found");
  EXPECT_FALSE(get_microphone_mode(*none.manager));
  ASSERT_TRUE(update_microphone_mode(*rig.manager, true));
  EXPECT_TRUE(get_microphone_mode(*rig.manager));
  EXPECT_TRUE(rig.manager->is_open());
}

TEST(AudioCommands, ChannelCountsFollowTheRecordersChoice) {
  Rig rig;
  EXPECT_EQ(*get_microphone_channels(*rig.manager, "DEFAULT"), 4);
  EXPECT_EQ(*get_microphone_channels(*rig.manager, "Studio Mic"), 4);
  EXPECT_EQ(*get_microphone_channels(*rig.manager, "Nobody's Mic"), 1);
  Rig none(false);
  EXPECT_EQ(*get_microphone_channels(*none.manager, "default"), 1);
}

TEST(AudioCommands, FixedAnswersAndCustomSounds) {
  Rig rig;
  EXPECT_EQ(open_microphone_privacy_settings().message(),
            "Opening microphone privacy settings is only supported on Windows");
  EXPECT_EQ(
      to_json(get_windows_microphone_permission_status()).dump(),
      R"({"supported":false,"overall_access":"unknown","device_access":"unknown","app_access":"unknown","desktop_app_access":"unknown"})");
  EXPECT_EQ(to_json(check_custom_sounds(*rig.manager)).dump(), R"({"start":false,"stop":false})");
  std::ofstream(rig.data.path() / "custom_stop.wav") << "x";
  EXPECT_EQ(to_json(check_custom_sounds(*rig.manager)).dump(), R"({"start":false,"stop":true})");
}

TEST(AudioCommands, TestSoundPlaysEvenWithFeedbackOff) {
  Rig rig;
  ASSERT_TRUE(rig.settings.update([](AudioSettings& s) { s.audio_feedback = false; }));
  play_test_sound(*rig.manager, "Start");  // unknown word: nothing plays
  EXPECT_TRUE(rig.host->rendered(rig.speakers).empty());
  play_test_sound(*rig.manager, "start");
  auto out = rig.host->rendered(rig.speakers);
  EXPECT_FALSE(out.empty());
  float peak = 0;
  for (float v : out) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.1f);
}

TEST(AudioCommands, BindIntoTheRegistryAndAnswerThroughTheDispatcher) {
  Rig rig;
  CommandRegistry registry;
  command_type_collector(registry);
  const auto before = registry.problems().size();
  register_audio_commands(registry);
  for (size_t i = before; i < registry.problems().size(); ++i) ADD_FAILURE() << registry.problems()[i];
  StateRegistry states;
  const pravik::testing::InlineDispatch call(registry, states);
  EXPECT_FALSE(call("get_selected_microphone", Json::object()).ok);  // no manager handed over yet
  set_audio_manager(rig.manager);
  auto mics = call("get_available_microphones", Json::object());
  ASSERT_TRUE(mics.ok) << mics.value.dump();
  EXPECT_EQ(mics.value[1]["name"], "Studio Mic");
  EXPECT_FALSE(call("set_selected_channel", {{"channel", 70000}}).ok);
  EXPECT_TRUE(call("set_selected_channel", {{"channel", nullptr}}).ok);
  EXPECT_TRUE(call("set_selected_channel", Json::object()).ok);  // a missing key counts as null
  EXPECT_EQ(call("check_custom_sounds", Json::object()).value,
            Json::parse(R"({"start":false,"stop":false})"));
  EXPECT_EQ(call("is_recording", Json::object()).value, false);
  EXPECT_TRUE(call("change_vad_backend_setting", {{"backend", "builtin"}}).ok);
  EXPECT_FALSE(call("change_vad_backend_setting", {{"backend", "Earshot"}}).ok);  // not a stored word
  EXPECT_EQ(call("get_microphone_channels", {{"deviceName", "default"}}).value, 4);
  auto privacy = call("open_microphone_privacy_settings", Json::object());
  EXPECT_FALSE(privacy.ok);
  set_audio_manager(nullptr);
}

}  // namespace
}  // namespace pravik::audio
