// Whisper speed at the tiny geometry (or of any Whisper model given), printed and never asserted.
//   bench_whisper [--memory] [model.gguf] [threads ...]   (default: the tiny F16 test model the Whisper tests
//   write; 1, 8 and every CPU this process may use)
// 1. The encoder over one 30 s window, with its ratio to the matrix-product bound: the encoder's
//    products timed one by one with oneDNN at the same shapes and thread count, in this run; then
//    the encoder computed again node by node, its time split into its products over block weights,
//    its other products, its attention and the rest, each with its multiply-adds and rate; then every
//    product by its weights' shape and its rows, and the rest by operation.
// 2. A whole 10 s greedy transcription (one window, from the stop to the text), its real-time
//    factor, and its decode steps against the memory bound: a step's weight bytes at the rate the
//    same threads read memory, measured in this run over a block far larger than the caches (the
//    tiny model's step would nearly fit in them, and then the rate would be the caches'), and the same
//    bound with the cross-attention keys and values every step reads counted as well.
// Each figure and its bound are timed in turns, each keeping its best. After the 10 s run, its last
// decoder step computed again node by node, the time of each kind of node (products by shape, the
// self- and cross-attention, the norms and adds), and the run again with the temperature fallback a
// dictation uses: the attempts it made and what the greedy one was judged by.
// With --memory, only a 10 s transcription at the first thread count (8 by default), and the memory
// it took: the model file's size, the engine's weight buffers, the most its other buffers (the graphs'
// activations and the caches) held at once, and the process's resident memory before loading, after
// loading and at its peak.
// 3. When a Python with torch was found at configure time, the same model in PyTorch
//    (tools/whisper/bench_torch.py: same weights, audio and thread counts), printed after it.
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../tests/support/reference_files.h"
#include "../../tests/support/whisper_greedy.h"
#include "../gemm_bound.h"
#include "../speech_bench.h"
#include "ggml.h"
#include "internal.h"
#include "whisper.h"

namespace w = transcribe::whisper;

using pravik::bench::Gemm;
using pravik::bench::gemm_seconds;
using pravik::bench::resident_bytes;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The encoder's matrix products for T mel frames, width E, H heads, ffn F, L layers.
std::vector<Gemm> encoder_gemms(int64_t frames, int64_t mels, int64_t E, int64_t H, int64_t F, int64_t L) {
  const int64_t T = frames / 2, hd = E / H;
  return {
      {frames, E, 3 * mels, 1},  // conv 1 as a product over im2col columns
      {T, E, 3 * E, 1},          // conv 2
      {T, E, E, 4 * L},          // q, k, v, out
      {T, F, E, L},              // fc1
      {T, E, F, L},              // fc2
      {T, T, hd, H * L},         // scores
      {T, hd, T, H * L},         // values
  };
}

// Turns of each measurement and its bound.
constexpr int kTurns = 4;

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Where a decoder step's time goes: the last step graph of a run computed again, node by node (no
// chains run as one pass, so the total is above a step's), each node's time summed by kind.
struct StepProfile {
  double last = 0.0;
  struct Kind {
    std::string name;
    double seconds = 0.0;
    int nodes = 0;  // in all the passes
  };
  std::vector<Kind> kinds;
  void add(const std::string& kind, double s) {
    for (Kind& k : kinds)
      if (k.name == kind) {
        k.seconds += s;
        ++k.nodes;
        return;
      }
    kinds.push_back({kind, s, 1});
  }
};

std::string node_kind(const ggml_tensor* t) {
  if (t->op == GGML_OP_MUL_MAT) {
    const ggml_tensor* w = t->src[0];
    if (w->ne[1] > 8192) return "logits product";
    return w->ne[1] > w->ne[0] ? "fc1 product" : w->ne[0] > w->ne[1] ? "fc2 product" : "square products";
  }
  if (t->op == GGML_OP_FLASH_ATTN_EXT) return t->src[1]->ne[1] > 512 ? "cross-attention" : "self-attention";
  if (t->op == GGML_OP_NORM || t->op == GGML_OP_MUL || t->op == GGML_OP_ADD) return "norms and adds";
  if (t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
      t->op == GGML_OP_TRANSPOSE)
    return "views";
  return "other nodes";
}

