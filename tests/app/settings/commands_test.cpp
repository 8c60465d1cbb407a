// The settings-change commands: what each stores, which words fall back to defaults, which values
// are clamped or refused, the events and hooks that follow, the provider and prompt commands, and
// the binding and keyboard-backend commands against a recording fake of the keyboard backends.
#include "app/settings/commands.h"

#include <sys/stat.h>

#include <set>

#include "app/settings/defaults.h"
#include "app/settings/hooks.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using nlohmann::json;
using settings::AppSettings;
using settings::load_settings;
using testing::DataFolderTest;
namespace fs = std::filesystem;

class SettingsCommands : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    settings::set_event_emitter([this](const commands::PageEvent& event) {
      events_.emplace_back(event.name(), event.ordered().dump());
    });
    set_keyboard_backend_ops({});
    set_update_checks_locked_probe(nullptr);
    ::unsetenv("VAKRO_DISABLE_UPDATER");
  }
  std::vector<std::pair<std::string, std::string>> events_;
};

struct CommandCase {
  const char* name;
  std::function<Status()> run;
  std::function<bool(const AppSettings&)> stored;
  const char* warning;  // logged when a word fell back; "" for none
};

TEST_F(SettingsCommands, SingleFieldCommandsStoreTheirValue) {
  const std::vector<CommandCase> cases = {
      {"activation", [] { return change_shortcut_activation_setting(ShortcutActivation::toggle); },
       [](const AppSettings& s) { return s.shortcut_activation == ShortcutActivation::toggle; }, ""},
      {"hold threshold 0", [] { return change_hold_threshold_ms_setting(0); },
       [](const AppSettings& s) { return s.hold_threshold_ms == 0; }, ""},
      {"volume 5 is clamped to 1", [] { return change_audio_feedback_volume_setting(5.0f); },
       [](const AppSettings& s) { return s.audio_feedback_volume == 1.0f; }, ""},
      {"negative volume is clamped to 0", [] { return change_audio_feedback_volume_setting(-0.5f); },
       [](const AppSettings& s) { return s.audio_feedback_volume == 0.0f; }, ""},
      {"threshold integer 1", [] { return change_word_correction_threshold_setting(1); },
       [](const AppSettings& s) { return s.word_correction_threshold == 1.0; }, ""},
      {"sound theme custom", [] { return change_sound_theme_setting("custom"); },
       [](const AppSettings& s) { return s.sound_theme == settings::SoundTheme::custom; }, ""},
      {"sound theme unknown", [] { return change_sound_theme_setting("drums"); },
       [](const AppSettings& s) { return s.sound_theme == settings::SoundTheme::marimba; },
       "Invalid sound theme 'drums', defaulting to marimba"},
      {"paste method unknown", [] { return change_paste_method_setting("CTRL_V"); },
       [](const AppSettings& s) { return s.paste_method == settings::PasteMethod::ctrl_v; },
       "Invalid paste method 'CTRL_V', defaulting to ctrl_v"},
      {"typing tool not offered but kept", [] { return change_typing_tool_setting("xdotool"); },
       [](const AppSettings& s) { return s.typing_tool == settings::TypingTool::xdotool; }, ""},
      {"clipboard handling", [] { return change_clipboard_handling_setting("copy_to_clipboard"); },
       [](const AppSettings& s) {
         return s.clipboard_handling == settings::ClipboardHandling::copy_to_clipboard;
       },
       ""},
      {"auto submit key unknown", [] { return change_auto_submit_key_setting("space"); },
       [](const AppSettings& s) { return s.auto_submit_key == settings::AutoSubmitKey::enter; },
       "Invalid auto submit key 'space', defaulting to enter"},
      {"overlay position none", [] { return change_overlay_position_setting("none"); },
       [](const AppSettings& s) { return s.overlay_position == settings::OverlayPosition::bottom; }, ""},
      {"overlay position Top", [] { return change_overlay_position_setting("Top"); },
       [](const AppSettings& s) { return s.overlay_position == settings::OverlayPosition::bottom; },
       "Invalid overlay position 'Top', defaulting to bottom"},
      {"overlay style pill", [] { return change_overlay_style_setting("pill"); },
       [](const AppSettings& s) { return s.overlay_style == settings::OverlayStyle::minimal; },
       "Invalid overlay style 'pill', defaulting to minimal"},
      {"external script null", [] { return change_external_script_path_setting(std::nullopt); },
       [](const AppSettings& s) { return !s.external_script_path; }, ""},
      {"external script empty", [] { return change_external_script_path_setting(std::string()); },
       [](const AppSettings& s) { return s.external_script_path == ""; }, ""},
      {"custom words cleared", [] { return update_custom_words({}); },
       [](const AppSettings& s) { return s.custom_words.empty(); }, ""},
      {"gpu device", [] { return change_transcribe_gpu_device(std::string("cuda:1")); },
       [](const AppSettings& s) { return s.transcribe_gpu_device == "cuda:1"; }, ""},
      {"zod accelerator", [] { return change_zod_accelerator_setting(ZodAcceleratorSetting::rocm); },
       [](const AppSettings& s) { return s.zod_accelerator == ZodAcceleratorSetting::rocm; }, ""},
      {"paste delay", [] { return change_paste_delay_after_ms_setting(250); },
       [](const AppSettings& s) { return s.paste_delay_after_ms == 250; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    ASSERT_TRUE(c.run().ok());
    EXPECT_TRUE(c.stored(load_settings()));
    if (*c.warning) {
      EXPECT_TRUE(logs_.any(log::Level::warn, c.warning)) << logs_.all();
    } else {
      EXPECT_EQ(logs_.count("Invalid "), 0);
    }
  }
  EXPECT_EQ(get_available_typing_tools(), std::vector<std::string>{"auto"});
}

TEST_F(SettingsCommands, OutOfRangeValuesAreRefusedAndChangeNothing) {
  const AppSettings before = load_settings();
  const std::vector<std::pair<const char*, std::function<Status()>>> cases = {
      {"hold threshold", [] { return change_hold_threshold_ms_setting(kMaxHoldThresholdMs + 1); }},
      {"paste delay", [] { return change_paste_delay_ms_setting(UINT64_MAX); }},
      {"delay after", [] { return change_paste_delay_after_ms_setting(kMaxPasteDelayMs + 1); }},
      {"extra buffer", [] { return change_extra_recording_buffer_setting(kMaxExtraRecordingBufferMs + 1); }},
      {"NaN volume", [] { return change_audio_feedback_volume_setting(std::nanf("")); }},
      {"NaN threshold", [] { return change_word_correction_threshold_setting(std::nan("")); }},
      {"relative script", [] { return change_external_script_path_setting(std::string("bin/paste.sh")); }},
      {"missing script",
       [] { return change_external_script_path_setting(std::string("/nonexistent/paste.sh")); }},
  };
  for (const auto& [name, run] : cases) {
    SCOPED_TRACE(name);
    auto st = run();
    EXPECT_FALSE(st.ok());
    EXPECT_FALSE(st.message().empty());
  }
  EXPECT_EQ(load_settings(), before);
}

TEST_F(SettingsCommands, ExternalScriptMustBeAProgramOnlyItsOwnerCanChange) {
  const fs::path script = data_ / "paste.sh";
  testing::write_file(script, "#!/bin/sh\n");
  ::chmod(script.c_str(), 0755);
  EXPECT_TRUE(change_external_script_path_setting(script.string()).ok());
  EXPECT_EQ(load_settings().external_script_path, script.string());
  ::chmod(script.c_str(), 0777);
  EXPECT_NE(change_external_script_path_setting(script.string()).message().find("other users"),
            std::string::npos);
  ::chmod(script.c_str(), 0644);
  EXPECT_NE(change_external_script_path_setting(script.string()).message().find("not executable"),
            std::string::npos);
  EXPECT_NE(change_external_script_path_setting(data_.string()).message().find("not a regular file"),
            std::string::npos);
}

TEST_F(SettingsCommands, EventsAndHooksFollowTheStoredValue) {
  std::vector<std::string> hooked;
  settings::on_setting_changed(
      "theme", [&](const AppSettings& s) { hooked.push_back(std::string(settings::to_word(s.theme))); });
  settings::on_setting_changed("show_tray_icon", [&](const AppSettings& s) {
    hooked.push_back(s.show_tray_icon ? "tray on" : "tray off");
  });

  ASSERT_TRUE(change_theme_setting("Dark").ok());
  EXPECT_EQ(load_settings().theme, settings::Theme::system);
  EXPECT_TRUE(logs_.any(log::Level::warn, "Invalid theme 'Dark', defaulting to system"));
  ASSERT_TRUE(change_show_tray_icon_setting(false).ok());
  ASSERT_TRUE(change_debug_mode_setting(true).ok());
  ASSERT_TRUE(change_whats_new_last_seen_version_setting("  1.2.3\n").ok());
  EXPECT_EQ(load_settings().whats_new_last_seen_version, "1.2.3");

  EXPECT_EQ(hooked, (std::vector<std::string>{"system", "tray off"}));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"theme-changed", "\"system\""},
      {"settings-changed", R"({"setting":"debug_mode","value":true})"},
      {"settings-changed", R"({"setting":"whats_new_last_seen_version","value":"1.2.3"})"},
  };
  EXPECT_EQ(events_, expected);
}

