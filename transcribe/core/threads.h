// The families' shared thread policy and batch drivers: thread counts, a parallel loop over item
// indices, padded batch features with their length masks, and a serial driver that finishes a batch
// one utterance at a time. The lockstep decode of the encoder-decoder families is in
// family/crossattn_decode.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "transcribe.h"

struct ggml_backend_sched;
struct ggml_tensor;

namespace transcribe {

// The CPUs this process may use: the hardware thread count, capped by the calling thread's affinity
// mask and the cgroup CPU quota (at least 1).
int hardware_threads();
// Whole CPUs granted by a cgroup quota in the "<quota> <period>" form of cpu.max (rounded up); 0 for
// "max" (no limit) or text that is not a quota.
int cpu_quota_cpus(const std::string& cpu_max);
// The request when 0 < requested < hardware threads, else the hardware thread count.
int resolve_n_threads(int requested);
// n below 1 becomes min(hardware threads, 8); applied to every backend of the scheduler that
// offers "ggml_backend_set_n_threads". Returns n.
int set_backend_threads(ggml_backend_sched* sched, int n);

// Calls fn(i) for i in [0, n) on min(threads, n) workers (the caller is one). Returns false when
// any call answered false or threw; every item still runs. An exception thrown by fn is rethrown
// on the caller's thread after all workers have joined.
bool parallel_for(int n, int threads, const std::function<bool(int)>& fn);

// Utterance-major, then row, then frame; shorter utterances padded with zeros up to T frames.
void pack_padded_features(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                          const std::vector<int>& lengths, int rows, int T);
constexpr float kMaskNegative = -1e30f;
void build_length_mask(std::vector<float>& out, const std::vector<int>& lengths, int T, int count,
                       bool additive);
// Additive (0 / -1e30) and multiplicative (1 / 0) masks copied into the tensor; null is ignored.
void fill_length_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int count);
void fill_length_mask_alt(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int count);

// Runs fn(i, base + i * stride) for each utterance and appends one BatchResult per utterance.
int run_batch_serial(transcribe_session* session, int n, const float* base, size_t stride,
                     int64_t encode_total_us, int64_t feature_total_us,
                     const std::function<int(int, const float*)>& fn);

}  // namespace transcribe