bool profile_node(ggml_tensor* t, bool ask, void* data) {
  auto& p = *static_cast<StepProfile*>(data);
  const double now = now_s();
  if (ask) {
    p.add(node_kind(t), now - p.last);
    p.last = now;
  }
  return true;
}

void print_step_profile(w::WhisperSession& s) {
  w::WhisperStepGraph& sg = s.step;
  if (sg.g.graph == nullptr || sg.sched == nullptr) return;
  constexpr int kSteps = 20;
  double fused = 1e30;
  for (int i = 0; i < kSteps; ++i) {
    const double t0 = now_s();
    if (ggml_backend_sched_graph_compute(sg.sched, sg.g.graph) != GGML_STATUS_SUCCESS) return;
    fused = std::min(fused, now_s() - t0);
  }
  StepProfile p;
  ggml_backend_sched_set_eval_callback(sg.sched, profile_node, &p);
  double whole = 0.0;
  for (int i = 0; i < kSteps; ++i) {
    p.last = now_s();
    const double t0 = p.last;
    ggml_backend_sched_graph_compute(sg.sched, sg.g.graph);
    whole += now_s() - t0;
  }
  ggml_backend_sched_set_eval_callback(sg.sched, nullptr, nullptr);
  std::printf("  a step graph's compute: %.2f ms at best; node by node %.2f ms on average:", fused * 1e3,
              whole / kSteps * 1e3);
  // Each kind's time, and how many of its nodes a step has: a kind of many cheap nodes is their
  // fixed cost.
  for (const StepProfile::Kind& k : p.kinds)
    std::printf(" %s %.3f (%d),", k.name.c_str(), k.seconds / kSteps * 1e3, k.nodes / kSteps);
  std::printf(" (%d nodes)\n", ggml_graph_n_nodes(sg.g.graph));
}

// Where the encoder's time goes: one pass computed node by node (no chains run as one pass, so the
// total is above the encoder's), each node's time and multiply-adds summed by part: the products
// over block weights (which run in integers), the other products (the convolutions' among them),
// the attention, and the rest. Each part's multiply-adds over its time is its rate, to set beside
// the CPU's peak (bench_tensor_peak).
struct EncoderPart {
  const char* name;
  double seconds = 0.0, madds = 0.0;
  int nodes = 0;
};

struct EncoderProfile {
  double last = 0.0;
  EncoderPart parts[4] = {{"integer products"}, {"other products"}, {"attention"}, {"the rest"}};
  // The products again by their weights' shape (values a row x rows) and X's rows: a shape whose
  // rate falls below the others' is a kernel's or a split's fault, not the part's.
  std::vector<std::pair<std::string, EncoderPart>> shapes;
  // The rest by operation.
  std::vector<std::pair<std::string, EncoderPart>> ops;
};

// Adds a node's time and multiply-adds to the entry of `key` (made on its first node).
void add_to(std::vector<std::pair<std::string, EncoderPart>>& parts, const std::string& key, double seconds,
            double madds) {
  auto it = std::find_if(parts.begin(), parts.end(), [&](const auto& e) { return e.first == key; });
  if (it == parts.end()) it = parts.insert(parts.end(), {key, EncoderPart{""}});
  it->second.seconds += seconds;
  it->second.madds += madds;
  ++it->second.nodes;
}