TEST_F(SettingsCommands, UpdateChecksCannotBeChangedWhileLockedByTheEnvironment) {
  ::setenv("VAKRO_DISABLE_UPDATER", " Yes ", 1);
  auto st = change_update_checks_setting(false);
  EXPECT_EQ(st.message(), "Update checks are disabled by system configuration (VAKRO_DISABLE_UPDATER)");
  EXPECT_TRUE(load_settings().update_checks_enabled);
  EXPECT_TRUE(events_.empty());
  ::setenv("VAKRO_DISABLE_UPDATER", "off", 1);
  ASSERT_TRUE(change_update_checks_setting(false).ok());
  EXPECT_FALSE(load_settings().update_checks_enabled);
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second, R"({"setting":"update_checks_enabled","value":false})");
  ::unsetenv("VAKRO_DISABLE_UPDATER");
}

TEST_F(SettingsCommands, ProviderCommandsFindProvidersByIdOnly) {
  (void)load_settings();
  struct Case {
    const char* name;
    std::function<Status()> run;
    const char* error;  // "" when it succeeds
  };
  const std::vector<Case> cases = {
      {"openai url not editable",
       [] { return change_post_process_base_url_setting("openai", "https://x/v1"); },
       "Provider 'OpenAI' does not allow editing the base URL"},
      {"unknown provider", [] { return change_post_process_base_url_setting("nope", "https://x/v1"); },
       "Provider 'nope' not found"},
      {"custom on this computer",
       [] { return change_post_process_base_url_setting("custom", "http://localhost:8080/v1"); }, ""},
      {"custom over https",
       [] { return change_post_process_base_url_setting("custom", "https://llm.example.com/v1"); }, ""},
      {"custom over plain http elsewhere",
       [] { return change_post_process_base_url_setting("custom", "http://llm.example.com/v1"); },
       "must start with https://"},
      {"custom with credentials",
       [] { return change_post_process_base_url_setting("custom", "https://user:pw@evil.example/v1"); },
       "must start"},
      {"custom loopback lookalike",
       [] { return change_post_process_base_url_setting("custom", "http://127.0.0.1.evil.example/v1"); },
       "must start"},
      {"model of unknown provider", [] { return change_post_process_model_setting("ghost", "m"); },
       "Provider 'ghost' not found"},
      {"key of unknown provider", [] { return change_post_process_api_key_setting("ghost", "k"); },
       "Provider 'ghost' not found"},
      {"empty groq key", [] { return change_post_process_api_key_setting("groq", ""); }, ""},
      {"select provider", [] { return set_post_process_provider("anthropic"); }, ""},
      {"select unknown provider", [] { return set_post_process_provider("Anthropic"); },
       "Provider 'Anthropic' not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testing::read_file(store_file());
    auto st = c.run();
    if (*c.error) {
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.message().find(c.error), std::string::npos) << st.message();
      EXPECT_EQ(testing::read_file(store_file()), before) << "nothing written";
    } else {
      EXPECT_TRUE(st.ok()) << st.message();
    }
  }
  const AppSettings s = load_settings();
  EXPECT_EQ(s.post_process_providers.back().base_url, "https://llm.example.com/v1");
  EXPECT_EQ(s.post_process_provider_id, "anthropic");
}

