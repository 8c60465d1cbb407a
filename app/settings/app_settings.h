// The settings record: every preference of the application in one value, 64 fields in a fixed order
// (the order of the reply form and of the array form). The field list is kept once, as an X-macro,
// so the readers, writers and the text form cannot drift apart from the struct.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/types.h"

namespace pravik::settings {

using OptString = std::optional<std::string>;
using OptU16 = std::optional<uint16_t>;
using StringList = std::vector<std::string>;
using OptStringList = std::optional<std::vector<std::string>>;
using WordReplacements = std::vector<WordReplacement>;
using Providers = std::vector<PostProcessProvider>;
using Prompts = std::vector<LLMPrompt>;

#define PRAVIK_SETTINGS_FIELDS(X)                         \
  X(uint32_t, settings_schema_version)                    \
  X(BindingMap, bindings)                                 \
  X(ShortcutActivation, shortcut_activation)              \
  X(uint64_t, hold_threshold_ms)                          \
  X(bool, audio_feedback)                                 \
  X(float, audio_feedback_volume)                         \
  X(SoundTheme, sound_theme)                              \
  X(bool, start_hidden)                                   \
  X(bool, autostart_enabled)                              \
  X(bool, update_checks_enabled)                          \
  X(bool, show_whats_new_on_update)                       \
  X(std::string, whats_new_last_seen_version)             \
  X(std::string, selected_model)                          \
  X(bool, onboarding_completed)                           \
  X(bool, always_on_microphone)                           \
  X(OptString, selected_microphone)                       \
  X(OptU16, selected_channel)                             \
  X(OptString, clamshell_microphone)                      \
  X(OptString, selected_output_device)                    \
  X(bool, translate_to_english)                           \
  X(std::string, selected_language)                       \
  X(OverlayPosition, overlay_position)                    \
  X(bool, debug_mode)                                     \
  X(LogLevel, log_level)                                  \
  X(StringList, custom_words)                             \
  X(WordReplacements, word_replacements)                  \
  X(WordReplacements, dismissed_mishearings)              \
  X(ModelUnloadTimeout, model_unload_timeout)             \
  X(double, word_correction_threshold)                    \
  X(uint64_t, history_limit)                              \
  X(RecordingRetentionPeriod, recording_retention_period) \
  X(PasteMethod, paste_method)                            \
  X(ClipboardHandling, clipboard_handling)                \
  X(bool, auto_submit)                                    \
  X(AutoSubmitKey, auto_submit_key)                       \
  X(bool, post_process_enabled)                           \
  X(std::string, post_process_provider_id)                \
  X(Providers, post_process_providers)                    \
  X(SecretMap, post_process_api_keys)                     \
  X(StringMap, post_process_models)                       \
  X(Prompts, post_process_prompts)                        \
  X(OptString, post_process_selected_prompt_id)           \
  X(bool, mute_while_recording)                           \
  X(bool, append_trailing_space)                          \
  X(std::string, app_language)                            \
  X(Theme, theme)                                         \
  X(bool, experimental_enabled)                           \
  X(bool, lazy_stream_close)                              \
  X(KeyboardImplementation, keyboard_implementation)      \
  X(bool, show_tray_icon)                                 \
  X(uint64_t, paste_delay_ms)                             \
  X(uint64_t, paste_delay_after_ms)                       \
  X(bool, reliable_paste)                                 \
  X(TypingTool, typing_tool)                              \
  X(OptString, external_script_path)                      \
  X(bool, filler_word_removal_enabled)                    \
  X(OptStringList, custom_filler_words)                   \
  X(TranscribeAcceleratorSetting, transcribe_accelerator) \
  X(ZodAcceleratorSetting, zod_accelerator)               \
  X(OptString, transcribe_gpu_device)                     \
  X(uint64_t, extra_recording_buffer_ms)                  \
  X(bool, vad_enabled)                                    \
  X(VadBackend, vad_backend)                              \
  X(OverlayStyle, overlay_style)

// Members start with the built-in defaults (get_default_settings() adds the tables and the language).
struct AppSettings {
  uint32_t settings_schema_version = 2;
  BindingMap bindings;
  ShortcutActivation shortcut_activation = ShortcutActivation::hold_or_toggle;
  uint64_t hold_threshold_ms = 300;
  bool audio_feedback = true;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::marimba;
  bool start_hidden = false;
  bool autostart_enabled = false;
  bool update_checks_enabled = true;
  bool show_whats_new_on_update = true;
  std::string whats_new_last_seen_version;
  std::string selected_model;
  bool onboarding_completed = false;
  bool always_on_microphone = false;
  OptString selected_microphone;
  OptU16 selected_channel;
  OptString clamshell_microphone;
  OptString selected_output_device;
  bool translate_to_english = false;
  std::string selected_language = "en";
  OverlayPosition overlay_position = OverlayPosition::bottom;
  bool debug_mode = false;
  LogLevel log_level = LogLevel::debug;
  StringList custom_words;
  WordReplacements word_replacements;
  WordReplacements dismissed_mishearings;
  ModelUnloadTimeout model_unload_timeout = ModelUnloadTimeout::min5;
  double word_correction_threshold = 0.18;
  uint64_t history_limit = 5;
  RecordingRetentionPeriod recording_retention_period = RecordingRetentionPeriod::preserve_limit;
  PasteMethod paste_method = PasteMethod::ctrl_v;
  ClipboardHandling clipboard_handling = ClipboardHandling::dont_modify;
  bool auto_submit = false;
  AutoSubmitKey auto_submit_key = AutoSubmitKey::enter;
  bool post_process_enabled = false;
  std::string post_process_provider_id = "openai";
  Providers post_process_providers;
  SecretMap post_process_api_keys;
  StringMap post_process_models;
  Prompts post_process_prompts;
  OptString post_process_selected_prompt_id;
  bool mute_while_recording = false;
  bool append_trailing_space = false;
  std::string app_language = "en";
  Theme theme = Theme::system;
  bool experimental_enabled = false;
  bool lazy_stream_close = false;
  KeyboardImplementation keyboard_implementation = KeyboardImplementation::vakro_keys;
  bool show_tray_icon = true;
  uint64_t paste_delay_ms = 60;
  uint64_t paste_delay_after_ms = 60;
  bool reliable_paste = false;
  TypingTool typing_tool = TypingTool::auto_;
  OptString external_script_path;
  bool filler_word_removal_enabled = true;
  OptStringList custom_filler_words;
  TranscribeAcceleratorSetting transcribe_accelerator = TranscribeAcceleratorSetting::auto_;
  ZodAcceleratorSetting zod_accelerator = ZodAcceleratorSetting::auto_;
  OptString transcribe_gpu_device;
  uint64_t extra_recording_buffer_ms = 0;
  bool vad_enabled = true;
  VadBackend vad_backend = VadBackend::silero;
  OverlayStyle overlay_style = OverlayStyle::live;

  bool operator==(const AppSettings&) const = default;
};

#define PRAVIK_COUNT_FIELD(T, name) +1
inline constexpr int kSettingsFieldCount = 0 PRAVIK_SETTINGS_FIELDS(PRAVIK_COUNT_FIELD);
#undef PRAVIK_COUNT_FIELD
static_assert(kSettingsFieldCount == 64, "the settings record has 64 fields");

inline constexpr uint32_t kCurrentSchemaVersion = 2;

// The record's text form for logs: every field by name, in order; API keys masked.
std::string debug_string(const AppSettings& settings);

}  // namespace pravik::settings