bool profile_encoder_node(ggml_tensor* t, bool ask, void* data) {
  auto& p = *static_cast<EncoderProfile*>(data);
  const double now = now_s();
  if (!ask) return true;
  int part = 3;
  double madds = 0.0;
  if (t->op == GGML_OP_MUL_MAT) {
    part = ggml_is_quantized(t->src[0]->type) ? 0 : 1;
    madds = static_cast<double>(t->src[0]->ne[0]) * static_cast<double>(ggml_nelements(t));
  } else if (t->op == GGML_OP_FLASH_ATTN_EXT) {
    part = 2;
    const ggml_tensor *q = t->src[0], *k = t->src[1], *v = t->src[2];
    madds = static_cast<double>(q->ne[1]) * static_cast<double>(q->ne[2]) * static_cast<double>(q->ne[3]) *
            static_cast<double>(k->ne[1]) * static_cast<double>(q->ne[0] + v->ne[0]);
  } else if (t->op == GGML_OP_VIEW || t->op == GGML_OP_RESHAPE || t->op == GGML_OP_PERMUTE ||
             t->op == GGML_OP_TRANSPOSE) {
    p.last = now;
    return true;
  }
  if (part <= 1) {
    const std::string shape = std::to_string(t->src[0]->ne[0]) + "x" + std::to_string(t->src[0]->ne[1]) +
                              " by " + std::to_string(t->src[1]->ne[1]);
    add_to(p.shapes, part == 0 ? "integer " + shape : shape, now - p.last, madds);
  }
  if (part == 3) add_to(p.ops, ggml_op_desc(t), now - p.last, 0.0);
  EncoderPart& e = p.parts[part];
  e.seconds += now - p.last;
  e.madds += madds;
  ++e.nodes;
  p.last = now;
  return true;
}

void print_encoder_profile(w::WhisperSession& s, const w::WhisperModel& m, const std::vector<float>& mel,
                           int frames) {
  if (s.sched == nullptr) return;
  constexpr int kPasses = 3;
  EncoderProfile best;
  double best_total = 1e30;
  for (int pass = 0; pass < kPasses; ++pass) {
    EncoderProfile p;
    pravik::bench::settle();
    ggml_backend_sched_set_eval_callback(s.sched, profile_encoder_node, &p);
    int32_t T = 0;
    p.last = now_s();
    const double t0 = p.last;
    const int rc = w::encode(s, m, mel.data(), m.hparams.num_mel_bins, frames, false, T);
    const double total = now_s() - t0;
    ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    if (rc != 0) return;
    if (total < best_total) {
      best_total = total;
      best = p;
    }
  }
  std::printf("  node by node, the best of %d passes %.1f ms:", kPasses, best_total * 1e3);
  for (const EncoderPart& e : best.parts) {
    std::printf(" %s %.1f ms (%d nodes", e.name, e.seconds * 1e3, e.nodes);
    if (e.madds > 0.0)
      std::printf(", %.1f G multiply-adds at %.0f G/s", e.madds * 1e-9, e.madds / e.seconds * 1e-9);
    std::printf("),");
  }
  std::printf("\n  its products by weights (values a row x rows, by the rows of X):");
  for (const auto& [shape, e] : best.shapes)
    std::printf(" %s %.1f ms (%d nodes, %.0f G/s),", shape.c_str(), e.seconds * 1e3, e.nodes,
                e.madds / e.seconds * 1e-9);
  std::printf("\n  the rest by operation:");
  for (const auto& [op, e] : best.ops)
    std::printf(" %s %.1f ms (%d nodes),", op.c_str(), e.seconds * 1e3, e.nodes);
  std::printf("\n");
}

}  // namespace

using reference_files::read_f32;

