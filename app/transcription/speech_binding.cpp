// Status mapping, version check, log bridge, devices, and the model/session/stream wrappers.
#include "app/transcription/speech_binding.h"

#include <transcribe.h>
#include <transcribe_graph_abort.h>
#include <transcribe_memory.h>
#include <transcribe_whisper.h>

#include <climits>
#include <cstring>
#include <limits>

#include "base/log.h"

namespace pravik::transcription {
namespace {

constexpr std::string_view kTarget = log::app_target<"managers::transcription">;
constexpr std::string_view kLibraryTarget = "transcribe";

std::string copy_text(const char* s) {
  if (!s) return {};
  // Invalid UTF-8 is replaced so every later consumer (JSON, pages) gets valid text.
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s);
  while (*p) {
    unsigned char c = *p;
    int len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0;
    for (int i = 1; ok && i < len; ++i) ok = (p[i] & 0xC0) == 0x80;
    if (ok && len == 2 && c < 0xC2) ok = false;
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), std::size_t(len));
    p += len;
  }
  return out;
}

const char* prefix(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::InvalidArgument:
      return "invalid argument: ";
    case ErrorKind::NotImplemented:
      return "not implemented by this model: ";
    case ErrorKind::ModelNotFound:
      return "model file not found: ";
    case ErrorKind::ModelLoad:
      return "model load failed: ";
    case ErrorKind::OutOfMemory:
      return "out of memory: ";
    case ErrorKind::Backend:
      return "backend error: ";
    case ErrorKind::Unsupported:
      return "unsupported request: ";
    case ErrorKind::AbiMismatch:
      return "ABI struct-size mismatch: ";
    case ErrorKind::InputTooLong:
      return "input too long: ";
    case ErrorKind::Aborted:
      return "operation aborted: ";
    case ErrorKind::Truncated:
      return "output truncated before end-of-stream: ";
    case ErrorKind::VersionMismatch:
      return "native library version mismatch: ";
    case ErrorKind::InteriorNul:
      return "string contains an interior NUL byte: ";
    case ErrorKind::Busy:
      return "model busy: ";
    case ErrorKind::Other:
      return "";
  }
  return "";
}

ErrorKind kind_of(int status) {
  switch (status) {
    case 1:
    case 9:
      return ErrorKind::InvalidArgument;
    case 2:
      return ErrorKind::NotImplemented;
    case 3:
      return ErrorKind::ModelNotFound;
    case 4:
    case 5:
    case 6:
      return ErrorKind::ModelLoad;
    case 7:
      return ErrorKind::OutOfMemory;
    case 8:
      return ErrorKind::Backend;
    case 10:
    case 11:
    case 12:
    case 15:
    case 16:
      return ErrorKind::Unsupported;
    case 13:
      return ErrorKind::Aborted;
    case 14:
      return ErrorKind::AbiMismatch;
    case 17:
      return ErrorKind::InputTooLong;
    case 18:
      return ErrorKind::Truncated;
    default:
      return ErrorKind::Other;
  }
}

// A NUL-terminated copy for the library, refused when the text holds a zero byte.
std::optional<TranscribeError> check_no_nul(const std::string& s) {
  auto pos = s.find('\0');
  if (pos == std::string::npos) return std::nullopt;
  return TranscribeError{ErrorKind::InteriorNul, std::to_string(pos), nullptr};
}

std::optional<TranscribeError> check_length(std::size_t n) {
  if (n <= std::size_t(std::numeric_limits<int>::max())) return std::nullopt;
  return TranscribeError{ErrorKind::InvalidArgument,
                         "length " + std::to_string(n) + " exceeds the largest signed 32-bit integer (" +
                             std::to_string(std::numeric_limits<int>::max()) + ")",
                         nullptr};
}

DeviceInfo read_device(const transcribe_device* handle, const transcribe_device_info& info) {
  DeviceInfo d;
  d.name = copy_text(info.name);
  d.description = copy_text(info.description);
  d.backend = copy_text(info.backend);
  std::string id = copy_text(info.device_id);
  if (!id.empty()) d.device_id = id;
  d.memory_total = info.memory_total;
  d.memory_free = info.memory_free;
  d.handle = handle;
  d.kind = info.type >= 0 && info.type <= 3 ? DeviceKind(info.type) : DeviceKind::Other;
  return d;
}

struct RunParams {
  transcribe_run_params params;
  transcribe_sortformer_stream_ext sortformer;
  transcribe_whisper_run_ext whisper;
};

