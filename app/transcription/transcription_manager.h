// The managed state that owns the loaded speech engine: loading and unloading models, taking turns
// on the engine, transcribing recordings, the idle-unload watcher and the background load a
// dictation starts. Shared by every thread that needs the engine; created once at start-up. The
// user's custom words reach a Whisper model here as its initial prompt; a dictation sent to the
// speech service gives them to it as key terms (app/cloud/options.h, select_keyterms); text no model
// took them as a prompt for is corrected with them in the clean-up (app/paste/custom_words.h).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/commands/event_records.h"
#include "app/models/model_manager.h"
#include "app/settings/app_settings.h"
#include "app/transcription/language.h"
#include "app/transcription/speech_binding.h"
#include "base/result.h"
#include "onnx/family.h"

namespace pravik::transcription {

using commands::ModelStateEvent;

// The loaded engine: a speech-library session, or the engine of an ONNX family.
struct LoadedEngine {
  models::EngineType type = models::EngineType::TranscribeVorl;
  std::shared_ptr<transcription::Session> session;
  std::shared_ptr<onnx::OnnxEngine> onnx;
};

// The clean-up of a transcript (custom words, replacements, filler words); identity until the text
// subsystem plugs in its rules.
using TextRules = std::function<std::string(const std::string& text, const settings::AppSettings& settings,
                                            bool whisper, const OutputLanguageEvidence& evidence,
                                            const std::vector<std::string>& model_languages)>;

struct TranscriptionHooks {
  models::EventSink events;                              // model-state events to the pages
  std::function<bool()> is_recording;                    // the recording manager's flag
  std::function<settings::AppSettings()> load_settings;  // default: settings::load_settings
  TextRules text_rules;
  std::chrono::milliseconds watcher_poll{10000};
  std::chrono::milliseconds turn_wait_limit{90000};
  std::chrono::milliseconds turn_poll{20};
  bool start_watcher = true;
  // Called on the thread of the run after a load (see rehearse_first_run) before it runs.
  std::function<void()> before_rehearsal;
};

class TranscriptionManager : public std::enable_shared_from_this<TranscriptionManager> {
 public:
  static std::shared_ptr<TranscriptionManager> create(std::shared_ptr<models::ModelManager> models,
                                                      TranscriptionHooks hooks = {});
  ~TranscriptionManager();
  TranscriptionManager(const TranscriptionManager&) = delete;
  TranscriptionManager& operator=(const TranscriptionManager&) = delete;

  // Loads a model into the engine slot (the previous one is released first). Errors carry the text
  // the pages are shown; every failure is also sent as a "loading_failed" event.
  Status load_model(const std::string& model_id, std::optional<std::uint64_t> device_index = std::nullopt);
  // Empties the slot and says "unloaded", also when nothing was loaded.
  void unload_model();
  // Starts loading the selected model in the background unless a load runs or a model is loaded.
  void initiate_model_load();
  // Turns 16 kHz mono samples into cleaned-up text with the loaded engine; never loads a model.
  // The samples are read in place: the dictation's WAV file is written from the same vector meanwhile.
  Result<std::string> transcribe_samples(std::span<const float> samples);

  // A run's compute memory for the run a recording will end in: held under the model's name from the
  // recording's start and mapped and faulted in on a thread of low priority while the user speaks,
  // so that the stop finds it ready; given back when the dictation's run is done or the recording
  // ends without one. Both are cheap to call again.
  void prepare_run_memory(const std::string& model_id);
  void release_run_memory();
  // Held for a recording (also while the run after a load still holds it, see rehearse_first_run).
  bool run_memory_held() const;
  // Whether the run after a load that readies the first dictation is going on.
  bool rehearsing() const;

  void apply_accelerator_settings();
  void request_reload() { reload_requested_.store(true, std::memory_order_release); }
  void unload_if_immediate(std::string_view reason);

  // A model counts as loaded when the slot holds it or someone holds it outside the slot.
  bool is_model_loaded() const;
  bool is_loading() const;
  bool engine_loaded_or_loading() const { return is_loaded_or_loading(); }
  bool is_loaded_or_loading() const;
  // Nothing loading and nobody using or waiting for the engine.
  bool is_idle() const;
  std::optional<std::string> loaded_model_id() const;
  // The backend the loaded engine runs on ("onnx" for the ONNX families), or nothing.
  std::optional<std::string> bound_backend_name() const;
  nlohmann::ordered_json get_model_load_status() const;

  // The live preview's hold on the engine for the length of a recording. The owner id is claimed
  // (compare-and-swap from 0) when the preview starts and released by the same id only, so a late
  // worker never clears a newer one's claim.
  struct LentEngine {
    LoadedEngine engine;
    std::uint64_t generation = 0;
    std::string model_id;
  };
  bool claim_stream_owner(std::uint64_t id);
  void release_stream_owner(std::uint64_t id);
  std::uint64_t stream_owner() const { return stream_owner_.load(std::memory_order_acquire); }
  // Waits while a model load runs (no limit).
  void wait_while_loading();
  // Takes the engine out of its slot without waiting; none when the slot is empty or in use.
  std::optional<LentEngine> lend_engine();
  // Puts a lent engine back, unless a newer load or an unload came meanwhile.
  void give_back_engine(LentEngine lent);
  const std::shared_ptr<models::ModelManager>& model_manager() const { return models_; }