namespace {

std::vector<float> ten_seconds(const std::string& dir) {
  std::vector<float> speech = read_f32(dir + "speech_en.f32");
  if (speech.empty()) speech.assign(16000, 0.0f);
  std::vector<float> audio(160000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  return audio;
}

int transcribe_ten_seconds(transcribe_model* model, int threads, const std::vector<float>& audio) {
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != 0) return -1;
  const int rc = run_whisper_greedy(session, audio.data(), static_cast<int>(audio.size()));
  transcribe_session_free(session);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/whisper_fixtures/";
  std::string path = dir + "tiny-f16.gguf";
  std::vector<int> counts;
  bool memory_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--memory") {
      memory_only = true;
      continue;
    }
    char* end = nullptr;
    const long n = std::strtol(argv[i], &end, 10);
    if (end != argv[i] && *end == '\0') {
      counts.push_back(static_cast<int>(std::max(1L, n)));
    } else {
      path = argv[i];
    }
  }
  const int all = usable_cpus();
  const int memory_threads = counts.empty() ? 8 : counts[0];
  if (counts.empty()) counts = all > 8 ? std::vector<int>{1, 8, all} : std::vector<int>{1, all};
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  double rss_start = 0.0, peak = 0.0, rss_loaded = 0.0;
  resident_bytes(&rss_start, &peak);
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "cannot load %s (run the whisper_make_fixtures test first)\n", path.c_str());
    return 1;
  }
  if (memory_only) {
    resident_bytes(&rss_loaded, &peak);
    tensor_internal::reset_buffer_peak();
    const int threads = memory_threads;
    const int rc = transcribe_ten_seconds(model, threads, ten_seconds(dir));
    double rss_end = 0.0;
    resident_bytes(&rss_end, &peak);
    const tensor_internal::BufferTotals b = tensor_internal::buffer_totals();
    std::error_code ec;
    const double file = static_cast<double>(std::filesystem::file_size(path, ec));
    const double mb = 1e-6, used = peak - rss_start, activations = static_cast<double>(b.other_peak);
    std::printf(
        "whisper 10 s, %d thread(s), status %d (%s):\n  model file %.1f MB; engine weight buffers %.1f MB, "
        "its other buffers at most %.1f MB (activations and caches)\n  resident: %.1f MB before loading, "
        "%.1f "
        "MB loaded, peak %.1f MB; the run's peak less the start %.1f MB = %.2f x the file + %.1f MB of "
        "activations (limit 1.25 x)\n",
        threads, rc, path.c_str(), file * mb, static_cast<double>(b.weights) * mb, activations * mb,
        rss_start * mb, rss_loaded * mb, peak * mb, used * mb, file > 0 ? (used - activations) / file : 0.0,
        activations * mb);
    transcribe_model_free(model);
    return rc == 0 ? 0 : 1;
  }
  auto& m = *static_cast<w::WhisperModel*>(model);
  const auto& hp = m.hparams;
  // The PyTorch comparison writes the tiny test model's weights; beside any other it would mislead.
  [[maybe_unused]] const bool tiny_geometry = hp.enc_d_model == 384 && hp.enc_n_layers == 4;
  // Weight bytes a decode step reads: every decoder tensor except the cross projections (run once per
  // window) and the position table (a step reads one row of it), with the token embedding read
  // whole by the output head.
  double step_bytes = 0.0;
  for (ggml_tensor* t = ggml_get_first_tensor(m.weight_ctx); t; t = ggml_get_next_tensor(m.weight_ctx, t)) {
    const std::string name = ggml_get_name(t);
    if (name.rfind("dec.", 0) != 0 || name.find("cross_attn.k") != std::string::npos ||
        name.find("cross_attn.v.w") != std::string::npos || name == "dec.pos_emb.weight")
      continue;
    step_bytes += static_cast<double>(ggml_nbytes(t));
  }
  constexpr size_t kReadBlock = size_t{512} << 20;
  const int frames = hp.fe.nb_max_frames > 0 ? hp.fe.nb_max_frames : 3000;
  std::vector<float> mel(static_cast<size_t>(frames) * hp.num_mel_bins, 0.1f);
  const auto gemms =
      encoder_gemms(frames, hp.num_mel_bins, hp.enc_d_model, hp.enc_n_heads, hp.enc_ffn_dim, hp.enc_n_layers);
  std::printf("whisper encoder, one %d-frame window, E=%d L=%d (%s)\n", frames, hp.enc_d_model,
              hp.enc_n_layers, path.c_str());
  for (int threads : counts) {
    double flops = 0.0;
    for (const Gemm& g : gemms) flops += 2.0 * g.m * g.n * g.k * static_cast<double>(g.repeat);
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<w::WhisperSession*>(session);
    int32_t T = 0;
    w::encode(s, m, mel.data(), hp.num_mel_bins, frames, false, T);  // warm-up
    // The encoder and its bound take turns, each keeping its best (the bound its best per product), so
    // that a spell of load from elsewhere on the machine slows both, not one of them only.
    std::vector<double> gemm_best(gemms.size(), 1e30);
    double best = 1e30;
    for (int turn = 0; turn < kTurns; ++turn) {
      pravik::bench::settle();
      omp_set_num_threads(threads);
      for (size_t i = 0; i < gemms.size(); ++i)
        gemm_best[i] = std::min(gemm_best[i], gemm_seconds(gemms[i], 3));
      pravik::bench::settle();
      const double t0 = now_s();
      if (w::encode(s, m, mel.data(), hp.num_mel_bins, frames, false, T) != 0) {
        std::fprintf(stderr, "encoder failed\n");
        return 1;
      }
      best = std::min(best, now_s() - t0);
    }
    double bound = 0.0;
    for (size_t i = 0; i < gemms.size(); ++i) bound += gemm_best[i] * static_cast<double>(gemms[i].repeat);
    std::printf(
        "  %2d thread(s): encoder %8.1f ms, product bound %8.1f ms (%.1f GFLOP at %.1f GFLOP/s), ratio "
        "%.2f\n",
        threads, best * 1e3, bound * 1e3, flops * 1e-9, flops / bound * 1e-9, best / bound);
    print_encoder_profile(s, m, mel, frames);
    transcribe_session_free(session);
  }

  // A 10 s greedy transcription of the test sentence, repeated to fill the time.
  std::vector<float> speech = read_f32(dir + "speech_en.f32");
  if (speech.empty()) speech.assign(16000, 0.0f);
  std::vector<float> audio(160000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  for (size_t c = 0; c < counts.size(); ++c) {
    const int threads = counts[c];
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.temperature_increment = 0.0f;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "en";
    rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
    double best = 1e30;
    transcribe_timings tm;
    transcribe_timings_init(&tm);
    int rc = 0;
    int64_t steps = 0, step_us = 0;
    double cross_bytes = 0.0;
    // The memory bound and the run take turns too. The bound is read while the session's workers
    // sleep (they would slow the read while they still spin) over a block far larger than the caches.
    double read_s = 1e30;
    for (int turn = 0; turn < kTurns; ++turn) {
      pravik::bench::settle();
      read_s = std::min(read_s, pravik::bench::read_seconds(kReadBlock, threads));
      const double t0 = now_s();
      rc = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
      const double dt = now_s() - t0;
      if (dt < best) {
        best = dt;
        transcribe_get_timings(session, &tm);
        const auto& pf = static_cast<w::WhisperSession*>(session)->perf;
        steps = pf.step_compute.n;
        step_us = pf.step_build.us + pf.step_alloc.us + pf.step_compute.us + pf.step_tget.us + pf.step_cpu.us;
        // Every step's cross-attention reads the window's cross keys and values whole (their padded
        // capacity, the rows past the encoder's hidden by the mask).
        const auto& kv = static_cast<w::WhisperSession*>(session)->kv;
        cross_bytes = kv.cross_k != nullptr && kv.cross_v != nullptr
                          ? static_cast<double>(ggml_nbytes(kv.cross_k) + ggml_nbytes(kv.cross_v))
                          : 0.0;
      }
    }
    const double bound_ms = read_s * step_bytes / kReadBlock * 1e3;
    const double cross_ms = read_s * cross_bytes / kReadBlock * 1e3;
    const double step_ms = steps > 0 ? static_cast<double>(step_us) * 1e-3 / static_cast<double>(steps) : 0.0;
    std::printf(
        "whisper 10 s, %2d thread(s): stop to text %7.1f ms (mel %.1f, encode %.1f, decode %.1f), status %d, "
        "real-time factor %.3f; %lld decode steps, %.2f ms a step against a memory bound of %.2f ms (%.1f MB "
        "of weights read at %.1f GB/s), ratio %.2f; with the cross-attention keys and values (%.1f MB) %.2f "
        "ms, "
        "ratio %.2f\n",
        threads, best * 1e3, tm.mel_ms, tm.encode_ms, tm.decode_ms, rc, best / 10.0,
        static_cast<long long>(steps), step_ms, bound_ms, step_bytes * 1e-6, step_bytes / bound_ms * 1e-6,
        bound_ms > 0 ? step_ms / bound_ms : 0.0, cross_bytes * 1e-6, bound_ms + cross_ms,
        bound_ms + cross_ms > 0 ? step_ms / (bound_ms + cross_ms) : 0.0);
    // The same speech with the temperature fallback a dictation uses: a model whose greedy text is
    // judged too repetitive or too unlikely decodes it again, hotter; a bench model that does measures
    // re-decodes a user's real model rarely makes.
    print_step_profile(*static_cast<w::WhisperSession*>(session));
    transcribe_whisper_chunk_trace greedy;
    transcribe_whisper_chunk_trace_init(&greedy);
    transcribe_whisper_get_chunk_trace(session, 0, &greedy);
    transcribe_whisper_run_ext fallback_ext;
    transcribe_whisper_run_ext_init(&fallback_ext);
    rp.ext = reinterpret_cast<const transcribe_ext_header*>(&fallback_ext);
    const double f0 = now_s();
    const int frc = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double fallback_ms = (now_s() - f0) * 1e3;
    const auto& fpf = static_cast<w::WhisperSession*>(session)->perf;
    transcribe_whisper_chunk_trace trace;
    transcribe_whisper_chunk_trace_init(&trace);
    if (transcribe_whisper_n_chunk_traces(session) > 0 &&
        transcribe_whisper_get_chunk_trace(session, 0, &trace) == 0)
      std::printf(
          "  with the temperature fallback: %7.1f ms, status %d, %lld attempts (%lld decode steps); the "
          "chosen "
          "one at temperature %.1f, compression ratio %.2f, average log-probability %.2f, no-speech %.2f%s "
          "(the "
          "greedy attempt's: %.2f, %.2f; a fallback below -1 or above 2.4)\n",
          fallback_ms, frc, static_cast<long long>(fpf.prompt_compute.n),
          static_cast<long long>(fpf.step_compute.n), trace.temperature, trace.compression_ratio,
          trace.avg_logprob, trace.no_speech_prob, trace.skipped ? " (skipped as silent)" : "",
          greedy.compression_ratio, greedy.avg_logprob);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
#ifdef WHISPER_BENCH_PYTHON
  if (!tiny_geometry) {
    std::printf("(the PyTorch comparison is of the tiny geometry only)\n");
    return 0;
  }
  const std::string wtype = path.find("q8_0") != std::string::npos  ? "q8_0"
                            : path.find("f32") != std::string::npos ? "f32"
                                                                    : "f16";
  std::string cmd = std::string(WHISPER_BENCH_PYTHON) + " " + PRAVIK_SOURCE_DIR +
                    "/tools/whisper/bench_torch.py --wtype " + wtype + " --audio '" + dir + "speech_en.f32'";
  for (int threads : counts) cmd += " " + std::to_string(threads);
  std::fflush(stdout);
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "the PyTorch comparison did not run\n");
#endif
  return 0;
}
