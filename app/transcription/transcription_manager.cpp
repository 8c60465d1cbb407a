// Engine loading and unloading, engine turns, transcription of samples and the idle watcher.
#include "app/transcription/transcription_manager.h"

#include <fmt/format.h>
#include <sys/resource.h>
#include <transcribe.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "app/models/gguf_meta.h"
#include "app/settings/settings.h"
#include "app/transcription/device_choice.h"
#include "app/transcription/word_times.h"
#include "base/log.h"
#include "base/process_memory.h"
#include "base/text_file.h"
#include "base/tracked_threads.h"

namespace pravik::transcription {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::transcription">;
constexpr std::string_view kTurnsTarget = log::app_target<"brindlewave::engine_turns">;
// The silence the run after a load goes over.
constexpr double kRehearsalSeconds = 10.0;

using models::EngineType;
using settings::ModelUnloadTimeout;

std::optional<std::uint64_t> idle_limit_ms(ModelUnloadTimeout t) {
  switch (t) {
    case ModelUnloadTimeout::min2:
      return 120'000;
    case ModelUnloadTimeout::min5:
      return 300'000;
    case ModelUnloadTimeout::min10:
      return 600'000;
    case ModelUnloadTimeout::min15:
      return 900'000;
    case ModelUnloadTimeout::hour1:
      return 3'600'000;
    case ModelUnloadTimeout::sec15:
      return 15'000;
    default:
      return std::nullopt;
  }
}

const char* onnx_prefix(EngineType t) {
  switch (t) {
    case EngineType::Parakeet:
      return "Failed to load parakeet model ";
    case EngineType::Moonshine:
      return "Failed to load moonshine model ";
    case EngineType::MoonshineStreaming:
      return "Failed to load moonshine streaming model ";
    case EngineType::SenseVoice:
      return "Failed to load SenseVoice model ";
    case EngineType::GigaAM:
      return "Failed to load gigaam model ";
    case EngineType::Canary:
      return "Failed to load canary model ";
    case EngineType::Cohere:
      return "Failed to load cohere model ";
    case EngineType::TranscribeVorl:
      break;
  }
  return "Failed to load speech model ";
}

onnx::ZodAccelerator onnx_accelerator(settings::ZodAcceleratorSetting a) {
  using Z = settings::ZodAcceleratorSetting;
  switch (a) {
    case Z::cpu:
      return onnx::ZodAccelerator::Cpu;
    case Z::cuda:
      return onnx::ZodAccelerator::Cuda;
    case Z::directml:
      return onnx::ZodAccelerator::DirectMl;
    case Z::rocm:
      return onnx::ZodAccelerator::Rocm;
    case Z::auto_:
      break;
  }
  return onnx::ZodAccelerator::Auto;
}

std::optional<onnx::OnnxFamily> onnx_family(EngineType t) {
  switch (t) {
    case EngineType::Parakeet:
      return onnx::OnnxFamily::Parakeet;
    case EngineType::Moonshine:
      return onnx::OnnxFamily::Moonshine;
    case EngineType::MoonshineStreaming:
      return onnx::OnnxFamily::MoonshineStreaming;
    case EngineType::SenseVoice:
      return onnx::OnnxFamily::SenseVoice;
    case EngineType::GigaAM:
      return onnx::OnnxFamily::GigaAM;
    case EngineType::Canary:
      return onnx::OnnxFamily::Canary;
    case EngineType::Cohere:
      return onnx::OnnxFamily::Cohere;
    case EngineType::TranscribeVorl:
      break;
  }
  return std::nullopt;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  return std::uint64_t(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
          .count());
}

std::string languages_debug(const std::vector<std::string>& langs) {
  std::string out = "[";
  for (std::size_t i = 0; i < langs.size(); ++i) out += (i ? ", \"" : "\"") + langs[i] + "\"";
  return out + "]";
}

void ensure_speech_library() {
  static std::once_flag once;
  std::call_once(once, [] { transcription::init_speech_library(); });
}

}  // namespace

std::uint64_t wall_clock_ms() {
  return std::uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count());
}

std::string panic_message(const std::exception_ptr& payload) {
  try {
    if (payload) std::rethrow_exception(payload);
  } catch (const std::bad_alloc&) {
    // A memory limit (ulimit -v) or a full machine refused the engine an allocation.
    return "not enough memory: the system refused an allocation the speech engine needed";
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "unknown panic";
  } catch (...) {
  }
  return "unknown panic";
}

