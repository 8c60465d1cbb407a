// The live-preview worker: it borrows the speech engine for the recording, streams the samples,
// emits the committed and tentative text, and answers the finalize request with the stream's text
// or Fallback. The engine goes back before the answer, so a fallback finds it in place.
#include "app/dictation/live_preview.h"

#include <fmt/format.h>
#include <transcribe.h>

#include <chrono>
#include <thread>

#include "app/commands/event_records.h"
#include "app/models/model_manager.h"
#include "app/transcription/language.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::transcription">;

std::string languages_text(const std::vector<std::string>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) out += (i ? ", " : "") + list[i];
  return out + "]";
}

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

std::shared_ptr<LivePreview> LivePreview::create(std::shared_ptr<transcription::TranscriptionManager> manager,
                                                 std::function<settings::AppSettings()> load_settings,
                                                 Emit emit) {
  std::shared_ptr<LivePreview> p(new LivePreview());
  p->manager_ = std::move(manager);
  p->load_settings_ = std::move(load_settings);
  p->emit_ = std::move(emit);
  return p;
}

void LivePreview::start_stream() {
  if (sink_active() || manager_->stream_owner() != 0) {
    log::warn(kTarget, "start_stream called while a stream worker is already active");
    return;
  }
  const uint64_t id = worker_counter_.fetch_add(1, std::memory_order_acq_rel);
  if (!manager_->claim_stream_owner(id)) {
    log::warn(kTarget, "start_stream lost a race with another stream worker");
    return;
  }
  auto [tx, rx] = audio::Channel<StreamMsg>::make();
  {
    std::lock_guard l(slot_mutex_);
    slot_ = std::move(tx);
  }
  sink_active_.store(true, std::memory_order_release);
  live_running_.store(false, std::memory_order_release);
  if (!try_detach_thread("the live preview", [self = shared_from_this(), rx = std::move(rx), id]() mutable {
        self->run_worker(std::move(rx), id);
      })) {
    // The dictation goes on without its preview.
    sink_active_.store(false, std::memory_order_release);
    std::lock_guard l(slot_mutex_);
    slot_.reset();
  }
}

void LivePreview::feed(std::span<const float> samples) {
  if (!sink_active()) return;
  std::lock_guard l(slot_mutex_);
  if (slot_) (void)slot_->send(SamplesMsg{std::vector<float>(samples.begin(), samples.end())});
}

std::optional<audio::Channel<StreamMsg>::Sender> LivePreview::take_stream_worker() {
  sink_active_.store(false, std::memory_order_release);
  std::lock_guard l(slot_mutex_);
  auto taken = std::move(slot_);
  slot_.reset();
  return taken;
}

void LivePreview::stop_stream_worker() {
  if (auto tx = take_stream_worker()) {
    (void)tx->send(StopMsg{});
  }
  live_running_.store(false, std::memory_order_release);
}

void LivePreview::clear_slot() {
  sink_active_.store(false, std::memory_order_release);
  std::lock_guard l(slot_mutex_);
  slot_.reset();
}

// One recording's stream: the engine lent for it, the stream begun on it, the samples fed as they
// come, and the finalize that answers the dictation task.
class LivePreview::Worker {
 public:
  Worker(LivePreview& preview, audio::Channel<StreamMsg>::Receiver rx, uint64_t id)
      : preview_(preview), manager_(*preview.manager_), rx_(std::move(rx)), id_(id) {}

  void run() {
    manager_.wait_while_loading();
    model_id_ = manager_.loaded_model_id().value_or("");
    if (!lend_streaming_engine()) return;
    if (!begin_stream(run_options())) return;
    stream_samples();
    if (!stream_) return;  // the stream gave up and left the recording to batch transcription
    stream_.reset();
    give_back();
    release_claim();
    if (reply_ && answer_) (void)reply_->send(std::move(*answer_));
  }

 private:
  using SteadyClock = std::chrono::steady_clock;

  // The claim goes before any answer, so the batch run that may follow finds the engine free.
  void release_claim() {
    if (manager_.stream_owner() == id_) preview_.live_running_.store(false, std::memory_order_release);
    manager_.release_stream_owner(id_);
  }