std::optional<TranscribeError> build_params(const RunOptions& o, RunParams& out) {
  const std::optional<std::string> none;
  const auto& prompt = o.whisper ? o.whisper->initial_prompt : none;
  for (const auto* text : {&o.language, &o.target_language, &prompt}) {
    if (*text) {
      if (auto e = check_no_nul(**text)) return e;
    }
  }
  transcribe_run_params_init(&out.params);
  out.params.task = o.task;
  out.params.timestamps = o.timestamps;
  out.params.pnc = o.pnc;
  out.params.itn = o.itn;
  out.params.diarize = o.diarize;
  out.params.language = o.language ? o.language->c_str() : nullptr;
  out.params.target_language = o.target_language ? o.target_language->c_str() : nullptr;
  out.params.keep_special_tokens = o.extra_flag;
  out.params.n_verify_tokens = o.extra_value;
  out.params.ext = nullptr;
  if (o.sortformer) {
    transcribe_sortformer_stream_ext_init(&out.sortformer);
    if (o.sortformer->mode <= 3) out.sortformer.family_fields[0] = o.sortformer->mode;
    out.params.ext = &out.sortformer.header;
  }
  if (o.whisper) {
    transcribe_whisper_run_ext_init(&out.whisper);
    out.whisper.initial_prompt = prompt ? prompt->c_str() : nullptr;
    out.params.ext = reinterpret_cast<const transcribe_ext_header*>(&out.whisper);
  }
  return std::nullopt;
}

}  // namespace

std::string TranscribeError::display() const {
  if (kind == ErrorKind::InteriorNul) {
    return std::string(prefix(kind)) + "nul byte found in provided data at position: " + message;
  }
  return prefix(kind) + message;
}

std::string status_text(int status) {
  const char* s = transcribe_status_string(status);
  return s ? copy_text(s) : "status " + std::to_string(status);
}

TranscribeError error_from_status(int status, std::string_view context) {
  std::string message = context.empty() ? status_text(status) + " (status " + std::to_string(status) + ")"
                                        : std::string(context) + ": " + status_text(status) + " (status " +
                                              std::to_string(status) + ")";
  return TranscribeError{kind_of(status), std::move(message), nullptr};
}

std::string version_base(std::string_view v) {
  std::size_t n = 0;
  while (n < v.size() && ((v[n] >= '0' && v[n] <= '9') || v[n] == '.')) ++n;
  std::string base(v.substr(0, n));
  while (!base.empty() && base.back() == '.') base.pop_back();
  return base;
}

std::optional<std::string> version_mismatch(std::string_view loaded, std::string_view expected) {
  if (version_base(loaded) == version_base(expected)) return std::nullopt;
  return "loaded transcribe library is " + std::string(loaded) + ", but these bindings were generated for " +
         std::string(expected) + " (base versions must match pre-1.0)";
}

std::optional<std::string> check_library_version() {
  static const std::optional<std::string> outcome =
      version_mismatch(copy_text(transcribe_version()), kExpectedLibraryVersion);
  return outcome;
}

void log_bridge(int level, const char* message, void*) {
  if (!message) return;
  std::string text(message);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  log::Level l;
  switch (level) {
    case 1:
    case 5:
      l = log::Level::info;
      break;
    case 2:
      l = log::Level::warn;
      break;
    case 3:
      l = log::Level::error;
      break;
    case 4:
      l = log::Level::debug;
      break;
    default:
      return;
  }
  if (log::enabled(l, kLibraryTarget)) log::write(l, kLibraryTarget, text);
}

void init_speech_library() {
  transcribe_log_set(log_bridge, nullptr);
  int status = transcribe_init_backends_default();
  if (status != 0) {
    log::warn(kTarget, "The speech library's backends failed to initialise: {}",
              error_from_status(status, "init_backends_default").display());
    return;
  }
  auto devices = list_compute_devices();
  std::string joined;
  for (const auto& d : devices) {
    if (!joined.empty()) joined += ", ";
    joined += d.name + " (" + d.backend + ")";
  }
  log::info(kTarget, "The speech library is initialised with {} compute devices: [{}]", devices.size(),
            joined);
}

void hold_run_memory(const std::string& name) {
  transcribe_memory_hold(name.c_str());
}

std::size_t prepare_run_memory() {
  return transcribe_memory_prepare();
}

void release_run_memory() {
  transcribe_memory_release();
}

std::vector<DeviceInfo> list_compute_devices() {
  std::vector<DeviceInfo> out;
  const std::size_t n = transcribe_device_count();
  for (std::size_t i = 0; i < n && i <= std::size_t(INT_MAX); ++i) {
    const transcribe_device* h = transcribe_device_get(int(i));
    if (!h) continue;
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    if (transcribe_device_get_info(h, &info) != 0) continue;
    DeviceInfo d = read_device(h, info);
    d.index = i;
    out.push_back(std::move(d));
  }
  return out;
}