std::shared_ptr<TranscriptionManager> TranscriptionManager::create(
    std::shared_ptr<models::ModelManager> models, TranscriptionHooks hooks) {
  std::shared_ptr<TranscriptionManager> m(new TranscriptionManager(std::move(models), std::move(hooks)));
  if (m->hooks_.start_watcher) {
    // Without the watcher an idle model stays loaded until it is changed.
    if (auto t = try_start_thread("the idle model's unload", [raw = m.get()] { raw->run_idle_watcher(); }))
      m->watcher_ = std::move(*t);
  }
  return m;
}

TranscriptionManager::TranscriptionManager(std::shared_ptr<models::ModelManager> models,
                                           TranscriptionHooks hooks)
    : models_(std::move(models)), hooks_(std::move(hooks)), last_activity_ms_(wall_clock_ms()) {}

TranscriptionManager::~TranscriptionManager() {
  {
    std::lock_guard lock(watcher_mutex_);
    shutdown_ = true;
  }
  watcher_wake_.notify_all();
  if (watcher_.joinable()) {
    watcher_.join();
    log::debug(kTarget, "Idle watcher thread joined successfully");
  }
}

settings::AppSettings TranscriptionManager::settings() const {
  return hooks_.load_settings ? hooks_.load_settings() : settings::load_settings();
}

void TranscriptionManager::emit(const ModelStateEvent& e) const {
  if (hooks_.events) hooks_.events(commands::page_event<commands::ev::ModelStateChanged>(e), {});
}

void TranscriptionManager::apply_accelerator_settings() {
  auto s = settings();
  log::info(kTarget, "The speech library's accelerator preference: {} (applied on next model load)",
            settings::to_text(s.transcribe_accelerator));
  // Read by every ONNX session made from now on; loaded ONNX engines keep their sessions.
  onnx::set_zod_accelerator(onnx_accelerator(s.zod_accelerator));
  log::info(kTarget, "The ONNX models' accelerator set to: {}", settings::to_word(s.zod_accelerator));
}

Result<LoadedEngine> TranscriptionManager::build_engine(const models::ModelInfo& info,
                                                        const std::filesystem::path& path,
                                                        std::optional<std::uint64_t> device_index) {
  const std::string& id = info.id;
  if (auto family = onnx_family(info.engine_type)) {
    auto loaded = onnx::load_onnx_model(*family, path);
    if (!loaded) return make_error(onnx_prefix(info.engine_type) + id + ": " + loaded.error().display());
    log::info(kTarget, "Loaded {} model '{}' from {}", onnx::family_name(*family), id, path.string());
    return LoadedEngine{info.engine_type, nullptr, std::shared_ptr<onnx::OnnxEngine>(std::move(*loaded))};
  }
  ensure_speech_library();
  std::optional<transcription::DeviceInfo> device;
  transcription::BackendRequest request = transcription::BackendRequest::Auto;
  if (device_index) {
    auto chosen = choose_device_by_index(*device_index);
    if (!chosen) return chosen.error();
    device = *chosen;
  } else {
    auto s = settings();
    device = stored_gpu_device(s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::gpu,
                               s.transcribe_gpu_device);
    if (s.transcribe_accelerator == settings::TranscribeAcceleratorSetting::cpu)
      request = transcription::BackendRequest::Cpu;
  }
  const std::string requested_label = device ? device_label(*device) : "automatic";

  auto model = transcription::Model::load(path.string(), request, device);
  // The library reads every family: the message names the file's own, or none when it has none.
  const auto family_words = [&path] {
    const auto meta = models::gguf_read_metadata(path);
    if (meta.architecture && meta.unknown_architecture == false) return *meta.architecture + " model ";
    return std::string("speech model ");
  };
  if (!model) return make_error("Failed to load " + family_words() + id + ": " + model.message());
  auto loaded = *model;
  const std::string bound_backend = loaded->backend_name();
  auto session = transcription::Session::create(loaded);
  if (!session)
    return make_error("Failed to create session for " + family_words() + id + ": " + session.message());
  auto caps = loaded->capabilities();
  if (models_)
    models_->update_model_capabilities(id, caps.streaming, caps.translate, caps.lang_detect, caps.languages);
  auto bound = loaded->device();
  const std::string bound_label = bound ? device_label(*bound) : "unknown";
  static constexpr const char* request_names[] = {"Auto",   "Cpu",  "CpuAccel", "Metal",
                                                  "Vulkan", "Cuda", "Rocm"};
  log::info(kTarget,
            "Loaded whisper model '{}' (requested {}, requested device '{}', bound backend '{}', bound "
            "device '{}', "
            "supports_streaming={}, supports_translate={}, supports_language_detect={})",
            id, request_names[int(request)], requested_label, bound_backend, bound_label, caps.streaming,
            caps.translate, caps.lang_detect);
  return LoadedEngine{EngineType::TranscribeVorl, *session};
}