  // Without streaming the worker still answers: samples are dropped and a finalize gets Fallback.
  void drain() {
    while (auto msg = rx_.recv()) {
      if (auto* fin = std::get_if<FinalizeMsg>(&*msg)) {
        release_claim();
        (void)fin->reply.send(LiveFallback{});
        return;
      }
      if (std::holds_alternative<StopMsg>(*msg)) return;
    }
  }

  void give_back() {
    if (lent_) manager_.give_back_engine(std::move(*lent_));
    lent_.reset();
  }

  // Batch transcription does the work: the engine goes back and the feed stops.
  void leave_to_batch() {
    give_back();
    preview_.clear_slot();
    drain();
  }

  bool lend_streaming_engine() {
    lent_ = manager_.lend_engine();
    if (!lent_) {
      log::info(kTarget,
                "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch "
                "transcription",
                model_id_);
      leave_to_batch();
      return false;
    }
    if (lent_->engine.type != models::EngineType::TranscribeVorl || !lent_->engine.session) {
      log::info(kTarget,
                "Live preview: model '{}' is not a speech-library model; streaming is unavailable, so batch "
                "transcription is used",
                model_id_);
      leave_to_batch();
      return false;
    }
    session_ = lent_->engine.session;
    model_ = session_->model();
    caps_ = model_->capabilities();
    const char* arch = transcribe_model_arch_string(model_->handle());
    const char* variant = transcribe_model_variant_string(model_->handle());
    log::info(kTarget,
              "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
              "languages={}",
              model_id_, arch ? arch : "", variant ? variant : "", caps_.streaming, caps_.translate,
              languages_text(caps_.languages));
    if (!caps_.streaming) {
      leave_to_batch();
      return false;
    }
    return true;
  }

  // The run request as batch transcription builds it.
  transcription::RunOptions run_options() {
    const settings::AppSettings s = preview_.load_settings_();
    std::optional<models::ModelInfo> info;
    if (manager_.model_manager()) info = manager_.model_manager()->get_model_info(model_id_);
    resolved_ = info ? transcription::resolve_language_intent(s.selected_language, info->supported_languages,
                                                              info->supports_language_detection)
                     : s.selected_language;
    const auto rl = transcription::resolve_run_language(s.translate_to_english, resolved_, caps_.languages,
                                                        caps_.translate);
    transcription::RunOptions options;
    options.language = rl.language;
    options.target_language = rl.target_language;
    options.task = rl.translate ? 1 : 0;
    run_language_ = rl.language;
    return options;
  }

  bool begin_stream(const transcription::RunOptions& options) {
    const std::string backend = model_->backend_name();
    auto begun = session_->begin_stream(options);
    if (!begun) {
      log::error(kTarget, "Failed to begin stream: {}", begun.message());
      give_back();
      drain();
      return false;
    }
    stream_ = std::move(*begun);
    preview_.live_running_.store(true, std::memory_order_release);
    manager_.set_last_activity_ms(transcription::wall_clock_ms());
    log::info(kTarget, "Live streaming transcription started (model '{}', backend '{}')", model_id_, backend);
    perf_timer_ = SteadyClock::now();
    return true;
  }

  // Until Stop (the stream is dropped) or Finalize (its text is the answer).
  void stream_samples() {
    while (auto msg = rx_.recv()) {
      if (auto* chunk = std::get_if<SamplesMsg>(&*msg)) {
        if (!feed(*chunk)) {
          stream_.reset();
          leave_to_batch();
          return;
        }
      } else if (std::holds_alternative<StopMsg>(*msg)) {
        stream_->reset();
        break;
      } else if (auto* fin = std::get_if<FinalizeMsg>(&*msg)) {
        finalize();
        reply_ = std::move(fin->reply);
        break;
      }
    }
  }

