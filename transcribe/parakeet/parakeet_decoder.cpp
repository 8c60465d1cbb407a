// The parakeet heads, decoded greedily on the host from the encoder output: TDT (token and
// duration logits), RNN-T and CTC. The transducers run a one-step LSTM predictor and a one-step
// joint network; the encoder half of the joint is projected for all frames at once.
#include <ggml-backend.h>
#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "base/tracked_threads.h"
#include "blocks/host_gemm.h"
#include "core/dump.h"
#include "core/log.h"
#include "core/threads.h"
#include "parakeet.h"

namespace transcribe::parakeet {

// Threads that stay up from one decode to the next and share each step's products. A step is a few hundred
// microseconds of weight reads, so starting threads for it would cost more than it saves; these
// poll for a short while, then sleep until the next step. The chunks are dealt out in as many
// contiguous parts as the team has threads, and each thread starts on its own part, the same rows
// every step, so it finds them in the cache of the core it ran on the step before (where chunks
// taken from one shared counter land on another core each step and come from memory). A thread
// that has finished its part takes what is left of the others': on a busy machine a member that
// is not scheduled delays nothing, the others take its share.
class StepTeam {
 public:
  explicit StepTeam(int threads) {
    for (int p = 1; p < threads && p < kMaxParts; ++p) {
      std::optional<std::thread> t =
          pravik::try_start_thread("the Parakeet decoder", [this, p] { member(p); });
      if (!t) break;  // fewer members: the rest do the work
      threads_.push_back(std::move(*t));
    }
  }
  ~StepTeam() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : threads_) t.join();
  }
  StepTeam(const StepTeam&) = delete;
  StepTeam& operator=(const StepTeam&) = delete;

  // The threads that run a job, the caller included.
  int size() const { return static_cast<int>(threads_.size()) + 1; }

  // fn(chunk) for every chunk in [0, chunks); returns when all have run.
  void run(int chunks, const std::function<void(int)>& fn) {
    if (threads_.empty() || chunks < 2) {
      for (int i = 0; i < chunks; ++i) fn(i);
      return;
    }
    if ((++generation_ & 0xffffffffu) == 0) ++generation_;  // 0 is the members' "none seen"
    const uint64_t gen = generation_ & 0xffffffffu;
    const int parts = std::min(static_cast<int>(threads_.size()) + 1, chunks);
    job_ = &fn;
    done_ = 0;
    parts_ = parts;
    for (int p = 0; p < parts; ++p) {
      const uint64_t begin =
          static_cast<uint64_t>(chunks) * static_cast<uint64_t>(p) / static_cast<uint64_t>(parts);
      const uint64_t end =
          static_cast<uint64_t>(chunks) * static_cast<uint64_t>(p + 1) / static_cast<uint64_t>(parts);
      part_[p].state = gen << 32 | end << 16 | begin;
    }
    current_ = gen;
    if (sleepers_ > 0) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      wake_.notify_all();
    }
    take(gen, 0);
    for (int spin = 0; done_ < chunks; ++spin)
      if (spin > 2000) std::this_thread::yield();
  }

 private:
  static constexpr int kMaxParts = 64;

  // A part's chunks: generation (32 bits), end (16), next (16).
  struct alignas(64) Part {
    std::atomic<uint64_t> state{0};
  };

  // Runs chunks of job `gen`, its own part's first, until none is left. A chunk is claimed by
  // moving its part's next index on while the part still names `gen`, so a member that looked late
  // never runs a chunk of a job that has finished or of the one after it.
  void take(uint64_t gen, int home) {
    const int parts = std::clamp(parts_.load(), 1, kMaxParts);
    for (int k = 0; k < parts; ++k) {
      Part& part = part_[(home + k) % parts];
      for (uint64_t st = part.state; st >> 32 == gen;) {
        if ((st & 0xffffu) >= (st >> 16 & 0xffffu)) break;
        const std::function<void(int)>* job = job_;
        if (part.state.compare_exchange_weak(st, st + 1)) {
          (*job)(static_cast<int>(st & 0xffffu));
          done_.fetch_add(1);
          st = part.state;
        }
      }
    }
  }

  void member(int index) {
    uint64_t seen = 0;
    for (;;) {
      const auto start = std::chrono::steady_clock::now();
      for (int spin = 0;; ++spin) {
        const uint64_t gen = current_;
        if (gen != seen) {
          seen = gen;
          take(gen, index);
          break;
        }
        if (stop_) return;
        if (spin < 2000) continue;
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2)) {
          std::this_thread::yield();
          continue;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        ++sleepers_;
        wake_.wait(lock, [&] { return stop_ || current_ != seen; });
        --sleepers_;
        if (stop_) return;
      }
      if (stop_) return;
    }
  }

  std::vector<std::thread> threads_;
  uint64_t generation_ = 0;  // the caller's alone
  std::atomic<const std::function<void(int)>*> job_{nullptr};
  std::atomic<uint64_t> current_{0};  // the generation of the latest job
  std::atomic<int> parts_{1};
  std::atomic<int> done_{0};
  std::atomic<int> sleepers_{0};
  std::atomic<bool> stop_{false};  // set under mutex_, for the sleepers' wait
  std::mutex mutex_;
  std::condition_variable wake_;
  Part part_[kMaxParts];
};

DecoderThreads::DecoderThreads() = default;
DecoderThreads::~DecoderThreads() = default;

StepTeam& DecoderThreads::team(int size) {
  if (team_ == nullptr || size_ != size) {
    team_.reset();  // its threads end before the new ones start
    team_ = std::make_unique<StepTeam>(size);
    size_ = size;
  }
  return *team_;
}

