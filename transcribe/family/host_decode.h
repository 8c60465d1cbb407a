// The run shape of the families that encode on the graph and then decode on the host (CTC and
// transducer heads, and the one-pass Granite that refines a CTC hypothesis in one decoder pass):
// place_graph makes each graph's compute context, scheduler and memory, timed_compute computes it
// on the session's threads and times it, batch_features computes a batch's features one
// utterance a worker, run_each_alone runs the batch one utterance at a time when one of them cannot
// join the padded batch, and host_decode_result turns a host decode's ids into the session's
// result, each token timed by the encoder frame that emitted it. The padded batch's rows are
// decoded in turn by run_batch_serial (core/threads.h).
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "blocks/tokenizer.h"
#include "core/log.h"
#include "core/model.h"
#include "core/registry.h"
#include "core/threads.h"
#include "family/run.h"

namespace transcribe::family {

// How a run places one of its graphs, and the words of the failures.
struct GraphPlace {
  const char* who = nullptr;                            // opens every message ("gigaam run")
  const char* what = "encoder";                         // names the graph: "<what> graph allocation failed"
  bool name_context = false;                            // "<what> compute context allocation failed" too
  const char* advice = " \xE2\x80\x94 out of memory.";  // ends every message
  size_t context_bytes = 0;                             // the compute context's room for tensor descriptors
  size_t graph_nodes = 16384;                           // the scheduler's, when this makes it
};

// The graph's compute context made afresh in s.compute_ctx (the one before freed); false, logged,
// when memory runs out.
bool fresh_context(transcribe_session& s, const GraphPlace& how);

// A graph a run computes once, placed: a fresh compute context, the graph build(ctx) makes in it
// (null when it cannot), the session's scheduler made over `backends` when there is none yet, and
// the graph allocated in it. TRANSCRIBE_OK; TRANSCRIBE_ERR_GGUF_LOAD when build answers null;
// TRANSCRIBE_ERR_OUT_OF_MEMORY, logged, for the rest.
template <class Build>
requires std::invocable<Build&, ggml_context*>
int place_graph(transcribe_session& s, const std::vector<ggml_backend_t>& backends, const GraphPlace& how,
                Build&& build) {
  if (!fresh_context(s, how)) return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  ggml_cgraph* graph = build(s.compute_ctx);
  if (graph == nullptr) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (s.sched == nullptr) {
    const std::string failed = std::string(how.who) + ": scheduler allocation failed" + how.advice;
    if (!open_scheduler(s.sched, backends, s.n_threads, failed.c_str(), how.graph_nodes))
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  }
  if (!alloc_graph(s.sched, graph, [&] {
        log_printf(LOG_ERROR, "%s: %s graph allocation failed%s", how.who, how.what, how.advice);
      }))
    return TRANSCRIBE_ERR_OUT_OF_MEMORY;
  return TRANSCRIBE_OK;
}

// The graph computed on n_threads (below 1: the backends' own choice), the time it took written to
// us: TRANSCRIBE_OK, or `failure` after failed(status) logged why.
template <class Why>
requires std::invocable<Why&, int>
int timed_compute(ggml_backend_sched_t sched, ggml_cgraph* graph, int n_threads, int64_t& us, Why&& failed,
                  int failure = TRANSCRIBE_ERR_GGUF_LOAD) {
  set_backend_threads(sched, n_threads);
  const int64_t t0 = ggml_time_us();
  const int rc = compute_graph(sched, graph, failed, failure);
  us = ggml_time_us() - t0;
  return rc;
}

// features(i) for each of the n utterances, in parallel over `workers`: true when every utterance has
// audio and features(i) made its features.
bool batch_features(int n, int workers, const float* const* samples, const int* counts,
                    const std::function<bool(int i)>& features);

// How run_each_alone keeps a failed utterance's result.
struct EachAlone {
  bool snapshot_failures = false;  // on: what the failed run left beside its status, not the status alone
};

// The batch one utterance at a time through the family's single run, each from an empty result and
// timings; an utterance without audio gets TRANSCRIBE_ERR_INVALID_ARGUMENT alone.
// TRANSCRIBE_ERR_ABORTED when the caller's abort callback answers before an utterance.
int run_each_alone(transcribe_session& s, const float* const* samples, const int* counts, int n,
                   const transcribe_run_params& params, RunFn run, EachAlone keep = {});

// The start and end (ms) of a token an encoder frame emitted.
using FrameTimes = std::function<std::pair<int64_t, int64_t>(int32_t frame)>;

// The session's result from a host decode: the text of ids (a leading space dropped) and one token
// each, emitted at frames[i], with token timestamps.
void host_decode_result(transcribe_session& s, const blocks::Tokenizer& tok, const std::vector<int32_t>& ids,
                        const std::vector<int32_t>& frames, const FrameTimes& times);

}  // namespace transcribe::family