TEST_F(SettingsCommands, PageThatEchoesTheMaskedKeyDoesNotReplaceIt) {
  ASSERT_TRUE(change_post_process_api_key_setting("openai", "sk-abcdefghijklmnopqrstuvwxyz").ok());
  const auto reply = settings::settings_to_reply(load_settings());
  const std::string masked = reply["post_process_api_keys"]["openai"];
  EXPECT_TRUE(masked.ends_with("wxyz"));
  ASSERT_TRUE(change_post_process_api_key_setting("openai", masked).ok());
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-abcdefghijklmnopqrstuvwxyz");
}

TEST_F(SettingsCommands, PromptsAreAddedUpdatedSelectedAndDeleted) {
  EXPECT_EQ(delete_post_process_prompt("default_improve_transcriptions").message(),
            "Cannot delete the last prompt");
  auto a = add_post_process_prompt("A", "first ${output}");
  auto b = add_post_process_prompt("B", "second");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_TRUE(a->id.starts_with("prompt_"));
  EXPECT_NE(a->id, b->id) << "ids stay unique within one millisecond";
  EXPECT_FALSE(load_settings().post_process_selected_prompt_id);

  ASSERT_TRUE(update_post_process_prompt(a->id, "A2", "changed").ok());
  EXPECT_EQ(update_post_process_prompt("nope", "x", "y").message(), "Prompt with id 'nope' not found");
  ASSERT_TRUE(set_post_process_selected_prompt(a->id).ok());

  ASSERT_TRUE(delete_post_process_prompt(a->id).ok());
  AppSettings s = load_settings();
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_improve_transcriptions");
  EXPECT_EQ(s.post_process_prompts[1].id, b->id);
  EXPECT_EQ(set_post_process_selected_prompt(a->id).message(), "Prompt with id '" + a->id + "' not found");
  EXPECT_EQ(delete_post_process_prompt("nope").message(), "Prompt with id 'nope' not found");
}

