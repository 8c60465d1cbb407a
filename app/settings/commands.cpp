// The single-field settings commands. Each one loads, changes one field and writes under the
// settings lock, then runs that field's change hooks and tells the pages where the setting asks for
// it. Word arguments that match no stored word fall back to the field's default with a warning.
#include "app/settings/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/commands/event_records.h"
#include "app/settings/commands_internal.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "app/settings/utf8.h"
#include "base/log.h"

namespace pravik::settings {

using settings::AppSettings;
using settings::OrderedJson;

namespace {

constexpr std::string_view kTarget = log::app_target<"shortcut">;

// Loads, changes and writes; then runs the field's hooks with the record as written.
template <class F>
Status store(std::string_view field, F&& change) {
  auto r = settings::update_settings([&](AppSettings& s) {
    change(s);
    return Status{};
  });
  if (!r.ok()) return r.error();
  settings::notify_setting_changed(field, *r);
  return {};
}

void emit_settings_changed(std::string_view field, OrderedJson value) {
  settings::emit_event(commands::page_event<commands::ev::SettingsChanged>(
      commands::SettingsChanged{std::string(field), std::move(value), std::nullopt}));
}

template <class E>
E match_word(const std::string& word, E fallback, std::string_view before, std::string_view after) {
  if (auto e = settings::from_word<E>(word)) return *e;
  log::warn(kTarget, "{}{}{}", before, word, after);
  return fallback;
}

Status check_ms(uint64_t ms, uint64_t max, std::string_view what) {
  if (ms > max)
    return make_error(std::string(what) + " must be at most " + std::to_string(max) + " ms (got " +
                      std::to_string(ms) + ")");
  return {};
}

std::mutex g_probe_mutex;
std::function<bool()> g_locked_probe;

}  // namespace

Status change_shortcut_activation_setting(ShortcutActivation activation) {
  return store("shortcut_activation", [&](AppSettings& s) { s.shortcut_activation = activation; });
}

Status change_hold_threshold_ms_setting(uint64_t ms) {
  if (auto st = check_ms(ms, kMaxHoldThresholdMs, "The hold threshold"); !st.ok()) return st;
  return store("hold_threshold_ms", [&](AppSettings& s) { s.hold_threshold_ms = ms; });
}

Status change_audio_feedback_setting(bool enabled) {
  return store("audio_feedback", [&](AppSettings& s) { s.audio_feedback = enabled; });
}

Status change_audio_feedback_volume_setting(float volume) {
  if (!std::isfinite(volume)) return make_error("The feedback volume must be a number from 0 to 1");
  volume = std::clamp(volume, settings::kMinFeedbackVolume, settings::kMaxFeedbackVolume);
  return store("audio_feedback_volume", [&](AppSettings& s) { s.audio_feedback_volume = volume; });
}

Status change_sound_theme_setting(const std::string& theme) {
  auto v =
      match_word(theme, settings::SoundTheme::marimba, "Invalid sound theme '", "', defaulting to marimba");
  return store("sound_theme", [&](AppSettings& s) { s.sound_theme = v; });
}

Status change_theme_setting(const std::string& theme) {
  auto v = match_word(theme, settings::Theme::system, "Invalid theme '", "', defaulting to system");
  if (auto st = store("theme", [&](AppSettings& s) { s.theme = v; }); !st.ok()) return st;
  settings::emit_event(commands::page_event<commands::ev::ThemeChanged>(v));
  return {};
}

Status change_start_hidden_setting(bool enabled) {
  if (auto st = store("start_hidden", [&](AppSettings& s) { s.start_hidden = enabled; }); !st.ok()) return st;
  emit_settings_changed("start_hidden", enabled);
  return {};
}

Status change_autostart_setting(bool enabled) {
  if (auto st = store("autostart_enabled", [&](AppSettings& s) { s.autostart_enabled = enabled; }); !st.ok())
    return st;
  emit_settings_changed("autostart_enabled", enabled);
  return {};
}

Status change_translate_to_english_setting(bool enabled) {
  return store("translate_to_english", [&](AppSettings& s) { s.translate_to_english = enabled; });
}

Status change_selected_language_setting(const std::string& language) {
  return store("selected_language", [&](AppSettings& s) { s.selected_language = language; });
}

Status set_overlay_position(const std::string& position) {
  settings::OverlayPosition v = settings::OverlayPosition::bottom;
  if (position == "top") {
    v = settings::OverlayPosition::top;
  } else if (position != "bottom" && position != "none") {
    log::warn(kTarget, "Invalid overlay position '{}', defaulting to bottom", position);
  }
  return store("overlay_position", [&](AppSettings& s) { s.overlay_position = v; });
}

Status set_overlay_style(const std::string& style) {
  auto v = match_word(style, settings::OverlayStyle::minimal, "Invalid overlay style '",
                      "', defaulting to minimal");
  return store("overlay_style", [&](AppSettings& s) { s.overlay_style = v; });
}

Status change_overlay_position_setting(const std::string& position) {
  return set_overlay_position(position);
}
Status change_overlay_style_setting(const std::string& style) {
  return set_overlay_style(style);
}

Status change_debug_mode_setting(bool enabled) {
  if (auto st = store("debug_mode", [&](AppSettings& s) { s.debug_mode = enabled; }); !st.ok()) return st;
  emit_settings_changed("debug_mode", enabled);
  return {};
}

Status change_word_correction_threshold_setting(double threshold) {
  if (!std::isfinite(threshold))
    return make_error("The word correction threshold must be a number from 0 to 1");
  threshold =
      std::clamp(threshold, settings::kMinWordCorrectionThreshold, settings::kMaxWordCorrectionThreshold);
  return store("word_correction_threshold", [&](AppSettings& s) { s.word_correction_threshold = threshold; });
}

Status change_extra_recording_buffer_setting(uint64_t ms) {
  if (auto st = check_ms(ms, kMaxExtraRecordingBufferMs, "The extra recording time"); !st.ok()) return st;
  return store("extra_recording_buffer_ms", [&](AppSettings& s) { s.extra_recording_buffer_ms = ms; });
}

Status change_paste_delay_ms_setting(uint64_t ms) {
  if (auto st = check_ms(ms, kMaxPasteDelayMs, "The paste delay"); !st.ok()) return st;
  return store("paste_delay_ms", [&](AppSettings& s) { s.paste_delay_ms = ms; });
}

Status change_paste_delay_after_ms_setting(uint64_t ms) {
  if (auto st = check_ms(ms, kMaxPasteDelayMs, "The delay after pasting"); !st.ok()) return st;
  return store("paste_delay_after_ms", [&](AppSettings& s) { s.paste_delay_after_ms = ms; });
}

Status change_reliable_paste_setting(bool enabled) {
  return store("reliable_paste", [&](AppSettings& s) { s.reliable_paste = enabled; });
}

Status change_paste_method_setting(const std::string& method) {
  auto v =
      match_word(method, settings::PasteMethod::ctrl_v, "Invalid paste method '", "', defaulting to ctrl_v");
  return store("paste_method", [&](AppSettings& s) { s.paste_method = v; });
}

std::vector<std::string> get_available_typing_tools() {
  return {"auto"};
}

Status change_typing_tool_setting(const std::string& tool) {
  auto v = match_word(tool, settings::TypingTool::auto_, "Invalid typing tool '", "', defaulting to auto");
  return store("typing_tool", [&](AppSettings& s) { s.typing_tool = v; });
}

Status check_external_script(const std::string& path) {
  if (path.empty() || path.front() != '/') return make_error("The script path must be an absolute path");
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return make_error("The script " + path + " was not found");
  if (!S_ISREG(st.st_mode)) return make_error("The script " + path + " is not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return make_error("The script " + path + " is not executable");
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return make_error("The script " + path +
                      " can be changed by other users; allow only its owner to write it");
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return make_error("The script " + path + " must belong to you or to the system");
  return {};
}

Status change_external_script_path_setting(const std::optional<std::string>& path) {
  // The paste runs this program on every dictation: only a program the user controls is accepted.
  if (path && !path->empty()) {
    if (auto st = check_external_script(*path); !st.ok()) return st;
  }
  return store("external_script_path", [&](AppSettings& s) { s.external_script_path = path; });
}

Status change_clipboard_handling_setting(const std::string& handling) {
  auto v = match_word(handling, settings::ClipboardHandling::dont_modify, "Invalid clipboard handling '",
                      "', defaulting to dont_modify");
  return store("clipboard_handling", [&](AppSettings& s) { s.clipboard_handling = v; });
}

Status change_auto_submit_setting(bool enabled) {
  return store("auto_submit", [&](AppSettings& s) { s.auto_submit = enabled; });
}

Status change_auto_submit_key_setting(const std::string& key) {
  auto v =
      match_word(key, settings::AutoSubmitKey::enter, "Invalid auto submit key '", "', defaulting to enter");
  return store("auto_submit_key", [&](AppSettings& s) { s.auto_submit_key = v; });
}

Status change_post_process_enabled_setting(bool enabled) {
  if (auto st = store("post_process_enabled", [&](AppSettings& s) { s.post_process_enabled = enabled; });
      !st.ok())
    return st;
  // The Secure Input fallback follows the set of live shortcuts.
  detail::reconcile_secure_input_fallback();
  return {};
}

Status change_experimental_enabled_setting(bool enabled) {
  return store("experimental_enabled", [&](AppSettings& s) { s.experimental_enabled = enabled; });
}

Status update_custom_words(const std::vector<std::string>& words) {
  return store("custom_words", [&](AppSettings& s) { s.custom_words = words; });
}

Status change_mute_while_recording_setting(bool enabled) {
  return store("mute_while_recording", [&](AppSettings& s) { s.mute_while_recording = enabled; });
}

Status change_append_trailing_space_setting(bool enabled) {
  return store("append_trailing_space", [&](AppSettings& s) { s.append_trailing_space = enabled; });
}

Status change_lazy_stream_close_setting(bool enabled) {
  return store("lazy_stream_close", [&](AppSettings& s) { s.lazy_stream_close = enabled; });
}

Status change_vad_enabled_setting(bool enabled) {
  return store("vad_enabled", [&](AppSettings& s) { s.vad_enabled = enabled; });
}

Status change_filler_word_removal_enabled_setting(bool enabled) {
  return store("filler_word_removal_enabled",
               [&](AppSettings& s) { s.filler_word_removal_enabled = enabled; });
}

Status change_app_language_setting(const std::string& language) {
  return store("app_language", [&](AppSettings& s) { s.app_language = language; });
}

void set_update_checks_locked_probe(std::function<bool()> probe) {
  std::lock_guard lock(g_probe_mutex);
  g_locked_probe = std::move(probe);
}

bool update_checks_locked() {
  {
    std::lock_guard lock(g_probe_mutex);
    if (g_locked_probe) return g_locked_probe();
  }
  const char* raw = std::getenv("VAKRO_DISABLE_UPDATER");
  if (!raw || !settings::is_valid_utf8(raw)) return false;
  std::string v = settings::trim_unicode(raw);
  for (auto& c : v)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return !(v.empty() || v == "0" || v == "no" || v == "off" || v == "false");
}

Status change_update_checks_setting(bool enabled) {
  if (update_checks_locked())
    return make_error("Update checks are disabled by system configuration (VAKRO_DISABLE_UPDATER)");
  if (auto st = store("update_checks_enabled", [&](AppSettings& s) { s.update_checks_enabled = enabled; });
      !st.ok())
    return st;
  emit_settings_changed("update_checks_enabled", enabled);
  return {};
}

Status change_show_whats_new_on_update_setting(bool enabled) {
  if (auto st =
          store("show_whats_new_on_update", [&](AppSettings& s) { s.show_whats_new_on_update = enabled; });
      !st.ok())
    return st;
  emit_settings_changed("show_whats_new_on_update", enabled);
  return {};
}

Status change_whats_new_last_seen_version_setting(const std::string& version) {
  const std::string trimmed = settings::trim_unicode(version);
  if (auto st = store("whats_new_last_seen_version",
                      [&](AppSettings& s) { s.whats_new_last_seen_version = trimmed; });
      !st.ok())
    return st;
  emit_settings_changed("whats_new_last_seen_version", trimmed);
  return {};
}

Status change_show_tray_icon_setting(bool enabled) {
  return store("show_tray_icon", [&](AppSettings& s) { s.show_tray_icon = enabled; });
}

Status change_transcribe_accelerator_setting(TranscribeAcceleratorSetting accelerator) {
  return store("transcribe_accelerator", [&](AppSettings& s) { s.transcribe_accelerator = accelerator; });
}

Status change_zod_accelerator_setting(ZodAcceleratorSetting accelerator) {
  return store("zod_accelerator", [&](AppSettings& s) { s.zod_accelerator = accelerator; });
}

Status change_transcribe_gpu_device(const std::optional<std::string>& device) {
  return store("transcribe_gpu_device", [&](AppSettings& s) { s.transcribe_gpu_device = device; });
}

}  // namespace pravik::settings
