// Loading the settings from real store files: defaults for a new installation, the one-time
// migrations of old stores, the per-field salvage of damaged ones, and the rule that a load writes
// only what it had to repair.
#include "app/settings/bounds.h"
#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using nlohmann::json;
using testing::DataFolderTest;
namespace fs = std::filesystem;

json complete() {
  return settings_to_value(get_default_settings());
}

struct LoadCase {
  const char* name;
  std::function<json()> stored;
  bool writes_back;
  std::function<void(const AppSettings&, const json& on_disk)> check;
  std::vector<std::string> warnings;  // each must have been logged once
};

class SettingsLoader : public DataFolderTest {};

TEST_F(SettingsLoader, MigrationsAndSalvage) {
  const std::vector<LoadCase> cases = {
      {"complete store is left alone",
       [] { return complete(); },
       false,
       [](const AppSettings& s, const json&) { EXPECT_EQ(s, get_default_settings()); },
       {}},
      {"old overlay position none becomes style none",
       [] {
         json j = complete();
         j.erase("overlay_style");
         j["overlay_position"] = "none";
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.overlay_style, OverlayStyle::none);
         EXPECT_EQ(s.overlay_position, OverlayPosition::bottom);
         EXPECT_EQ(disk.size(), 64u);
         EXPECT_EQ(disk["overlay_position"], "bottom");
       },
       {}},
      {"push_to_talk flag becomes the activation and disappears",
       [] {
         json j = complete();
         j.erase("shortcut_activation");
         j["push_to_talk"] = true;
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.shortcut_activation, ShortcutActivation::push_to_talk);
         EXPECT_FALSE(disk.contains("push_to_talk"));
       },
       {}},
      {"push_to_talk false gives toggle",
       [] {
         json j = complete();
         j.erase("shortcut_activation");
         j["push_to_talk"] = false;
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.shortcut_activation, ShortcutActivation::toggle);
       },
       {}},
      {"schema 1 clears the device and a gpu accelerator",
       [] {
         json j = complete();
         j["settings_schema_version"] = 1;
         j["transcribe_accelerator"] = "gpu";
         j["transcribe_gpu_device"] = "Apple M2";
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_FALSE(s.transcribe_gpu_device);
         EXPECT_EQ(s.settings_schema_version, 2u);
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
         EXPECT_EQ(disk["settings_schema_version"], 2);
       },
       {}},
      {"schema 0 with an old device index resets the accelerator",
       [] {
         json j = complete();
         j.erase("settings_schema_version");
         j["transcribe_accelerator"] = "cpu";
         j["transcribe_gpu_device"] = 1;
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
         EXPECT_FALSE(s.transcribe_gpu_device);
       },
       {}},
      {"schema 0 with device 0 keeps the accelerator",
       [] {
         json j = complete();
         j["settings_schema_version"] = 0;
         j["transcribe_accelerator"] = "cpu";
         j["transcribe_gpu_device"] = 0;
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::cpu);
       },
       {}},
      {"fractional schema version counts as 0",
       [] {
         json j = complete();
         j["settings_schema_version"] = 1.5;
         j["transcribe_gpu_device"] = 2;
         j["transcribe_accelerator"] = "cpu";
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.settings_schema_version, 2u);
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
         EXPECT_EQ(disk["settings_schema_version"], 2);
       },
       {"Dropping invalid settings field 'settings_schema_version'"}},
      {"negative or fractional device index leaves the accelerator",
       [] {
         json j = complete();
         j.erase("settings_schema_version");
         j["transcribe_gpu_device"] = -3;
         j["transcribe_accelerator"] = "cpu";
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::cpu);
         EXPECT_FALSE(s.transcribe_gpu_device);
       },
       {}},
      {"gpu without a device becomes auto",
       [] {
         json j = complete();
         j["transcribe_accelerator"] = "gpu";
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
       },
       {}},
      {"gpu with a device string is kept",
       [] {
         json j = complete();
         j["transcribe_accelerator"] = "gpu";
         j["transcribe_gpu_device"] = "cuda:0";
         return j;
       },
       false,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::gpu);
         EXPECT_EQ(s.transcribe_gpu_device, "cuda:0");
       },
       {}},
      {"a field of the wrong type is dropped, the others survive",
       [] {
         json j = complete();
         j["history_limit"] = "five";
         j["theme"] = "dark";
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.history_limit, 5u);
         EXPECT_EQ(s.theme, Theme::dark);
         EXPECT_EQ(disk["history_limit"], 5);
       },
       {"Failed to parse stored settings (",
        "Dropping invalid settings field 'history_limit', keeping its default"}},
      {"an unreadable language takes the default record's value",
       [] {
         json j = complete();
         j["selected_language"] = 12;
         return j;
       },
       true,
       [](const AppSettings& s, const json&) { EXPECT_EQ(s.selected_language, "en"); },
       {"Dropping invalid settings field 'selected_language'"}},
      {"a missing language reads auto and is not rewritten",
       [] {
         json j = complete();
         j.erase("selected_language");
         return j;
       },
       false,
       [](const AppSettings& s, const json&) { EXPECT_EQ(s.selected_language, "auto"); },
       {}},
      {"unreadable bindings take the defaults",
       [] {
         json j = complete();
         j["bindings"] = "option+space";
         return j;
       },
       true,
       [](const AppSettings& s, const json&) { EXPECT_EQ(s.bindings, default_bindings()); },
       {"Dropping invalid settings field 'bindings'"}},
      {"missing bindings are added one by one",
       [] {
         json j = complete();
         j.erase("bindings");
         return j;
       },
       true,
       [](const AppSettings& s, const json&) { EXPECT_EQ(s.bindings, default_bindings()); },
       {"Adding missing binding: cancel", "Adding missing binding: transcribe"}},
      {"the post-processing binding is removed",
       [] {
         json j = complete();
         j["bindings"].erase("cancel");
         j["bindings"]["transcribe_with_post_process"] = {{"id", "transcribe_with_post_process"},
                                                          {"name", "T"},
                                                          {"description", "D"},
                                                          {"default_binding", "option+shift+space"},
                                                          {"current_binding", "option+shift+space"}};
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.bindings.count("transcribe_with_post_process"), 0u);
         EXPECT_EQ(s.bindings.count("cancel"), 1u);
         EXPECT_FALSE(disk["bindings"].contains("transcribe_with_post_process"));
       },
       {"Adding missing binding: cancel"}},
      {"a stored string gives the defaults of an upgrade",
       [] { return json("settings"); },
       true,
       [](const AppSettings& s, const json& disk) {
         AppSettings expected = get_default_settings();
         expected.whats_new_last_seen_version = "";
         EXPECT_EQ(s, expected);
         EXPECT_TRUE(disk.is_object());
       },
       {"Stored settings are not a JSON object; falling back to defaults"}},
      {"providers are topped up and their structured-output flag corrected",
       [] {
         json j = complete();
         j["post_process_providers"].erase(j["post_process_providers"].begin());  // no openai
         for (auto& p : j["post_process_providers"])
           if (p["id"] == "groq") p["supports_structured_output"] = true, p["label"] = "My Groq";
         j["post_process_models"].erase("apple_intelligence");
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.post_process_providers.back().id, "openai");
         for (const auto& p : s.post_process_providers)
           if (p.id == "groq") {
             EXPECT_FALSE(p.supports_structured_output);
             EXPECT_EQ(p.label, "My Groq");
           }
         EXPECT_EQ(s.post_process_models.at("apple_intelligence"), "Apple Intelligence");
       },
       {"Updating supports_structured_output for provider 'groq' from true to false"}},
      {"an old store without the newer keys is migrated once",
       [] { return json::object(); },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_FALSE(s.onboarding_completed);
         EXPECT_EQ(s.whats_new_last_seen_version, "");
         EXPECT_EQ(s.overlay_style, OverlayStyle::live);
         EXPECT_EQ(disk.size(), 64u);
       },
       {}},
      {"values above the ranges the setting commands allow are held to them",
       [] {
         json j = complete();
         j["audio_feedback_volume"] = 7.0;
         j["word_correction_threshold"] = 3.5;
         j["hold_threshold_ms"] = 86400000;
         j["paste_delay_ms"] = 60000;
         j["paste_delay_after_ms"] = UINT64_MAX;
         j["extra_recording_buffer_ms"] = 3600000;
         return j;
       },
       true,
       [](const AppSettings& s, const json& disk) {
         EXPECT_EQ(s.audio_feedback_volume, kMaxFeedbackVolume);
         EXPECT_EQ(s.word_correction_threshold, kMaxWordCorrectionThreshold);
         EXPECT_EQ(s.hold_threshold_ms, kMaxHoldThresholdMs);
         EXPECT_EQ(s.paste_delay_ms, kMaxPasteDelayMs);
         EXPECT_EQ(s.paste_delay_after_ms, kMaxPasteDelayMs);
         EXPECT_EQ(s.extra_recording_buffer_ms, kMaxExtraRecordingBufferMs);
         EXPECT_EQ(disk["audio_feedback_volume"], 1.0);
         EXPECT_EQ(disk["paste_delay_after_ms"], kMaxPasteDelayMs);
       },
       {"The stored setting 'audio_feedback_volume' was outside its range",
        "The stored setting 'word_correction_threshold' was outside its range",
        "The stored setting 'hold_threshold_ms' was outside its range",
        "The stored setting 'paste_delay_ms' was outside its range",
        "The stored setting 'paste_delay_after_ms' was outside its range",
        "The stored setting 'extra_recording_buffer_ms' was outside its range"}},
      {"values below the ranges are held to them",
       [] {
         json j = complete();
         j["audio_feedback_volume"] = -0.5;
         j["word_correction_threshold"] = -1;
         return j;
       },
       true,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.audio_feedback_volume, kMinFeedbackVolume);
         EXPECT_EQ(s.word_correction_threshold, kMinWordCorrectionThreshold);
       },
       {"The stored setting 'audio_feedback_volume' was outside its range",
        "The stored setting 'word_correction_threshold' was outside its range"}},
      {"values at the ends of the ranges are kept as they are",
       [] {
         json j = complete();
         j["audio_feedback_volume"] = 0.0;
         j["word_correction_threshold"] = 1.0;
         j["hold_threshold_ms"] = kMaxHoldThresholdMs;
         j["paste_delay_ms"] = 0;
         j["paste_delay_after_ms"] = kMaxPasteDelayMs;
         j["extra_recording_buffer_ms"] = kMaxExtraRecordingBufferMs;
         return j;
       },
       false,
       [](const AppSettings& s, const json&) {
         EXPECT_EQ(s.audio_feedback_volume, 0.0f);
         EXPECT_EQ(s.hold_threshold_ms, kMaxHoldThresholdMs);
         EXPECT_EQ(s.extra_recording_buffer_ms, kMaxExtraRecordingBufferMs);
       },
       {}},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    put_stored(c.stored());
    const std::string before = testing::read_file(store_file());
    const AppSettings loaded = load_settings();
    const std::string after = testing::read_file(store_file());
    EXPECT_EQ(before != after, c.writes_back);
    c.check(loaded, stored_on_disk());
    for (const auto& w : c.warnings) EXPECT_EQ(logs_.count(w), 1) << w << "\n" << logs_.all();
    // Whatever a load repaired, the next load finds nothing to do.
    const std::string settled = testing::read_file(store_file());
    EXPECT_EQ(load_settings(), loaded);
    EXPECT_EQ(testing::read_file(store_file()), settled);
  }
}