Status TranscriptionManager::load_model(const std::string& model_id,
                                        std::optional<std::uint64_t> device_index) {
  apply_accelerator_settings();
  const auto start = std::chrono::steady_clock::now();
  log::debug(kTarget, "Starting to load model: {}", model_id);
  emit({"loading_started", model_id, std::nullopt, std::nullopt});

  auto fail = [&](const std::optional<std::string>& name, const std::string& text) -> Status {
    emit({"loading_failed", model_id, name, text});
    return make_error(text);
  };
  std::optional<models::ModelInfo> info = models_ ? models_->get_model_info(model_id) : std::nullopt;
  if (!info) return fail(std::nullopt, "Model not found: " + model_id);
  if (!info->is_downloaded) return fail(info->name, "Model not downloaded");
  auto path = models_->resolve_model_for_load(model_id);
  if (!path) return fail(info->name, path.message());

  // The previous model is released before the new one is read, so two never share memory.
  {
    std::lock_guard lock(slot_mutex_);
    engine_.reset();
    current_model_.reset();
    ++generation_;
  }
  // The engine's threads get malloc arenas of their own while a model is loaded (as many as the
  // library's default of at most eight compute threads), and give them up with it.
  size_malloc_arenas(int(std::clamp(std::thread::hardware_concurrency(), 1u, 8u)));
  Result<LoadedEngine> built = make_error("");
  try {
    built = build_engine(*info, *path, device_index);
  } catch (...) {
    built = make_error(std::string(onnx_prefix(info->engine_type)) + model_id + ": " +
                       panic_message(std::current_exception()));
  }
  if (!built) {
    size_malloc_arenas(0);
    release_free_memory();
    return fail(info->name, built.message());
  }

  {
    std::lock_guard lock(slot_mutex_);
    engine_ = std::move(built).value();
    current_model_ = model_id;
    ++generation_;
  }
  last_activity_ms_.store(wall_clock_ms());
  emit({"loading_completed", model_id, info->name, std::nullopt});
  log::debug(kTarget, "Successfully loaded transcription model: {} (took {}ms)", model_id, ms_since(start));
  if (info->engine_type == EngineType::TranscribeVorl) rehearse_first_run(model_id);
  return {};
}

void TranscriptionManager::unload_model() {
  const auto start = std::chrono::steady_clock::now();
  log::debug(kTarget, "Starting to unload model");
  std::optional<LoadedEngine> dropped;
  {
    std::lock_guard lock(slot_mutex_);
    dropped = std::move(engine_);
    engine_.reset();
    current_model_.reset();
    ++generation_;
  }
  dropped.reset();  // the model is freed outside the lock
  size_malloc_arenas(0);
  release_free_memory();
  emit({"unloaded", std::nullopt, std::nullopt, std::nullopt});
  log::debug(kTarget, "Model unloaded manually (took {}ms)", ms_since(start));
}

bool TranscriptionManager::is_model_loaded() const {
  std::lock_guard lock(slot_mutex_);
  return engine_.has_value() || stream_owner_.load(std::memory_order_acquire) != 0 ||
         engine_in_use_.load(std::memory_order_acquire);
}

bool TranscriptionManager::is_loading() const {
  std::lock_guard lock(loading_mutex_);
  return is_loading_;
}

bool TranscriptionManager::is_loaded_or_loading() const {
  return is_loading() || is_model_loaded();
}

bool TranscriptionManager::is_idle() const {
  return !is_loading() && !engine_in_use_.load() && stream_owner_.load() == 0 && engine_waiters_.load() == 0;
}

std::optional<std::string> TranscriptionManager::loaded_model_id() const {
  std::lock_guard lock(slot_mutex_);
  return current_model_;
}

std::optional<std::string> TranscriptionManager::bound_backend_name() const {
  std::lock_guard lock(slot_mutex_);
  if (!engine_) return std::nullopt;
  if (engine_->type != EngineType::TranscribeVorl) return std::string("onnx");
  return engine_->session->model()->backend_name();
}

nlohmann::ordered_json TranscriptionManager::get_model_load_status() const {
  nlohmann::ordered_json j;
  j["is_loaded"] = is_model_loaded();
  auto id = loaded_model_id();
  j["current_model"] = id ? nlohmann::ordered_json(*id) : nlohmann::ordered_json(nullptr);
  return j;
}

