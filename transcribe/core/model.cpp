// The model and session base classes: language tables, result reset and snapshots, and the
// release of a session's per-run compute resources.
#include "core/model.h"

#include <atomic>
#include <cstring>

#include "core/backend.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace {
// Models alive in the process: the tensor engine's workers serve them and end with the last one.
std::atomic<int> g_live_models{0};
}  // namespace

transcribe_model::transcribe_model() {
  capabilities.struct_size = sizeof(transcribe_capabilities);
  g_live_models.fetch_add(1, std::memory_order_relaxed);
}

transcribe_model::~transcribe_model() {
  // The derived parts (backends, weights) are gone by now; with no model left nothing computes, so
  // the workers, their stacks and the memory their threads hold can go too.
  if (g_live_models.fetch_sub(1, std::memory_order_acq_rel) == 1) ggml_cpu_release_workers();
}

transcribe_session::transcribe_session(transcribe_model* m) : model(m) {}

transcribe_session::~transcribe_session() {
  transcribe::release_compute(*this);
}

namespace transcribe {

namespace {

void rebuild_ptrs(const std::vector<std::string>& strings, std::vector<const char*>& ptrs) {
  ptrs.clear();
  ptrs.reserve(strings.size());
  for (const std::string& s : strings) ptrs.push_back(s.c_str());
}

}  // namespace

void set_language_list(transcribe_model& model, std::vector<std::string> languages) {
  model.languages = std::move(languages);
  rebuild_ptrs(model.languages, model.language_ptrs);
  model.capabilities.n_languages = static_cast<int32_t>(model.languages.size());
  model.capabilities.languages = model.languages.empty() ? nullptr : model.language_ptrs.data();
}

void set_translation_targets(transcribe_model& model, std::vector<std::string> targets) {
  model.translation_targets = std::move(targets);
  rebuild_ptrs(model.translation_targets, model.target_ptrs);
  model.capabilities.n_translation_targets = static_cast<int32_t>(model.translation_targets.size());
  model.capabilities.translation_targets =
      model.translation_targets.empty() ? nullptr : model.target_ptrs.data();
}

void set_translation_pairs(transcribe_model& model, std::vector<std::string> pairs) {
  model.translation_pairs = std::move(pairs);
}

bool translation_pair_allowed(const transcribe_model& model, const char* language, const char* target) {
  if (model.translation_pairs.empty()) return true;
  if (language == nullptr || target == nullptr || *language == '\0' || *target == '\0') return false;
  std::string pair = std::string(language) + ">" + target;
  for (const std::string& p : model.translation_pairs) {
    if (p == pair) return true;
  }
  return false;
}

void copy_session_params(transcribe_session& session, const transcribe_session_params& params) {
  session.n_threads = params.n_threads;
  session.flash_attn = static_cast<int32_t>(params.flash_attn);
  if (params.struct_size >= offsetof(transcribe_session_params, n_ctx) + sizeof(int32_t)) {
    session.n_ctx = params.n_ctx;
  }
}

void reset_result(transcribe_session& s) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.speaker_segments.clear();
  s.text.clear();
  s.raw_text.clear();
  s.language.clear();
  s.committed.clear();
  s.pending.clear();
  s.history.clear();
  s.timestamp_kind = 0;
  s.has_result = false;
  s.revision = 0;
  s.final_segments = 0;
  s.final_words = 0;
  s.final_tokens = 0;
  s.last_stream_status = 0;
  s.received_us = 0;
  s.processed_us = 0;
  s.commit_mode = 0;
  s.agreement = 0;
  s.committed_len = 0;
}

void release_compute(transcribe_session& s) {
  safe_sched_free(s.sched);
  s.sched = nullptr;
  if (s.compute_ctx != nullptr) ggml_free(s.compute_ctx);
  s.compute_ctx = nullptr;
}

void finish_run(transcribe_session& s) {
  release_compute(s);
  s.release();
}

BatchResult snapshot_result(const transcribe_session& s, int status) {
  BatchResult r;
  r.tokens = s.tokens;
  r.words = s.words;
  r.segments = s.segments;
  r.speaker_segments = s.speaker_segments;
  r.text = s.text;
  r.raw_text = s.raw_text;
  r.language = s.language;
  r.timestamp_kind = s.timestamp_kind;
  r.has_result = s.has_result;
  r.status = status;
  r.mel_us = s.mel_us;
  r.encode_us = s.encode_us;
  r.decode_us = s.decode_us;
  return r;
}

}  // namespace transcribe