std::uint32_t backend_request_code(BackendRequest r) {
  static constexpr std::uint32_t codes[] = {0, 1, 4, 2, 3, 5, 6};
  return codes[int(r)];
}

SpeechResult<std::shared_ptr<Model>> Model::load(const std::string& path, BackendRequest request,
                                                 const std::optional<DeviceInfo>& device) {
  if (auto mismatch = check_library_version()) {
    return TranscribeError{ErrorKind::VersionMismatch, *mismatch, nullptr};
  }
  if (auto e = check_no_nul(path)) return *e;
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend_request_code(request);
  params.device = device ? device->handle : nullptr;
  transcribe_model* handle = nullptr;
  int status = transcribe_model_load_file(path.c_str(), &params, &handle);
  if (status != 0 || !handle) return error_from_status(status ? status : 8, "load " + path);
  return std::shared_ptr<Model>(new Model(handle));
}

Model::~Model() {
  transcribe_model_free(handle_);
}

std::string Model::backend_name() const {
  return copy_text(transcribe_model_backend(handle_));
}

Capabilities Model::capabilities() const {
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  (void)transcribe_model_get_capabilities(handle_, &caps);
  Capabilities c;
  c.sample_rate = caps.sample_rate;
  for (int i = 0; caps.languages && i < caps.n_languages; ++i)
    c.languages.push_back(copy_text(caps.languages[i]));
  c.timestamp_granularity = caps.timestamp_kind <= 4 ? std::uint8_t(caps.timestamp_kind) : 0;
  c.lang_detect = caps.lang_detect;
  c.translate = caps.translate;
  c.streaming = caps.streaming;
  c.max_audio_ms = caps.max_audio_ms;
  for (int i = 0; caps.translation_targets && i < caps.n_translation_targets; ++i) {
    c.translation_targets.push_back(copy_text(caps.translation_targets[i]));
  }
  return c;
}

SpeechResult<DeviceInfo> Model::device() const {
  const transcribe_device* h = transcribe_model_device(handle_);
  if (!h) return TranscribeError{ErrorKind::Backend, "model has no resolved device", nullptr};
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  if (int status = transcribe_device_get_info(h, &info); status != 0)
    return error_from_status(status, "device_get_info");
  return read_device(h, info);
}

SpeechResult<std::shared_ptr<Session>> Session::create(std::shared_ptr<Model> model) {
  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* handle = nullptr;
  int status = transcribe_session_init(model->handle_, &params, &handle);
  if (status != 0 || !handle) return error_from_status(status ? status : 8, "session init");
  return std::shared_ptr<Session>(new Session(std::move(model), handle));
}

void Session::stop_when(const std::atomic<bool>* stop) {
  std::lock_guard lock(model_->mutex_);
  const auto asked = [](void* flag) -> int {
    return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire) ? 1 : 0;
  };
  void* flag = const_cast<std::atomic<bool>*>(stop);
  (void)transcribe_session_set_abort_callback(handle_, stop ? +asked : nullptr, flag);
  // Asked inside the graphs too, so that a stop during an encoder's graph is seen at once.
  (void)transcribe_session_set_graph_abort_callback(handle_, stop ? +asked : nullptr, flag);
}

Session::~Session() {
  transcribe_session_free(handle_);
}

