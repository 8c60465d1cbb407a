// The JSON forms of the settings: the reply and stored forms of the default record, the strict
// reader of stored objects, the small records and enums, and the log text forms.
#include "app/settings/json_form.h"

#include <gtest/gtest.h>

#include <cmath>

#include "app/settings/defaults.h"

namespace pravik::settings {
namespace {

using nlohmann::json;

TEST(SettingsJsonForm, DefaultReplyFormHasTheRecordsSixtyFourKeysInOrder) {
  const std::vector<std::string> expected = {"settings_schema_version",
                                             "bindings",
                                             "shortcut_activation",
                                             "hold_threshold_ms",
                                             "audio_feedback",
                                             "audio_feedback_volume",
                                             "sound_theme",
                                             "start_hidden",
                                             "autostart_enabled",
                                             "update_checks_enabled",
                                             "show_whats_new_on_update",
                                             "whats_new_last_seen_version",
                                             "selected_model",
                                             "onboarding_completed",
                                             "always_on_microphone",
                                             "selected_microphone",
                                             "selected_channel",
                                             "clamshell_microphone",
                                             "selected_output_device",
                                             "translate_to_english",
                                             "selected_language",
                                             "overlay_position",
                                             "debug_mode",
                                             "log_level",
                                             "custom_words",
                                             "word_replacements",
                                             "dismissed_mishearings",
                                             "model_unload_timeout",
                                             "word_correction_threshold",
                                             "history_limit",
                                             "recording_retention_period",
                                             "paste_method",
                                             "clipboard_handling",
                                             "auto_submit",
                                             "auto_submit_key",
                                             "post_process_enabled",
                                             "post_process_provider_id",
                                             "post_process_providers",
                                             "post_process_api_keys",
                                             "post_process_models",
                                             "post_process_prompts",
                                             "post_process_selected_prompt_id",
                                             "mute_while_recording",
                                             "append_trailing_space",
                                             "app_language",
                                             "theme",
                                             "experimental_enabled",
                                             "lazy_stream_close",
                                             "keyboard_implementation",
                                             "show_tray_icon",
                                             "paste_delay_ms",
                                             "paste_delay_after_ms",
                                             "reliable_paste",
                                             "typing_tool",
                                             "external_script_path",
                                             "filler_word_removal_enabled",
                                             "custom_filler_words",
                                             "transcribe_accelerator",
                                             "zod_accelerator",
                                             "transcribe_gpu_device",
                                             "extra_recording_buffer_ms",
                                             "vad_enabled",
                                             "vad_backend",
                                             "overlay_style"};
  const auto reply = settings_to_reply(get_default_settings());
  std::vector<std::string> keys;
  for (auto it = reply.begin(); it != reply.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, expected);

  for (const char* k : {"selected_channel", "selected_microphone", "clamshell_microphone",
                        "selected_output_device", "post_process_selected_prompt_id", "external_script_path",
                        "custom_filler_words", "transcribe_gpu_device"})
    EXPECT_TRUE(reply[k].is_null()) << k;
  EXPECT_EQ(reply["selected_model"], "");
  EXPECT_EQ(reply["settings_schema_version"], 2);
  const std::string text = serialize_app_settings(get_default_settings());
  EXPECT_NE(text.find("\"audio_feedback_volume\":1.0,"), std::string::npos);
  EXPECT_EQ(text.find('\n'), std::string::npos) << "the reply form is compact";
  EXPECT_EQ(text.rfind("{\"settings_schema_version\":2,\"bindings\":{", 0), 0u);
}

TEST(SettingsJsonForm, StoredFormReadsBackAsTheSameRecord) {
  AppSettings s = get_default_settings();
  AppSettings without_keys = s;
  without_keys.post_process_api_keys.clear();  // the stored form keeps keys out of the file
  EXPECT_EQ(read_app_settings(settings_to_value(s)).value(), without_keys);

  // Every kind of field away from its default.
  s.settings_schema_version = 7;
  s.bindings["x"] = ShortcutBinding{"x", "X", "d", "a+b", "c+d"};
  s.shortcut_activation = ShortcutActivation::push_to_talk;
  s.hold_threshold_ms = 123;
  s.audio_feedback = false;
  s.audio_feedback_volume = 0.3f;
  s.selected_microphone = "USB Mic";
  s.selected_channel = 3;
  s.custom_words = {"Pravik", "ünïcode"};
  s.word_replacements = {{"teh", "the"}};
  s.model_unload_timeout = ModelUnloadTimeout::hour1;
  s.word_correction_threshold = 0.42;
  s.log_level = LogLevel::warn;
  s.post_process_providers.push_back({"mine", "Mine", "https://x/v1", true, std::nullopt, false});
  s.post_process_models["openai"] = "gpt";
  s.post_process_prompts.push_back({"p1", "P", "text ${output}"});
  s.post_process_selected_prompt_id = "p1";
  s.custom_filler_words = StringList{"um"};
  s.transcribe_gpu_device = "pci:0000:01:00.0";
  s.typing_tool = TypingTool::xdotool;
  s.zod_accelerator = ZodAcceleratorSetting::directml;
  s.overlay_style = OverlayStyle::none;
  const auto back = read_app_settings(settings_to_value(s));
  ASSERT_TRUE(back.ok()) << back.message();
  AppSettings expected = s;
  expected.post_process_api_keys = back->post_process_api_keys;  // keys never travel in the stored form
  EXPECT_EQ(*back, expected) << debug_string(*back) << "\n" << debug_string(expected);
  // The reply form reads back too (it is what the pages send back in their own records).
  const auto from_reply = read_app_settings(json::parse(serialize_app_settings(s)));
  ASSERT_TRUE(from_reply.ok()) << from_reply.message();
  EXPECT_EQ(from_reply->audio_feedback_volume, 0.3f);
  EXPECT_EQ(from_reply->bindings, s.bindings);
}

TEST(SettingsJsonForm, FloatsAreWidenedWhenStoredAndShortestWhenReplied) {
  AppSettings s = get_default_settings();
  s.audio_feedback_volume = 0.3f;
  EXPECT_NE(settings_to_value(s).dump().find("\"audio_feedback_volume\":0.30000001192092896"),
            std::string::npos);
  EXPECT_NE(serialize_app_settings(s).find("\"audio_feedback_volume\":0.3,"), std::string::npos);
  s.audio_feedback_volume = std::nanf("");
  s.word_correction_threshold = INFINITY;
  EXPECT_TRUE(settings_to_value(s)["audio_feedback_volume"].is_null());
  EXPECT_TRUE(settings_to_reply(s)["audio_feedback_volume"].is_null());
  EXPECT_TRUE(settings_to_value(s)["word_correction_threshold"].is_null());
}

TEST(SettingsJsonForm, StoredFormSortsMembersAndNeverHoldsKeys) {
  AppSettings s = get_default_settings();
  s.post_process_api_keys["openai"] = "sk-secret-0123456789";
  const std::string text = settings_to_value(s).dump();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  EXPECT_NE(text.find("\"post_process_api_keys\":{}"), std::string::npos);
  EXPECT_NE(
      text.find("\"bindings\":{\"cancel\":{\"current_binding\":\"escape\",\"default_binding\":\"escape\","
                "\"description\":\"Cancels the current recording.\",\"id\":\"cancel\",\"name\":\"Cancel\"}"),
      std::string::npos);
  // The reply form shows only that a key is set.
  const auto reply = settings_to_reply(s);
  EXPECT_EQ(reply["post_process_api_keys"]["openai"].get<std::string>().find("sk-secret"), std::string::npos);
  EXPECT_NE(reply["post_process_api_keys"]["openai"].get<std::string>(), "");
  EXPECT_EQ(reply["post_process_api_keys"]["groq"], "");
  EXPECT_EQ(reply["word_replacements"].dump(), "[]");
}

struct ReadCase {
  const char* name;
  const char* input;
  bool ok;
  const char* error_part;  // part of the error text when !ok
  std::function<void(const AppSettings&)> check;
};

TEST(SettingsJsonForm, ReaderIsStrictAboutValuesAndLenientAboutAbsence) {
  const std::vector<ReadCase> cases = {
      {"empty object", "{}", true, "",
       [](const AppSettings& s) {
         EXPECT_TRUE(s.bindings.empty());
         EXPECT_EQ(s.selected_language, "auto");
         EXPECT_EQ(s.history_limit, 5u);
         EXPECT_EQ(s.overlay_style, OverlayStyle::live);
         EXPECT_EQ(s.whats_new_last_seen_version, "1.0.0");
       }},
      {"integer field refuses 5.0", R"({"history_limit": 5.0})", false, "invalid type", nullptr},
      {"integer field takes 5", R"({"history_limit": 5})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.history_limit, 5u); }},
      {"negative integer refused", R"({"paste_delay_ms": -1})", false, "invalid value", nullptr},
      {"channel above u16", R"({"selected_channel": 70000})", false, "u16", nullptr},
      {"channel null", R"({"selected_channel": null})", true, "",
       [](const AppSettings& s) { EXPECT_FALSE(s.selected_channel); }},
      {"channel 2", R"({"selected_channel": 2})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.selected_channel, 2); }},
      {"plain string refuses null", R"({"selected_model": null})", false, "invalid type: null", nullptr},
      {"optional string takes null", R"({"selected_microphone": null})", true, "",
       [](const AppSettings& s) { EXPECT_FALSE(s.selected_microphone); }},
      {"gpu device number means none", R"({"transcribe_gpu_device": 3})", true, "",
       [](const AppSettings& s) { EXPECT_FALSE(s.transcribe_gpu_device); }},
      {"gpu device true refused", R"({"transcribe_gpu_device": true})", false,
       "transcribe GPU device must be a string, integer, or null", nullptr},
      {"unknown keys ignored", R"({"push_to_talk": true, "no_such_field": [1, {"a": 2}]})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.shortcut_activation, ShortcutActivation::hold_or_toggle); }},
      {"bool refuses string", R"({"audio_feedback": "yes"})", false, "expected a boolean", nullptr},
      {"float takes integer", R"({"audio_feedback_volume": 1})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.audio_feedback_volume, 1.0f); }},
      {"array form by position", R"([2, {}, "toggle"])", true, "",
       [](const AppSettings& s) {
         EXPECT_EQ(s.settings_schema_version, 2u);
         EXPECT_TRUE(s.bindings.empty());
         EXPECT_EQ(s.shortcut_activation, ShortcutActivation::toggle);
         EXPECT_EQ(s.selected_language, "auto");
       }},
      {"string refused", R"("settings")", false, "struct AppSettings", nullptr},
      {"described spelling is not a stored word", R"({"model_unload_timeout": "min_10"})", false,
       "unknown variant", nullptr},
      {"stored word min10", R"({"model_unload_timeout": "min10"})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.model_unload_timeout, ModelUnloadTimeout::min10); }},
      {"overlay position none reads bottom", R"({"overlay_position": "none"})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.overlay_position, OverlayPosition::bottom); }},
      {"log level as integer", R"({"log_level": 4})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.log_level, LogLevel::warn); }},
      {"log level 0", R"({"log_level": 0})", false, "1-5", nullptr},
      {"log level 6", R"({"log_level": 6})", false, "1-5", nullptr},
      {"log level capitalised", R"({"log_level": "Warn"})", false,
       "`trace`, `debug`, `info`, `warn`, `error`", nullptr},
      {"enum as one-member object", R"({"zod_accelerator": {"cpu": null}})", true, "",
       [](const AppSettings& s) { EXPECT_EQ(s.zod_accelerator, ZodAcceleratorSetting::cpu); }},
      {"enum object with a value", R"({"zod_accelerator": {"cpu": 1}})", false, "", nullptr},
      {"map of strings only", R"({"post_process_models": {"openai": 1}})", false, "expected a string",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_app_settings(json::parse(c.input));
    ASSERT_EQ(r.ok(), c.ok) << (r.ok() ? "read" : r.message());
    if (!c.ok) {
      EXPECT_NE(r.message().find(c.error_part), std::string::npos) << r.message();
    } else if (c.check) {
      c.check(*r);
    }
  }
  json too_long = json::array();
  for (int i = 0; i < 65; ++i) too_long.push_back(nullptr);
  auto r = read_app_settings(too_long);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("fewer elements in array"), std::string::npos);
}

TEST(SettingsJsonForm, SmallRecordsReadObjectsAndArrays) {
  auto provider = read_post_process_provider(json::parse(R"({"id": "x", "label": "X", "base_url": "u"})"));
  ASSERT_TRUE(provider.ok());
  EXPECT_FALSE(provider->allow_base_url_edit);
  EXPECT_FALSE(provider->models_endpoint);
  EXPECT_FALSE(provider->supports_structured_output);
  auto no_url = read_post_process_provider(json::parse(R"({"id": "x", "label": "X"})"));
  ASSERT_FALSE(no_url.ok());
  EXPECT_NE(no_url.message().find("base_url"), std::string::npos);

  auto binding = read_shortcut_binding(json::parse(
      R"({"id": "a", "name": "b", "description": "c", "default_binding": "d", "current_binding": "e", "hint": 1})"));
  ASSERT_TRUE(binding.ok());
  EXPECT_EQ(to_stored(*binding).dump().find("hint"), std::string::npos);

  auto prompt = read_llm_prompt(json::parse(R"(["p1", "Name", "text"])"));
  ASSERT_TRUE(prompt.ok());
  EXPECT_EQ(*prompt, (LLMPrompt{"p1", "Name", "text"}));
  auto short_prompt = read_llm_prompt(json::parse(R"(["p1", "Name"])"));
  ASSERT_FALSE(short_prompt.ok());
  EXPECT_NE(short_prompt.message().find("struct LLMPrompt with 3 elements"), std::string::npos);
  auto wrong = read_word_replacement(json::parse("5"));
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.message().find("struct WordReplacement"), std::string::npos);
  EXPECT_EQ(
      to_reply(PostProcessProvider{"a", "A", "u", false, std::nullopt, true}).dump(),
      R"({"id":"a","label":"A","base_url":"u","allow_base_url_edit":false,"models_endpoint":null,"supports_structured_output":true})");
}

TEST(SettingsJsonForm, NlohmannConversionsUseTheStoredWords) {
  json j = Theme::dark;
  EXPECT_EQ(j, "dark");
  EXPECT_EQ(json("min10").get<ModelUnloadTimeout>(), ModelUnloadTimeout::min10);
  EXPECT_EQ(json(2).get<LogLevel>(), LogLevel::debug);
  EXPECT_THROW((void)json("Toggle").get<ShortcutActivation>(), std::invalid_argument);
  EXPECT_THROW((void)json(1).get<ShortcutActivation>(), std::invalid_argument);
  const ShortcutBinding b{"a", "b", "c", "d", "e"};
  EXPECT_EQ(json(b).get<ShortcutBinding>(), b);
  EXPECT_THROW((void)json::object().get<LLMPrompt>(), std::invalid_argument);
}

TEST(SettingsJsonForm, TextFormsForLogsNeverShowKeys) {
  EXPECT_EQ(to_text(ClipboardHandling::copy_to_clipboard), "CopyToClipboard");
  EXPECT_EQ(to_text(Theme::dark), "Dark");
  EXPECT_EQ(to_text(ModelUnloadTimeout::min10), "Min10");
  EXPECT_EQ(to_text(ZodAcceleratorSetting::directml), "DirectMl");
  EXPECT_EQ(to_text(KeyboardImplementation::vakro_keys), "VakroKeys");

  AppSettings s = get_default_settings();
  s.post_process_api_keys = SecretMap{{"openai", "sk-live-abcdef"}, {"custom", ""}};
  const std::string text = debug_string(s);
  EXPECT_EQ(text.find("sk-live"), std::string::npos);
  EXPECT_NE(text.find("post_process_api_keys: {\"custom\": \"\", \"openai\": [REDACTED]}"),
            std::string::npos);
  EXPECT_EQ(
      text.rfind(
          "AppSettings { settings_schema_version: 2, bindings: {\"cancel\": ShortcutBinding { id: \"cancel\"",
          0),
      0u);
  EXPECT_NE(text.find("audio_feedback_volume: 1.0,"), std::string::npos);
  EXPECT_NE(text.find("selected_microphone: None,"), std::string::npos);
  s.post_process_api_keys.clear();
  EXPECT_NE(debug_string(s).find("post_process_api_keys: {}"), std::string::npos);
}

}  // namespace
}  // namespace pravik::settings
