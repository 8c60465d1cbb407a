// One dictation from the key press to the paste: the application handle the actions and the
// per-dictation task share (managers, neighbour slots, the process-wide dictation values), the
// action table every shortcut binding runs, the start and stop of a dictation, the processing task
// with its output steps and endings, and the paste hand-off on the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/dictation/cancel.h"
#include "app/dictation/coordinator.h"
#include "app/dictation/live_preview.h"
#include "app/dictation/notices.h"
#include "app/dictation/post_process.h"
#include "app/dictation/services.h"

namespace pravik::audio {
class AudioRecordingManager;
}
namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::dictation {

class DictationApp;

// What a binding does on a press (start) and on a release (stop). Shared and immutable.
class ShortcutAction {
 public:
  virtual ~ShortcutAction() = default;
  virtual void start(DictationApp& app, const std::string& binding_id, const std::string& shortcut) const = 0;
  virtual void stop(DictationApp& app, const std::string& binding_id, const std::string& shortcut) const = 0;
};

using ActionMap = std::map<std::string, std::shared_ptr<const ShortcutAction>>;
// Built once on first use, never changed.
const ActionMap& action_map();

// The inputs the stop action hands to the processing task.
struct DictationTask {
  std::string binding_id;
  uint64_t cancel_generation = 0;
  uint32_t practice_token = 0;
  bool post_process = false;
  bool live_preview_streaming = false;
};

class DictationApp : public std::enable_shared_from_this<DictationApp> {
 public:
  static std::shared_ptr<DictationApp> create(
      std::shared_ptr<audio::AudioRecordingManager> audio,
      std::shared_ptr<transcription::TranscriptionManager> transcription, DictationServices services);

  // Starts the coordinator thread, whose actions run against this application.
  void start_coordinator();
  std::shared_ptr<TranscriptionCoordinator> coordinator_handle() const { return coordinator_; }
  void stop_coordinator();

  // The action table's entry for the binding; false when there is none or a start did not record.
  bool run_action(const ActionRequest& request);

  // The control signals' and second launch's toggle: a press in toggle mode, never debounced, made at
  // `at` (a second launch's start) or now.
  void send_transcription_toggle(const std::string& binding_id, const std::string& source,
                                 std::optional<Instant> at = std::nullopt);
  void cancel_current_operation();
  // The pill's done button.
  void finish_dictation();

  // The pill's buttons: its card, the metered-minutes choices and the microphone settings.
  bool pill_card(bool open);
  void minutes_from_pill(const std::string& action);
  void open_microphone_settings_from_pill();

  // The post-processing step with this program's text functions; also what retrying a stored
  // dictation runs. Blocks while a language model answers.
  ProcessedTranscript post_process(const std::string& transcript, bool tidy) const;

  // The per-dictation processing task (runs on a worker, blocks it).
  void process_dictation(DictationTask task);

  // Process-wide values of the actions.
  std::atomic<uint32_t> practice_token{0};
  std::atomic<uint32_t> cloud_practice_token{0};
  std::atomic<uint32_t> current_practice_token{0};
  std::atomic<uint32_t> finished_practice_token{0};
  std::atomic<bool> pill_menu_open{false};
  std::atomic<int64_t> last_cancel_press_ms{0};
  // The cloud took the dictation at its key press (read and cleared by its processing task).
  std::atomic<bool> cloud_took_dictation{false};

  // A notice that waits for the end of the dictation (the cloud path and the tidy leave them).
  void set_pending_notice(std::optional<NoticeKind> kind);
  std::optional<NoticeKind> take_pending_notice();

  // The managers and the neighbour slots.
  const std::shared_ptr<audio::AudioRecordingManager>& audio() const { return audio_; }
  const std::shared_ptr<transcription::TranscriptionManager>& transcription() const { return transcription_; }
  const std::shared_ptr<LivePreview>& live() const { return live_; }
  const DictationServices& services() const { return services_; }
  settings::AppSettings settings() const;

  // The neighbour calls with their fallbacks.
  void show_overlay(std::string_view state) const;
  void hide_overlay() const;
  void set_tray(TrayState state) const;
  void emit(const commands::PageEvent& event, std::string_view window) const;
  template <class E>
  void emit(std::string_view window, const std::type_identity_t<typename E::Payload>& payload = {}) const {
    emit(commands::page_event<E>(payload), window);
  }
  void notice(NoticeKind kind) const;
  NoticeOutput notice_output() const;
  void notify_processing_finished() const;
  // The notices' stay; tests shorten it.
  std::chrono::milliseconds notice_stay{4500};

  // What is left of a dictation once its paste is posted: the paste job and the writing of its
  // counts and history row, which run side by side so that the words never wait for the disk. The
  // later of the two ends the dictation (end_tail_part).
  struct PasteTail;
  // Posts the paste of the final text to the main thread.
  bool post_paste(std::string text, uint64_t generation, std::shared_ptr<PasteTail> tail);
  // The job itself (runs on the main thread).
  void paste_hand_off(const std::string& text, Instant posted_at, uint64_t generation,
                      const std::shared_ptr<PasteTail>& tail);

 private:
  DictationApp() = default;
  PostProcessEnv post_process_env() const;
  // The steps of process_dictation. Every way that ends a dictation without text hides the pill
  // and sets the tray idle: return_to_idle().
  void return_to_idle() const;
  bool dictation_cancelled(const DictationTask& task) const;
  // The recording's samples, or none when the dictation ends here (no audio, cancelled, silence),
  // the pill and tray already told (end_without_words).
  std::optional<std::vector<float>> take_dictation_samples(const DictationTask& task);
  enum class NoWords { no_recording, cancelled, nothing_heard, silent_microphone };
  // The one way a dictation ends before there is anything to transcribe.
  void end_without_words(const DictationTask& task, NoWords why);
  // The WAV file's name and whether it was written and read back whole.
  std::pair<std::string, bool> save_dictation_audio(const DictationTask& task,
                                                    const std::vector<float>& samples) const;
  // save_dictation_audio on a thread of its own, beside the transcription; the task and the samples
  // must outlive it. Its destructor waits for the thread on every way out of the task.
  class WavSave {
   public:
    WavSave(const DictationApp& app, const DictationTask& task, const std::vector<float>& samples);
    WavSave(const WavSave&) = delete;
    WavSave& operator=(const WavSave&) = delete;
    ~WavSave();
    // Waits for the file and answers what save_dictation_audio answered.
    std::pair<std::string, bool> finish();

   private:
    std::optional<std::thread> thread_;
    std::pair<std::string, bool> saved_{"", false};
  };
  // The cloud, the live preview's final text or the batch transcription, in that order.
  Result<std::string> transcribe_dictation(const DictationTask& task, const std::vector<float>& samples,
                                           std::optional<NoticeKind>& failure_notice);
  void failed_transcription(const DictationTask& task, const std::string& message,
                            const std::string& file_name, bool wav_ok,
                            std::optional<NoticeKind> failure_notice);
  void output_steps(const DictationTask& task, const std::string& text, uint64_t sample_count,
                    const std::string& file_name, bool wav_ok, bool& finish_armed);
  // The usage counts, the statistics row (from the words before the copied texts went in) and, with
  // its audio kept, the history row. False when the dictation's audio or row is not kept.
  bool keep_dictation(const DictationTask& task, const std::string& counted_text,
                      const std::string& history_text, const ProcessedTranscript& processed,
                      uint64_t sample_count, const std::string& file_name, bool wav_ok);
  // One of the two parts of a PasteTail is over; the last shows the notice left for after the paste
  // and tells the coordinator that processing finished.
  void end_tail_part(PasteTail& tail) const;
  // Shows the notice once the main loop's current job (the paste) is done.
  void notice_after_paste(NoticeKind kind) const;
  CancelHooks cancel_hooks();

  std::shared_ptr<audio::AudioRecordingManager> audio_;
  std::shared_ptr<transcription::TranscriptionManager> transcription_;
  std::shared_ptr<LivePreview> live_;
  DictationServices services_;
  std::shared_ptr<TranscriptionCoordinator> coordinator_;
  std::mutex notice_mutex_;
  std::optional<NoticeKind> pending_notice_;
};

// The error type of a recording that could not start, from its message.
std::string recording_error_type(const std::string& message);

// "vakro-{unix milliseconds}.wav", or with "-2", "-3", ... when that name is taken: every
// dictation gets a file (and a history row and story folder) of its own.
std::string wav_file_name(int64_t unix_ms, int attempt);
// Saves the samples under the first free name in the folder, created exclusively and flushed to
// disk; answers the file name.
Result<std::string> save_dictation_wav(const std::filesystem::path& dir, const std::vector<float>& samples);

// The usage fact's seconds: audio_ms / 1000 rounded to the nearest second.
uint32_t dictated_seconds(uint64_t audio_ms);

}  // namespace pravik::dictation