namespace {

// out[r] = host_dot(w + r * ld, x, n) for r in [0, rows).
void dot_rows_baseline(const float* w, int64_t ld, int64_t rows, const float* x, int64_t n, float* out) {
  for (int64_t r = 0; r < rows; ++r) out[r] = blocks::host_dot(w + r * ld, x, n);
}

using Lanes8 = float __attribute__((vector_size(32)));

// The eight lanes of host_dot() summed in its order, then its tail.
inline float finish_lanes(const Lanes8& acc, const float* a, const float* b, int64_t whole, int64_t n) {
  float l[8];
  std::memcpy(l, &acc, sizeof l);
  float s = ((l[0] + l[1]) + (l[2] + l[3])) + ((l[4] + l[5]) + (l[6] + l[7]));
  for (int64_t i = whole; i < n; ++i) s += a[i] * b[i];
  return s;
}

// The same dot products, each row's eight partial sums in one register. The products and sums stay
// apart (AVX2 brings no FMA here), so every result has host_dot()'s bits. The weights come from memory
// (a 0.6B predictor step reads 26 MB of them); one row at a time, fetched a kilobyte ahead, read
// them faster on an AVX2 server than two or four rows interleaved.
__attribute__((target("avx2"))) void dot_rows_avx2(const float* w, int64_t ld, int64_t rows, const float* x,
                                                   int64_t n, float* out) {
  constexpr int64_t kAhead = 256;  // floats
  const int64_t whole = n / 8 * 8;
  for (int64_t r = 0; r < rows; ++r) {
    const float* row = w + r * ld;
    Lanes8 acc{}, xv, v;
    for (int64_t i = 0; i < whole; i += 8) {
      __builtin_prefetch(row + i + kAhead);
      std::memcpy(&xv, x + i, sizeof xv);
      std::memcpy(&v, row + i, sizeof v);
      acc += v * xv;
    }
    out[r] = finish_lanes(acc, row, x, whole, n);
  }
}

// Four rows against two frames at once: each of the eight products keeps its own eight partial sums
// in the order dot_rows_avx2() adds them, so every result has host_dot()'s bits, while a row's eight
// values and a frame's are each loaded once for two and four products (one row against one frame
// loads both for each). out0 and out1 take the four rows' dots with x0 and with x1.
__attribute__((target("avx2"))) void dot_tile_avx2(const float* w, int64_t ld, const float* x0,
                                                   const float* x1, int64_t n, float* out0, float* out1) {
  const int64_t whole = n / 8 * 8;
  const float* r0 = w;
  const float* r1 = w + ld;
  const float* r2 = w + 2 * ld;
  const float* r3 = w + 3 * ld;
  Lanes8 a00{}, a10{}, a20{}, a30{}, a01{}, a11{}, a21{}, a31{};
  for (int64_t i = 0; i < whole; i += 8) {
    Lanes8 u, v, w0, w1, w2, w3;
    std::memcpy(&u, x0 + i, sizeof u);
    std::memcpy(&v, x1 + i, sizeof v);
    std::memcpy(&w0, r0 + i, sizeof w0);
    std::memcpy(&w1, r1 + i, sizeof w1);
    std::memcpy(&w2, r2 + i, sizeof w2);
    std::memcpy(&w3, r3 + i, sizeof w3);
    a00 += w0 * u;
    a10 += w1 * u;
    a20 += w2 * u;
    a30 += w3 * u;
    a01 += w0 * v;
    a11 += w1 * v;
    a21 += w2 * v;
    a31 += w3 * v;
  }
  out0[0] = finish_lanes(a00, r0, x0, whole, n);
  out0[1] = finish_lanes(a10, r1, x0, whole, n);
  out0[2] = finish_lanes(a20, r2, x0, whole, n);
  out0[3] = finish_lanes(a30, r3, x0, whole, n);
  out1[0] = finish_lanes(a01, r0, x1, whole, n);
  out1[1] = finish_lanes(a11, r1, x1, whole, n);
  out1[2] = finish_lanes(a21, r2, x1, whole, n);
  out1[3] = finish_lanes(a31, r3, x1, whole, n);
}

// TENSOR_FORCE_BASELINE (non-empty, not starting with 0) picks the scalar loop, as the tensor engine
// does, so the baseline suite runs it.
bool use_avx2() {
  static const bool yes = [] {
    const char* v = std::getenv("TENSOR_FORCE_BASELINE");
    return __builtin_cpu_supports("avx2") && (v == nullptr || v[0] == '\0' || v[0] == '0');
  }();
  return yes;
}

void dot_rows(const float* w, int64_t ld, int64_t rows, const float* x, int64_t n, float* out) {
  decoder_dot_rows(w, ld, rows, x, n, out);
}

// Multiply-adds one thread is given at the least: starting a thread costs tens of microseconds,
// so a stream chunk's few frames are projected on the calling thread alone.
constexpr int64_t kProjectWorkPerThread = int64_t{4} << 20;
// Rows of W per block: 16 rows of a 1024-wide projection stay in L1/L2 while every frame reads them.
constexpr int64_t kProjectBlockRows = 16;

// Out[t] = W . enc[t] + b for every frame. The work is cut by blocks of W's rows, each multiplied
// with every frame, so W comes from memory once rather than once per frame; each output is the
// same dot product as frame by frame, so the result does not depend on the split.
void project_frames(const std::vector<float>& W, const std::vector<float>& b, const float* enc, int T, int d,
                    int64_t rows, int n_threads, std::vector<float>& out, StepTeam* team = nullptr) {
  out.assign(static_cast<size_t>(T) * static_cast<size_t>(rows), 0.0f);
  if (T < 1 || rows < 1) return;
  const int64_t blocks = (rows + kProjectBlockRows - 1) / kProjectBlockRows;
  const int64_t work = static_cast<int64_t>(T) * rows * d;
  const int threads = static_cast<int>(std::clamp<int64_t>(
      work / kProjectWorkPerThread, 1, std::min<int64_t>(std::max(n_threads, 1), blocks)));
  const float* bias = b.empty() ? nullptr : b.data();
  const auto block_rows = [&](int block) {
    const int64_t r0 = block * kProjectBlockRows, r1 = std::min(rows, r0 + kProjectBlockRows);
    float dots[2][kProjectBlockRows];
    for (int t = 0; t < T;) {
      const int frames = t + 1 < T ? 2 : 1;
      const float* x0 = enc + static_cast<size_t>(t) * static_cast<size_t>(d);
      const float* x1 = x0 + (frames == 2 ? d : 0);
      decoder_dot_frames(W.data() + r0 * d, d, r1 - r0, x0, x1, d, dots[0], dots[1]);
      for (int f = 0; f < frames; ++f) {
        float* y = out.data() + static_cast<size_t>(t + f) * static_cast<size_t>(rows);
        for (int64_t r = r0; r < r1; ++r) y[r] = dots[f][r - r0] + (bias != nullptr ? bias[r] : 0.0f);
      }
      t += frames;
    }
  };
  if (threads < 2) {
    for (int64_t block = 0; block < blocks; ++block) block_rows(static_cast<int>(block));
  } else if (team != nullptr && team->size() >= threads) {
    // The decode's threads are already up: no thread is started for the projection.
    team->run(static_cast<int>(blocks), block_rows);
  } else {
    parallel_for(static_cast<int>(blocks), threads, [&](int block) {
      block_rows(block);
      return true;
    });
  }
}

float sigmoidf(float v) {
  return 1.0f / (1.0f + std::exp(-v));
}

int32_t argmax(const float* v, int32_t n) {
  return decoder_argmax(v, n);
}

// Multiply-adds of one step's largest product that earn one more thread: below this a share of
// the weights is read faster than the team hands the work over.
constexpr int64_t kStepWorkPerThread = int64_t{256} << 10;
// Hidden units, and joint rows, a chunk: a chunk is tens of microseconds of reads.
constexpr int64_t kUnitsPerChunk = 16;
constexpr int64_t kRowsPerChunk = 32;

int chunk_count(int64_t n, int64_t per_chunk) {
  return static_cast<int>((n + per_chunk - 1) / per_chunk);
}

struct Transducer {
  const Decoder& dec;
  std::unique_ptr<DecoderThreads> own;  // when the caller keeps none
  StepTeam& team;
  int n_threads = 1;
  int activation = 0;       // 0 tanh, 1 relu, 2 sigmoid
  std::vector<float> proj;  // T x Jh
  std::vector<float> x, pred_out, z, logits;
  // The predictor half of the joint (its product and bias) for the current pred_out: a blank
  // leaves the predictor where it was, so the frames after it reuse the sum.
  std::vector<float> pred_part;
  bool pred_part_fresh = false;
  // The first layer's input half of the gates (Wx . embedding + bias) of each token seen in this
  // decode, indexed by token + 1 (0: no token yet): a token that comes back reads a quarter fewer
  // weights in its predictor step.
  std::vector<std::vector<float>> token_gates;
  int64_t pred_us = 0, joint_us = 0, conf_us = 0, proj_us = 0;