  // False when the stream can never decode this model (its head is one the streaming decoder does
  // not handle): the library then holds the stream failed and refuses every later feed and the
  // finalize, so feeding on would only fill the log for the whole recording. Any other refused
  // chunk is lost and the next one is fed.
  bool feed(const SamplesMsg& chunk) {
    manager_.set_last_activity_ms(transcription::wall_clock_ms());
    ++frames_;
    samples_streamed_ += chunk.samples.size();
    const auto t0 = SteadyClock::now();
    auto fed = stream_->feed(chunk.samples);
    if (!fed && fed.error().kind == transcription::ErrorKind::NotImplemented) {
      log::warn(kTarget,
                "Live preview: model '{}' cannot stream ({}); the dictation will be transcribed at the stop",
                model_id_, fed.message());
      return false;
    }
    if (!fed) {
      log::warn(kTarget, "stream feed failed: {}", fed.message());
    } else {
      compute_ += SteadyClock::now() - t0;
      last_ = *fed;
      if (last_.committed_changed || last_.pending_changed) {
        const auto t = stream_->text();
        ++updates_;
        if (preview_.emit_) preview_.emit_(commands::StreamTextEvent{t.committed, t.pending});
      }
    }
    if (SteadyClock::now() - perf_timer_ >= std::chrono::seconds(5)) {
      log_perf();
      perf_timer_ = SteadyClock::now();
    }
    return true;
  }

  void log_perf() const {
    const double streamed = double(samples_streamed_) / 16000.0;
    const double c = seconds(compute_);
    log::debug(kTarget,
               "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
               "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
               "{} updates emitted",
               streamed, c, c > 0 ? streamed / c : 0.0, double(last_.received_ms) / 1000.0,
               double(last_.processed_ms) / 1000.0, last_.lag_ms, last_.revision, frames_, updates_);
  }

  void finalize() {
    const auto t = SteadyClock::now();
    auto done = stream_->finalize();
    compute_ += SteadyClock::now() - t;
    size_t chars = 0;
    if (!done) {
      log::error(kTarget, "stream finalize failed: {}; falling back to batch transcription", done.message());
      answer_ = LiveFallback{};
    } else {
      last_ = *done;
      const auto text = stream_->text();
      chars = text.text.size();
      answer_ = LiveTranscript{text.text, run_language_.value_or(resolved_), caps_.languages};
    }
    const double streamed = double(samples_streamed_) / 16000.0;
    const double c = seconds(compute_);
    log::info(
        kTarget,
        "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
        "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
        "updates emitted, {} chars",
        c, streamed, c > 0 ? streamed / c : 0.0, double(last_.received_ms) / 1000.0,
        double(last_.processed_ms) / 1000.0, last_.lag_ms, last_.revision, frames_, updates_, chars);
  }

  LivePreview& preview_;
  transcription::TranscriptionManager& manager_;
  audio::Channel<StreamMsg>::Receiver rx_;
  const uint64_t id_;
  std::string model_id_;
  std::optional<transcription::TranscriptionManager::LentEngine> lent_;
  std::shared_ptr<transcription::Session> session_;
  std::shared_ptr<transcription::Model> model_;
  transcription::Capabilities caps_;
  std::string resolved_;
  std::optional<std::string> run_language_;
  std::unique_ptr<transcription::Stream> stream_;
  SteadyClock::duration compute_{0};
  uint64_t frames_ = 0, samples_streamed_ = 0, updates_ = 0;
  transcription::StreamUpdate last_{};
  SteadyClock::time_point perf_timer_;
  std::optional<LiveResult> answer_;
  std::optional<audio::Channel<LiveResult>::Sender> reply_;
};

void LivePreview::run_worker(audio::Channel<StreamMsg>::Receiver rx, uint64_t id) {
  // Whatever way the worker ends, its claim on the stream goes last, after the engine is back.
  struct ExitGuard {
    LivePreview* self;
    uint64_t id;
    ~ExitGuard() {
      if (self->manager_->stream_owner() == id) self->live_running_.store(false, std::memory_order_release);
      self->manager_->release_stream_owner(id);
    }
  } guard{this, id};
  Worker(*this, std::move(rx), id).run();
}

}  // namespace pravik::dictation