TEST_F(SettingsLoader, NewInstallationStoresTheDefaultsOnce) {
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_EQ(load_settings(), get_default_settings());
  ASSERT_TRUE(fs::exists(store_file()));
  EXPECT_EQ(stored_on_disk(), settings_to_value(get_default_settings()));
  // The file is pretty-printed with two spaces.
  EXPECT_NE(testing::read_file(store_file())
                .find("{\n  \"settings\": {\n    \"always_on_microphone\": false,\n    \"app_language\""),
            std::string::npos);
}

TEST_F(SettingsLoader, OldStoreFromFixtureIsMigratedAndItsClearKeyMoved) {
  testing::write_file(store_file(), testing::fixture("legacy_v0.json"));
  const AppSettings s = load_settings();
  EXPECT_EQ(s.shortcut_activation, ShortcutActivation::push_to_talk);
  EXPECT_TRUE(s.onboarding_completed);  // a model had been chosen
  EXPECT_EQ(s.whats_new_last_seen_version, "");
  EXPECT_EQ(s.transcribe_accelerator, TranscribeAcceleratorSetting::auto_);
  EXPECT_EQ(s.overlay_style, OverlayStyle::none);
  EXPECT_EQ(s.bindings.count("transcribe_with_post_process"), 0u);
  EXPECT_EQ(s.bindings.count("cancel"), 1u);
  EXPECT_EQ(s.post_process_providers.front().label, "Anthropic (renamed)");
  EXPECT_FALSE(s.post_process_providers.front().supports_structured_output);
  EXPECT_EQ(s.post_process_providers.size(), 9u);
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "sk-legacy-clear-text-key-0001");

  // The key left the file (and the kept copy) at once and sits in the credential store.
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-legacy-clear-text-key-0001");
  EXPECT_EQ(testing::read_file(store_file()).find("sk-legacy"), std::string::npos);
  EXPECT_EQ(testing::read_file(data_ / "settings_store.json.last-good").find("sk-legacy"), std::string::npos);
  EXPECT_EQ(stored_on_disk()["post_process_api_keys"], json::object());

  settings::reset_key_cache();
  EXPECT_EQ(load_settings().post_process_api_keys.at("openai"), "sk-legacy-clear-text-key-0001");
}

