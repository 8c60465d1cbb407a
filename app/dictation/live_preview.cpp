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
using transcription::TranscribeError;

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

void LivePreview::run_worker(audio::Channel<StreamMsg>::Receiver rx, uint64_t id) {
  struct ExitGuard {
    LivePreview* self;
    uint64_t id;
    ~ExitGuard() {
      if (self->manager_->stream_owner() == id) self->live_running_.store(false, std::memory_order_release);
      self->manager_->release_stream_owner(id);
    }
  } guard{this, id};

  // The claim goes before any answer, so the batch run that may follow finds the engine free.
  auto release_claim = [&] {
    if (manager_->stream_owner() == id) live_running_.store(false, std::memory_order_release);
    manager_->release_stream_owner(id);
  };
  // Without streaming the worker still answers: samples are dropped and a finalize gets Fallback.
  auto drain = [&] {
    while (auto msg = rx.recv()) {
      if (auto* fin = std::get_if<FinalizeMsg>(&*msg)) {
        release_claim();
        (void)fin->reply.send(LiveFallback{});
        return;
      }
      if (std::holds_alternative<StopMsg>(*msg)) return;
    }
  };

  manager_->wait_while_loading();
  const std::string m = manager_->loaded_model_id().value_or("");
  auto lent = manager_->lend_engine();
  if (!lent) {
    log::info(kTarget,
              "Live preview: model '{}' was unloaded before streaming could begin; falling back to batch "
              "transcription",
              m);
    clear_slot();
    drain();
    return;
  }
  auto give_back = [&] {
    if (lent) manager_->give_back_engine(std::move(*lent));
    lent.reset();
  };
  if (lent->engine.type != models::EngineType::TranscribeVorl || !lent->engine.session) {
    log::info(kTarget,
              "Live preview: model '{}' is not a speech-library model; streaming is unavailable, so batch "
              "transcription is used",
              m);
    give_back();
    clear_slot();
    drain();
    return;
  }
  auto session = lent->engine.session;
  auto model = session->model();
  const auto caps = model->capabilities();
  const char* arch = transcribe_model_arch_string(model->handle());
  const char* variant = transcribe_model_variant_string(model->handle());
  log::info(kTarget,
            "Live preview: model '{}' arch='{}' variant='{}' supports_streaming={} supports_translate={} "
            "languages={}",
            m, arch ? arch : "", variant ? variant : "", caps.streaming, caps.translate,
            languages_text(caps.languages));
  if (!caps.streaming) {
    give_back();
    clear_slot();
    drain();
    return;
  }

  // The run request as batch transcription builds it.
  const settings::AppSettings s = load_settings_();
  std::optional<models::ModelInfo> info;
  if (manager_->model_manager()) info = manager_->model_manager()->get_model_info(m);
  const std::string resolved =
      info ? transcription::resolve_language_intent(s.selected_language, info->supported_languages,
                                                    info->supports_language_detection)
           : s.selected_language;
  const auto rl =
      transcription::resolve_run_language(s.translate_to_english, resolved, caps.languages, caps.translate);
  transcription::RunOptions options;
  options.language = rl.language;
  options.target_language = rl.target_language;
  options.task = rl.translate ? 1 : 0;
  const std::string backend = model->backend_name();

  auto begun = session->begin_stream(options);
  if (auto* e = std::get_if<TranscribeError>(&begun)) {
    log::error(kTarget, "Failed to begin stream: {}", e->display());
    give_back();
    drain();
    return;
  }
  auto stream = std::move(std::get<std::unique_ptr<transcription::Stream>>(begun));
  live_running_.store(true, std::memory_order_release);
  manager_->set_last_activity_ms(transcription::wall_clock_ms());
  log::info(kTarget, "Live streaming transcription started (model '{}', backend '{}')", m, backend);

  using SteadyClock = std::chrono::steady_clock;
  SteadyClock::duration compute{0};
  uint64_t frames = 0, samples_streamed = 0, updates = 0;
  transcription::StreamUpdate last{};
  auto perf_timer = SteadyClock::now();
  std::optional<LiveResult> answer;
  std::optional<audio::Channel<LiveResult>::Sender> reply;

  while (auto msg = rx.recv()) {
    if (auto* chunk = std::get_if<SamplesMsg>(&*msg)) {
      manager_->set_last_activity_ms(transcription::wall_clock_ms());
      ++frames;
      samples_streamed += chunk->samples.size();
      const auto t0 = SteadyClock::now();
      auto fed = stream->feed(chunk->samples);
      if (auto* e = std::get_if<TranscribeError>(&fed)) {
        log::warn(kTarget, "stream feed failed: {}", e->display());
      } else {
        compute += SteadyClock::now() - t0;
        last = std::get<transcription::StreamUpdate>(fed);
        if (last.committed_changed || last.pending_changed) {
          const auto t = stream->text();
          ++updates;
          if (emit_) emit_(commands::event_payload(commands::StreamTextEvent{t.committed, t.pending}));
        }
      }
      if (SteadyClock::now() - perf_timer >= std::chrono::seconds(5)) {
        const double streamed = double(samples_streamed) / 16000.0;
        const double c = seconds(compute);
        log::debug(
            kTarget,
            "Live preview perf: {:.2f}s streamed audio, {:.2f}s model compute ({:.2f}x real-time), "
            "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, "
            "{} updates emitted",
            streamed, c, c > 0 ? streamed / c : 0.0, double(last.received_ms) / 1000.0,
            double(last.processed_ms) / 1000.0, last.lag_ms, last.revision, frames, updates);
        perf_timer = SteadyClock::now();
      }
    } else if (std::holds_alternative<StopMsg>(*msg)) {
      stream->reset();
      break;
    } else if (auto* fin = std::get_if<FinalizeMsg>(&*msg)) {
      const auto t = SteadyClock::now();
      auto done = stream->finalize();
      compute += SteadyClock::now() - t;
      size_t chars = 0;
      if (auto* e = std::get_if<TranscribeError>(&done)) {
        log::error(kTarget, "stream finalize failed: {}; falling back to batch transcription", e->display());
        answer = LiveFallback{};
      } else {
        last = std::get<transcription::StreamUpdate>(done);
        const auto text = stream->text();
        chars = text.text.size();
        answer = LiveTranscript{text.text, rl.language.value_or(resolved), caps.languages};
      }
      const double streamed = double(samples_streamed) / 16000.0;
      const double c = seconds(compute);
      log::info(
          kTarget,
          "Live preview finalized in {:.2f}s model compute for {:.2f}s streamed audio ({:.2f}x real-time): "
          "input_received={:.2f}s, committed_audio={:.2f}s, buffered={}ms, revision={}, {} frames fed, {} "
          "updates emitted, {} chars",
          c, streamed, c > 0 ? streamed / c : 0.0, double(last.received_ms) / 1000.0,
          double(last.processed_ms) / 1000.0, last.lag_ms, last.revision, frames, updates, chars);
      reply = std::move(fin->reply);
      break;
    }
  }
  stream.reset();
  give_back();
  release_claim();
  if (reply && answer) (void)reply->send(std::move(*answer));
}

}  // namespace pravik::dictation
