// The settings-change commands of the settings page: one plain function per page command, each
// taking its decoded arguments and answering a Result. Each command loads, changes and writes the
// settings under the settings lock, then runs the change hooks of its field (app/settings/hooks.h), by
// which the audio, tray, overlay, autostart and transcription subsystems act on the new value, and
// sends "settings-changed" / "theme-changed" to the pages where the setting calls for it. The
// binding and keyboard-backend commands reach the keyboard backends through KeyboardBackendOps,
// which the shortcut subsystem installs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/settings/app_settings.h"
#include "app/settings/bounds.h"
#include "base/result.h"

namespace pravik::settings {

using settings::KeyboardImplementation;
using settings::LLMPrompt;
using settings::ShortcutActivation;
using settings::ShortcutBinding;
using settings::TranscribeAcceleratorSetting;
using settings::ZodAcceleratorSetting;

// The upper bounds of the millisecond settings (kMaxHoldThresholdMs, kMaxPasteDelayMs,
// kMaxExtraRecordingBufferMs) are kept in app/settings/bounds.h; larger values are refused.

// ---- single-field settings --------------------------------------------------------------------------

Status change_shortcut_activation_setting(ShortcutActivation activation);
Status change_hold_threshold_ms_setting(uint64_t ms);
Status change_audio_feedback_setting(bool enabled);
Status change_audio_feedback_volume_setting(float volume);  // clamped to 0..1
Status change_sound_theme_setting(const std::string& theme);
Status change_theme_setting(const std::string& theme);
Status change_start_hidden_setting(bool enabled);
Status change_autostart_setting(bool enabled);
Status change_translate_to_english_setting(bool enabled);
Status change_selected_language_setting(const std::string& language);
Status change_overlay_position_setting(const std::string& position);
Status change_overlay_style_setting(const std::string& style);
Status change_debug_mode_setting(bool enabled);
Status change_word_correction_threshold_setting(double threshold);  // clamped to 0..1
Status change_extra_recording_buffer_setting(uint64_t ms);
Status change_paste_delay_ms_setting(uint64_t ms);
Status change_paste_delay_after_ms_setting(uint64_t ms);
Status change_reliable_paste_setting(bool enabled);
Status change_paste_method_setting(const std::string& method);
std::vector<std::string> get_available_typing_tools();
Status change_typing_tool_setting(const std::string& tool);
Status change_external_script_path_setting(const std::optional<std::string>& path);
Status change_clipboard_handling_setting(const std::string& handling);
Status change_auto_submit_setting(bool enabled);
Status change_auto_submit_key_setting(const std::string& key);
Status change_post_process_enabled_setting(bool enabled);
Status change_experimental_enabled_setting(bool enabled);
Status update_custom_words(const std::vector<std::string>& words);
Status change_mute_while_recording_setting(bool enabled);
Status change_append_trailing_space_setting(bool enabled);
Status change_lazy_stream_close_setting(bool enabled);
Status change_vad_enabled_setting(bool enabled);
Status change_filler_word_removal_enabled_setting(bool enabled);
Status change_app_language_setting(const std::string& language);
Status change_update_checks_setting(bool enabled);
Status change_show_whats_new_on_update_setting(bool enabled);
Status change_whats_new_last_seen_version_setting(const std::string& version);
Status change_show_tray_icon_setting(bool enabled);
Status change_transcribe_accelerator_setting(TranscribeAcceleratorSetting accelerator);
Status change_zod_accelerator_setting(ZodAcceleratorSetting accelerator);
Status change_transcribe_gpu_device(const std::optional<std::string>& device);

// The store-and-notify halves of the overlay setters (the overlay subsystem moves the window from
// its "overlay_position" / "overlay_style" hooks). Never fail.
Status set_overlay_position(const std::string& position);
Status set_overlay_style(const std::string& style);

// Whether update checks are locked by VAKRO_DISABLE_UPDATER. The updater installs its own cached
// probe; until then the environment is read as the updater reads it.
void set_update_checks_locked_probe(std::function<bool()> probe);
bool update_checks_locked();

// The accepted external program: an absolute path to a regular, executable file that only its owner
// (the user or root) can change. Gives the refusal as a sentence.
Status check_external_script(const std::string& path);

// ---- language-model providers and prompts -------------------------------------------------------------

Status change_post_process_base_url_setting(const std::string& provider_id, const std::string& base_url);
Status change_post_process_api_key_setting(const std::string& provider_id, const std::string& api_key);
Status change_post_process_model_setting(const std::string& provider_id, const std::string& model);
Status set_post_process_provider(const std::string& provider_id);
Result<LLMPrompt> add_post_process_prompt(const std::string& name, const std::string& prompt);
Status update_post_process_prompt(const std::string& id, const std::string& name, const std::string& prompt);
Status delete_post_process_prompt(const std::string& id);
Status set_post_process_selected_prompt(const std::string& id);

// The base URLs the custom provider may use: https anywhere, plain http only to this computer.
Status check_base_url(const std::string& url);

// ---- bindings and the keyboard backend ------------------------------------------------------------------

struct BindingResponse {
  static constexpr const char* kTypeName = "BindingResponse";
  bool success = false;
  std::optional<ShortcutBinding> binding;
  std::optional<std::string> error;
};

struct ImplementationChangeResult {
  static constexpr const char* kTypeName = "ImplementationChangeResult";
  bool success = true;
  std::vector<std::string> reset_bindings;
};

// What the binding commands need of the keyboard backends. Installed by the shortcut subsystem when
// it starts; an operation left empty counts as succeeding without doing anything.
struct KeyboardBackendOps {
  std::function<Status(KeyboardImplementation, const ShortcutBinding&)> register_binding;
  std::function<Status(KeyboardImplementation, const ShortcutBinding&)> unregister_binding;
  // The backend's own check of a keys text (validate_vakro_keys_shortcut / validate_shell_shortcut).
  std::function<Status(KeyboardImplementation, const std::string& keys)> validate;
  // Starts a backend and registers every dictation binding on it.
  std::function<Status(KeyboardImplementation)> init_backend;
  std::function<bool()> vakro_keys_started;
  // The capture shortcuts registered on the same backend.
  std::function<std::vector<ShortcutBinding>()> extra_bindings;
  // Registers the capture shortcuts again and sets capture_keys_live.
  std::function<void()> take_capture_keys;
  std::function<void()> reconcile_secure_input_fallback;
  // The subsystem's key rules and capture-shortcut clashes ("pravik-shortcut:<code>").
  std::function<Status(const std::string& id, const std::string& keys)> check_key_rules;
  // When set, change_binding hands the whole change to it.
  std::function<Result<BindingResponse>(const std::string& id, const std::string& keys)> apply_binding_change;
  // When set, they replace the built-in bodies of suspend_all_bindings / resume_all_bindings.
  std::function<void()> suspend_all_shortcuts;
  std::function<void()> resume_all_shortcuts;
};

void set_keyboard_backend_ops(KeyboardBackendOps ops);

// True while the capture shortcuts are registered (cleared by suspend_all_bindings).
std::atomic<bool>& capture_keys_live();

Result<BindingResponse> change_binding(const std::string& id, const std::string& binding);
Result<BindingResponse> reset_binding(const std::string& id);
Status suspend_all_bindings();
Status resume_all_bindings();
std::string get_keyboard_implementation();
Result<ImplementationChangeResult> change_keyboard_implementation_setting(const std::string& implementation);

// JSON forms used by the command registry.
void to_json(nlohmann::json& j, const BindingResponse& r);
void to_json(nlohmann::json& j, const ImplementationChangeResult& r);

}  // namespace pravik::settings