TEST_F(SettingsLoader, DamagedFieldsFixtureKeepsEverythingElse) {
  testing::write_file(store_file(), testing::fixture("damaged_field.json"));
  const AppSettings s = load_settings();
  EXPECT_EQ(s.bindings, default_bindings());
  EXPECT_EQ(s.history_limit, 5u);
  EXPECT_EQ(s.selected_language, "en");
  EXPECT_EQ(s.theme, Theme::dark);
  EXPECT_EQ(s.custom_words, (StringList{"Pravik", "Vakro"}));
  EXPECT_EQ(s.whats_new_last_seen_version, "0.9.0");
  EXPECT_EQ(s.overlay_style, OverlayStyle::minimal);
  EXPECT_EQ(s.shortcut_activation, ShortcutActivation::toggle);
  EXPECT_EQ(logs_.count("Dropping invalid settings field"), 3) << logs_.all();
}

TEST_F(SettingsLoader, UnreadableStoreFileGivesDefaultsWithoutOverwritingIt) {
  testing::write_file(store_file(), "{\"settings\": ");
  const AppSettings s = load_settings();
  EXPECT_EQ(s, get_default_settings());
  EXPECT_EQ(testing::read_file(store_file()), "{\"settings\": ");
  auto st = write_settings(s);
  EXPECT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Failed to initialize store"), std::string::npos);
}

}  // namespace
}  // namespace pravik::settings