  static int team_size(const Decoder& d, int n_threads) {
    const int64_t H = d.pred_hidden;
    const int64_t work = std::max<int64_t>(4 * H * 2 * H, static_cast<int64_t>(d.joint_n) * d.joint_hidden);
    return static_cast<int>(std::clamp<int64_t>(work / kStepWorkPerThread, 1, std::max(n_threads, 1)));
  }

  Transducer(const Decoder& d, int threads, DecoderThreads* kept)
      : dec(d),
        own(kept != nullptr ? nullptr : std::make_unique<DecoderThreads>()),
        team((kept != nullptr ? *kept : *own).team(team_size(d, threads))),
        n_threads(threads) {
    activation = dec.activation == "relu" ? 1 : dec.activation == "sigmoid" ? 2 : 0;
    x.resize(static_cast<size_t>(d.pred_hidden));
    z.resize(static_cast<size_t>(d.joint_hidden));
    pred_part.resize(static_cast<size_t>(d.joint_hidden));
    logits.resize(static_cast<size_t>(d.joint_n));
  }

  // One predictor step from `cur` into `next`; returns the last layer's h. Each chunk takes a range
  // of the hidden units, the four gate rows of each, and updates their cells: a layer needs the
  // whole previous h, so the team meets once a layer.
  const std::vector<float>& predict(int32_t token, const PredictorState& cur, PredictorState& next) {
    const int64_t t0 = ggml_time_us();
    const int64_t H = dec.pred_hidden;
    if (token >= 0 && token < dec.pred_vocab)
      std::memcpy(x.data(), dec.embed.data() + static_cast<size_t>(token) * static_cast<size_t>(H),
                  sizeof(float) * static_cast<size_t>(H));
    else
      std::fill(x.begin(), x.end(), 0.0f);
    const size_t slot = token >= 0 && token < dec.pred_vocab ? static_cast<size_t>(token) + 1 : 0;
    if (token_gates.empty()) token_gates.resize(static_cast<size_t>(dec.pred_vocab) + 1);
    for (size_t l = 0; l < dec.lstm.size(); ++l) {
      const Decoder::Lstm& L = dec.lstm[l];
      const float* in = x.data();
      const float* h = cur.h[l].data();
      const float* c_in = cur.c[l].data();
      float* c_out = next.c[l].data();
      float* h_out = next.h[l].data();
      // The first layer's input gates come from the token's entry, made on its first step.
      const bool known = l == 0 && !token_gates[slot].empty();
      float* keep = nullptr;
      if (l == 0 && !known) {
        token_gates[slot].resize(4 * static_cast<size_t>(H));
        keep = token_gates[slot].data();
      }
      const float* kept = known ? token_gates[slot].data() : nullptr;
      team.run(chunk_count(H, kUnitsPerChunk), [&](int chunk) {
        const int64_t k0 = chunk * kUnitsPerChunk, k1 = std::min(H, k0 + kUnitsPerChunk), n = k1 - k0;
        // v = (Wx.in + bias) + Wh.h for the four gates of units [k0, k1).
        float v[4][kUnitsPerChunk], vh[kUnitsPerChunk];
        for (int q = 0; q < 4; ++q) {
          const int64_t r0 = q * H + k0;
          if (kept != nullptr) {
            std::memcpy(v[q], kept + r0, sizeof(float) * static_cast<size_t>(n));
          } else {
            dot_rows(L.wx.data() + r0 * H, H, n, in, H, v[q]);
            for (int64_t j = 0; j < n; ++j) v[q][j] += L.bias[static_cast<size_t>(r0 + j)];
            if (keep != nullptr) std::memcpy(keep + r0, v[q], sizeof(float) * static_cast<size_t>(n));
          }
          dot_rows(L.wh.data() + r0 * H, H, n, h, H, vh);
          for (int64_t j = 0; j < n; ++j) v[q][j] += vh[j];
        }
        for (int64_t j = 0; j < n; ++j) {
          const int64_t k = k0 + j;
          const float c = sigmoidf(v[1][j]) * c_in[k] + sigmoidf(v[0][j]) * std::tanh(v[2][j]);
          c_out[k] = c;
          h_out[k] = sigmoidf(v[3][j]) * std::tanh(c);
        }
      });
      std::copy(next.h[l].begin(), next.h[l].end(), x.begin());
    }
    pred_out = x;
    pred_part_fresh = false;
    pred_us += ggml_time_us() - t0;
    return pred_out;
  }