void TranscriptionManager::end_loading() {
  {
    std::lock_guard lock(loading_mutex_);
    is_loading_ = false;
  }
  loading_changed_.notify_all();
}

void TranscriptionManager::initiate_model_load() {
  bool reload;
  {
    std::lock_guard lock(loading_mutex_);
    if (is_loading_) return;
    reload = reload_requested_.load(std::memory_order_acquire);
    if (!reload && is_model_loaded()) return;
    is_loading_ = true;
  }
  // Without a thread the model is not loaded now, and the next dictation asks again.
  if (!try_detach_thread("loading the model", [self = shared_from_this(), reload] {
        if (reload) self->reload_requested_.store(false, std::memory_order_release);
        auto status = self->load_model(self->settings().selected_model);
        if (!status) log::error(kTarget, "Failed to load model: {}", status.message());
        self->end_loading();
      }))
    end_loading();
}

void TranscriptionManager::prepare_run_memory(const std::string& model_id) {
  if (model_id.empty()) return;
  {
    std::lock_guard lock(run_memory_mutex_);
    if (run_memory_ == RunMemory::rehearsal) {
      // The rehearsal holds it until its run is done (a dictation's run waits for that run); then
      // it is held again under this name and prepared from what the rehearsal asked for. Its run
      // stops at its next step, so that the user's run never waits long for it: what it asked for
      // by then is prepared.
      run_memory_ = RunMemory::rehearsal_then_recording;
      run_memory_model_ = model_id;
      rehearsal_stop_.store(true, std::memory_order_release);
      return;
    }
    if (run_memory_ != RunMemory::none) return;
    run_memory_ = RunMemory::recording;
    transcription::hold_run_memory(model_id);
  }
  start_preparing();
}

