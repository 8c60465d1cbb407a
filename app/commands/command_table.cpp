// The table of every page command, in list order: name, owning subsystem, where it runs, the payload
// keys with their types, the result, and what the shell supplies besides the payload. Each row is
// written in the registry's notation (bool, uint32, string?, list<T>, map<string,T>, (), a bare name
// for a named type; a result is "nothing", a type, or "T or error"). Every command starts with the
// not-available answer; its subsystem binds the body.
#include <cstdio>
#include <cstdlib>

#include "app/commands/registry.h"

namespace pravik::commands {
namespace {

enum Mode : bool { direct = false, task = true };

struct Row {
  const char* name;
  int owner;
  Mode mode;
  const char* args;    // "key: type; key: type"
  const char* result;  // "nothing" | "T" | "T or error"
  const char* also;    // "window" and/or managed state type names, comma separated
  const char* doc;
};

constexpr Row kRows[] = {
    {"get_dictation_stats", 1, direct, "", "DictationStats or error", "", ""},
    {"overlay_drag_started", 10, direct, "", "nothing", "",
     "The overlay webview is about to hand a mouse-down to the OS as a drag."},
    {"reset_overlay_position", 10, direct, "", "nothing", "", ""},
    {"overlay_position_is_custom", 10, direct, "", "bool", "", ""},
    {"overlay_drag_vertical", 10, direct, "", "nothing", "", ""},
    {"pill_wide", 10, direct, "wide: bool", "nothing", "", ""},
    {"pill_on_right", 10, direct, "", "bool", "",
     "Whether the bar stands on the right, for the bar's own page."},
    {"get_pill_right_side", 10, direct, "", "bool", "",
     "Whether the right side is chosen (Settings), whatever the style."},
    {"set_pill_right_side", 10, direct, "right: bool", "nothing", "", ""},
    {"pill_menu", 10, task, "", "() or error", "", ""},
    {"get_keep_in_dock", 1, direct, "", "bool", "", ""},
    {"set_keep_in_dock", 1, direct, "keep: bool", "() or error", "", ""},
    {"usage_counts_on", 23, direct, "", "bool", "", ""},
    {"set_usage_counts", 23, direct, "on: bool", "() or error", "", ""},
    {"story_previews_open", 18, direct, "open: bool", "nothing", "", ""},
    {"story_show_large", 18, direct, "n: uint32?", "bool", "", ""},
    {"story_large_ready", 18, direct, "", "LargeShot?", "window", ""},
    {"story_hover_zone", 18, direct, "x: float64; y: float64; width: float64; height: float64", "nothing", "",
     ""},
    {"story_remove_shot", 18, direct, "sessionId: uint32; n: uint32", "() or error", "", ""},
    {"story_remove_text", 18, direct, "sessionId: uint32; id: uint32", "() or error", "", ""},
    {"story_list_open", 18, direct, "rows: uint32", "nothing", "", ""},
    {"story_take_screenshot", 18, direct, "", "nothing", "", ""},
    {"pill_label_side", 18, direct, "", "LabelSide?", "", ""},
    {"pill_label", 18, direct, "side: LabelSide?", "bool", "", ""},
    {"finish_dictation", 6, direct, "", "nothing", "",
     "Finish and paste the active dictation. Idle/processing clicks are ignored."},
    {"story_ink_state", 18, direct, "", "StoryInkMode", "", ""},
    {"story_ink_stroke", 18, direct, "down: bool", "nothing", "", ""},
    {"story_ink_hidden", 18, direct, "sheet: uint32", "nothing", "", ""},
    {"story_marker_tool", 18, direct, "tool: MarkerTool", "nothing", "", ""},
    {"get_stories", 18, direct, "fileNames: list<string>", "map<string,list<StoryShot>>", "",
     "The screenshots of each listed dictation that is a story, by file name."},
    {"copy_story_images", 18, direct, "fileName: string", "() or error", "",
     "Put a story's screenshots on the clipboard (one item each, in order)."},
    {"screen_recording_granted", 18, direct, "", "bool", "", ""},
    {"open_screen_recording_settings", 18, direct, "", "() or error", "", ""},
    {"editor_image", 18, direct, "", "EditorImage?", "window", ""},
    {"editor_ready", 18, direct, "", "nothing", "window",
     "The page has drawn its screenshot: show the window."},
    {"editor_copy", 18, direct, "pngBase64: string", "() or error", "window",
     "Copy the finished image (a base64 PNG) and close the editor."},
    {"editor_save", 18, task, "pngBase64: string", "bool or error", "window", ""},
    {"editor_save_default", 18, direct, "pngBase64: string", "string or error", "window", ""},
    {"editor_close", 18, direct, "", "nothing", "window", "Close the editor without copying."},
    {"editor_unkept", 18, direct, "unkept: bool", "nothing", "window", ""},
    {"capture_start", 18, direct, "kind: string", "() or error", "", ""},
    {"play_copy_sound", 19, direct, "ok: bool", "nothing", "", ""},
    {"video_chooser_data", 19, task, "display: uint32", "ChooserData or error", "", ""},
    {"video_app_icons", 19, task, "bundles: list<string>", "map<string,string> or error", "", ""},
    {"video_choose", 19, direct, "target: Target", "nothing", "", ""},
    {"video_chooser_ready", 19, direct, "target: Target?", "nothing", "", ""},
    {"video_choose_cancel", 19, direct, "why: string?", "nothing", "",
     "Esc in the chooser, or its page failing to draw: `why` is for the log."},
    {"video_window_ready", 19, direct, "", "nothing", "window", ""},
    {"video_bar_state", 19, direct, "", "BarState", "", ""},
    {"video_bar_action", 19, direct, "action: string", "nothing", "", ""},
    {"video_bar_drag", 19, direct, "", "nothing", "",
     "The grip was pressed: drag the bar, and remember where it lands."},
    {"video_ink_state", 19, direct, "", "InkMode", "", ""},
    {"video_ink_toggle", 19, direct, "", "nothing", "", ""},
    {"video_ink_stroke", 19, direct, "down: bool", "nothing", "", ""},
    {"video_ink_mark", 19, direct, "mark: InkMark", "nothing", "", ""},
    {"video_ink_gone", 19, direct, "ids: list<uint32>; undone: bool", "nothing", "", ""},
    {"video_card", 19, direct, "", "CardInfo?", "", ""},
    {"video_copy", 19, direct, "", "() or error", "", ""},
    {"video_save", 19, task, "", "CardInfo or error", "", ""},
    {"video_save_as", 19, task, "", "CardInfo? or error", "", ""},
    {"video_delete", 19, direct, "", "nothing", "", ""},
    {"video_undo_delete", 19, direct, "", "bool", "", ""},
    {"video_drag_out", 19, direct, "", "() or error", "", ""},
    {"video_card_close", 19, direct, "", "nothing", "",
     "Close the card; an unsaved recording stays until the sweep."},
    {"video_take_notice", 19, direct, "", "string?", "",
     "The notice the main window has not shown yet, if any; taking it clears it."},
    {"open_speech_models", 5, direct, "", "nothing", "", ""},
    {"download_missing_model_from_pill", 5, task, "", "nothing", "", ""},
    {"cloud_state", 12, direct, "", "CloudState", "", ""},
    {"cloud_choose", 12, direct, "engine: SpeechEngine", "() or error", "", ""},
    {"cloud_check_key", 12, task, "key: string", "string or error", "", ""},
    {"onboarding_check_cloud_key", 12, task, "key: string", "string or error", "",
     "Onboarding tests the saved key before choosing the default dictation engine."},
    {"cloud_remove_key", 12, task, "", "() or error", "",
     "Forget the key, here and in the keyring. Dictation goes back to this computer."},
    {"cloud_retry", 12, task, "id: int64", "() or error", "", ""},
    {"minutes_refresh", 12, task, "", "() or error", "", ""},
    {"minutes_history", 12, task, "before: int64?", "MinutesHistory or error", "", ""},
    {"pill_card", 6, direct, "open: bool", "bool", "", ""},
    {"minutes_from_pill", 6, direct, "action: string", "nothing", "", ""},
    {"open_microphone_settings_from_pill", 6, direct, "", "nothing", "", ""},
    {"capture_shortcuts", 7, direct, "", "list<ShortcutChoice>", "", ""},
    {"capture_shortcut_set", 7, direct, "id: string; binding: string", "list<ShortcutChoice> or error", "",
     ""},
    {"capture_shortcut_reset", 7, direct, "id: string", "list<ShortcutChoice> or error", "", ""},
    {"history_rescue_take_notice", 1, direct, "", "string?", "", ""},
    {"history_would_delete", 1, direct, "period: string; limit: uint32", "uint32 or error", "", ""},
    {"settings_rescue_take_notice", 1, direct, "", "Rescue?", "", ""},
    {"open_home_from_pill", 1, direct, "", "nothing", "", ""},
    {"video_reveal", 19, direct, "", "() or error", "", "Show the saved file in the file manager."},
    {"get_video_settings", 20, direct, "", "VideoSettings", "", ""},
    {"set_video_keep_days", 20, direct, "mode: RecordingMode; days: uint32?", "nothing", "", ""},
    {"set_video_transcribe", 20, direct, "transcribe: bool", "nothing", "",
     "Write a transcript next to every recording, or don't."},
    {"set_video_extra", 20, direct, "name: string; on: bool", "() or error", "", ""},
    {"set_video_option", 20, direct, "name: string; value: string?", "() or error", "", ""},
    {"video_devices", 20, task, "", "Devices or error", "",
     "The microphones and cameras plugged in now, for the chooser's menus."},
    {"choose_video_save_dir", 20, task, "", "string? or error", "", ""},
    {"video_save_dir", 21, direct, "", "string?", "", "The folder Save uses now, for Settings."},
    {"video_studio_open", 21, direct, "", "() or error", "",
     "Edit on the card: open the editor on the card's recording."},
    {"video_studio_data", 21, task, "", "StudioData or error", "", ""},
    {"video_studio_export", 21, direct, "spec: StudioExportSpec; options: StudioExportOptions?",
     "() or error", "", ""},
    {"video_studio_close", 21, direct, "", "nothing", "", ""},
    {"video_studio_preview", 21, direct, "spec: StudioExportSpec", "() or error", "", ""},
    {"video_studio_preview_rect", 21, direct,
     "x: float64; y: float64; width: float64; height: float64; radius: float64", "nothing", "", ""},
    {"video_studio_play", 21, direct, "", "nothing", "", ""},
    {"video_studio_pause", 21, direct, "", "nothing", "", ""},
    {"video_studio_seek", 21, direct, "seconds: float64", "nothing", "", ""},
    {"video_studio_save", 21, direct, "spec: StudioExportSpec", "() or error", "", ""},
    {"video_studio_take_version", 21, direct, "", "StudioVersion? or error", "", ""},
    {"video_studio_back_to_earlier", 21, direct, "", "StudioVersion? or error", "", ""},
    {"video_studio_cancel_export", 21, direct, "", "nothing", "", ""},
    {"video_studio_copy_export", 21, direct, "", "() or error", "",
     "Copy the video just exported, as the card's Copy does."},
    {"video_studio_reveal_export", 21, direct, "", "() or error", "",
     "Show the video just exported in the file manager."},
    {"video_studio_save_export_as", 21, task, "", "bool or error", "", ""},
    {"video_studio_fonts", 21, direct, "", "list<string>", "", ""},
    {"video_studio_wallpapers", 21, task, "", "list<StudioWallpaper>", "", ""},
    {"backdrop_picture", 21, task, "file: string; longest: uint32", "string or error", "", ""},
    {"clipboard_panel_data", 17, direct, "query: string; kind: ClipKind?; limit: int64?",
     "PanelData or error", "", ""},
    {"clipboard_paste", 17, task, "id: int64; plain: bool", "() or error", "", ""},
    {"clipboard_copy", 17, task, "id: int64", "() or error", "", ""},
    {"clipboard_open", 17, direct, "id: int64", "() or error", "", ""},
    {"clipboard_edit", 17, task, "id: int64", "() or error", "", ""},
    {"clipboard_show_in_pravik", 17, direct, "route: string; item: string?", "nothing", "", ""},
    {"clipboard_set_pinned", 17, direct, "id: int64; pinned: bool", "() or error", "", ""},
    {"clipboard_delete", 17, direct, "id: int64", "() or error", "", ""},
    {"clipboard_clear", 17, task, "", "int64 or error", "", ""},
    {"clipboard_close", 17, direct, "", "nothing", "", ""},
    {"clipboard_set_paused", 17, direct, "paused: bool", "nothing", "", ""},
    {"clipboard_window_ready", 17, direct, "", "nothing", "",
     "The panel's page has loaded; it can be shown now."},
    {"get_clipboard_settings", 17, direct, "", "ClipboardSettings", "", ""},
    {"set_clipboard_settings", 17, direct, "settings: ClipboardSettings", "() or error", "", ""},
    {"recordings_list", 11, task, "", "RecordingsList or error", "", "The recordings to show, newest first."},
    {"recording_copy", 11, task, "path: string", "() or error", "", ""},
    {"recording_edit", 11, direct, "path: string", "() or error", "", ""},
    {"recording_edit_version", 21, direct, "recording: string; exported: string", "() or error", "", ""},
    {"recording_open", 11, direct, "path: string", "() or error", "",
     "Open: the file in the Mac's default app for it."},
    {"recording_export_save_as", 11, task, "path: string; filterName: string", "string? or error", "", ""},
    {"recording_save", 11, task, "path: string", "RecordingItem or error", "", ""},
    {"recording_delete", 11, direct, "path: string", "() or error", "", ""},
    {"recording_reveal", 11, direct, "path: string", "() or error", "",
     "Show the recording in the file manager."},
    {"recording_transcribe", 11, direct, "path: string", "() or error", "", ""},
    {"recording_player_url", 11, direct, "path: string", "string or error", "",
     "The address the web view's media player reads the recording from, in parts."},
    {"onboarding_practice", 10, direct, "token: uint32; cloud: bool", "nothing", "", ""},
    {"onboarding_drawing", 10, direct, "", "string", "", ""},
    {"onboarding_memory_gib", 10, direct, "", "uint32?", "", ""},
    {"onboarding_copy_screenshot", 10, task, "", "() or error", "", ""},
    {"onboarding_paste_practice", 10, task, "token: uint32", "() or error", "", ""},
    {"onboarding_window", 10, direct, "setup: bool", "() or error", "window", ""},
    {"onboarding_ended", 10, direct, "", "bool", "",
     "Whether set-up has ended on this computer, finished or skipped."},
    {"onboarding_restart", 10, direct, "replayStep: string?", "nothing", "", ""},
    {"onboarding_take_replay_step", 10, direct, "", "string?", "", ""},
    {"onboarding_av_permission", 10, direct, "camera: bool", "string", "", ""},
    {"onboarding_open_permission", 10, direct, "kind: string", "() or error", "", ""},
    {"onboarding_model", 10, direct, "", "SetupModel", "",
     "What set-up is fetching, for a page that has just opened."},
    {"onboarding_model_want", 10, task, "model: string; chosen: bool", "SetupModel or error", "", ""},
    {"screenshots_list", 11, task, "", "list<Screenshot> or error", "", ""},
    {"screenshots_copy", 11, task, "path: string", "() or error", "", ""},
    {"screenshots_edit", 11, task, "path: string", "() or error", "", ""},
    {"screenshots_save", 11, task, "path: string", "string or error", "", ""},
    {"screenshots_save_as", 11, task, "path: string", "string? or error", "", ""},
    {"update_state", 10, direct, "", "UpdateState", "",
     "What the window shows: the update that is ready, if one is."},
    {"update_install", 10, task, "", "() or error", "", ""},
    {"feedback_send", 23, task, "text: string; files: list<FeedbackFile>", "FeedbackSent or error", "", ""},
    {"feedback_answer", 23, task, "reportId: string; answer: string", "() or error", "", ""},
    {"feedback_progress", 23, direct, "", "FeedbackProgress", "",
     "How every report still going stands, and those done this run."},
    {"change_binding", 2, direct, "id: string; binding: string", "BindingResponse or error", "", ""},
    {"reset_binding", 2, direct, "id: string", "BindingResponse or error", "", ""},
    {"change_shortcut_activation_setting", 2, direct, "activation: ShortcutActivation", "() or error", "",
     ""},
    {"change_hold_threshold_ms_setting", 2, direct, "ms: uint64", "() or error", "", ""},
    {"change_audio_feedback_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_audio_feedback_volume_setting", 2, direct, "volume: float32", "() or error", "", ""},
    {"change_sound_theme_setting", 2, direct, "theme: string", "() or error", "", ""},
    {"change_theme_setting", 2, direct, "theme: string", "() or error", "", ""},
    {"change_start_hidden_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_autostart_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_translate_to_english_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_selected_language_setting", 2, direct, "language: string", "() or error", "", ""},
    {"change_overlay_position_setting", 2, direct, "position: string", "() or error", "", ""},
    {"change_overlay_style_setting", 2, direct, "style: string", "() or error", "", ""},
    {"change_debug_mode_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_word_correction_threshold_setting", 2, direct, "threshold: float64", "() or error", "", ""},
    {"change_extra_recording_buffer_setting", 2, direct, "ms: uint64", "() or error", "", ""},
    {"change_paste_delay_ms_setting", 2, direct, "ms: uint64", "() or error", "", ""},
    {"change_paste_delay_after_ms_setting", 2, direct, "ms: uint64", "() or error", "", ""},
    {"change_reliable_paste_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_paste_method_setting", 2, direct, "method: string", "() or error", "", ""},
    {"get_available_typing_tools", 2, direct, "", "list<string>", "", ""},
    {"change_typing_tool_setting", 2, direct, "tool: string", "() or error", "", ""},
    {"change_external_script_path_setting", 2, direct, "path: string?", "() or error", "", ""},
    {"change_clipboard_handling_setting", 2, direct, "handling: string", "() or error", "", ""},
    {"change_auto_submit_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_auto_submit_key_setting", 2, direct, "key: string", "() or error", "", ""},
    {"change_post_process_enabled_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_experimental_enabled_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_post_process_base_url_setting", 2, direct, "providerId: string; baseUrl: string", "() or error",
     "", ""},
    // A task: the key goes to the system keyring, which may take seconds to answer or never answer.
    {"change_post_process_api_key_setting", 2, task, "providerId: string; apiKey: string", "() or error", "",
     ""},
    {"change_post_process_model_setting", 2, direct, "providerId: string; model: string", "() or error", "",
     ""},
    {"set_post_process_provider", 2, direct, "providerId: string", "() or error", "", ""},
    {"fetch_post_process_models", 8, task, "providerId: string", "list<string> or error", "", ""},
    {"add_post_process_prompt", 2, direct, "name: string; prompt: string", "LLMPrompt or error", "", ""},
    {"update_post_process_prompt", 2, direct, "id: string; name: string; prompt: string", "() or error", "",
     ""},
    {"delete_post_process_prompt", 2, direct, "id: string", "() or error", "", ""},
    {"set_post_process_selected_prompt", 2, direct, "id: string", "() or error", "", ""},
    {"update_custom_words", 2, direct, "words: list<string>", "() or error", "", ""},
    {"update_word_replacements", 8, direct, "replacements: list<WordReplacement>", "() or error", "",
     "Saves the Vocabulary page's replacements, without blank or padded phrases."},
    {"vocabulary_mishearings", 8, task, "", "list<Mishearing> or error", "",
     "The Vocabulary page's suggested Replacements, from your recent dictations."},
    {"dismiss_mishearing", 8, direct, "word: string; heard: string", "() or error", "", ""},
    {"suspend_all_bindings", 2, direct, "", "() or error", "", ""},
    {"resume_all_bindings", 2, direct, "", "() or error", "",
     "Re-register all bindings after the user has finished recording."},
    {"change_mute_while_recording_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_append_trailing_space_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_lazy_stream_close_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_vad_enabled_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_vad_backend_setting", 2, task, "backend: VadBackend", "() or error", "", ""},
    {"change_filler_word_removal_enabled_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_app_language_setting", 2, direct, "language: string", "() or error", "", ""},
    {"change_update_checks_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_show_whats_new_on_update_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_whats_new_last_seen_version_setting", 2, direct, "version: string", "() or error", "", ""},
    {"change_keyboard_implementation_setting", 2, direct, "implementation: string",
     "ImplementationChangeResult or error", "", ""},
    {"get_keyboard_implementation", 2, direct, "", "string", "", ""},
    {"change_show_tray_icon_setting", 2, direct, "enabled: bool", "() or error", "", ""},
    {"change_transcribe_accelerator_setting", 2, direct, "accelerator: TranscribeAcceleratorSetting",
     "() or error", "", ""},
    {"change_zod_accelerator_setting", 2, direct, "accelerator: ZodAcceleratorSetting", "() or error", "",
     ""},
    {"change_transcribe_gpu_device", 2, direct, "device: string?", "() or error", "", ""},
    {"get_available_accelerators", 2, task, "", "AvailableAccelerators", "", ""},
    {"start_vakro_keys_recording", 7, direct, "bindingId: string", "() or error", "", ""},
    {"stop_vakro_keys_recording", 7, direct, "", "() or error", "", ""},
    {"get_secure_input_status", 7, direct, "", "SecureInputStatus", "", ""},
    {"run_keyboard_diagnostic", 7, task, "durationSecs: uint32?", "KeyboardDiagnosticReport or error", "",
     ""},
    {"trigger_update_check", 1, direct, "", "() or error", "", ""},
    {"show_main_window_command", 1, direct, "", "() or error", "", ""},
    {"cancel_operation", 9, direct, "", "nothing", "", ""},
    {"is_portable", 9, direct, "", "bool", "", ""},
    {"is_update_checks_locked", 9, direct, "", "bool", "", ""},
    {"get_app_dir_path", 9, direct, "", "string or error", "", ""},
    {"get_app_settings", 9, direct, "", "AppSettings or error", "", ""},
    {"get_default_settings", 9, direct, "", "AppSettings or error", "", ""},
    {"get_log_dir_path", 9, direct, "", "string or error", "", ""},
    {"set_log_level", 9, direct, "level: LogLevel", "() or error", "", ""},
    {"open_recordings_folder", 9, direct, "", "() or error", "", ""},
    {"open_log_dir", 9, direct, "", "() or error", "", ""},
    {"open_app_data_dir", 9, direct, "", "() or error", "", ""},
    {"check_apple_intelligence_available", 9, direct, "", "bool", "", ""},
    {"initialize_input_simulator", 9, direct, "", "() or error", "", ""},
    {"get_desktop_input", 9, direct, "", "map<string,string>", "",
     "How pastes reach the window in front (path: x11, virtual_keyboard, portal or clipboard; why), "
     "whether the dictation key reaches Pravik (dictation_key: listening, refused or unavailable), "
     "whether the capture keys can (capture_keys: listening or unavailable) and which are refused "
     "(capture_keys_refused: their ids, space-separated) and "
     "how this desktop gives a command a key (shortcut_advice)."},
    {"initialize_shortcuts", 9, direct, "", "() or error", "", ""},
    {"get_available_models", 5, task, "", "list<ModelInfo> or error", "ModelManager", ""},
    {"get_model_info", 5, task, "modelId: string", "ModelInfo? or error", "ModelManager", ""},
    {"download_model", 5, task, "modelId: string", "() or error", "ModelManager", ""},
    {"delete_model", 5, task, "modelId: string", "() or error", "ModelManager, TranscriptionManager", ""},
    {"cancel_download", 5, task, "modelId: string", "() or error", "ModelManager", ""},
    {"set_active_model", 5, task, "modelId: string", "() or error", "ModelManager, TranscriptionManager", ""},
    {"get_current_model", 5, task, "", "string or error", "", ""},
    {"get_transcription_model_status", 5, task, "", "string? or error", "TranscriptionManager", ""},
    {"is_model_loading", 5, task, "", "bool or error", "TranscriptionManager", ""},
    {"rescan_local_models", 5, task, "", "() or error", "ModelManager", ""},
    {"update_microphone_mode", 3, task, "alwaysOn: bool", "() or error", "", ""},
    {"get_microphone_mode", 3, direct, "", "bool or error", "", ""},
    {"get_windows_microphone_permission_status", 3, direct, "", "WindowsMicrophonePermissionStatus", "", ""},
    {"open_microphone_privacy_settings", 3, direct, "", "() or error", "", ""},
    {"get_available_microphones", 3, task, "", "list<AudioDevice> or error", "", ""},
    {"set_selected_microphone", 3, task, "deviceName: string", "() or error", "", ""},
    {"get_selected_microphone", 3, direct, "", "string or error", "", ""},
    {"get_available_output_devices", 3, task, "", "list<AudioDevice> or error", "", ""},
    {"set_selected_output_device", 3, direct, "deviceName: string", "() or error", "", ""},
    {"get_selected_output_device", 3, direct, "", "string or error", "", ""},
    {"play_test_sound", 3, task, "soundType: string", "nothing", "", ""},
    {"check_custom_sounds", 3, direct, "", "CustomSounds", "", ""},
    {"set_clamshell_microphone", 3, direct, "deviceName: string", "() or error", "", ""},
    {"get_clamshell_microphone", 3, direct, "", "string or error", "", ""},
    {"is_recording", 3, direct, "", "bool", "", ""},
    {"get_microphone_channels", 3, task, "deviceName: string", "uint16 or error", "", ""},
    {"set_selected_channel", 3, task, "channel: uint16?", "() or error", "", ""},
    {"set_model_unload_timeout", 6, direct, "timeout: ModelUnloadTimeout", "nothing", "", ""},
    {"get_model_load_status", 6, direct, "", "ModelLoadStatus or error", "TranscriptionManager", ""},
    {"unload_model_manually", 6, direct, "", "() or error", "TranscriptionManager", ""},
    {"get_history_entries", 11, task, "cursor: int64?; limit: size?", "PaginatedHistory or error",
     "HistoryManager", ""},
    {"toggle_history_entry_saved", 11, task, "id: int64", "() or error", "HistoryManager", ""},
    {"get_audio_file_path", 11, task, "fileName: string", "string or error", "HistoryManager", ""},
    {"delete_history_entry", 11, task, "id: int64", "() or error", "HistoryManager", ""},
    {"retry_history_entry_transcription", 11, task, "id: int64", "() or error",
     "HistoryManager, TranscriptionManager", ""},
    {"update_history_limit", 11, task, "limit: size", "() or error", "HistoryManager", ""},
    {"update_recording_retention_period", 11, task, "period: string", "() or error", "HistoryManager", ""},
    {"is_laptop", 10, direct, "", "bool or error", "", ""},
};

std::string_view trim(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    auto pos = s.find(sep);
    out.push_back(trim(s.substr(0, pos)));
    if (pos == std::string_view::npos) break;
    s.remove_prefix(pos + 1);
  }
  return out;
}

std::string snake_name(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back('_');
      out.push_back(char(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

[[noreturn]] void bad_row(const char* name, std::string_view what) {
  // The table is constant data: a row that does not parse is a bug of this file.
  std::fprintf(stderr, "fatal: the command table row %s does not parse: %.*s\n", name, int(what.size()),
               what.data());
  std::abort();
}

}  // namespace

std::optional<TypeDesc> parse_type_notation(std::string_view text, TypeTable& types) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  if (text.back() == '?') {
    auto inner = parse_type_notation(text.substr(0, text.size() - 1), types);
    if (!inner) return std::nullopt;
    return t::nullable(*inner);
  }
  auto inside = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (text.size() > prefix.size() + 1 && text.substr(0, prefix.size()) == prefix && text.back() == '>')
      return text.substr(prefix.size(), text.size() - prefix.size() - 1);
    return std::nullopt;
  };
  if (auto in = inside("list<")) {
    auto inner = parse_type_notation(*in, types);
    if (!inner) return std::nullopt;
    return t::list(*inner);
  }
  if (auto in = inside("map<string,")) {
    auto inner = parse_type_notation(*in, types);
    if (!inner) return std::nullopt;
    return t::map(*inner);
  }
  if (auto in = inside("array<")) {
    auto semi = in->rfind(';');
    if (semi == std::string_view::npos) return std::nullopt;
    auto inner = parse_type_notation(in->substr(0, semi), types);
    auto count = trim(in->substr(semi + 1));
    if (!inner || count.empty()) return std::nullopt;
    std::size_t n = 0;
    for (char c : count) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + std::size_t(c - '0');
    }
    return t::array(*inner, n);
  }
  if (text == "()") return t::unit();
  static const std::pair<std::string_view, Prim> prims[] = {
      {"bool", Prim::boolean}, {"uint16", Prim::u16},    {"uint32", Prim::u32}, {"uint64", Prim::u64},
      {"size", Prim::size},    {"int32", Prim::i32},     {"int64", Prim::i64},  {"float32", Prim::f32},
      {"float64", Prim::f64},  {"string", Prim::string},
  };
  for (const auto& [word, p] : prims) {
    if (text == word) return t::prim(p);
  }
  if (text.front() < 'A' || text.front() > 'Z') return std::nullopt;
  for (char c : text) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
  }
  return types.reference(std::string(text));
}

