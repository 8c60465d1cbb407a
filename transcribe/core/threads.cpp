// Thread policy and batch drivers shared by the families. parallel_for joins every worker it
// started before it returns or rethrows, so a failure can never leave a joinable thread behind.
#include "core/threads.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <exception>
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

}  // namespace transcribe