// A keyboard backend fake that records every call and refuses what it is told to.
struct FakeBackends {
  std::vector<std::string> calls;
  std::set<std::string> invalid_for_vakro;  // keys the vakro-keys check refuses
  bool vakro_started = false;
  bool vakro_init_fails = false;

  KeyboardBackendOps ops() {
    KeyboardBackendOps o;
    auto name = [](KeyboardImplementation k) { return std::string(settings::to_word(k)); };
    o.register_binding = [this, name](KeyboardImplementation k, const ShortcutBinding& b) {
      calls.push_back("register " + name(k) + " " + b.id + " " + b.current_binding);
      return Status{};
    };
    o.unregister_binding = [this, name](KeyboardImplementation k, const ShortcutBinding& b) {
      calls.push_back("unregister " + name(k) + " " + b.id);
      return Status{};
    };
    o.validate = [this](KeyboardImplementation k, const std::string& keys) -> Status {
      if (k == KeyboardImplementation::vakro_keys && invalid_for_vakro.count(keys))
        return make_error("Invalid shortcut for VakroKeys: " + keys);
      return {};
    };
    o.init_backend = [this, name](KeyboardImplementation k) -> Status {
      calls.push_back("init " + name(k));
      if (k == KeyboardImplementation::vakro_keys && vakro_init_fails) return make_error("no event tap");
      if (k == KeyboardImplementation::vakro_keys) vakro_started = true;
      return {};
    };
    o.vakro_keys_started = [this] { return vakro_started; };
    o.extra_bindings = [] {
      return std::vector<ShortcutBinding>{
          {"clipboard_panel", "Clipboard", "", "command+shift+v", "command+shift+v"}};
    };
    o.reconcile_secure_input_fallback = [this] { calls.push_back("reconcile"); };
    return o;
  }
};

