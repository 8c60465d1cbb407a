// Thread policy and batch drivers shared by the families. parallel_for joins every worker it
// started before it returns or rethrows, so a failure can never leave a joinable thread behind.
#include "core/threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/tracked_threads.h"
#include "blocks/cpu_count.h"
#include "core/log.h"
#include "core/model.h"
#include "ggml-backend.h"
#include "ggml.h"

namespace transcribe {

int cpu_quota_cpus(const std::string& cpu_max) {
  return blocks::cpu_quota_cpus(cpu_max);
}

int hardware_threads() {
  return blocks::usable_cpus();
}

int resolve_n_threads(int requested) {
  const int h = hardware_threads();
  return (requested > 0 && requested < h) ? requested : h;
}

int set_backend_threads(ggml_backend_sched* sched, int n) {
  if (n < 1) n = std::min(hardware_threads(), 8);
  if (sched == nullptr) return n;
  const int count = ggml_backend_sched_get_n_backends(sched);
  for (int i = 0; i < count; ++i) {
    ggml_backend_t b = ggml_backend_sched_get_backend(sched, i);
    ggml_backend_dev_t dev = b ? ggml_backend_get_device(b) : nullptr;
    ggml_backend_reg_t reg = dev ? ggml_backend_dev_backend_reg(dev) : nullptr;
    void* fn = reg ? ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads") : nullptr;
    if (fn != nullptr) reinterpret_cast<ggml_backend_set_n_threads_t>(fn)(b, n);
  }
  return n;
}

bool parallel_for(int n, int threads, const std::function<bool(int)>& fn) {
  if (n < 1) return true;
  if (threads < 1) threads = hardware_threads();
  const int workers = std::min(threads, n);
  std::atomic<int> next{0};
  std::atomic<bool> ok{true};
  std::mutex error_mutex;
  std::exception_ptr first_error;
  auto work = [&] {
    for (int i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      try {
        if (!fn(i)) ok.store(false);
      } catch (...) {
        ok.store(false);
        std::lock_guard<std::mutex> lock(error_mutex);
        if (!first_error) first_error = std::current_exception();
      }
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(workers - 1));
  for (int t = 0; t < workers - 1; ++t) {
    std::optional<std::thread> started = pravik::try_start_thread("the speech library's workers", work);
    // A task or memory limit: the threads already running and this one take every item, so the
    // result is whole, only later.
    if (!started) break;
    pool.push_back(std::move(*started));
  }
  work();
  for (std::thread& th : pool) th.join();
  if (first_error) std::rethrow_exception(first_error);
  return ok.load();
}

void pack_padded_features(std::vector<float>& out, const std::vector<std::vector<float>>& feats,
                          const std::vector<int>& lengths, int rows, int T) {
  const size_t count = feats.size();
  out.assign(count * static_cast<size_t>(std::max(rows, 0)) * static_cast<size_t>(std::max(T, 0)), 0.0f);
  if (count == 0 || rows <= 0 || T <= 0) return;
  for (size_t i = 0; i < count; ++i) {
    const int len = i < lengths.size() ? std::min(lengths[i], T) : 0;
    if (len <= 0) continue;
    // Features arrive as rows x n_i; never read past what the utterance holds.
    const size_t n_i = static_cast<size_t>(lengths[i]);
    if (feats[i].size() < static_cast<size_t>(rows) * n_i) continue;
    for (int r = 0; r < rows; ++r) {
      const float* src = feats[i].data() + static_cast<size_t>(r) * n_i;
      float* dst =
          out.data() + (i * static_cast<size_t>(rows) + static_cast<size_t>(r)) * static_cast<size_t>(T);
      std::copy(src, src + len, dst);
    }
  }
}

void build_length_mask(std::vector<float>& out, const std::vector<int>& lengths, int T, int count,
                       bool additive) {
  out.assign(static_cast<size_t>(std::max(count, 0)) * static_cast<size_t>(std::max(T, 0)), 0.0f);
  for (int j = 0; j < count; ++j) {
    const int len = j < static_cast<int>(lengths.size()) ? lengths[j] : 0;
    for (int k = 0; k < T; ++k) {
      const bool inside = k < len;
      out[static_cast<size_t>(j) * T + k] =
          additive ? (inside ? 0.0f : kMaskNegative) : (inside ? 1.0f : 0.0f);
    }
  }
}

namespace {

void upload_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int count, bool additive) {
  if (tensor == nullptr) return;
  std::vector<float> host;
  build_length_mask(host, lengths, T, count, additive);
  const size_t bytes = host.size() * sizeof(float);
  if (bytes != ggml_nbytes(tensor) || tensor->type != GGML_TYPE_F32) {
    log_printf(LOG_ERROR, "fill_length_mask: tensor \"%s\" does not hold %d x %d floats",
               ggml_get_name(tensor), count, T);
    return;
  }
  ggml_backend_tensor_set(tensor, host.data(), 0, bytes);
}

}  // namespace

void fill_length_mask(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int count) {
  upload_mask(tensor, lengths, T, count, true);
}

void fill_length_mask_alt(ggml_tensor* tensor, const std::vector<int>& lengths, int T, int count) {
  upload_mask(tensor, lengths, T, count, false);
}

int run_batch_serial(transcribe_session* session, int n, const float* base, size_t stride,
                     int64_t encode_total_us, int64_t feature_total_us,
                     const std::function<int(int, const float*)>& fn) {
  if (session == nullptr) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int64_t divisor = std::max(n, 1);
  for (int i = 0; i < n; ++i) {
    if (session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    reset_result(*session);
    const int status = fn(i, base + static_cast<size_t>(i) * stride);
    BatchResult r = snapshot_result(*session, status);
    r.mel_us = feature_total_us / divisor;
    r.encode_us = encode_total_us / divisor;
    session->batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_OK;
}

namespace {

// The lockstep decode loop's state: host copies of the step inputs and the growing window.
struct DecodeLoop {
  transcribe_session* session;
  ggml_backend_sched* sched;
  const StepBuilder& build;
  int sequences;
  int window;
  int cap;
  int steps = 0;
  EncDecStepIO io;
  std::vector<int32_t> tokens, positions, next;
  std::vector<int64_t> rows;
  std::vector<ggml_fp16_t> mask;

  void fill_mask(int w, int visible) {
    const ggml_fp16_t neg = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
    const ggml_fp16_t zero = ggml_fp32_to_fp16(0.0f);
    mask.assign(static_cast<size_t>(w) * sequences, neg);
    for (int s = 0; s < sequences; ++s) {
      for (int p = 0; p < visible && p < w; ++p) mask[static_cast<size_t>(s) * w + p] = zero;
    }
  }

  bool grow_kv_window(int p) {
    if (p < window) return true;
    int w = window;
    while (w < cap && w <= p) w *= 2;
    w = std::min(w, cap);
    if (w == window) return true;
    fill_mask(w, p);
    window = w;
    return build(window, io);
  }

  int upload_step_inputs(int p) {
    for (int s = 0; s < sequences; ++s) {
      positions[s] = p;
      rows[s] = p;
      mask[static_cast<size_t>(s) * window + p] = ggml_fp32_to_fp16(0.0f);
    }
    if (io.tokens == nullptr || io.positions == nullptr || io.rows == nullptr || io.mask == nullptr ||
        io.next == nullptr || io.graph == nullptr) {
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    // Each input must hold exactly what is uploaded; a mis-shaped step graph is refused, not overrun.
    if (ggml_nbytes(io.tokens) != tokens.size() * sizeof(int32_t) ||
        ggml_nbytes(io.positions) != positions.size() * sizeof(int32_t) ||
        ggml_nbytes(io.rows) != rows.size() * sizeof(int64_t) ||
        ggml_nbytes(io.mask) != mask.size() * sizeof(ggml_fp16_t) ||
        ggml_nbytes(io.next) != next.size() * sizeof(int32_t)) {
      log_printf(LOG_ERROR, "batched decode: step graph inputs do not match %d sequences and window %d",
                 sequences, window);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    ggml_backend_tensor_set(io.tokens, tokens.data(), 0, tokens.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.positions, positions.data(), 0, positions.size() * sizeof(int32_t));
    ggml_backend_tensor_set(io.rows, rows.data(), 0, rows.size() * sizeof(int64_t));
    ggml_backend_tensor_set(io.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (ggml_backend_sched_graph_compute(sched, io.graph) != GGML_STATUS_SUCCESS)
      return TRANSCRIBE_ERR_GGUF_LOAD;
    ggml_backend_tensor_get(io.next, next.data(), 0, next.size() * sizeof(int32_t));
    ++steps;
    return TRANSCRIBE_OK;
  }
};

}  // namespace

int encdec_decode_batched(transcribe_session* session, ggml_backend_sched* sched,
                          const StepBuilder& build_step, const int32_t* prompt, int prompt_len,
                          int initial_window, int max_new_tokens, int window_cap, int32_t end_token,
                          int n_sequences, const std::vector<bool>& active,
                          std::vector<std::vector<int32_t>>& out_tokens, int* out_steps,
                          std::vector<bool>* out_truncated) {
  if (session == nullptr || prompt == nullptr || prompt_len < 1 || n_sequences < 1 || initial_window < 1 ||
      window_cap < initial_window) {
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  // Every prompt position needs a mask entry inside the window cap.
  if (prompt_len >= window_cap) return TRANSCRIBE_ERR_INVALID_ARGUMENT;

  DecodeLoop loop{session, sched, build_step, n_sequences, initial_window, window_cap};
  if (!build_step(loop.window, loop.io)) return TRANSCRIBE_ERR_GGUF_LOAD;
  loop.fill_mask(loop.window, 0);
  loop.tokens.assign(n_sequences, 0);
  loop.positions.assign(n_sequences, 0);
  loop.next.assign(n_sequences, 0);
  loop.rows.assign(n_sequences, 0);

  std::vector<bool> done(n_sequences, false);
  std::vector<int32_t> last(n_sequences, 0);
  out_tokens.assign(n_sequences, {});
  for (int s = 0; s < n_sequences; ++s) done[s] = !(s < static_cast<int>(active.size()) && active[s]);

  auto finish = [&]() {
    if (out_steps) *out_steps = loop.steps;
    if (out_truncated) {
      out_truncated->assign(n_sequences, false);
      for (int s = 0; s < n_sequences; ++s) {
        (*out_truncated)[s] = (s < static_cast<int>(active.size()) && active[s]) && !done[s];
      }
    }
  };
  auto take_next = [&]() {
    for (int s = 0; s < n_sequences; ++s) {
      if (done[s]) continue;
      last[s] = loop.next[s];
      if (last[s] == end_token) {
        done[s] = true;
      } else {
        out_tokens[s].push_back(last[s]);
      }
    }
  };
  const char* const kOom =
      "batched decode: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx "
      "or the "
      "batch size.";

  for (int p = 0; p < prompt_len; ++p) {
    if (session->should_abort()) {
      session->aborted = true;
      return TRANSCRIBE_ERR_ABORTED;
    }
    if (!loop.grow_kv_window(p)) {
      log_printf(LOG_ERROR, "%s", kOom);
      return TRANSCRIBE_ERR_OUT_OF_MEMORY;
    }
    for (int s = 0; s < n_sequences; ++s) loop.tokens[s] = prompt[p];
    int rc = loop.upload_step_inputs(p);
    if (rc != TRANSCRIBE_OK) return rc;
  }
  take_next();

  if (max_new_tokens >= 2) {
    const int last_position = prompt_len + max_new_tokens - 2;
    for (int p = prompt_len; p <= last_position; ++p) {
      if (session->should_abort()) {
        session->aborted = true;
        return TRANSCRIBE_ERR_ABORTED;
      }
      if (std::all_of(done.begin(), done.end(), [](bool d) { return d; })) break;
      if (p >= window_cap) break;
      if (!loop.grow_kv_window(p)) {
        log_printf(LOG_ERROR, "%s", kOom);
        return TRANSCRIBE_ERR_OUT_OF_MEMORY;
      }
      for (int s = 0; s < n_sequences; ++s) loop.tokens[s] = done[s] ? end_token : last[s];
      int rc = loop.upload_step_inputs(p);
      if (rc != TRANSCRIBE_OK) return rc;
      take_next();
    }
  }
  finish();
  return TRANSCRIBE_OK;
}

}  // namespace transcribe
