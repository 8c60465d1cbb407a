// The skeleton of a family's run: the steps every run takes in the same order (the checks, the
// features, each graph allocated and computed, the prompt's prefill inputs, the greedy decode loop,
// the end token and the result) as functions a family's run calls in turn, its own graphs and
// prompts in between. So a family's run lists its steps and spells out only what differs.
// Messages keep the family's own words: each helper takes the text that opens them.
#pragma once

#include <ggml-backend.h>
#include <ggml.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/mel_frontend.h"
#include "core/model.h"
#include "core/registry.h"
#include "family/decoder_graph.h"

namespace transcribe::family {

// The start of every run: TRANSCRIBE_ERR_INVALID_ARGUMENT for a missing session, model or audio
// (or no backends), TRANSCRIBE_ERR_ABORTED when the caller's abort callback already answers.
int check_run(transcribe_session* session, const float* samples, int n_samples, bool has_backends);

// True (with the session marked aborted) when the caller's abort callback answers.
bool abort_requested(transcribe_session& s);

// Dumps `t` under `name` at `stage` when the graph made it (a stage a run leaves out is null).
void dump_if(const char* name, const ggml_tensor* t, const char* stage);

// The prompt's stages in the dumps, in the order and words the audio-language-model runs write
// them: the token embeddings, the rows with the audio in, block 0, the middle and the last block
// under their own names (when the graph made them), the final norm and the logits.
struct PromptStageNames {
  const char* with_audio = "dec.audio_injected";
  const char* logits = "dec.logits_raw";
  const char* logits_stage = "dec.logits_raw";
};
void dump_prompt_stages(const ggml_tensor* token_emb, const ggml_tensor* with_audio,
                        const ggml_tensor* block0, const ggml_tensor* block_mid,
                        const ggml_tensor* block_last, const ggml_tensor* before_head,
                        const ggml_tensor* logits, const PromptStageNames& names = {});

// True for the backends on which a batch runs best one utterance after another (the CPU, an
// accelerator, or one not known), false for a GPU.
bool serial_kind(int32_t kind);

// How a run asks the log-mel front end for its features where it differs from the plain step below.
struct MelStep {
  const char* who = nullptr;  // opens the message of a failure; null leaves the failure to the caller
  int n_threads = 0;          // 0 or less: the front end's own choice
  blocks::MelLayout layout = blocks::MelLayout::band_major;
};

// The log-mel front end over n samples into mel (bands x frames, or frames x bands): its status, with
// "<who>: MelFrontend::compute failed (...)" logged for a failure when `who` is set.
int mel_features(const blocks::MelFrontend& fe, const float* samples, int64_t n, std::vector<float>& mel,
                 int32_t& n_mels, int32_t& n_frames, const MelStep& how = {});

// The features step: the log-mel front end over n samples into mel (bands x frames), timed into
// s.mel_us and dumped as "enc.mel.in" when dumps are on. A front-end failure is logged as
// "<who>: MelFrontend::compute failed (...)" and its status returned.
int log_mel(const blocks::MelFrontend& fe, const float* samples, int64_t n, transcribe_session& s,
            std::vector<float>& mel, int32_t& n_mels, int32_t& n_frames, const char* who);

// The scheduler over the model's backends (graph_nodes nodes, not parallel), made when there is none
// yet and given the session's threads; false, after logging `failed` as an error, when it cannot be
// made.
bool open_scheduler(ggml_backend_sched_t& sched, const std::vector<ggml_backend_t>& backends, int n_threads,
                    const char* failed, size_t graph_nodes = 16384);

// The scheduler reset and graph allocated in it; false when memory runs out, after logging
// `out_of_memory` as an error.
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const std::string& out_of_memory);

// The same with the family's own words: out_of_memory() logs them when memory runs out (so a
// message that names a stage or a size is only formatted when it is written).
template <class Why>
requires std::invocable<Why&>
bool alloc_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, Why&& out_of_memory) {
  ggml_backend_sched_reset(sched);
  if (ggml_backend_sched_alloc_graph(sched, graph)) return true;
  out_of_memory();
  return false;
}

// The graph computed: TRANSCRIBE_OK, TRANSCRIBE_ERR_ABORTED when the run's abort stopped it, or
// TRANSCRIBE_ERR_GGUF_LOAD after logging "<failed> (status)".
int compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, const std::string& failed);

// The same with the family's own words and status: TRANSCRIBE_OK, or `failure` after failed(status)
// logged why (the scheduler's status is the family's to write or leave out).
template <class Why>
requires std::invocable<Why&, int>
int compute_graph(ggml_backend_sched_t sched, ggml_cgraph* graph, Why&& failed,
                  int failure = TRANSCRIBE_ERR_GGUF_LOAD) {
  const int status = ggml_backend_sched_graph_compute(sched, graph);
  if (status == GGML_STATUS_SUCCESS) return TRANSCRIBE_OK;
  if (status == GGML_STATUS_ABORTED) return TRANSCRIBE_ERR_ABORTED;  // asked for, not a failure
  failed(status);
  return failure;
}

// The scheduler's graphs let go, for a run that ends with nothing more to compute.
inline void release_graphs(ggml_backend_sched_t sched) {
  ggml_backend_sched_reset(sched);
}

// A prefill over the whole prompt of T tokens starting at position 0: the positions 0 .. T-1 and
// the causal mask (F16, T x T).
void set_prefill_positions(ggml_tensor* positions, ggml_tensor* attn_mask, int T);

// Host time spent in the loop's parts, for the performance breakdowns.
struct StepTimes {
  int64_t set_us = 0;
  int64_t compute_us = 0;
  int64_t get_us = 0;
  std::vector<int64_t> each_compute_us;  // one a step
};

