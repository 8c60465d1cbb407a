// Sessions, runs and streams: the request checks every family shares, the calls into the family's
// operations table, and the merge of each stream step's hypothesis into committed and pending
// text. The exported entry points contain every exception (see contain in log.h).
#include "core/session.h"

#include <algorithm>
#include <cstdarg>
#include <cstring>

#include "core/log.h"
#include "core/model.h"
#include "core/registry.h"
#include "ggml-thread-abort.h"
#include "transcribe_graph_abort.h"

namespace transcribe {

transcribe_run_params default_run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

transcribe_stream_params default_stream_params() {
  transcribe_stream_params p;
  transcribe_stream_params_init(&p);
  return p;
}

transcribe_session_params default_session_params() {
  transcribe_session_params p;
  transcribe_session_params_init(&p);
  return p;
}

transcribe_model_load_params default_load_params() {
  transcribe_model_load_params p;
  transcribe_model_load_params_init(&p);
  return p;
}

namespace {

constexpr size_t kRunMin = offsetof(transcribe_run_params, n_verify_tokens) + sizeof(int32_t);  // 68
constexpr size_t kStreamMin = offsetof(transcribe_stream_params, commit_mode);                  // 16
constexpr size_t kUpdateMin = offsetof(transcribe_stream_update, committed_changed);            // 40
static_assert(kRunMin == 68 && kStreamMin == 16 && kUpdateMin == 40);

int rank_of_model_kind(int32_t kind) {
  switch (kind) {
    case 0:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    case 4:
      return 3;
    default:
      return -1;
  }
}

int rank_of_request(uint32_t ts) {
  switch (ts) {
    case 0:
      return 0;
    case 2:
      return 1;
    case 3:
      return 2;
    default:
      return 3;  // 4: token
  }
}

bool listed(const char* code, const std::vector<std::string>& list) {
  for (const std::string& s : list) {
    if (s == code) return true;
  }
  return false;
}

const char* arch_of(const transcribe_model& m) {
  return (m.ops && m.ops->name) ? m.ops->name : "(unknown)";
}

void warn_line(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void warn_line(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  log_vprintf_sized(LOG_WARN, 512, fmt, args);
  va_end(args);
}

// Clears an update record's fields after struct_size (at most its full size).
void clear_update(transcribe_stream_update* u) {
  const size_t n = std::min(u->struct_size, sizeof(transcribe_stream_update));
  std::memset(reinterpret_cast<char*>(u) + sizeof(size_t), 0, n - sizeof(size_t));
}

size_t common_prefix(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  size_t i = 0;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

// Moves a position back to the start of a UTF-8 character of s.
size_t to_boundary(const std::string& s, size_t pos) {
  while (pos > 0 && pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) --pos;
  return pos;
}

bool starts_with(const std::string& s, const std::string& prefix) {
  return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

size_t stable_from_final_counts(const transcribe_session& s) {
  const std::string& T = s.text;
  if (s.final_tokens >= 1) {
    if (s.tokens.empty()) return 0;
    std::string P;
    const size_t n = std::min(s.tokens.size(), static_cast<size_t>(s.final_tokens));
    for (size_t i = 0; i < n; ++i) P += s.tokens[i].text;
    if (starts_with(T, P)) return P.size();
    if (!P.empty() && P[0] == ' ' && (T.empty() || T[0] != ' ')) {
      P.erase(0, 1);
      if (starts_with(T, P)) return P.size();
    }
    return to_boundary(T, common_prefix(T, P));
  }
  const bool words_final = s.final_words >= 1 && static_cast<size_t>(s.final_words) >= s.words.size();
  const bool segments_final =
      s.final_segments >= 1 && static_cast<size_t>(s.final_segments) >= s.segments.size();
  return (words_final || segments_final) ? T.size() : 0;
}

size_t stable_from_agreement(transcribe_session& s) {
  const std::string& T = s.text;
  const uint32_t n = s.agreement == 0 ? 3 : s.agreement;
  if (n == 1) return T.size();
  s.history.push_back(T);
  while (s.history.size() > n) s.history.pop_front();
  if (s.history.size() < n) return 0;
  const std::string& oldest = s.history.front();
  size_t stable = oldest.size();
  for (const std::string& h : s.history)
    stable = std::min(stable, to_boundary(oldest, common_prefix(oldest, h)));
  return to_boundary(T, std::min(stable, T.size()));
}

}  // namespace

int validate_run_params(const transcribe_session& session, const transcribe_run_params& p) {
  if (p.task > 1 || p.timestamps > 4 || p.pnc > 2 || p.itn > 2 || p.diarize > 2) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  const transcribe_model* model = session.model;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_AUTO) {
    if (rank_of_request(p.timestamps) >
        rank_of_model_kind(static_cast<int32_t>(model->capabilities.timestamp_kind))) {
      return TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS;
    }
  }
  if (p.language != nullptr && model->capabilities.n_languages >= 1 &&
      !listed(p.language, model->languages)) {
    return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
  }
  if (p.task == 1) {
    if (p.target_language != nullptr && model->capabilities.n_translation_targets >= 1 &&
        !listed(p.target_language, model->translation_targets)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
    if (p.language != nullptr && p.target_language != nullptr &&
        !translation_pair_allowed(*model, p.language, p.target_language)) {
      return TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE;
    }
  }
  return TRANSCRIBE_OK;
}

void warn_unsupported_controls(const transcribe_model& model, const transcribe_run_params& p) {
  const char* arch = arch_of(model);
  const char* variant = model.variant.empty() ? "(unknown)" : model.variant.c_str();
  auto value = [](uint32_t v) { return v == 2 ? "ON" : "OFF"; };
  auto lacks = [&](unsigned bit) { return (model.features & (uint64_t{1} << bit)) == 0; };
  if (p.pnc != 0 && lacks(TRANSCRIBE_FEATURE_PNC)) {
    warn_line(
        "transcribe_run: caller requested pnc=%s but model '%s' (variant '%s') does not support pnc control; "
        "output will use the model's default behavior. Use transcribe_model_supports(model, "
        "TRANSCRIBE_FEATURE_PNC) to pre-check.",
        value(p.pnc), arch, variant);
  }
  if (p.itn != 0 && lacks(TRANSCRIBE_FEATURE_ITN)) {
    warn_line(
        "transcribe_run: caller requested itn=%s but model '%s' (variant '%s') does not support itn control; "
        "output will use the model's default behavior. Use transcribe_model_supports(model, "
        "TRANSCRIBE_FEATURE_ITN) to pre-check.",
        value(p.itn), arch, variant);
  }
  if (p.diarize != 0 && lacks(TRANSCRIBE_FEATURE_DIARIZATION)) {
    warn_line(
        "transcribe_run: caller requested diarize=%s but model '%s' (variant '%s') does not support "
        "diarization control; output will use the model's default behavior. Use "
        "transcribe_model_supports(model, TRANSCRIBE_FEATURE_DIARIZATION) to pre-check.",
        value(p.diarize), arch, variant);
  }
}

bool uses_final_counts(const char* architecture) {
  return architecture != nullptr && (std::strcmp(architecture, "parakeet") == 0 ||
                                     std::strcmp(architecture, "moonshine_streaming") == 0);
}

MergeFlags stream_merge_text(transcribe_session& s, bool final) {
  const std::string old_committed = s.committed;
  const std::string old_pending = s.pending;
  MergeFlags flags;
  if (!s.has_result) {
    s.pending.clear();
  } else if (!final) {
    const std::string& T = s.text;
    size_t S = 0;
    if (s.commit_mode == 1) {
      S = 0;
    } else if (uses_final_counts(s.model && s.model->ops ? s.model->ops->name : nullptr)) {
      S = stable_from_final_counts(s);
    } else {
      S = stable_from_agreement(s);
    }
    const size_t g =
        to_boundary(T, std::min(static_cast<size_t>(std::max<int64_t>(s.committed_len, 0)), T.size()));
    const size_t p = to_boundary(T, std::min(S, T.size()));
    if (g < p && s.committed.size() == g && T.compare(0, g, s.committed) == 0) {
      s.committed.append(T, g, p - g);
      s.committed_len = static_cast<int64_t>(p);
    }
    const size_t from =
        to_boundary(T, std::min(static_cast<size_t>(std::max<int64_t>(s.committed_len, 0)), T.size()));
    s.pending = T.substr(from);
  } else {
    const std::string& T = s.text;
    if (s.commit_mode != 1 && !s.committed.empty()) {
      if (starts_with(T, s.committed)) s.committed.append(T, s.committed.size(), std::string::npos);
      s.committed_len = static_cast<int64_t>(T.size());
    } else {
      s.committed = T;
      s.committed_len = static_cast<int64_t>(T.size());
    }
    s.pending.clear();
  }
  flags.committed_changed = s.committed != old_committed;
  flags.pending_changed = s.pending != old_pending;
  return flags;
}

void stream_fill_update(transcribe_session& s, transcribe_stream_update* u, int32_t prev_revision,
                        const std::string& prev_text, bool prev_has_result, const MergeFlags& flags) {
  const bool changed = s.has_result != prev_has_result || s.text != prev_text || flags.committed_changed ||
                       flags.pending_changed || (u != nullptr && u->changed);
  if (changed) {
    if (s.revision == prev_revision) s.revision = prev_revision + 1;
    if (u != nullptr) {
      u->changed = true;
      u->revision = s.revision;
    }
  } else if (u != nullptr) {
    u->changed = s.revision != prev_revision;
    u->revision = s.revision;
  }
  if (u != nullptr && u->struct_size >= 41) u->committed_changed = flags.committed_changed;
  if (u != nullptr && u->struct_size >= 42) u->pending_changed = flags.pending_changed;
}

namespace {

void start_fresh(transcribe_session& s) {
  reset_result(s);
  s.aborted = false;
  s.truncated = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
}

// While a run or a stream's step computes, the session's graph abort is asked between the nodes of
// every graph it computes: a stop that comes while an encoder runs (up to a second on large models)
// ends the run at once, not at the next step.
class GraphAbort {
 public:
  explicit GraphAbort(transcribe_session& s) : s_(s) {
    if (s.graph_abort_callback != nullptr) ggml_cpu_set_thread_abort_callback(ask, this);
  }
  ~GraphAbort() { ggml_cpu_set_thread_abort_callback(nullptr, nullptr); }
  GraphAbort(const GraphAbort&) = delete;
  GraphAbort& operator=(const GraphAbort&) = delete;

  // A run that ends without its result after a graph this stopped ends with the abort's status,
  // whatever the family made of the stopped graph.
  int status(int rc) const {
    if (!stopped_ || rc == TRANSCRIBE_OK) return rc;
    s_.aborted = true;
    return TRANSCRIBE_ERR_ABORTED;
  }

 private:
  static bool ask(void* self) {
    auto* g = static_cast<GraphAbort*>(self);
    if (g->s_.graph_abort_callback(g->s_.graph_abort_user_data) == 0) return false;
    g->stopped_ = true;
    return true;
  }
  transcribe_session& s_;
  bool stopped_ = false;
};

int run_impl(transcribe_session* session, const float* samples, int count, const transcribe_run_params* in) {
  if (session == nullptr || samples == nullptr || count < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_run_params defaults = default_run_params();
  const transcribe_run_params& p = in ? *in : defaults;
  if (p.struct_size < kRunMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
  if (session->stream_state == STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  transcribe_model* model = session->model;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const FamilyOps* ops = model->ops;
  if (p.ext != nullptr && ops != nullptr) {
    if (p.ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (ops->ext_supported == nullptr || !ops->ext_supported(model, EXT_RUN, p.ext->kind)) {
      return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    }
  }
  int rc = validate_run_params(*session, p);
  if (rc != TRANSCRIBE_OK) return rc;
  warn_unsupported_controls(*model, p);
  if (p.task == 1 && !model->capabilities.translate) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
  if (ops != nullptr && ops->run_check != nullptr) {
    rc = ops->run_check(session, p);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  // From here the run has started: its compute resources are released whatever happens.
  start_fresh(*session);
  session->stream_state = STREAM_IDLE;
  struct Finish {
    transcribe_session* s;
    ~Finish() {
      try {
        finish_run(*s);
      } catch (...) {
        log_printf(LOG_WARN, "transcribe_run: caught unknown backend exception during teardown");
      }
    }
  } finish{session};
  if (ops == nullptr || ops->run == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  GraphAbort abort(*session);
  return abort.status(ops->run(session, samples, count, p));
}

}  // namespace

}  // namespace transcribe

using namespace transcribe;

extern "C" int transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                       transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const transcribe_session_params defaults = default_session_params();
  const transcribe_session_params& p = params ? *params : defaults;
  if (p.struct_size < offsetof(transcribe_session_params, n_ctx)) return TRANSCRIBE_ERR_STRUCT_SIZE;
  const bool has_ctx = p.struct_size >= offsetof(transcribe_session_params, n_ctx) + sizeof(int32_t);
  if (p.n_threads < 0 || p.flash_attn > 2 || (has_ctx && p.n_ctx < 0)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (model->ops == nullptr || model->ops->session_init == nullptr) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  // The family sees a full-size record: fields beyond the caller's struct_size hold defaults.
  transcribe_session_params full = defaults;
  std::memcpy(&full, &p, std::min(p.struct_size, sizeof(full)));
  transcribe_session* created = nullptr;
  int rc =
      contain("transcribe_session_init", [&] { return model->ops->session_init(model, full, &created); });
  if (rc != TRANSCRIBE_OK) {
    delete created;
    return rc;
  }
  *out = created;
  return TRANSCRIBE_OK;
}

extern "C" void transcribe_session_free(transcribe_session* session) {
  if (session == nullptr) return;
  try {
    delete session;
  } catch (...) {
    log_printf(LOG_WARN, "transcribe_session_free: caught unknown backend exception during teardown");
  }
}

extern "C" int transcribe_session_set_abort_callback(transcribe_session* session,
                                                     transcribe_abort_callback cb, void* user_data) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->abort_callback = cb;
  session->abort_user_data = cb ? user_data : nullptr;
  return TRANSCRIBE_OK;
}

extern "C" int transcribe_session_set_graph_abort_callback(transcribe_session* session,
                                                           transcribe_abort_callback cb, void* user_data) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  session->graph_abort_callback = cb;
  session->graph_abort_user_data = cb ? user_data : nullptr;
  return TRANSCRIBE_OK;
}

extern "C" int transcribe_run(transcribe_session* session, const float* samples, int count,
                              const transcribe_run_params* params) {
  if (session != nullptr && samples != nullptr && count >= 1) session->batch_results.clear();
  return contain("transcribe_run", [&] { return run_impl(session, samples, count, params); });
}

extern "C" int transcribe_stream_begin(transcribe_session* session, const transcribe_run_params* run_params,
                                       const transcribe_stream_params* stream_params) {
  return contain("transcribe_stream_begin", [&]() -> int {
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const transcribe_run_params run_defaults = default_run_params();
    const transcribe_stream_params stream_defaults = default_stream_params();
    const transcribe_run_params& rp = run_params ? *run_params : run_defaults;
    const transcribe_stream_params& sp = stream_params ? *stream_params : stream_defaults;
    if (rp.struct_size < kRunMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
    if (sp.struct_size < kStreamMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
    const uint32_t commit_mode = sp.struct_size >= 20 ? sp.commit_mode : 0;
    const uint32_t agreement = sp.struct_size >= 24 ? sp.agreement : 0;
    if (commit_mode > 2 || agreement > 32) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (session->stream_state == STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    transcribe_model* model = session->model;
    const FamilyOps* ops = model ? model->ops : nullptr;
    if (ops == nullptr || !model->capabilities.streaming || ops->stream_begin == nullptr ||
        ops->stream_feed == nullptr || ops->stream_finalize == nullptr) {
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    int rc = validate_run_params(*session, rp);
    if (rc != TRANSCRIBE_OK) return rc;
    if (rp.task == 1) return TRANSCRIBE_ERR_UNSUPPORTED_TASK;
    if (sp.ext != nullptr) {
      if (sp.ext->struct_size < sizeof(transcribe_ext_header)) return TRANSCRIBE_ERR_STRUCT_SIZE;
      if (ops->ext_supported == nullptr || !ops->ext_supported(model, EXT_STREAM, sp.ext->kind)) {
        return TRANSCRIBE_ERR_INVALID_ARGUMENT;
      }
    }
    warn_unsupported_controls(*model, rp);
    // The family sees a full-size stream record with the effective mode and agreement.
    transcribe_stream_params full_sp = stream_defaults;
    std::memcpy(&full_sp, &sp, std::min(sp.struct_size, sizeof(full_sp)));
    full_sp.struct_size = sizeof(full_sp);
    full_sp.commit_mode = commit_mode;
    full_sp.agreement = agreement;
    if (ops->stream_check != nullptr) {
      rc = ops->stream_check(session, rp, full_sp);
      if (rc != TRANSCRIBE_OK) return rc;
    }
    start_fresh(*session);
    session->stream_state = STREAM_ACTIVE;
    session->commit_mode = commit_mode;
    session->agreement = agreement;
    session->stream_language = rp.language ? rp.language : "";
    session->stream_target = rp.target_language ? rp.target_language : "";
    transcribe_run_params copy = run_defaults;
    std::memcpy(&copy, &rp, std::min(rp.struct_size, sizeof(copy)));
    copy.struct_size = sizeof(copy);
    copy.language = rp.language ? session->stream_language.c_str() : nullptr;
    copy.target_language = rp.target_language ? session->stream_target.c_str() : nullptr;
    copy.ext = nullptr;
    {
      GraphAbort abort(*session);
      rc = abort.status(ops->stream_begin(session, copy, full_sp));
    }
    if (rc != TRANSCRIBE_OK) {
      session->stream_state = STREAM_FAILED;
      session->last_stream_status = rc;
    }
    return rc;
  });
}

namespace {

int stream_step(const char* fn_name, transcribe_session* session, const float* samples, int count,
                transcribe_stream_update* update, bool final) {
  return contain(fn_name, [&]() -> int {
    if (update != nullptr) {
      if (update->struct_size < kUpdateMin) return TRANSCRIBE_ERR_STRUCT_SIZE;
      clear_update(update);
    }
    if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (!final && (samples == nullptr || count < 1)) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    if (session->stream_state != STREAM_ACTIVE) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
    const FamilyOps* ops = session->model ? session->model->ops : nullptr;
    if (ops == nullptr || (final ? ops->stream_finalize == nullptr : ops->stream_feed == nullptr)) {
      return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
    }
    const int32_t prev_revision = session->revision;
    const std::string prev_text = session->text;
    const bool prev_has_result = session->has_result;
    int rc = TRANSCRIBE_OK;
    GraphAbort abort(*session);
    if (final) {
      // A throwing family still leaves the update marked final.
      try {
        rc = ops->stream_finalize(session, update);
      } catch (...) {
        if (update != nullptr) update->final = true;
        throw;
      }
      if (update != nullptr) update->final = true;
    } else {
      rc = ops->stream_feed(session, samples, count, update);
    }
    rc = abort.status(rc);
    if (rc != TRANSCRIBE_OK) {
      session->stream_state = STREAM_FAILED;
      session->last_stream_status = rc;
      return rc;
    }
    MergeFlags flags = stream_merge_text(*session, final);
    if (!final && session->commit_mode == 1) {
      session->final_segments = session->final_words = session->final_tokens = 0;
    }
    stream_fill_update(*session, update, prev_revision, prev_text, prev_has_result, flags);
    if (!final && update != nullptr && session->commit_mode == 1) update->processed_ms = 0;
    if (final) session->stream_state = STREAM_FINISHED;
    return TRANSCRIBE_OK;
  });
}

}  // namespace

extern "C" int transcribe_stream_feed(transcribe_session* session, const float* samples, int count,
                                      transcribe_stream_update* update) {
  return stream_step("transcribe_stream_feed", session, samples, count, update, false);
}

extern "C" int transcribe_stream_finalize(transcribe_session* session, transcribe_stream_update* update) {
  return stream_step("transcribe_stream_finalize", session, nullptr, 0, update, true);
}

extern "C" void transcribe_stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  const FamilyOps* ops = session->model ? session->model->ops : nullptr;
  try {
    if (ops != nullptr && ops->stream_reset != nullptr) ops->stream_reset(session);
  } catch (const std::exception& e) {
    log_printf(LOG_WARN, "%s: caught backend exception during teardown: %s", "transcribe_stream_reset",
               e.what());
    return;
  } catch (...) {
    log_printf(LOG_WARN, "%s: caught unknown backend exception during teardown", "transcribe_stream_reset");
    return;
  }
  reset_result(*session);
  session->stream_state = STREAM_IDLE;
  session->aborted = false;
}
