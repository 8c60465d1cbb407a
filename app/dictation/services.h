// What a dictation needs of its neighbours, as slots that start-up fills. Each slot may stay empty:
// the dictation then does without that neighbour (no overlay, no tray, no cloud, no story, no
// usage counts), logs what it could not do, or falls back (no paste step: the text goes to the
// clipboard; no text functions: the text passes unchanged; no history store: no row).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/page_events.h"
#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::dictation {

enum class TrayState { idle, recording, transcribing };

// The recording pill and the menu-bar icon (subsystem 10).
struct OverlayHooks {
  std::function<void(std::string_view state)> show_recording_overlay;  // "recording", "transcribing", ...
  std::function<void()> hide_recording_overlay;
  std::function<void(TrayState)> set_tray_state;
  // Tells the set-up page of a finished practice dictation (does nothing for token 0).
  std::function<void(uint32_t practice_token)> emit_onboarding_dictation;
  // Whether the set-up page is open and shown, so that an armed practice takes the dictation. Not
  // the keyboard focus: the shortcut's own key grab takes that away while the key is down.
  std::function<bool()> practice_page_shown;
  // Whether the set-up page is open in a window of this program that holds the focus: words are
  // never pasted there (they would land in the set-up window and be lost).
  std::function<bool()> setup_in_front;
  // The pill's side file: whether the pill stands on the right.
  std::function<bool()> pill_on_right;
  // Re-lays the pill window (2 makes room for its card, 0 the plain pill) and waits at most a
  // second; false when it could not.
  std::function<bool(int layout)> pill_card_layout;
  std::function<void(const std::string& route, const std::string& item)> open_main_at_route;
  std::function<Status()> open_microphone_settings;
};

// The keyboard side (subsystem 7).
struct ShortcutHooks {
  std::function<void()> register_cancel_shortcut;
  std::function<void()> unregister_cancel_shortcut;
};

// Where the key press put the dictation.
enum class Practice { none, local, cloud };

// The cloud's outcome for a stopped dictation: stay local, a text, or an error.
struct CloudOutcome {
  enum class Kind { stay_local, text, error };
  Kind kind = Kind::stay_local;
  std::string text;
};

// Cloud speech and metered minutes (subsystem 12). Without them every dictation stays local.
struct CloudHooks {
  // Decides at the key press whether the cloud takes the dictation (and opens its stream).
  std::function<bool(Practice)> cloud_dictation_start;
  std::function<void()> cancel_cloud_dictation;
  // The cloud step of a stopped dictation: the samples and whether it is a practice dictation.
  std::function<CloudOutcome(const std::vector<float>& samples, bool practice)> cloud_step;
  // The notice the cloud step left for a failed dictation (taken, leaving it empty).
  std::function<std::optional<std::string>()> take_failure_notice;
  // The notice the cloud (its route or its tidy) left for after the dictation (taken likewise).
  std::function<std::optional<std::string>()> take_pending_notice;
  // The model coming down while the minutes stand in, with its percentage.
  std::function<std::optional<uint32_t>()> meanwhile_percent;
  std::function<void()> clear_minutes_borrowed;
  // Which cloud path carried the dictation: 0 none, 1 metered minutes, 2 the user's key.
  std::function<uint8_t()> usage_engine_marker;
  // The maker's tidy service (time limit, text, language); nothing when it gave nothing.
  std::function<std::optional<std::string>(std::chrono::milliseconds, const std::string&, const std::string&)>
      cloud_tidy;
  // Makes "mac", "deepgram" or "minutes" the engine dictation uses.
  std::function<Status(std::string_view engine)> choose_speech_engine;
};

// The language-model answer of a chat-completion call: its content, when it had one.
struct ChatAnswer {
  std::optional<std::string> content;
};
struct ChatRequest {
  settings::PostProcessProvider provider;
  std::string api_key;
  std::string model;
  std::optional<std::string> system_prompt;
  std::string user_message;
  std::optional<nlohmann::json> response_schema;
  bool reasoning_off = false;
  std::optional<std::chrono::milliseconds> time_limit;  // the whole call; none: the client's own
};

// The text functions of the clean-up (subsystem 8). Empty slots leave the text as it is.
struct TextHooks {
  // Custom-word correction of a live-preview transcript (settings, text, language, model languages).
  std::function<std::string(const settings::AppSettings&, const std::string& text,
                            const std::string& language, const std::vector<std::string>& model_languages)>
      apply_custom_words;
  // Converts the whole text by an OpenCC-style scheme ("tw2sp", "s2tw"); an error when the converter
  // cannot be created.
  std::function<Result<std::string>(const std::string& text, std::string_view scheme)> convert_chinese;
  std::function<Result<ChatAnswer>(const ChatRequest&)> send_chat_completion;
  // The answer to use, or none when the answer does not pass as a clean-up of the dictation.
  std::function<std::optional<std::string>(const std::string& dictation, const std::string& answer)>
      verify_cleanup_output;
  std::function<int()> is_apple_intelligence_available;
  std::function<Result<std::string>(const std::string& system_prompt, const std::string& user,
                                    int32_t token_limit, std::chrono::milliseconds time_limit, bool plain)>
      cleanup_with_apple_intelligence;
};