// When the greedy loop asks the caller's abort callback.
enum class AbortCheck {
  before_step,  // before each step: an abort computes no further token
  after_step,   // after each step: the token it chose is kept, even the end token
  never,
};

struct GreedyDecode {
  int first = 0;           // the first position decoded: the prompt's length, or where a decode resumes
  int n_kv = 0;            // the step graph's cache rows
  int stop = -1;           // the position the loop stops before; -1 for max(n_kv, first)
  int max_tokens = 0;      // the budget, the token the prefill chose included
  int32_t eos = -1;        // the end token
  bool append_end = true;  // off: the step that chooses the end token ends the loop without it
  int window = 0;          // a step sees its own row and the window - 1 before it; 0 for every row
  int ring = 0;            // the cache is a ring of this many rows (position p at row p % ring); 0 for none
  std::string compute_failed;                     // the message of a failed step; empty for none
  bool failure_status = true;                     // the failed compute's status follows that message
  std::function<void(int p, int status)> failed;  // optional, logs a failed step in place of compute_failed
  AbortCheck abort = AbortCheck::before_step;
  std::function<void(int p)> set_inputs;  // optional, the step's own inputs past the token's (its audio row)
  std::function<void(int p)> after_step;  // optional, after each computed step (dumps)
  std::function<void(int p, int32_t token)> on_token;  // optional, the token step p chose, before it goes in
  StepTimes* times = nullptr;                          // optional
};

// Greedy decoding through one prebuilt step graph: each step feeds the last token at position p (and
// the caller's own inputs), opens the mask over the prompt and every row up to p (or, with a window or
// a ring, over the window's rows), computes and appends the graph's argmax, until the end token, the
// budget, or the positions (stop) run out. tokens holds the prefill's choice on entry, or the tokens
// so far. TRANSCRIBE_OK, TRANSCRIBE_ERR_ABORTED, or TRANSCRIBE_ERR_GGUF_LOAD after "<compute_failed>"
// (with " (status)" unless failure_status is off) for a failed step.
int greedy_decode(transcribe_session& s, const DecoderStep& io, const GreedyDecode& d,
                  std::vector<int32_t>& tokens);

// The end of a decode: the end token cut from tokens or, when the decode stopped short of it, the
// session marked truncated and "<who>: output truncated at N tokens" warned (with explain, the
// warning goes on to say the budget ran out before the end token).
void end_of_decode(transcribe_session& s, std::vector<int32_t>& tokens, int32_t eos, const char* who,
                   bool explain = true);

// One sequence of a batched prefill: its prompt's token ids (null for an idle slot) and its audio
// rows, which take the place of the prompt's rows audio_at .. audio_at + n_audio - 1.
struct BatchedSequence {
  const std::vector<int32_t>* ids = nullptr;
  int audio_at = 0;
  int n_audio = 0;
  const float* audio = nullptr;  // n_audio rows of the decoder's width
};

// Fills the inputs of a batched prefill graph for seqs (one a sequence, each padded to the graph's
// rows): the ids (0 past a prompt's end), the audio rows and the text rows kept, positions and cache
// rows 0 .. l-1 in each sequence, the causal mask, and each prompt's last row (0 for an idle slot).
void set_batched_prefill_inputs(const DecoderBatchedPrefill& io, const std::vector<BatchedSequence>& seqs);

// The batched greedy loop's start over count sequences: a sequence whose prompt_len(k) is at least 0
// feeds its prefill's choice first[k] at that position and its output opens with that token; one of
// -1 is an idle slot with no output.
blocks::causal_lm::GenerateState start_batched_decode(const std::vector<int32_t>& first, size_t count,
                                                      const std::function<int(size_t k)>& prompt_len,
                                                      std::vector<std::vector<int32_t>>& outputs);

// One utterance's result in a batch: `text` (decoded as `raw`) as one segment from 0 to t1_ms,
// without timestamps; TRANSCRIBE_ERR_TRUNCATED (and the session marked truncated) when its decode
// was cut short, else TRANSCRIBE_OK. The times are the caller's to fill.
BatchResult batch_text_result(transcribe_session& s, std::string raw, std::string text, int64_t t1_ms,
                              bool truncated);

// The session's result: s.text as one segment from 0 to t1_ms, without timestamps.
// TRANSCRIBE_ERR_TRUNCATED when the decode was cut short, else TRANSCRIBE_OK.
int single_segment_result(transcribe_session& s, int64_t t1_ms);

// How a batch that cannot go through together runs its utterances one at a time through the
// family's single run.
struct SerialBatch {
  RunFn run = nullptr;                // the family's single run
  std::function<void()> before;       // optional, before each utterance (a refused one too)
  std::function<void(int st)> after;  // optional, after each, with its status
  bool keep_truncated = true;         // a transcript cut by its budget keeps its text
  bool stop_when_aborted = false;     // an aborted utterance ends the batch with its status
  bool keep_aborted = true;           // off: the utterance that ended the batch leaves no result
  // On: an utterance whose run failed keeps what the run left (its timings, any partial result)
  // beside its status, not the status alone.
  bool snapshot_failures = false;
};

// The batch one utterance after another: each appends its result (its text, or its status alone:
// TRANSCRIBE_ERR_INVALID_ARGUMENT for missing or empty audio). TRANSCRIBE_ERR_ABORTED when the
// caller's abort callback answers before an utterance, else TRANSCRIBE_OK.
int run_serially(transcribe_session& s, const float* const* samples, const int* counts, int n,
                 const transcribe_run_params& params, const SerialBatch& how);

}  // namespace transcribe::family