  // The joint of frame t with the last predictor output.
  const std::vector<float>& joint(int t) {
    const int64_t t0 = ggml_time_us();
    const int64_t Jh = dec.joint_hidden, Ph = dec.pred_hidden, Jn = dec.joint_n;
    if (!pred_part_fresh) {
      team.run(chunk_count(Jh, kRowsPerChunk), [&](int chunk) {
        const int64_t r0 = chunk * kRowsPerChunk, r1 = std::min(Jh, r0 + kRowsPerChunk);
        float* out = pred_part.data() + r0;
        dot_rows(dec.pred_w.data() + r0 * Ph, Ph, r1 - r0, pred_out.data(), Ph, out);
        for (int64_t k = r0; k < r1; ++k)
          pred_part[static_cast<size_t>(k)] += dec.pred_b[static_cast<size_t>(k)];
      });
      pred_part_fresh = true;
    }
    const float* e = proj.data() + static_cast<size_t>(t) * static_cast<size_t>(Jh);
    for (int64_t k = 0; k < Jh; ++k) {
      const float v = pred_part[static_cast<size_t>(k)] + e[k];
      z[static_cast<size_t>(k)] = activation == 1   ? std::max(v, 0.0f)
                                  : activation == 2 ? sigmoidf(v)
                                                    : std::tanh(v);
    }
    team.run(chunk_count(Jn, kRowsPerChunk), [&](int chunk) {
      const int64_t r0 = chunk * kRowsPerChunk, r1 = std::min(Jn, r0 + kRowsPerChunk);
      dot_rows(dec.out_w.data() + r0 * Jh, Jh, r1 - r0, z.data(), Jh, logits.data() + r0);
      for (int64_t r = r0; r < r1; ++r) logits[static_cast<size_t>(r)] += dec.out_b[static_cast<size_t>(r)];
    });
    joint_us += ggml_time_us() - t0;
    return logits;
  }

  // The logits of emitted tokens wait, a batch at a time: a token's confidence decides nothing on
  // the way, so the team works out a batch at once instead of one thread at each token's step. A
  // batch is bounded so a long recording keeps no more than its logits.
  static constexpr size_t kConfidenceBatch = 64;
  std::vector<float> emitted_logits;
  size_t settled = 0;  // tokens of this decode whose confidence is set

  // Keeps the logits of the token just appended to `out` (whose tokens of this decode start at
  // `first`), and settles the batch once it is full.
  void keep_for_confidence(std::vector<DecodedToken>& out, size_t first, const float* l, int32_t V) {
    emitted_logits.insert(emitted_logits.end(), l, l + V);
    if (emitted_logits.size() >= kConfidenceBatch * static_cast<size_t>(V)) settle_confidences(out, first, V);
  }

