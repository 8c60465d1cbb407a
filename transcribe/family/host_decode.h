// The run shape of the families that encode on the graph and then decode on the host (CTC and
// transducer heads): batch_features computes a batch's features one utterance a worker,
// run_each_alone runs the batch one utterance at a time when one of them cannot join the padded
// batch, and host_decode_result turns a host decode's ids into the session's result, each token
// timed by the encoder frame that emitted it. The padded batch's rows are decoded in turn by
// run_batch_serial (core/threads.h).
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "blocks/tokenizer.h"
#include "core/model.h"
#include "core/registry.h"

namespace transcribe::family {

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
