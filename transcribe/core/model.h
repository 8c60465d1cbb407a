// The model and session base classes every family derives from, and the library's own result
// records. The C handles transcribe_model* and transcribe_session* point at these bases; the core
// reads and writes only what is declared here, the families add their own fields after them.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_backend;
struct ggml_backend_sched;
struct ggml_context;

namespace transcribe::blocks {
struct Tokenizer;  // shared building block; token-based families return theirs
}

namespace transcribe {

struct FamilyOps;

struct TokenResult {
  int32_t id = 0;
  std::string text;
  float p = 0.0f;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t word = 0;
};

struct WordResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t segment = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
};

struct SegmentResult {
  std::string text;
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t first_word = 0;
  int32_t n_words = 0;
  int32_t first_token = 0;
  int32_t n_tokens = 0;
  int32_t speaker = 0;
};

struct SpeakerSegmentResult {
  int64_t t0_ms = 0;
  int64_t t1_ms = 0;
  int32_t speaker = 1;
  float confidence = 0.0f;  // NaN when the family gives none
};

struct BatchResult {
  std::vector<TokenResult> tokens;
  std::vector<WordResult> words;
  std::vector<SegmentResult> segments;
  std::vector<SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;
  int32_t status = 0;
  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;
};

}  // namespace transcribe

struct transcribe_model {
  transcribe_model();
  virtual ~transcribe_model();
  transcribe_model(const transcribe_model&) = delete;
  transcribe_model& operator=(const transcribe_model&) = delete;

  virtual transcribe::blocks::Tokenizer* tokenizer() { return nullptr; }

  const transcribe::FamilyOps* ops = nullptr;
  std::string variant;
  std::map<std::string, std::string> metadata;
  std::string backend_name;
  ggml_backend* primary_backend = nullptr;  // not owned here; the family owns its backends
  transcribe_capabilities capabilities{};
  uint64_t features = 0;
  int64_t load_time_us = 0;
  std::vector<std::string> languages;
  std::vector<const char*> language_ptrs;
  std::vector<std::string> translation_targets;
  std::vector<const char*> target_ptrs;
  std::vector<std::string> translation_pairs;  // "src>dst"
};

struct transcribe_session {
  explicit transcribe_session(transcribe_model* model);
  virtual ~transcribe_session();
  transcribe_session(const transcribe_session&) = delete;
  transcribe_session& operator=(const transcribe_session&) = delete;

  // Called after every run once the per-run compute resources are gone.
  virtual void release() {}

  transcribe_model* model = nullptr;
  int32_t n_threads = 0;
  int32_t n_ctx = 0;
  int32_t flash_attn = 0;

  int64_t mel_us = 0;
  int64_t encode_us = 0;
  int64_t decode_us = 0;

  std::vector<transcribe::TokenResult> tokens;
  std::vector<transcribe::WordResult> words;
  std::vector<transcribe::SegmentResult> segments;
  std::vector<transcribe::SpeakerSegmentResult> speaker_segments;
  std::string text;
  std::string raw_text;
  std::vector<transcribe::BatchResult> batch_results;
  std::string language;
  int32_t timestamp_kind = 0;
  bool has_result = false;

  transcribe_abort_callback abort_callback = nullptr;
  void* abort_user_data = nullptr;
  transcribe_abort_callback graph_abort_callback = nullptr;  // asked between graph nodes
  void* graph_abort_user_data = nullptr;
  bool aborted = false;
  bool truncated = false;

  int32_t stream_state = 0;  // 0 idle, 1 active, 2 finished, 3 failed
  int32_t revision = 0;
  int32_t final_segments = 0;
  int32_t final_words = 0;
  int32_t final_tokens = 0;
  int32_t last_stream_status = 0;
  int64_t received_us = 0;
  int64_t processed_us = 0;
  uint32_t commit_mode = 0;
  uint32_t agreement = 0;
  std::string stream_language;
  std::string stream_target;
  std::string committed;
  std::string pending;
  int64_t committed_len = 0;
  std::deque<std::string> history;

  ggml_backend_sched* sched = nullptr;
  ggml_context* compute_ctx = nullptr;

  // True when an abort callback is installed and answers non-zero.
  bool should_abort() const { return abort_callback != nullptr && abort_callback(abort_user_data) != 0; }
};

namespace transcribe {

enum StreamState : int32_t { STREAM_IDLE = 0, STREAM_ACTIVE = 1, STREAM_FINISHED = 2, STREAM_FAILED = 3 };

void set_language_list(transcribe_model& model, std::vector<std::string> languages);
void set_translation_targets(transcribe_model& model, std::vector<std::string> targets);
void set_translation_pairs(transcribe_model& model, std::vector<std::string> pairs);
bool translation_pair_allowed(const transcribe_model& model, const char* language, const char* target);

// Copies n_threads, flash_attn and, when the record is long enough, n_ctx.
void copy_session_params(transcribe_session& session, const transcribe_session_params& params);

void reset_result(transcribe_session& session);
void release_compute(transcribe_session& session);
void finish_run(transcribe_session& session);
BatchResult snapshot_result(const transcribe_session& session, int status);

}  // namespace transcribe