  // The confidences of the waiting tokens, the same function of the same logits as at their step.
  void settle_confidences(std::vector<DecodedToken>& out, size_t first, int32_t V) {
    const int64_t t0 = ggml_time_us();
    const size_t n = V > 0 ? emitted_logits.size() / static_cast<size_t>(V) : 0;
    team.run(static_cast<int>(n), [&](int i) {
      const size_t k = static_cast<size_t>(i);
      out[first + settled + k].confidence =
          token_confidence(emitted_logits.data() + k * static_cast<size_t>(V), V);
    });
    settled += n;
    emitted_logits.clear();
    conf_us += ggml_time_us() - t0;
  }

  void project(const float* enc, int T, int d) {
    const int64_t t0 = ggml_time_us();
    project_frames(dec.enc_w, dec.enc_b, enc, T, d, dec.joint_hidden, n_threads, proj, &team);
    proj_us = ggml_time_us() - t0;
  }
};

int check_input(const Decoder& dec, const float* enc, int T, int d, const char* tag) {
  if (enc == nullptr || T < 1 || d < 1) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  if (d != dec.d_enc) {
    log_printf(LOG_ERROR, "parakeet decoder%s: enc d_model mismatch (got %d, expected %d)", tag, d,
               dec.d_enc);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  return TRANSCRIBE_OK;
}

bool host_copy(const ggml_tensor* t, std::vector<float>& out, size_t expected) {
  return t != nullptr && read_tensor_to_f32(t, out) && out.size() == expected;
}

}  // namespace

int32_t decoder_argmax(const float* v, int32_t n) {
  if (n < 1 || std::isnan(v[0])) return 0;
  // The largest value in eight chains that do not wait on each other (one chain waits on every
  // comparison before it: a few microseconds a step over a thousand logits), then its first place.
  float m[8];
  std::fill(m, m + 8, v[0]);
  int32_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (int k = 0; k < 8; ++k)
      if (v[i + k] > m[k]) m[k] = v[i + k];
  float top = m[0];
  for (int k = 1; k < 8; ++k)
    if (m[k] > top) top = m[k];
  for (; i < n; ++i)
    if (v[i] > top) top = v[i];
  for (i = 0; i < n; ++i)
    if (v[i] == top) return i;
  return 0;
}

float decoder_dot(const float* a, const float* b, int64_t n) {
  return blocks::host_dot(a, b, n);
}

void decoder_dot_rows(const float* w, int64_t ld, int64_t rows, const float* x, int64_t n, float* out) {
  if (use_avx2())
    dot_rows_avx2(w, ld, rows, x, n, out);
  else
    dot_rows_baseline(w, ld, rows, x, n, out);
}

void decoder_dot_frames(const float* w, int64_t ld, int64_t rows, const float* x0, const float* x1, int64_t n,
                        float* out0, float* out1) {
  int64_t r = 0;
  if (use_avx2())
    for (; r + 4 <= rows; r += 4) dot_tile_avx2(w + r * ld, ld, x0, x1, n, out0 + r, out1 + r);
  decoder_dot_rows(w + r * ld, ld, rows - r, x0, n, out0 + r);
  decoder_dot_rows(w + r * ld, ld, rows - r, x1, n, out1 + r);
}

bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out) {
  if (t == nullptr) {
    log_printf(LOG_ERROR, "parakeet decoder: read_tensor_to_f32: null tensor");
    return false;
  }
  const size_t bytes = ggml_nbytes(t);
  const int64_t n = ggml_nelements(t);
  if (bytes == 0) {
    log_printf(LOG_ERROR, "parakeet decoder: tensor \"%s\" has 0 bytes", ggml_get_name(t));
    return false;
  }
  if (n <= 0) {
    log_printf(LOG_ERROR, "parakeet decoder: tensor \"%s\" has nelem=%lld", ggml_get_name(t),
               static_cast<long long>(n));
    return false;
  }
  out.resize(static_cast<size_t>(n));
  if (t->type == GGML_TYPE_F32) {
    if (bytes != static_cast<size_t>(n) * sizeof(float)) {
      log_printf(LOG_ERROR, "parakeet decoder: tensor \"%s\" f32 nbytes %zu != nelem*sizeof(float) %zu",
                 ggml_get_name(t), bytes, static_cast<size_t>(n) * sizeof(float));
      return false;
    }
    ggml_backend_tensor_get(t, out.data(), 0, bytes);
    return true;
  }
  const ggml_type_traits* traits = ggml_get_type_traits(t->type);
  if (traits == nullptr || traits->to_float == nullptr) {
    log_printf(LOG_ERROR, "parakeet decoder: tensor \"%s\" type %s has no to_float", ggml_get_name(t),
               ggml_type_name(t->type));
    return false;
  }
  std::vector<uint8_t> raw(bytes);
  ggml_backend_tensor_get(t, raw.data(), 0, bytes);
  traits->to_float(raw.data(), out.data(), n);
  return true;
}