// The paste of the final text into the front application (subsystem 8); runs on the main thread.
using PasteFn = std::function<Status(const std::string& text)>;

// One dictation's history row (subsystem 11).
struct HistoryRow {
  std::string file_name;
  std::string transcription_text;
  bool post_process_requested = false;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
};
struct HistoryHooks {
  // The folder the WAV files go to; none: no WAV file and no history row.
  std::function<Result<std::filesystem::path>()> recordings_dir;
  std::function<Status(const HistoryRow&)> save_history_entry;
  // After a row was written ("history-update-payload" to the pages).
  std::function<void()> history_changed;
};

// The story of screenshots and copied texts taken during a dictation (subsystem 18).
struct StoryHooks {
  std::function<void()> reset_for_dictation;  // the start of a dictation's capture session
  std::function<void()> finish_story_capture;
  std::function<bool()> story_has_captures;
  std::function<void()> marker_tick;
  // Places the captures among the words and files the story; answers the text to go on with.
  std::function<std::string(const std::string& text, const std::string& file_name, uint64_t sample_count)>
      place_captures;
  // Whether the tidied text kept every marker; true when there is no story.
  std::function<bool(const std::string& text)> markers_intact;
  std::function<std::string(const std::string& text)> resolve_copied_texts;
  std::function<bool()> has_story_screenshots;
  std::function<void(const std::string& file_name)> keep_failed_story;
  std::function<void(uint32_t token, const std::string& text, uint64_t sample_count)> finish_practice_story;
  std::function<void()> reset_story_session;
  // Pastes with the story's screenshots when the finished story holds some; none: paste the text.
  std::function<std::optional<Status>(const std::string& text)> paste_story;
};

// The other shortcut actions of the action table (capture, clipboard, marker, screen recording).
struct FeatureHooks {
  std::function<void(uint32_t kind)> start_capture_action;
  std::function<void()> take_story_screenshot;
  std::function<void()> close_large_view;
  std::function<void()> open_video_chooser;
  std::function<void()> clipboard_panel;
  std::function<void(uint32_t slot)> paste_clip_slot;
  std::function<void(uint32_t tool)> run_marker;
  // The screen-recording phase ("idle", "choosing", "countdown", "starting", "recording", "paused",
  // "stopping").
  std::function<std::string()> video_phase;
  std::function<void()> throw_take_away;
  std::function<void()> emit_bar_state;
  // Whether the Escape key is physically down; none when the system cannot tell.
  std::function<std::optional<bool>()> escape_key_down;
  // The daily usage counts: dictated seconds and the cloud path; the story-screenshot fact.
  std::function<void(uint32_t seconds, uint8_t engine_marker)> record_dictation_fact;
  std::function<void()> record_story_screenshot_fact;
};

struct DictationServices {
  // Events to the pages: name, window label ("" for every window), payload.
  commands::EventHook emit;  // to the window of a label, or to every window
  // Queues a job for the main thread; false when it could not be queued.
  std::function<bool(std::function<void()>)> post_to_main;
  std::function<settings::AppSettings()> load_settings;
  std::function<Status(const std::string&)> write_clipboard;
  // The stats database's folder (the application data folder); none: no stats.
  std::function<Result<std::filesystem::path>()> stats_dir;
  // Runs the processing task of a dictation, a job that blocks its thread; none: a thread of its own.
  std::function<void(std::function<void()>)> spawn;
  // Called after the coordinator was told that a dictation's processing finished.
  std::function<void()> on_processing_finished;

  OverlayHooks overlay;
  ShortcutHooks shortcuts;
  CloudHooks cloud;
  TextHooks text;
  PasteFn paste;
  // Of a failed paste: the keys to paste the text by hand when the paste left it on the clipboard.
  std::function<std::optional<std::string>(const Status& failed_paste)> paste_left_on_clipboard;
  // Of a paste that succeeded: true when the text is not known to have arrived and was left on the
  // clipboard too (unset: every paste that succeeded arrived).
  std::function<bool()> paste_unconfirmed;
  HistoryHooks history;
  StoryHooks story;
  FeatureHooks features;
};

}  // namespace pravik::dictation