void TranscriptionManager::start_preparing() {
  // At the lowest priority: the microphone's and the pages' threads come first, and what is not
  // ready at the stop is mapped by the run itself as before.
  if (!try_detach_thread("preparing a run's memory", [] {
        (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        const std::size_t bytes = transcription::prepare_run_memory();
        log::debug(kTarget, "Prepared {} MB of compute memory for the coming run", bytes >> 20);
      }))
    log::debug(kTarget, "The run maps its compute memory at the stop: no thread could be made to prepare it");
}

void TranscriptionManager::release_run_memory() {
  std::lock_guard lock(run_memory_mutex_);
  if (run_memory_ == RunMemory::rehearsal_then_recording) {
    run_memory_ = RunMemory::rehearsal;  // the recording ended before the rehearsal did
    return;
  }
  if (run_memory_ != RunMemory::recording) return;
  run_memory_ = RunMemory::none;
  transcription::release_run_memory();
}

bool TranscriptionManager::run_memory_held() const {
  std::lock_guard lock(run_memory_mutex_);
  return run_memory_ == RunMemory::recording || run_memory_ == RunMemory::rehearsal_then_recording;
}

bool TranscriptionManager::rehearsing() const {
  std::lock_guard lock(run_memory_mutex_);
  return run_memory_ == RunMemory::rehearsal || run_memory_ == RunMemory::rehearsal_then_recording;
}

bool TranscriptionManager::finish_rehearsal() {
  // Gives the memory back and keeps the sizes the run asked for under the model's name.
  transcription::release_run_memory();
  if (run_memory_ != RunMemory::rehearsal_then_recording) {
    run_memory_ = RunMemory::none;
    return false;
  }
  run_memory_ = RunMemory::recording;
  transcription::hold_run_memory(run_memory_model_);
  return true;
}

void TranscriptionManager::rehearse_first_run(const std::string& model_id) {
  if (hooks_.is_recording && hooks_.is_recording()) return;
  // A model that streams runs its live preview while the user speaks, under the same hold: a run
  // alone asks for other blocks than such a dictation does, and they would only be held unused.
  const std::optional<models::ModelInfo> info = models_ ? models_->get_model_info(model_id) : std::nullopt;
  if (!info || info->supports_streaming) return;
  std::shared_ptr<transcription::Model> model;
  {
    std::lock_guard lock(slot_mutex_);
    if (!engine_ || !engine_->session || current_model_ != model_id) return;
    model = engine_->session->model();
  }
  {
    std::lock_guard lock(run_memory_mutex_);
    if (run_memory_ != RunMemory::none) return;
    run_memory_ = RunMemory::rehearsal;
    transcription::hold_run_memory(model_id);
  }
  {
    std::lock_guard order(rehearsal_order_);
    rehearsal_wanted_ = true;
  }
  rehearsal_stop_.store(false, std::memory_order_release);
  // Tracked: the program's end waits for the run rather than unloading the engine under it.
  if (try_start_tracked_thread("readying the first dictation", [self = shared_from_this(), model, model_id] {
        self->run_rehearsal(model, model_id);
      }))
    return;
  // Without a thread the first dictation maps its memory at the stop, as it did.
  std::lock_guard lock(run_memory_mutex_);
  (void)finish_rehearsal();
}

void TranscriptionManager::run_rehearsal(const std::shared_ptr<transcription::Model>& model,
                                         const std::string& model_id) {
  if (hooks_.before_rehearsal) hooks_.before_rehearsal();
  const auto start = std::chrono::steady_clock::now();
  // A session of its own, so that the engine's stays free for a dictation and its first run asks
  // for its memory as this one's did. Its language and task are a dictation's; its silence is as
  // long as a usual dictation, for a model whose graphs grow with the audio.
  const settings::AppSettings s = settings();
  std::optional<models::ModelInfo> info = models_ ? models_->get_model_info(model_id) : std::nullopt;
  const std::string language = language_for_model(s.selected_language, info, model_id);
  std::lock_guard order(rehearsal_order_);
  try {
    if (!rehearsal_wanted_ || process_is_ending()) {
      log::debug(kTarget, "A dictation ran before the run readying it could, or the program ends");
    } else if (auto session = transcription::Session::create(model); !session) {
      log::debug(kTarget, "No session to ready the first dictation: {}", session.message());
    } else {
      const auto caps = model->capabilities();
      const RunLanguage rl =
          resolve_run_language(s.translate_to_english, language, caps.languages, caps.translate);
      transcription::RunOptions options;
      options.language = rl.language;
      options.target_language = rl.target_language;
      options.task = rl.translate ? 1 : 0;
      const std::vector<float> silence(static_cast<std::size_t>(kRehearsalSeconds * 16000), 0.0f);
      (*session)->stop_when(&rehearsal_stop_);
      auto run = (*session)->run(silence, options);
      if (!run) log::debug(kTarget, "The run readying the first dictation failed: {}", run.message());
    }
  } catch (...) {
    log::warn(kTarget, "The run readying the first dictation failed: {}",
              panic_message(std::current_exception()));
  }
  bool prepare = false;
  {
    std::lock_guard lock(run_memory_mutex_);
    prepare = finish_rehearsal();
  }
  if (prepare) start_preparing();
  log::debug(kTarget, "Readied the first dictation of {} in {}ms", model_id, ms_since(start));
}

void TranscriptionManager::unload_if_immediate(std::string_view reason) {
  if (settings().model_unload_timeout != ModelUnloadTimeout::immediately) return;
  if (!is_model_loaded()) return;
  log::info(kTarget, "Immediately unloading model after {}", reason);
  unload_model();
}

std::optional<LoadedEngine> TranscriptionManager::take_engine_turn() {
  const auto deadline = std::chrono::steady_clock::now() + hooks_.turn_wait_limit;
  bool waiting = false;
  std::optional<LoadedEngine> taken;
  for (;;) {
    {
      std::lock_guard lock(slot_mutex_);
      if (engine_) {
        taken = std::move(engine_);
        engine_.reset();
        engine_in_use_.store(true, std::memory_order_release);
        break;
      }
    }
    if (!engine_in_use_.load(std::memory_order_acquire) && stream_owner_.load(std::memory_order_acquire) == 0)
      break;
    if (std::chrono::steady_clock::now() >= deadline) {
      log::warn(kTurnsTarget, "Gave up waiting {}s for the speech model: still in use",
                std::chrono::duration_cast<std::chrono::seconds>(hooks_.turn_wait_limit).count());
      break;
    }
    if (!waiting) {
      log::info(kTurnsTarget, "The speech model is in use; waiting for it");
      engine_waiters_.fetch_add(1);
      waiting = true;
    }
    std::this_thread::sleep_for(hooks_.turn_poll);
  }
  if (waiting) engine_waiters_.fetch_sub(1);
  return taken;
}

void TranscriptionManager::check_in_engine(std::uint64_t generation, LoadedEngine engine) {
  std::string was;
  {
    std::lock_guard lock(slot_mutex_);
    if (generation == generation_ && current_model_) {
      engine_ = std::move(engine);
      return;
    }
    was = current_model_.value_or("");
  }
  log::info(kTarget, "Model changed/unloaded during transcription; dropping stale engine (was '{}')", was);
}

bool TranscriptionManager::claim_stream_owner(std::uint64_t id) {
  std::uint64_t expected = 0;
  return stream_owner_.compare_exchange_strong(expected, id, std::memory_order_acq_rel);
}

void TranscriptionManager::release_stream_owner(std::uint64_t id) {
  std::uint64_t expected = id;
  stream_owner_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
}

void TranscriptionManager::wait_while_loading() {
  std::unique_lock lock(loading_mutex_);
  loading_changed_.wait(lock, [&] { return !is_loading_; });
}

std::optional<TranscriptionManager::LentEngine> TranscriptionManager::lend_engine() {
  std::lock_guard lock(slot_mutex_);
  if (!engine_ || engine_in_use_.load(std::memory_order_acquire)) return std::nullopt;
  LentEngine lent{std::move(*engine_), generation_, current_model_.value_or("")};
  engine_.reset();
  engine_in_use_.store(true, std::memory_order_release);
  return lent;
}

void TranscriptionManager::give_back_engine(LentEngine lent) {
  check_in_engine(lent.generation, std::move(lent.engine));
  engine_in_use_.store(false, std::memory_order_release);
}

// What a family call gives back to the shared steps after it.
struct TranscriptionManager::FamilyOutcome {
  std::optional<std::string> requested;
  bool translated = false;
  std::optional<std::string> detected;
  bool whisper = false;
  std::vector<std::string> model_languages;
};

Result<std::string> TranscriptionManager::transcribe_samples(std::span<const float> samples) {
  last_activity_ms_.store(wall_clock_ms());
  const auto start = std::chrono::steady_clock::now();
  const std::size_t n = samples.size();
  log::debug(kTarget, "Audio vector length: {}", n);
  if (n == 0) {
    log::debug(kTarget, "Empty audio vector");
    unload_if_immediate("empty audio");
    return std::string();
  }
  if (Status loaded = wait_for_loaded_model(); !loaded) return loaded.error();
  const settings::AppSettings s = settings();
  const std::string model_id = loaded_model_id().value_or(s.selected_model);
  std::optional<models::ModelInfo> info = models_ ? models_->get_model_info(model_id) : std::nullopt;
  const std::string resolved = language_for_model(s.selected_language, info, model_id);

  const std::uint64_t generation = slot_generation();
  auto engine = take_engine_turn();
  if (!engine) {
    return make_error(
        "The speech model is not loaded, or stayed in use too long. Please check your model settings.");
  }
  FamilyOutcome outcome;
  outcome.model_languages = info ? info->supported_languages : std::vector<std::string>{};
  Result<std::string> text = make_error("");
  {
    // After the run that readies the first dictation, if it has begun (the engine would make this
    // one wait for it all the same), told to stop at its next step; one that has not is left out,
    // this run asks for the sizes.
    rehearsal_stop_.store(true, std::memory_order_release);
    std::lock_guard order(rehearsal_order_);
    rehearsal_wanted_ = false;
  }
  try {
    text = engine->onnx ? run_onnx_family(*engine, samples, resolved, s.translate_to_english, outcome)
                        : run_speech_session(*engine, samples, resolved, model_id, s, outcome);
  } catch (...) {
    return drop_panicked_engine(panic_message(std::current_exception()), engine);
  }
  check_in_engine(generation, std::move(*engine));
  if (!text) {
    engine_in_use_.store(false, std::memory_order_release);
    return text;
  }
  const OutputLanguageEvidence evidence = output_evidence(s.selected_language, outcome);
  engine_in_use_.store(false, std::memory_order_release);

  std::string result = clean_up_text(std::move(text).value(), s, outcome, evidence);
  log_transcription_done(start, n, s.translate_to_english, result);
  unload_if_immediate("transcription");
  return result;
}

// The steps of transcribe_samples, in their order.

Status TranscriptionManager::wait_for_loaded_model() {
  std::unique_lock lock(loading_mutex_);
  loading_changed_.wait(lock, [&] { return !is_loading_; });
  if (!is_model_loaded()) return make_error("Model is not loaded for transcription.");
  return {};
}

std::string TranscriptionManager::language_for_model(const std::string& selected,
                                                     const std::optional<models::ModelInfo>& info,
                                                     const std::string& model_id) {
  std::string resolved =
      info ? resolve_language_intent(selected, info->supported_languages, info->supports_language_detection)
           : selected;
  if (resolved != selected)
    log::debug(kTarget, "Language intent '{}' resolved to '{}' for model '{}'", selected, resolved, model_id);
  return resolved;
}

std::uint64_t TranscriptionManager::slot_generation() const {
  std::lock_guard lock(slot_mutex_);
  return generation_;
}

Result<std::string> TranscriptionManager::run_onnx_family(LoadedEngine& engine,
                                                          std::span<const float> samples,
                                                          const std::string& language, bool translate,
                                                          FamilyOutcome& outcome) {
  // The ONNX families take the language as a short code and the translation wish; "auto"
  // and no language both mean automatic.
  onnx::TranscribeOptions options;
  if (!language.empty() && language != "auto") options.language = language;
  options.translate = translate;
  log::debug(kTarget, "ONNX {} run: language={}, translate={}", onnx::family_name(engine.onnx->family()),
             options.language ? "Some(\"" + *options.language + "\")" : std::string("None"),
             options.translate);
  outcome.requested = options.language;
  outcome.translated = options.translate && engine.type == EngineType::Canary;
  auto run = engine.onnx->transcribe(samples, options);
  if (!run) {
    return make_error(std::string(onnx::family_name(engine.onnx->family())) +
                      " transcription failed: " + run.error().display());
  }
  return std::move(run->text);
}

Result<std::string> TranscriptionManager::run_speech_session(
    LoadedEngine& engine, std::span<const float> samples, const std::string& language,
    const std::string& model_id, const settings::AppSettings& s, FamilyOutcome& outcome) {
  auto model = engine.session->model();
  auto caps = model->capabilities();
  const bool prompt_support =
      transcribe_model_supports(model->handle(), TRANSCRIBE_FEATURE_INITIAL_PROMPT) != 0;
  const char* arch = transcribe_model_arch_string(model->handle());
  outcome.whisper = arch && std::string_view(arch) == "whisper";
  outcome.model_languages = caps.languages;
  log::debug(kTarget, "Speech-library model '{}' on '{}': initial_prompt={}, translate={}, languages={}",
             s.selected_model, model->backend_name(), prompt_support, caps.translate,
             languages_debug(caps.languages));
  // A Whisper model takes the custom words as its initial prompt, and the clean-up then leaves
  // custom-word correction alone; other models get no prompt and the clean-up corrects them.
  bool prompt_sent = !s.custom_words.empty() && outcome.whisper;
  std::string joined;
  for (const auto& w : s.custom_words) joined += (joined.empty() ? "" : ", ") + w;
  const std::string silencing_key = model_id + '\n' + joined;
  if (prompt_sent) {
    std::lock_guard lock(silencing_mutex_);
    if (silencing_prompts_.contains(silencing_key)) prompt_sent = false;
  }
  RunLanguage rl = resolve_run_language(s.translate_to_english, language, caps.languages, caps.translate);
  transcription::RunOptions options;
  options.language = rl.language;
  options.target_language = rl.target_language;
  options.task = rl.translate ? 1 : 0;
  if (prompt_sent) options.whisper = transcription::WhisperRun{joined};
  log::debug(kTarget, "Speech-library run: task={}, language={}, initial_prompt={}",
             run_task_name(rl.translate ? RunTask::Translate : RunTask::Transcribe),
             rl.language ? "Some(\"" + *rl.language + "\")" : std::string("None"), prompt_sent);
  outcome.requested = rl.language;
  outcome.translated = rl.target_language == std::optional<std::string>("en");
  auto run = engine.session->run(samples, options);
  if (prompt_sent && retry_if_prompt_silenced(engine, samples, options, model_id, silencing_key, run))
    prompt_sent = false;
  outcome.whisper = prompt_sent;
  if (!run) return make_error("The speech library's transcription failed: " + run.message());
  auto& result = *run;
  log::debug(kTarget, "Speech-library engine time: mel {:.1f} ms, encoder {:.1f} ms, decoder {:.1f} ms",
             result.timings[1], result.timings[2], result.timings[3]);
  if (word_time_collector_armed())
    for (const auto& w : words_of_result(result))
      collect_word(w.text, std::int64_t(w.start_ms), w.end_ms ? std::int64_t(*w.end_ms) : 0);
  outcome.detected = result.detected_language;
  return std::move(result.text);
}

bool TranscriptionManager::retry_if_prompt_silenced(
    LoadedEngine& engine, std::span<const float> samples, transcription::RunOptions& options,
    const std::string& model_id, const std::string& silencing_key,
    transcription::SpeechResult<transcription::TranscribeResult>& run) {
  // A prompt can make a small model end its text at once (the demo model with a word it has
  // never seen): an empty answer to a prompted run is tried once more without the prompt, and
  // when that one has words, this model runs without this word list from now on; the clean-up
  // then corrects the custom words instead.
  if (!run || !trim_ascii_space(run->text).empty()) return false;
  options.whisper.reset();
  auto plain = engine.session->run(samples, options);
  if (plain && !trim_ascii_space(plain->text).empty()) {
    log::warn(kTarget, "The custom words as a prompt silenced model '{}'; it runs without the prompt",
              model_id);
    std::lock_guard lock(silencing_mutex_);
    silencing_prompts_.insert(silencing_key);
  }
  run = std::move(plain);
  return true;
}

Result<std::string> TranscriptionManager::drop_panicked_engine(const std::string& message,
                                                               std::optional<LoadedEngine>& engine) {
  log::error(kTarget, "Transcription engine panicked: {}. Model has been unloaded.", message);
  {
    std::lock_guard lock(slot_mutex_);
    current_model_.reset();
    ++generation_;
  }
  emit({"unloaded", std::nullopt, std::nullopt, "Engine panicked: " + message});
  engine.reset();
  engine_in_use_.store(false, std::memory_order_release);
  return make_error("Transcription engine panicked: " + message +
                    ". The model has been unloaded and will reload on next attempt.");
}

OutputLanguageEvidence TranscriptionManager::output_evidence(const std::string& selected,
                                                             const FamilyOutcome& outcome) {
  OutputLanguageEvidence evidence =
      output_language_evidence(selected, outcome.requested, outcome.model_languages, outcome.translated);
  if (evidence.kind == OutputLanguageEvidence::Kind::Unknown && outcome.detected &&
      !outcome.detected->empty() && *outcome.detected != "auto") {
    evidence = {OutputLanguageEvidence::Kind::ModelDetected, *outcome.detected};
  }
  log::debug(kTarget, "Output language evidence: {}", evidence.debug_text());
  return evidence;
}

std::string TranscriptionManager::clean_up_text(std::string text, const settings::AppSettings& s,
                                                const FamilyOutcome& outcome,
                                                const OutputLanguageEvidence& evidence) const {
  if (!hooks_.text_rules) return text;
  try {
    return hooks_.text_rules(text, s, outcome.whisper, evidence, outcome.model_languages);
  } catch (...) {
    log::error(kTarget,
               "Optional transcription text post-processing panicked: {}; using the raw transcription",
               panic_message(std::current_exception()));
    return text;
  }
}

void TranscriptionManager::log_transcription_done(std::chrono::steady_clock::time_point start,
                                                  std::size_t samples, bool translated,
                                                  const std::string& text) {
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double audio = double(samples) / 16000.0;
  log::info(kTarget, "Transcription completed in {:.2f}s for {:.2f}s of audio ({:.2f}x real-time){}", elapsed,
            audio, elapsed > 0 ? audio / elapsed : 0.0, translated ? " (translated)" : "");
  if (!text.empty()) {
    log::info(kTarget, "Transcription result: [REDACTED]");
  } else {
    log::info(kTarget, "Transcription result is empty");
  }
}

void TranscriptionManager::idle_check(std::uint64_t now_ms) {
  auto s = settings();
  if (s.model_unload_timeout == ModelUnloadTimeout::immediately) return;
  // A running recording, or an engine lent to a transcription or the live preview, is activity:
  // a long dictation never has its model unloaded under it.
  if ((hooks_.is_recording && hooks_.is_recording()) || engine_in_use_.load() || stream_owner_.load() != 0 ||
      engine_waiters_.load() != 0) {
    last_activity_ms_.store(now_ms);
    return;
  }
  auto limit = idle_limit_ms(s.model_unload_timeout);
  if (!limit) return;
  const std::uint64_t last = last_activity_ms_.load();
  const std::uint64_t idle = now_ms > last ? now_ms - last : 0;
  if (idle <= *limit) return;
  if (!is_model_loaded()) return;
  log::info(kTarget, "Model idle for {}s (limit: {}s), unloading", idle / 1000, *limit / 1000);
  const auto start = std::chrono::steady_clock::now();
  unload_model();
  log::info(kTarget, "Model unloaded due to inactivity (took {}ms)", ms_since(start));
}

void TranscriptionManager::run_idle_watcher() {
  log::debug(kTarget, "Idle watcher thread started");
  std::unique_lock lock(watcher_mutex_);
  while (!shutdown_) {
    watcher_wake_.wait_for(lock, hooks_.watcher_poll, [&] { return shutdown_; });
    if (shutdown_) break;
    lock.unlock();
    idle_check(wall_clock_ms());
    lock.lock();
  }
  log::debug(kTarget, "Idle watcher thread shutting down gracefully");
}

}  // namespace pravik::transcription