int build_decoder(const ParakeetModel& m, Decoder& dec) {
  const Hparams& hp = m.hparams;
  const Weights& w = m.weights;
  dec = Decoder{};
  dec.head_kind = hp.head_kind;
  dec.d_enc = hp.d_model;
  const size_t D = static_cast<size_t>(hp.d_model);
  if (hp.head_kind == HEAD_CTC) {
    dec.n_classes = hp.ctc_vocab;
    dec.blank = hp.ctc_vocab - 1;
    const size_t V = static_cast<size_t>(hp.ctc_vocab);
    if (!read_tensor_to_f32(w.ctc_w, dec.ctc_w) || dec.ctc_w.size() != V * D) {
      log_printf(LOG_ERROR, "parakeet decoder: head.ctc.weight size %zu != n_classes*d_enc %zu",
                 dec.ctc_w.size(), V * D);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!read_tensor_to_f32(w.ctc_b, dec.ctc_b) || dec.ctc_b.size() != V) {
      log_printf(LOG_ERROR, "parakeet decoder: head.ctc.bias size %zu != n_classes %d", dec.ctc_b.size(),
                 hp.ctc_vocab);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    return TRANSCRIBE_OK;
  }
  const size_t H = static_cast<size_t>(hp.pred_hidden), Pv = static_cast<size_t>(hp.pred_vocab);
  dec.pred_hidden = hp.pred_hidden;
  dec.pred_vocab = hp.pred_vocab;
  if (!host_copy(w.pred_embed, dec.embed, Pv * H)) {
    log_printf(LOG_ERROR, "parakeet decoder: pred.embed.weight size %zu != pred_vocab*pred_hidden %zu",
               dec.embed.size(), Pv * H);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  dec.lstm.resize(w.lstm.size());
  for (size_t l = 0; l < w.lstm.size(); ++l) {
    if (!host_copy(w.lstm[l].wx, dec.lstm[l].wx, 4 * H * H) ||
        !host_copy(w.lstm[l].wh, dec.lstm[l].wh, 4 * H * H)) {
      log_printf(LOG_ERROR, "parakeet decoder: pred.lstm.%zu Wx/Wh wrong size", l);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
    if (!host_copy(w.lstm[l].bias, dec.lstm[l].bias, 4 * H)) {
      log_printf(LOG_ERROR, "parakeet decoder: pred.lstm.%zu bias wrong size", l);
      return TRANSCRIBE_ERR_GGUF_LOAD;
    }
  }
  dec.joint_hidden = hp.joint_hidden;
  dec.joint_n = hp.pred_vocab + hp.joint_extra_outputs;
  dec.activation = hp.joint_activation;
  const size_t Jh = static_cast<size_t>(hp.joint_hidden), Jn = static_cast<size_t>(dec.joint_n);
  if (w.joint_out_w == nullptr) {
    log_printf(LOG_ERROR, "parakeet decoder: joint out_w missing");
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (w.joint_out_w->ne[0] != hp.joint_hidden || w.joint_out_w->ne[1] != dec.joint_n) {
    log_printf(LOG_ERROR, "parakeet decoder: out_w ne [%d,%d] != [joint_h=%d, joint_n=%d]",
               static_cast<int>(w.joint_out_w->ne[0]), static_cast<int>(w.joint_out_w->ne[1]),
               hp.joint_hidden, dec.joint_n);
    return TRANSCRIBE_ERR_GGUF_LOAD;
  }
  if (!host_copy(w.joint_enc_w, dec.enc_w, Jh * D) || !host_copy(w.joint_enc_b, dec.enc_b, Jh) ||
      !host_copy(w.joint_pred_w, dec.pred_w, Jh * H) || !host_copy(w.joint_pred_b, dec.pred_b, Jh) ||
      !host_copy(w.joint_out_w, dec.out_w, Jn * Jh) || !host_copy(w.joint_out_b, dec.out_b, Jn)) {
    log_printf(LOG_ERROR, "parakeet decoder: joint ggml weight build failed");
    return TRANSCRIBE_ERR_BACKEND;
  }
  dec.durations = hp.tdt_durations;
  dec.max_symbols = hp.max_symbols;
  dec.blank = hp.pred_vocab - 1;
  return TRANSCRIBE_OK;
}

void start_decoder_threads(const Decoder& dec, int n_threads, DecoderThreads& threads) {
  if (dec.head_kind == HEAD_CTC) return;
  if (n_threads < 1) n_threads = resolve_n_threads(8);
  threads.team(Transducer::team_size(dec, n_threads));
}

float token_confidence(const float* logits, int32_t V) {
  if (V < 1) return 1.0f;
  const double lnV = std::log(static_cast<double>(V));
  if (lnV <= 0.0) return 1.0f;
  float mx = logits[0];
  for (int32_t i = 1; i < V; ++i) mx = std::max(mx, logits[i]);
  // Each exponential is taken once and kept for the second pass (a thread's buffer, so that a
  // decoder step allocates nothing).
  thread_local std::vector<double> exps;
  exps.resize(static_cast<size_t>(V));
  double sum = 0.0;
  for (int32_t i = 0; i < V; ++i) {
    exps[static_cast<size_t>(i)] = std::exp(static_cast<double>(logits[i] - mx));
    sum += exps[static_cast<size_t>(i)];
  }
  double entropy = 0.0;
  for (int32_t i = 0; i < V; ++i) {
    const float p = static_cast<float>(exps[static_cast<size_t>(i)] / sum);
    entropy += -static_cast<double>(p) * std::log(static_cast<double>(p) + 1e-10);
  }
  return static_cast<float>(1.0 - entropy / lnV);
}

void resize_predictor_state(PredictorState& state, int32_t layers, int32_t H) {
  state.h.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
  state.c.assign(static_cast<size_t>(layers), std::vector<float>(static_cast<size_t>(H), 0.0f));
}

int first_joint_logits(const Decoder& dec, const float* enc, int T, int d, std::vector<float>& out) {
  if (dec.head_kind == HEAD_CTC) return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  int rc = check_input(dec, enc, T, d, "");
  if (rc != TRANSCRIBE_OK) return rc;
  Transducer td(dec, 1, nullptr);
  td.project(enc, 1, d);
  PredictorState cur, next;
  resize_predictor_state(cur, static_cast<int32_t>(dec.lstm.size()), dec.pred_hidden);
  next = cur;
  td.predict(-1, cur, next);
  out = td.joint(0);
  return TRANSCRIBE_OK;
}

int decode_tdt(const Decoder& dec, const float* enc, int T, int d, int n_threads,
               std::vector<DecodedToken>& out, DecoderThreads* threads) {
  int rc = check_input(dec, enc, T, d, "");
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_threads < 1) n_threads = resolve_n_threads(8);
  Transducer td(dec, n_threads, threads);
  td.project(enc, T, d);
  PredictorState cur, next;
  resize_predictor_state(cur, static_cast<int32_t>(dec.lstm.size()), dec.pred_hidden);
  next = cur;
  const int32_t Pv = dec.pred_vocab;
  const size_t first = out.size();
  const int32_t nd = static_cast<int32_t>(dec.durations.size());
  const int64_t cap = 16LL * T + 1024;
  int64_t n = 0;
  int t = 0, s = 0;
  int32_t last = -1;
  bool run_pred = true;
  const std::vector<float>* pred = nullptr;
  while (t < T && n < cap) {
    if (run_pred || pred == nullptr) pred = &td.predict(last, cur, next);
    const std::vector<float>& logits = td.joint(t);
    const int32_t k = argmax(logits.data(), Pv);
    const int32_t di = nd > 1 ? argmax(logits.data() + Pv, nd) : 0;
    const int32_t u = dec.durations[static_cast<size_t>(di)];
    if (n == 0 && dump_enabled()) {
      const int64_t shape[1] = {static_cast<int64_t>(logits.size())};
      dump_host_f32("dec.joint.0", logits.data(), shape[0], shape, 1, "decoder.joint");
    }
    if (k != dec.blank) {
      out.push_back({k, 0.0f, t, u});
      td.keep_for_confidence(out, first, logits.data(), Pv);
      std::swap(cur, next);
      last = k;
    }
    t += u;
    n += 1;
    if (u > 0) {
      s = 0;
    } else if (dec.max_symbols >= 1 && s + 1 >= dec.max_symbols) {
      s = 0;
      t += 1;
    } else if (k == dec.blank && dec.max_symbols >= 1 && n + (dec.max_symbols - s - 1) < cap) {
      n += dec.max_symbols - s - 1;
      s = 0;
      t += 1;
    } else {
      s += 1;
    }
    run_pred = k != dec.blank;
  }
  td.settle_confidences(out, first, Pv);
  const double pred_ms = static_cast<double>(td.pred_us) / 1000.0,
               joint_ms = static_cast<double>(td.joint_us) / 1000.0;
  const double conf_ms = static_cast<double>(td.conf_us) / 1000.0,
               proj_ms = static_cast<double>(td.proj_us) / 1000.0;
  log_printf(
      LOG_DEBUG,
      "decoder: %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  conf=%.1f ms  "
      "total=%.1f ms  per_iter=%.0f us",
      static_cast<int>(n), static_cast<int>(out.size()), T, proj_ms, pred_ms, joint_ms, conf_ms,
      proj_ms + pred_ms + joint_ms + conf_ms,
      static_cast<double>(td.pred_us + td.joint_us) / static_cast<double>(std::max<int64_t>(n, 1)));
  if (n >= cap) {
    log_printf(LOG_ERROR, "parakeet decoder: hit iteration cap (%d) — pathological logits or loop bug",
               static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

int decode_rnnt(const Decoder& dec, const float* enc, int T, int d, int n_threads,
                std::vector<DecodedToken>& out, DecoderThreads* threads) {
  int rc = check_input(dec, enc, T, d, " (rnnt)");
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_threads < 1) n_threads = resolve_n_threads(8);
  Transducer td(dec, n_threads, threads);
  td.project(enc, T, d);
  PredictorState cur, next;
  resize_predictor_state(cur, static_cast<int32_t>(dec.lstm.size()), dec.pred_hidden);
  next = cur;
  const size_t first = out.size();
  const int32_t Pv = dec.pred_vocab;
  const int64_t cap = 16LL * T + 1024;
  int64_t n = 0;
  int t = 0, s = 0;
  int32_t last = -1;
  bool run_pred = true;
  const std::vector<float>* pred = nullptr;
  while (t < T && n < cap) {
    if (run_pred || pred == nullptr) pred = &td.predict(last, cur, next);
    const std::vector<float>& logits = td.joint(t);
    const int32_t k = argmax(logits.data(), Pv);
    n += 1;
    if (k == dec.blank) {
      s = 0;
      t += 1;
    } else {
      out.push_back({k, 0.0f, t, 1});
      td.keep_for_confidence(out, first, logits.data(), Pv);
      std::swap(cur, next);
      last = k;
      if (dec.max_symbols < 1 || s + 1 < dec.max_symbols) {
        s += 1;
      } else {
        s = 0;
        t += 1;
      }
    }
    run_pred = k != dec.blank;
  }
  td.settle_confidences(out, first, Pv);
  const double pred_ms = static_cast<double>(td.pred_us) / 1000.0,
               joint_ms = static_cast<double>(td.joint_us) / 1000.0;
  const double conf_ms = static_cast<double>(td.conf_us) / 1000.0,
               proj_ms = static_cast<double>(td.proj_us) / 1000.0;
  log_printf(LOG_DEBUG,
             "decoder (rnnt): %d iters, %d tokens, T_enc=%d  enc_proj=%.1f ms  pred=%.1f ms  joint=%.1f ms  "
             "conf=%.1f ms  total=%.1f ms",
             static_cast<int>(n), static_cast<int>(out.size()), T, proj_ms, pred_ms, joint_ms, conf_ms,
             proj_ms + pred_ms + joint_ms + conf_ms);
  if (n >= cap) {
    log_printf(LOG_ERROR, "parakeet decoder (rnnt): hit iteration cap (%d) — pathological logits or loop bug",
               static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  return TRANSCRIBE_OK;
}

int decode_ctc(const Decoder& dec, const float* enc, int T, int d, int n_threads,
               std::vector<DecodedToken>& out) {
  int rc = check_input(dec, enc, T, d, " (ctc)");
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_threads < 1) n_threads = resolve_n_threads(8);
  const int64_t t0 = ggml_time_us();
  const int32_t V = dec.n_classes;
  std::vector<float> lp;
  project_frames(dec.ctc_w, dec.ctc_b, enc, T, d, V, n_threads, lp);
  const int64_t t1 = ggml_time_us();
  for (int t = 0; t < T; ++t) {
    float* row = lp.data() + static_cast<size_t>(t) * static_cast<size_t>(V);
    float mx = row[0];
    for (int32_t k = 1; k < V; ++k) mx = std::max(mx, row[k]);
    double sum = 0.0;
    for (int32_t k = 0; k < V; ++k) sum += std::exp(static_cast<double>(row[k] - mx));
    const float lse = mx + static_cast<float>(std::log(sum));
    for (int32_t k = 0; k < V; ++k) row[k] -= lse;
  }
  if (dump_enabled()) {
    const int64_t s0[1] = {V};
    dump_host_f32("dec.ctc.logprobs.0", lp.data(), V, s0, 1, "decoder.ctc.logprobs.0");
    const int64_t s1[2] = {V, T};
    dump_host_f32("dec.ctc.logprobs", lp.data(), static_cast<int64_t>(V) * T, s1, 2, "decoder.ctc.logprobs");
  }
  int32_t prev = -1;
  for (int t = 0; t < T; ++t) {
    const float* row = lp.data() + static_cast<size_t>(t) * static_cast<size_t>(V);
    const int32_t k = argmax(row, V);
    if (k != prev && k != dec.blank) out.push_back({k, std::exp(row[k]), t, 1});
    prev = k;
  }
  log_printf(LOG_DEBUG, "decoder (ctc): T_enc=%d  proj=%.1f ms  emitted=%d", T,
             static_cast<double>(t1 - t0) / 1000.0, static_cast<int>(out.size()));
  return TRANSCRIBE_OK;
}

void reset_stream_decoder(ParakeetSession& s, const ParakeetModel& m) {
  resize_predictor_state(s.pred_state, m.hparams.pred_layers, m.hparams.pred_hidden);
  s.last_token = -1;
  s.frame_offset = 0;
  s.stream_flag = true;
}

int decode_rnnt_stream(const Decoder& dec, const float* enc, int T, int d, PredictorState& state,
                       int32_t& last_token, int64_t frame_offset, int n_threads,
                       std::vector<DecodedToken>& out, DecoderThreads* threads) {
  if (dec.head_kind != HEAD_RNNT) {
    log_printf(LOG_ERROR,
               "parakeet decoder (rnnt-stream): streaming decode requires an RNN-T head; this model's head "
               "is not RNN-T");
    return TRANSCRIBE_ERR_NOT_IMPLEMENTED;
  }
  int rc = check_input(dec, enc, T, d, " (rnnt-stream)");
  if (rc != TRANSCRIBE_OK) return rc;
  if (n_threads < 1) n_threads = resolve_n_threads(8);
  const size_t layers = dec.lstm.size();
  bool fits = state.h.size() == layers && state.c.size() == layers;
  for (size_t l = 0; fits && l < layers; ++l)
    fits = state.h[l].size() == static_cast<size_t>(dec.pred_hidden) &&
           state.c[l].size() == static_cast<size_t>(dec.pred_hidden);
  if (!fits) {
    resize_predictor_state(state, static_cast<int32_t>(layers), dec.pred_hidden);
    last_token = -1;
  }
  Transducer td(dec, n_threads, threads);
  td.project(enc, T, d);
  PredictorState cur = state, next = state;
  const int32_t Pv = dec.pred_vocab;
  const int64_t cap = 16LL * T + 1024;
  int64_t n = 0;
  int t = 0, s = 0;
  int32_t last = last_token;
  bool run_pred = true;
  const std::vector<float>* pred = nullptr;
  std::vector<DecodedToken> found;
  while (t < T && n < cap) {
    if (run_pred || pred == nullptr) pred = &td.predict(last, cur, next);
    const std::vector<float>& logits = td.joint(t);
    const int32_t k = argmax(logits.data(), Pv);
    n += 1;
    if (k == dec.blank) {
      s = 0;
      t += 1;
    } else {
      found.push_back({k, 0.0f, static_cast<int32_t>(frame_offset + t), 1});
      td.keep_for_confidence(found, 0, logits.data(), Pv);
      std::swap(cur, next);
      last = k;
      if (dec.max_symbols < 1 || s + 1 < dec.max_symbols) {
        s += 1;
      } else {
        s = 0;
        t += 1;
      }
    }
    run_pred = k != dec.blank;
  }
  td.settle_confidences(found, 0, Pv);
  if (n >= cap) {
    log_printf(LOG_ERROR, "parakeet decoder (rnnt-stream): hit iteration cap (%d)", static_cast<int>(cap));
    return TRANSCRIBE_ERR_BACKEND;
  }
  state = std::move(cur);
  last_token = last;
  out.insert(out.end(), found.begin(), found.end());
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::parakeet
