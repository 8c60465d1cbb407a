// The typed layer over the speech library's C interface: status codes become TranscribeError values
// with fixed texts, the library's version is checked once, its log is bridged into ours, and its
// devices, models, sessions, runs, streams and results become owned C++ records.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"

struct transcribe_model;
struct transcribe_session;
struct transcribe_device;

namespace pravik::transcription {

inline constexpr const char* kExpectedLibraryVersion = "0.2.3";

enum class ErrorKind {
  InvalidArgument,
  NotImplemented,
  ModelNotFound,
  ModelLoad,
  OutOfMemory,
  Backend,
  Unsupported,
  AbiMismatch,
  InputTooLong,
  Aborted,
  Truncated,
  VersionMismatch,
  InteriorNul,
  Busy,
  Other,
};

struct TranscribeResult;

struct TranscribeError {
  ErrorKind kind = ErrorKind::Other;
  std::string message;
  std::shared_ptr<TranscribeResult> partial;  // Aborted and Truncated carry what was produced

  std::string display() const;
};

// What Result::message() says of a speech-library error: its kind and its message.
inline std::string error_message(const TranscribeError& e) {
  return e.display();
}

template <class T>
using SpeechResult = Result<T, TranscribeError>;

// The text of a status code as the library gives it ("status N" when it gives none).
std::string status_text(int status);
TranscribeError error_from_status(int status, std::string_view context);

// The digits-and-dots prefix of a version, without trailing dots ("0.2.3-rc1" -> "0.2.3").
std::string version_base(std::string_view version);
// Compares a loaded version with the expected one; an error message when the bases differ.
std::optional<std::string> version_mismatch(std::string_view loaded, std::string_view expected);
// Once per process; later calls return the first outcome.
std::optional<std::string> check_library_version();

// The callback installed with transcribe_log_set.
void log_bridge(int level, const char* message, void* user_data);
// Installs the log bridge, initialises the backends and logs the devices found.
void init_speech_library();

enum class DeviceKind { Cpu, Gpu, IntegratedGpu, Accelerator, Other };

struct DeviceInfo {
  std::optional<std::uint64_t> index;
  std::string name;
  std::string description;
  std::string backend;
  std::optional<std::string> device_id;
  std::uint64_t memory_total = 0;
  std::uint64_t memory_free = 0;
  const transcribe_device* handle = nullptr;
  DeviceKind kind = DeviceKind::Other;
};

std::vector<DeviceInfo> list_compute_devices();

// A run's compute memory for a run that is coming: held under the model's name (returns at once),
// mapped and faulted in by prepare on the calling thread (the bytes prepared), given back by release.
void hold_run_memory(const std::string& name);
std::size_t prepare_run_memory();
void release_run_memory();

struct Capabilities {
  std::uint32_t sample_rate = 0;
  std::vector<std::string> languages;
  std::uint8_t timestamp_granularity = 0;
  bool lang_detect = false;
  bool translate = false;
  bool streaming = false;
  std::int64_t max_audio_ms = 0;
  std::vector<std::string> translation_targets;
};

// The order is the one the library's integer codes follow: 0, 1, 4, 2, 3, 5, 6.
enum class BackendRequest { Auto, Cpu, CpuAccel, Metal, Vulkan, Cuda, Rocm };
std::uint32_t backend_request_code(BackendRequest request);

struct SortformerStream {
  std::uint32_t mode = 0;
};

// The Whisper family's run extension; only the initial prompt is set by the pipeline, every tuning
// value stays at the family's default.
struct WhisperRun {
  std::optional<std::string> initial_prompt;
};

struct RunOptions {
  std::optional<std::string> language;
  std::optional<std::string> target_language;
  std::uint8_t task = 0;  // 0 transcribe, 1 translate
  std::uint8_t timestamps = 1;
  std::uint8_t pnc = 0;
  std::uint8_t itn = 0;
  std::uint8_t diarize = 0;
  std::uint8_t extra_flag = 0;
  std::int32_t extra_value = -1;
  std::optional<SortformerStream> sortformer;
  std::optional<WhisperRun> whisper;
};

struct Segment {
  std::int64_t t0_ms, t1_ms;
  std::int32_t first_word, n_words, first_token, n_tokens;
  std::string text;
  std::int32_t speaker;
};
struct SpeakerSegment {
  std::int64_t t0_ms, t1_ms;
  std::int32_t speaker;
  float confidence;
};
struct Word {
  std::int64_t t0_ms, t1_ms;
  std::int32_t segment, first_token, n_tokens;
  std::string text;
};
struct Token {
  std::int32_t id;
  float p;
  std::int64_t t0_ms, t1_ms;
  std::int32_t segment, word;
  std::string text;
};

struct TranscribeResult {
  std::string text;
  std::string raw_text;
  std::optional<std::string> detected_language;
  std::uint8_t timestamp_kind = 0;
  std::vector<Segment> segments;
  std::vector<SpeakerSegment> speaker_segments;
  std::vector<Word> words;
  std::vector<Token> tokens;
  float timings[4] = {0, 0, 0, 0};
};

struct StreamUpdate {
  bool changed = false;
  bool final = false;
  std::int32_t revision = 0;
  std::int64_t received_ms = 0, processed_ms = 0, lag_ms = 0;
  bool committed_changed = false, pending_changed = false;
};

struct StreamText {
  std::string text, committed, pending;
};

// One loaded library model, shared by its sessions; freed when the last holder lets go.
class Model {
 public:
  static SpeechResult<std::shared_ptr<Model>> load(const std::string& path, BackendRequest request,
                                                   const std::optional<DeviceInfo>& device);
  ~Model();
  Model(const Model&) = delete;
  Model& operator=(const Model&) = delete;

  transcribe_model* handle() const { return handle_; }
  std::string backend_name() const;
  Capabilities capabilities() const;
  SpeechResult<DeviceInfo> device() const;

 private:
  friend class Session;
  friend class Stream;
  explicit Model(transcribe_model* handle) : handle_(handle) {}
  transcribe_model* handle_;
  std::mutex mutex_;  // serialises every library call on this model's sessions
  bool stream_active_ = false;
};

class Stream;

class Session : public std::enable_shared_from_this<Session> {
 public:
  static SpeechResult<std::shared_ptr<Session>> create(std::shared_ptr<Model> model);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  SpeechResult<TranscribeResult> run(std::span<const float> samples, const RunOptions& options);
  // A run of this session asks `*stop` between its steps and between the nodes of its graphs, and
  // ends (Aborted) once it is true; the flag must outlive the session's runs. Null asks nothing.
  void stop_when(const std::atomic<bool>* stop);
  SpeechResult<std::unique_ptr<Stream>> begin_stream(const RunOptions& options);
  const std::shared_ptr<Model>& model() const { return model_; }

 private:
  friend class Stream;
  Session(std::shared_ptr<Model> model, transcribe_session* handle)
      : model_(std::move(model)), handle_(handle) {}
  TranscribeResult read_result() const;
  std::shared_ptr<Model> model_;
  transcribe_session* handle_;
};

class Stream {
 public:
  ~Stream();  // resets the stream
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  SpeechResult<StreamUpdate> feed(std::span<const float> samples);
  SpeechResult<StreamUpdate> finalize();
  StreamText text() const;
  void reset();

 private:
  friend class Session;
  explicit Stream(std::shared_ptr<Session> session) : session_(std::move(session)) {}
  std::shared_ptr<Session> session_;
  bool active_ = true;
};

}  // namespace pravik::transcription
