// Registration of the settings commands with the command registry. The bodies are the plain
// functions of commands.h; this file only names them and adapts the few JSON forms the registry needs.
#include "app/settings/register_commands.h"

#include "app/commands/page_events.h"
#include "app/commands/registry.h"
#include "app/settings/commands.h"
#include "app/settings/defaults.h"
#include "app/settings/history_rescue.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "app/settings/settings_rescue.h"

namespace pravik::settings {

void register_settings_commands(commands::CommandRegistry& r) {
  describe_settings_types(r.types());
  settings::set_event_emitter([](const commands::PageEvent& event) { (void)commands::emit(event); });

  r.bind("change_binding", &change_binding);
  r.bind("reset_binding", &reset_binding);
  r.bind("change_shortcut_activation_setting", &change_shortcut_activation_setting);
  r.bind("change_hold_threshold_ms_setting", &change_hold_threshold_ms_setting);
  r.bind("change_audio_feedback_setting", &change_audio_feedback_setting);
  r.bind("change_audio_feedback_volume_setting", &change_audio_feedback_volume_setting);
  r.bind("change_sound_theme_setting", &change_sound_theme_setting);
  r.bind("change_theme_setting", &change_theme_setting);
  r.bind("change_start_hidden_setting", &change_start_hidden_setting);
  r.bind("change_autostart_setting", &change_autostart_setting);
  r.bind("change_translate_to_english_setting", &change_translate_to_english_setting);
  r.bind("change_selected_language_setting", &change_selected_language_setting);
  r.bind("change_overlay_position_setting", &change_overlay_position_setting);
  r.bind("change_overlay_style_setting", &change_overlay_style_setting);
  r.bind("change_debug_mode_setting", &change_debug_mode_setting);
  r.bind("change_word_correction_threshold_setting", &change_word_correction_threshold_setting);
  r.bind("change_extra_recording_buffer_setting", &change_extra_recording_buffer_setting);
  r.bind("change_paste_delay_ms_setting", &change_paste_delay_ms_setting);
  r.bind("change_paste_delay_after_ms_setting", &change_paste_delay_after_ms_setting);
  r.bind("change_reliable_paste_setting", &change_reliable_paste_setting);
  r.bind("change_paste_method_setting", &change_paste_method_setting);
  r.bind("get_available_typing_tools", &get_available_typing_tools);
  r.bind("change_typing_tool_setting", &change_typing_tool_setting);
  r.bind("change_external_script_path_setting", &change_external_script_path_setting);
  r.bind("change_clipboard_handling_setting", &change_clipboard_handling_setting);
  r.bind("change_auto_submit_setting", &change_auto_submit_setting);
  r.bind("change_auto_submit_key_setting", &change_auto_submit_key_setting);
  r.bind("change_post_process_enabled_setting", &change_post_process_enabled_setting);
  r.bind("change_experimental_enabled_setting", &change_experimental_enabled_setting);
  r.bind("change_post_process_base_url_setting", &change_post_process_base_url_setting);
  r.bind("change_post_process_api_key_setting", &change_post_process_api_key_setting);
  r.bind("change_post_process_model_setting", &change_post_process_model_setting);
  r.bind("set_post_process_provider", &set_post_process_provider);
  r.bind("add_post_process_prompt", &add_post_process_prompt);
  r.bind("update_post_process_prompt", &update_post_process_prompt);
  r.bind("delete_post_process_prompt", &delete_post_process_prompt);
  r.bind("set_post_process_selected_prompt", &set_post_process_selected_prompt);
  r.bind("update_custom_words", &update_custom_words);
  r.bind("suspend_all_bindings", &suspend_all_bindings);
  r.bind("resume_all_bindings", &resume_all_bindings);
  r.bind("change_mute_while_recording_setting", &change_mute_while_recording_setting);
  r.bind("change_append_trailing_space_setting", &change_append_trailing_space_setting);
  r.bind("change_lazy_stream_close_setting", &change_lazy_stream_close_setting);
  r.bind("change_vad_enabled_setting", &change_vad_enabled_setting);
  r.bind("change_filler_word_removal_enabled_setting", &change_filler_word_removal_enabled_setting);
  r.bind("change_app_language_setting", &change_app_language_setting);
  r.bind("change_update_checks_setting", &change_update_checks_setting);
  r.bind("change_show_whats_new_on_update_setting", &change_show_whats_new_on_update_setting);
  r.bind("change_whats_new_last_seen_version_setting", &change_whats_new_last_seen_version_setting);
  r.bind("change_keyboard_implementation_setting", &change_keyboard_implementation_setting);
  r.bind("get_keyboard_implementation", &get_keyboard_implementation);
  r.bind("change_show_tray_icon_setting", &change_show_tray_icon_setting);
  r.bind("change_transcribe_accelerator_setting", &change_transcribe_accelerator_setting);
  r.bind("change_zod_accelerator_setting", &change_zod_accelerator_setting);
  r.bind("change_transcribe_gpu_device", &change_transcribe_gpu_device);

  // The settings as the pages read them: API keys masked.
  r.bind("get_app_settings", []() -> Result<nlohmann::json> {
    return commands::page_json(settings::settings_to_reply(settings::load_settings()));
  });
  r.bind("get_default_settings", []() -> Result<nlohmann::json> {
    return commands::page_json(settings::settings_to_reply(settings::get_default_settings()));
  });

  r.bind("settings_rescue_take_notice",
         []() -> nlohmann::json { return commands::page_json(settings::settings_rescue_take_notice()); });
  r.bind("history_rescue_take_notice", []() { return settings::take_history_rescue_notice(); });
  r.bind("history_would_delete", [](const std::string& period, uint32_t limit) {
    return settings::history_would_delete(period, limit);
  });
}

}  // namespace pravik::settings