TEST_F(SettingsCommands, BindingChangesKeepTheOldKeysLiveWhenTheNewOnesFail) {
  FakeBackends fake;
  fake.invalid_for_vakro = {"fn+q"};
  set_keyboard_backend_ops(fake.ops());

  EXPECT_EQ(change_binding("transcribe", "   ").message(), "Binding cannot be empty");

  auto cancel = change_binding("cancel", "escape");
  ASSERT_TRUE(cancel.ok());
  EXPECT_TRUE(cancel->success);
  EXPECT_EQ(fake.calls, std::vector<std::string>{"reconcile"}) << "the cancel key is not registered here";

  auto unknown = change_binding("nope", "control+x");
  ASSERT_TRUE(unknown.ok());
  EXPECT_FALSE(unknown->success);
  EXPECT_EQ(unknown->error, "Binding with id 'nope' not found in defaults");

  fake.calls.clear();
  auto refused = change_binding("transcribe", "fn+q");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "Invalid shortcut for VakroKeys: fn+q");
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"unregister vakro_keys transcribe",
                                                  "register vakro_keys transcribe ctrl+alt+space"}));
  EXPECT_EQ(load_settings().bindings.at("transcribe").current_binding, "ctrl+alt+space");

  auto changed = change_binding("transcribe", "control+shift+d");
  ASSERT_TRUE(changed.ok());
  EXPECT_TRUE(changed->success);
  EXPECT_EQ(load_settings().bindings.at("transcribe").current_binding, "control+shift+d");
  json j = *changed;
  EXPECT_EQ(j["binding"]["current_binding"], "control+shift+d");
  EXPECT_TRUE(j["error"].is_null());

  auto reset = reset_binding("transcribe");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(load_settings().bindings.at("transcribe").current_binding, "ctrl+alt+space");
  auto reset_unknown = reset_binding("nope");
  ASSERT_TRUE(reset_unknown.ok());
  EXPECT_FALSE(reset_unknown->success);
}

TEST_F(SettingsCommands, SuspendAndResumeMoveEveryShortcutButCancel) {
  FakeBackends fake;
  set_keyboard_backend_ops(fake.ops());
  capture_keys_live() = true;
  ASSERT_TRUE(suspend_all_bindings().ok());
  EXPECT_FALSE(capture_keys_live());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"unregister vakro_keys clipboard_panel",
                                                  "unregister vakro_keys transcribe"}));
  fake.calls.clear();
  ASSERT_TRUE(resume_all_bindings().ok());
  EXPECT_EQ(fake.calls, (std::vector<std::string>{"register vakro_keys transcribe ctrl+alt+space"}));
  EXPECT_TRUE(capture_keys_live());
}

TEST_F(SettingsCommands, SwitchingTheKeyboardBackend) {
  FakeBackends fake;
  set_keyboard_backend_ops(fake.ops());

  // The backend already in use: nothing happens.
  auto same = change_keyboard_implementation_setting("vakro_keys");
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(same->reset_bindings.empty());
  EXPECT_TRUE(fake.calls.empty());
  EXPECT_TRUE(events_.empty());

  // Capital letters select the shell backend, with a warning; the event carries the word as sent.
  auto shell = change_keyboard_implementation_setting("VAKRO_KEYS");
  ASSERT_TRUE(shell.ok());
  EXPECT_EQ(get_keyboard_implementation(), "shell_shortcuts");
  EXPECT_TRUE(logs_.any(log::Level::warn,
                        "Invalid keyboard implementation 'VAKRO_KEYS', defaulting to shell_shortcuts"));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second,
            R"({"setting":"keyboard_implementation","value":"VAKRO_KEYS","reset_bindings":[]})");

  // The key library cannot start: back to the shell backend, with the error.
  fake.vakro_init_fails = true;
  fake.calls.clear();
  auto failed = change_keyboard_implementation_setting("vakro_keys");
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.message().starts_with("Failed to initialize VakroKeys: no event tap"));
  EXPECT_EQ(get_keyboard_implementation(), "shell_shortcuts");
  EXPECT_NE(std::find(fake.calls.begin(), fake.calls.end(), "init shell_shortcuts"), fake.calls.end());

  // Started earlier in the process, with keys it refuses: they are reset to the defaults.
  fake.vakro_init_fails = false;
  fake.vakro_started = true;
  ASSERT_TRUE(settings::update_settings([](AppSettings& s) {
                s.bindings["transcribe"].current_binding = "fn";
                return Status{};
              }).ok());
  fake.invalid_for_vakro = {"fn"};
  events_.clear();
  auto moved = change_keyboard_implementation_setting("vakro_keys");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(moved->reset_bindings, std::vector<std::string>{"transcribe"});
  EXPECT_EQ(load_settings().bindings.at("transcribe").current_binding, "ctrl+alt+space");
  EXPECT_EQ(get_keyboard_implementation(), "vakro_keys");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].second,
            R"({"setting":"keyboard_implementation","value":"vakro_keys","reset_bindings":["transcribe"]})");
  json j = *moved;
  EXPECT_EQ(j.dump(), R"({"reset_bindings":["transcribe"],"success":true})");
}

}  // namespace
}  // namespace pravik::settings