  // One pass of the idle watcher at the given wall-clock time; exposed for tests.
  void idle_check(std::uint64_t now_ms);
  std::uint64_t last_activity_ms() const { return last_activity_ms_.load(); }
  void set_last_activity_ms(std::uint64_t ms) { last_activity_ms_.store(ms); }

 private:
  TranscriptionManager(std::shared_ptr<models::ModelManager> models, TranscriptionHooks hooks);
  settings::AppSettings settings() const;
  void emit(const ModelStateEvent& e) const;
  Result<LoadedEngine> build_engine(const models::ModelInfo& info, const std::filesystem::path& path,
                                    std::optional<std::uint64_t> device_index);
  std::optional<LoadedEngine> take_engine_turn();
  void check_in_engine(std::uint64_t generation, LoadedEngine engine);

  // The steps of transcribe_samples: wait for the model, its language, one run of the ONNX family
  // or the speech-library session (with the retry of a prompt that silenced the model), the unload
  // after a panic, the output language's evidence, the clean-up and the closing log lines.
  struct FamilyOutcome;
  Status wait_for_loaded_model();
  static std::string language_for_model(const std::string& selected,
                                        const std::optional<models::ModelInfo>& info,
                                        const std::string& model_id);
  std::uint64_t slot_generation() const;
  static Result<std::string> run_onnx_family(LoadedEngine& engine, std::span<const float> samples,
                                             const std::string& language, bool translate,
                                             FamilyOutcome& outcome);
  Result<std::string> run_speech_session(LoadedEngine& engine, std::span<const float> samples,
                                         const std::string& language, const std::string& model_id,
                                         const settings::AppSettings& s, FamilyOutcome& outcome);
  bool retry_if_prompt_silenced(LoadedEngine& engine, std::span<const float> samples,
                                transcription::RunOptions& options, const std::string& model_id,
                                const std::string& silencing_key,
                                transcription::SpeechResult<transcription::TranscribeResult>& run);
  Result<std::string> drop_panicked_engine(const std::string& message, std::optional<LoadedEngine>& engine);
  static OutputLanguageEvidence output_evidence(const std::string& selected, const FamilyOutcome& outcome);
  std::string clean_up_text(std::string text, const settings::AppSettings& s, const FamilyOutcome& outcome,
                            const OutputLanguageEvidence& evidence) const;
  static void log_transcription_done(std::chrono::steady_clock::time_point start, std::size_t samples,
                                     bool translated, const std::string& text);
  void run_idle_watcher();
  void end_loading();
  // After a load, with nothing recording: one run of the model over silence, under a hold of its
  // compute memory, so that the first dictation finds the sizes of its memory known (and the
  // engine's lazily made state made) as every later one does.
  void rehearse_first_run(const std::string& model_id);
  void run_rehearsal(const std::shared_ptr<transcription::Model>& model, const std::string& model_id);
  // Under run_memory_mutex_: ends the rehearsal's hold; true when a recording's hold took its place
  // (to be prepared).
  bool finish_rehearsal();
  // Maps and faults in the held memory on a thread of the lowest priority.
  void start_preparing();

  std::shared_ptr<models::ModelManager> models_;
  TranscriptionHooks hooks_;

  // The slot, the id of its model and a generation that every load and unload moves on, under one
  // lock: an engine handed back after a newer load or an unload is dropped, never reinstalled.
  mutable std::mutex slot_mutex_;
  std::optional<LoadedEngine> engine_;
  std::optional<std::string> current_model_;
  std::uint64_t generation_ = 0;

  std::atomic<std::uint64_t> last_activity_ms_;
  std::atomic<bool> reload_requested_{false};
  std::atomic<bool> engine_in_use_{false};
  // Who holds the run's compute memory: nobody, a recording, the rehearsal after a load, or the
  // rehearsal with a recording started meanwhile (held for it once the rehearsal gives the plan).
  enum class RunMemory { none, recording, rehearsal, rehearsal_then_recording };
  mutable std::mutex run_memory_mutex_;
  RunMemory run_memory_ = RunMemory::none;
  std::string run_memory_model_;
  // Orders the rehearsal's run and a dictation's: the one that comes second waits, and a rehearsal
  // that comes second is left out (wanted no more).
  std::mutex rehearsal_order_;
  bool rehearsal_wanted_ = false;
  std::atomic<bool> rehearsal_stop_{false};  // asked by the rehearsal's run between its steps
  std::atomic<std::uint64_t> stream_owner_{0};
  std::atomic<std::uint64_t> engine_waiters_{0};

  mutable std::mutex loading_mutex_;
  std::condition_variable loading_changed_;
  bool is_loading_ = false;

  // Model and word list pairs whose prompt made the decoder end at once: they run without it.
  std::mutex silencing_mutex_;
  std::set<std::string> silencing_prompts_;

  std::mutex watcher_mutex_;
  std::condition_variable watcher_wake_;
  bool shutdown_ = false;
  std::thread watcher_;
};

// "unknown panic" unless the payload carries a text.
std::string panic_message(const std::exception_ptr& payload);

std::uint64_t wall_clock_ms();

}  // namespace pravik::transcription