void command_type_collector(CommandRegistry& registry) {
  for (const Row& row : kRows) {
    CommandSpec spec;
    spec.name = row.name;
    spec.owner = row.owner;
    spec.is_async = row.mode == task;
    spec.doc = row.doc;
    for (auto part : split(row.args, ';')) {
      if (part.empty()) continue;
      auto colon = part.find(':');
      if (colon == std::string_view::npos) bad_row(row.name, part);
      auto key = trim(part.substr(0, colon));
      auto type = parse_type_notation(part.substr(colon + 1), registry.types());
      if (!type) bad_row(row.name, part);
      spec.args.push_back(ArgSpec{snake_name(key), std::string(key), *type});
    }
    std::string_view result = row.result;
    constexpr std::string_view kOrError = " or error";
    if (result == "nothing") {
      spec.result = ResultForm::nothing;
    } else {
      bool fallible =
          result.size() > kOrError.size() && result.substr(result.size() - kOrError.size()) == kOrError;
      if (fallible) result.remove_suffix(kOrError.size());
      auto type = parse_type_notation(result, registry.types());
      if (!type) bad_row(row.name, row.result);
      spec.result = fallible ? ResultForm::fallible : ResultForm::value;
      spec.ok = *type;
    }
    for (auto part : split(row.also, ',')) {
      if (part == "window")
        spec.takes_window = true;
      else if (!part.empty())
        spec.states.emplace_back(part);
    }
    registry.declare(std::move(spec));
  }
}

}  // namespace pravik::commands