TranscribeResult Session::read_result() const {
  TranscribeResult r;
  r.text = copy_text(transcribe_full_text(handle_));
  r.raw_text = copy_text(transcribe_raw_text(handle_));
  std::string lang = copy_text(transcribe_detected_language(handle_));
  if (!lang.empty()) r.detected_language = lang;
  int ts = transcribe_returned_timestamp_kind(handle_);
  r.timestamp_kind = ts >= 0 && ts <= 4 ? std::uint8_t(ts) : 0;
  for (int i = 0, n = transcribe_n_segments(handle_); i < n; ++i) {
    transcribe_segment s;
    transcribe_segment_init(&s);
    if (transcribe_get_segment(handle_, i, &s) != 0) continue;
    r.segments.push_back(
        {s.t0_ms, s.t1_ms, s.first_word, s.n_words, s.first_token, s.n_tokens, copy_text(s.text), s.speaker});
  }
  for (int i = 0, n = transcribe_n_speaker_segments(handle_); i < n; ++i) {
    transcribe_speaker_segment s;
    transcribe_speaker_segment_init(&s);
    if (transcribe_get_speaker_segment(handle_, i, &s) != 0) continue;
    r.speaker_segments.push_back({s.t0_ms, s.t1_ms, s.speaker, s.confidence});
  }
  for (int i = 0, n = transcribe_n_words(handle_); i < n; ++i) {
    transcribe_word w;
    transcribe_word_init(&w);
    if (transcribe_get_word(handle_, i, &w) != 0) continue;
    r.words.push_back({w.t0_ms, w.t1_ms, w.segment, w.first_token, w.n_tokens, copy_text(w.text)});
  }
  for (int i = 0, n = transcribe_n_tokens(handle_); i < n; ++i) {
    transcribe_token t;
    transcribe_token_init(&t);
    if (transcribe_get_token(handle_, i, &t) != 0) continue;
    r.tokens.push_back({t.id, t.p, t.t0_ms, t.t1_ms, t.segment, t.word, copy_text(t.text)});
  }
  transcribe_timings timings;
  transcribe_timings_init(&timings);
  if (transcribe_get_timings(handle_, &timings) == 0) {
    r.timings[0] = timings.load_ms;
    r.timings[1] = timings.mel_ms;
    r.timings[2] = timings.encode_ms;
    r.timings[3] = timings.decode_ms;
  }
  return r;
}

SpeechResult<TranscribeResult> Session::run(std::span<const float> samples, const RunOptions& options) {
  if (auto e = check_length(samples.size())) return *e;
  RunParams p;
  if (auto e = build_params(options, p)) return *e;
  int status;
  {
    std::lock_guard lock(model_->mutex_);
    if (model_->stream_active_) {
      return TranscribeError{ErrorKind::Busy,
                             "a stream is active on this model; finish or drop it before run()", nullptr};
    }
    status = transcribe_run(handle_, samples.data(), int(samples.size()), &p.params);
  }
  if (status == 0) return read_result();
  TranscribeError e = error_from_status(status, "run");
  if (status == 13 || status == 18) e.partial = std::make_shared<TranscribeResult>(read_result());
  return e;
}

SpeechResult<std::unique_ptr<Stream>> Session::begin_stream(const RunOptions& options) {
  RunParams p;
  if (auto e = build_params(options, p)) return *e;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  std::lock_guard lock(model_->mutex_);
  if (model_->stream_active_)
    return TranscribeError{ErrorKind::Busy, "a stream is already active on this model", nullptr};
  int status = transcribe_stream_begin(handle_, &p.params, &sp);
  if (status != 0) return error_from_status(status, "stream begin");
  model_->stream_active_ = true;
  return std::unique_ptr<Stream>(new Stream(shared_from_this()));
}

SpeechResult<StreamUpdate> Stream::feed(std::span<const float> samples) {
  if (auto e = check_length(samples.size())) return *e;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  int status;
  {
    std::lock_guard lock(session_->model_->mutex_);
    status = transcribe_stream_feed(session_->handle_, samples.data(), int(samples.size()), &u);
  }
  if (status != 0) return error_from_status(status, "stream feed");
  return StreamUpdate{u.changed,      u.final,  u.revision,          u.received_ms,
                      u.processed_ms, u.lag_ms, u.committed_changed, u.pending_changed};
}

SpeechResult<StreamUpdate> Stream::finalize() {
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  int status;
  {
    std::lock_guard lock(session_->model_->mutex_);
    status = transcribe_stream_finalize(session_->handle_, &u);
    if (active_) session_->model_->stream_active_ = false;
  }
  active_ = false;
  if (status != 0) return error_from_status(status, "stream finalize");
  return StreamUpdate{u.changed,      u.final,  u.revision,          u.received_ms,
                      u.processed_ms, u.lag_ms, u.committed_changed, u.pending_changed};
}

StreamText Stream::text() const {
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  StreamText out;
  if (transcribe_stream_get_text(session_->handle_, &t) != 0) return out;
  auto take = [](const char* p, std::size_t n) {
    return p ? copy_text(std::string(p, n).c_str()) : std::string();
  };
  out.text = take(t.text, t.text_len);
  out.committed = take(t.committed, t.committed_len);
  out.pending = take(t.pending, t.pending_len);
  return out;
}

void Stream::reset() {
  std::lock_guard lock(session_->model_->mutex_);
  transcribe_stream_reset(session_->handle_);
  if (active_) session_->model_->stream_active_ = false;
  active_ = false;
}

Stream::~Stream() {
  std::lock_guard lock(session_->model_->mutex_);
  transcribe_stream_reset(session_->handle_);
  if (active_) session_->model_->stream_active_ = false;
}

}  // namespace pravik::transcription
