// Speed of the tensor engine against plain oneDNN in the same run: matrix products with F32, F16 and
// the quantized weight types (the K-quants only where K holds whole blocks of 256) at the shapes of a
// small speech encoder and its decoder step (one row: with the weights in the caches after the run
// before, and read from memory, as a step reads them), and fused attention
// against the two matrix products it contains (encoder self-attention, and the one-query decoder
// cross-attention). Figures are printed as ratios, never checked.
//   bench_tensor [--encoder] [--shape R,K,O ...] [--in-cache] [--type T ...] [--attention] [threads ...]
//   (default: 1, 8 and every CPU this process may use; --encoder: the many-row products only;
//   --shape: only these products, a shape of one row also with its weights from memory unless
//   --in-cache (a sweep over every thread count in minutes); --type: only
//   these weight types, by ggml_type_name; --attention: only the attention over many queries, at 6 and 16
//   heads)
#include <omp.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "../speech_bench.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "oneapi/dnnl/dnnl.h"
#include "weight_blocks.h"

namespace {

double best_seconds(const std::function<void()>& fn, double budget = 0.4) {
  fn();  // warm up
  std::vector<double> times;
  const auto start = std::chrono::steady_clock::now();
  while (times.size() < 5 ||
         (std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() < budget &&
          times.size() < 200)) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    times.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  // The fastest run: on a shared machine the others measure the other processes as much as this one.
  return *std::min_element(times.begin(), times.end());
}

// Several functions timed in turns, a short burst of each four times over, each keeping its best: a
// spell of load from elsewhere on the machine then slows all of them alike, not one of them only.
std::vector<double> best_in_turns(const std::vector<std::function<void()>>& fns) {
  std::vector<double> best(fns.size(), 1e30);
  for (int turn = 0; turn < 4; ++turn) {
    for (size_t i = 0; i < fns.size(); ++i) {
      pravik::bench::settle();
      best[i] = std::min(best[i], best_seconds(fns[i], 0.1));
    }
  }
  return best;
}

std::vector<float> random_floats(size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  std::vector<float> v(n);
  for (float& x : v) x = d(rng);
  return v;
}

// One graph on the CPU backend whose tensors all live in one allocating context.
struct Graph {
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  ggml_backend_t backend = nullptr;
  explicit Graph(size_t bytes, int threads) {
    ggml_init_params p{bytes, nullptr, false};
    ctx = ggml_init(p);
    backend = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(backend, threads);
  }
  ~Graph() {
    ggml_free(ctx);
    ggml_backend_free(backend);
  }
  void build(ggml_tensor* out) { build(std::vector<ggml_tensor*>{out}); }
  void build(const std::vector<ggml_tensor*>& outs) {
    gf = ggml_new_graph_custom(ctx, std::max<size_t>(GGML_DEFAULT_GRAPH_SIZE, 2 * outs.size()), false);
    for (ggml_tensor* out : outs) ggml_build_forward_expand(gf, out);
  }
  void run() {
    if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "compute failed: %s\n", ggml_get_last_error());
    }
  }
};

// A weight matrix in a buffer marked as holding weights, as a loaded model's are.
struct Weights {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  ggml_tensor* t = nullptr;
  Weights(ggml_backend_t backend, enum ggml_type type, int64_t K, int64_t M, const std::vector<float>& w) {
    ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(p);
    t = ggml_new_tensor_2d(ctx, type, K, M);
    buffer = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ggml_backend_buffer_set_usage(buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    const std::vector<uint8_t> bytes = pravik::bench::weight_blocks(type, w.data(), M, K);
    ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
  }
  ~Weights() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
};

const enum ggml_type kWeightTypes[] = {GGML_TYPE_F32,  GGML_TYPE_F16,  GGML_TYPE_Q8_0, GGML_TYPE_Q4_0,
                                       GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1, GGML_TYPE_Q4_K,
                                       GGML_TYPE_Q5_K, GGML_TYPE_Q6_K};

// The weight types timed (--type), all of kWeightTypes when empty.
std::vector<enum ggml_type> g_types;

// Whether each ratio is followed by the engine's own time (--shape), to set thread counts side by side.
bool g_engine_ms = false;

bool type_timed(enum ggml_type type) {
  return g_types.empty() || std::find(g_types.begin(), g_types.end(), type) != g_types.end();
}

// One line of product ratios: oneDNN's time per product, then its ratio to the engine's for each of
// kWeightTypes (engine[i]), with what the line measures.
void print_products(int64_t rows, int64_t K, int64_t out, int threads, double onednn,
                    const std::vector<double>& engine, const char* what) {
  std::printf("  %5lldx%lldx%-5lld threads %2d  oneDNN %8.4f ms", (long long)rows, (long long)K,
              (long long)out, threads, onednn * 1e3);
  for (size_t i = 0; i < std::size(kWeightTypes); ++i) {
    if (engine[i] > 0.0) {
      std::printf("  %s %.2f", ggml_type_name(kWeightTypes[i]), onednn / engine[i]);
      if (g_engine_ms) std::printf(" (%.4f ms)", engine[i] * 1e3);
    } else {  // rows that are no whole number of the type's blocks
      std::printf("  %s  -  ", ggml_type_name(kWeightTypes[i]));
    }
  }
  std::printf("   (%s)\n", what);
}

void bench_matmul(int threads, int64_t rows, int64_t K, int64_t out) {
  // GEMM terms: C[rows x out] = X[rows x K] * W[K x out]; in the engine mul_mat(W [K, out], X [K, rows]).
  const std::vector<float> w = random_floats((size_t)(K * out), 1), x = random_floats((size_t)(K * rows), 2);
  std::vector<float> c((size_t)(rows * out));
  omp_set_num_threads(threads);
  std::vector<std::unique_ptr<Graph>> graphs;
  std::vector<std::unique_ptr<Weights>> weights;
  std::vector<std::function<void()>> runs = {
      [&] { dnnl_sgemm('N', 'T', rows, out, K, 1.0f, x.data(), K, w.data(), K, 0.0f, c.data(), out); }};
  std::vector<bool> timed;
  for (enum ggml_type type : kWeightTypes) {
    timed.push_back(K % ggml_blck_size(type) == 0 && type_timed(type));
    if (!timed.back()) continue;
    graphs.push_back(std::make_unique<Graph>((size_t)(K * rows * 4 + rows * out * 4) + (16 << 20), threads));
    Graph& g = *graphs.back();
    weights.push_back(std::make_unique<Weights>(g.backend, type, K, out, w));
    ggml_tensor* tx = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, K, rows);
    std::memcpy(tx->data, x.data(), x.size() * 4);
    g.build(ggml_mul_mat(g.ctx, weights.back()->t, tx));
    runs.push_back([&g] { g.run(); });
  }
  const std::vector<double> t = best_in_turns(runs);
  std::vector<double> engine;
  for (size_t i = 0, next = 1; i < timed.size(); ++i) engine.push_back(timed[i] ? t[next++] : 0.0);
  print_products(rows, K, out, threads, t[0], engine, "oneDNN time / engine time");
}

// One row against weights that come from memory, as a decoder step's do (tens of megabytes pass
// between two uses of one matrix): as many copies of the matrix as fill twice the last-level cache,
// multiplied one after another, for oneDNN in a loop and for the engine as the nodes of one graph
// (whose workers stay awake between nodes, as in a step). Times are per product.
void bench_matmul_from_memory(int threads, int64_t K, int64_t out) {
  const std::vector<float> w = random_floats((size_t)(K * out), 1), x = random_floats((size_t)K, 2);
  const size_t fill = (size_t)std::max(sysconf(_SC_LEVEL3_CACHE_SIZE), 32L << 20) * 2;
  auto copies_of = [&](size_t bytes) { return std::max<size_t>(2, (fill + bytes - 1) / bytes); };
  omp_set_num_threads(threads);
  const size_t f32_copies = copies_of(w.size() * sizeof(float));
  std::vector<std::vector<float>> wc(f32_copies, w);
  std::vector<float> c((size_t)out);
  std::vector<std::function<void()>> runs = {[&] {
    for (const std::vector<float>& wi : wc)
      dnnl_sgemm('N', 'T', 1, out, K, 1.0f, x.data(), K, wi.data(), K, 0.0f, c.data(), out);
  }};
  std::vector<double> per_run = {(double)f32_copies};
  std::vector<std::unique_ptr<Graph>> graphs;
  std::vector<std::unique_ptr<Weights>> weights;
  for (enum ggml_type type : kWeightTypes) {
    // F32, F16 and Q8_0 only (the other types' steps are timed by bench_tensor_few_rows): twice the
    // last-level cache of copies for every type would take gigabytes.
    if (K % ggml_blck_size(type) != 0 || !type_timed(type) ||
        (type != GGML_TYPE_F32 && type != GGML_TYPE_F16 && type != GGML_TYPE_Q8_0)) {
      runs.push_back([] {});
      per_run.push_back(-1.0);
      continue;
    }
    const size_t n = copies_of(ggml_row_size(type, K) * (size_t)out);
    graphs.push_back(std::make_unique<Graph>(n * (size_t)(out * 4 + K * 4 + 1024) + (16 << 20), threads));
    Graph& g = *graphs.back();
    // Each product its own right-hand side, so that none is grouped with the next (a step groups
    // only the few that read one input).
    std::vector<ggml_tensor*> outs;
    for (size_t i = 0; i < n; ++i) {
      ggml_tensor* tx = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, K);
      std::memcpy(tx->data, x.data(), x.size() * 4);
      weights.push_back(std::make_unique<Weights>(g.backend, type, K, out, w));
      outs.push_back(ggml_mul_mat(g.ctx, weights.back()->t, tx));
    }
    g.build(outs);
    runs.push_back([&g] { g.run(); });
    per_run.push_back((double)n);
  }
  std::vector<double> t = best_in_turns(runs);
  for (size_t i = 0; i < t.size(); ++i) t[i] /= per_run[i];
  print_products(1, K, out, threads, t[0], {t.begin() + 1, t.end()}, "the same, weights from memory");
}

// H heads of 64 over 1500 keys: 6 at Whisper tiny's width, 16 at medium's.
void bench_attention(int threads, int64_t queries, enum ggml_type kv_type, int64_t H = 6) {
  const int64_t N = 1500, D = 64;
  const std::vector<float> q = random_floats((size_t)(D * queries * H), 3),
                           k = random_floats((size_t)(D * N * H), 4),
                           v = random_floats((size_t)(D * N * H), 5);
  // The two products the attention contains, per head: scores = Q K^T and out = P V.
  std::vector<float> s((size_t)(queries * N)), o((size_t)(queries * D));
  omp_set_num_threads(threads);
  const auto dnnl = [&] {
    for (int64_t h = 0; h < H; ++h) {
      dnnl_sgemm('N', 'T', queries, N, D, 0.125f, q.data() + h * queries * D, D, k.data() + h * N * D, D,
                 0.0f, s.data(), N);
      dnnl_sgemm('N', 'N', queries, D, N, 1.0f, s.data(), N, v.data() + h * N * D, D, 0.0f, o.data(), D);
    }
  };
  Graph g((size_t)(D * N * H * 4 * 4) + (16 << 20), threads);
  ggml_tensor* tq = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, D, queries, H);
  ggml_tensor* tk = ggml_new_tensor_3d(g.ctx, kv_type, D, N, H);
  ggml_tensor* tv = ggml_new_tensor_3d(g.ctx, kv_type, D, N, H);
  std::memcpy(tq->data, q.data(), q.size() * 4);
  if (kv_type == GGML_TYPE_F16) {
    ggml_fp32_to_fp16_row(k.data(), (ggml_fp16_t*)tk->data, (int64_t)k.size());
    ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)tv->data, (int64_t)v.size());
  } else {
    std::memcpy(tk->data, k.data(), k.size() * 4);
    std::memcpy(tv->data, v.data(), v.size() * 4);
  }
  g.build(ggml_flash_attn_ext(g.ctx, tq, tk, tv, nullptr, 0.125f, 0.0f, 0.0f));
  const std::vector<double> times = best_in_turns({dnnl, [&] { g.run(); }});
  const double t_dnnl = times[0], t = times[1];
  std::printf(
      "  flash_attn_ext %4lldq x %lldk x %lld x %lld heads (%s k, v), threads %2d: engine %8.3f ms, its two "
      "products in oneDNN %8.3f ms, time ratio %.2f\n",
      (long long)queries, (long long)N, (long long)D, (long long)H, ggml_type_name(kv_type), threads, t * 1e3,
      t_dnnl * 1e3, t / t_dnnl);
}

// One query per head over a decoder's F16 key/value caches whose rows hold every key/value head side
// by side (8 heads of 128 over 1024 positions, 16 query heads sharing them in pairs), so one head's
// rows lie far apart; 24 layers' caches in one graph, so that they come from memory as in a step.
// Against the two products per query head and layer in oneDNN on dense F32 copies.
void bench_attention_cache(int threads) {
  const int64_t N = 1024, D = 128, Hk = 8, H = 16, L = 24;
  const std::vector<float> q = random_floats((size_t)(D * H), 6),
                           k = random_floats((size_t)(D * N * Hk * L), 7),
                           v = random_floats((size_t)(D * N * Hk * L), 8);
  std::vector<float> s((size_t)N), o((size_t)D);
  omp_set_num_threads(threads);
  const auto dnnl = [&] {
    for (int64_t l = 0; l < L; ++l) {
      for (int64_t h = 0; h < H; ++h) {
        const float* kh = k.data() + (l * Hk + h / (H / Hk)) * N * D;
        const float* vh = v.data() + (l * Hk + h / (H / Hk)) * N * D;
        dnnl_sgemm('N', 'T', 1, N, D, 0.088f, q.data() + h * D, D, kh, D, 0.0f, s.data(), N);
        dnnl_sgemm('N', 'N', 1, D, N, 1.0f, s.data(), N, vh, D, 0.0f, o.data(), D);
      }
    }
  };
  Graph g((size_t)(D * N * Hk * L * 2 * 2 + D * H * 4 * (L + 1)) + (16 << 20), threads);
  ggml_tensor* tq = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, D, 1, H);
  std::memcpy(tq->data, q.data(), q.size() * 4);
  ggml_tensor* kc = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F16, D * Hk, N, L);
  ggml_tensor* vc = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F16, D * Hk, N, L);
  ggml_fp32_to_fp16_row(k.data(), (ggml_fp16_t*)kc->data, (int64_t)k.size());
  ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)vc->data, (int64_t)v.size());
  ggml_tensor* out = nullptr;
  for (int64_t l = 0; l < L; ++l) {
    ggml_tensor* tk = ggml_view_3d(g.ctx, kc, D, N, Hk, kc->nb[1], (size_t)D * 2, (size_t)l * kc->nb[2]);
    ggml_tensor* tv = ggml_view_3d(g.ctx, vc, D, N, Hk, vc->nb[1], (size_t)D * 2, (size_t)l * vc->nb[2]);
    ggml_tensor* a = ggml_flash_attn_ext(g.ctx, tq, tk, tv, nullptr, 0.088f, 0.0f, 0.0f);
    out = out ? ggml_add(g.ctx, out, a) : a;
  }
  g.build(out);
  const std::vector<double> times = best_in_turns({dnnl, [&] { g.run(); }});
  const double t_dnnl = times[0], t = times[1];
  std::printf(
      "  flash_attn_ext    1q x %lldk x %lld x %lld heads over %lld layers' caches of %lld interleaved f16 "
      "heads, "
      "threads %2d: engine %8.3f ms, two products per head in oneDNN %8.3f ms, time ratio %.2f\n",
      (long long)N, (long long)D, (long long)H, (long long)L, (long long)Hk, threads, t * 1e3, t_dnnl * 1e3,
      t / t_dnnl);
}

}  // namespace

// CPUs this process may run on (its affinity mask).
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return (int)std::max(1u, std::thread::hardware_concurrency());
}

int main(int argc, char** argv) {
  ggml_time_init();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is measured, also into a file
  const int all = usable_cpus();
  std::vector<int> counts;
  bool encoder_only = false;    // --encoder: the many-row products alone
  bool attention_only = false;  // --attention: the attention over many queries alone
  bool step_only = false;       // --step-attention: a decoder step's attention alone
  bool in_cache_only = false;   // --in-cache: no one-row products from memory
  std::vector<std::array<int64_t, 3>> shapes;
  for (int i = 1; i < argc; ++i) {
    long long r = 0, k = 0, o = 0;
    if (std::strcmp(argv[i], "--encoder") == 0) {
      encoder_only = true;
    } else if (std::strcmp(argv[i], "--attention") == 0) {
      attention_only = true;
    } else if (std::strcmp(argv[i], "--step-attention") == 0) {
      step_only = true;
    } else if (std::strcmp(argv[i], "--in-cache") == 0) {
      in_cache_only = true;
    } else if (std::strcmp(argv[i], "--shape") == 0 && i + 1 < argc &&
               std::sscanf(argv[i + 1], "%lld,%lld,%lld", &r, &k, &o) == 3 && r > 0 && k > 0 && o > 0) {
      shapes.push_back({r, k, o});
      g_engine_ms = true;
      ++i;
    } else if (std::strcmp(argv[i], "--type") == 0 && i + 1 < argc) {
      const char* name = argv[++i];
      const auto it = std::find_if(std::begin(kWeightTypes), std::end(kWeightTypes), [&](enum ggml_type t) {
        return std::strcmp(ggml_type_name(t), name) == 0;
      });
      if (it == std::end(kWeightTypes)) {
        std::fprintf(stderr, "unknown weight type %s\n", name);
        return 2;
      }
      g_types.push_back(*it);
    } else if (argv[i][0] == '-') {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    } else {
      counts.push_back(std::max(1, std::atoi(argv[i])));
    }
  }
  if (counts.empty()) counts = all > 8 ? std::vector<int>{1, 8, all} : std::vector<int>{1, all};
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  std::printf("tensor engine benchmark (%d usable CPUs, load average %.1f; best of repeated runs)\n", all,
              load[0]);
  if (!shapes.empty() || attention_only || step_only) {
    for (int threads : counts) {
      for (const auto& [rows, K, out] : shapes) {
        bench_matmul(threads, rows, K, out);
        if (rows == 1 && !in_cache_only) bench_matmul_from_memory(threads, K, out);
      }
      if (attention_only) {
        for (int64_t heads : {6, 16}) {
          bench_attention(threads, 1500, GGML_TYPE_F32, heads);
          bench_attention(threads, 1500, GGML_TYPE_F16, heads);
        }
      }
      if (step_only) {
        bench_attention(threads, 1, GGML_TYPE_F16);
        bench_attention_cache(threads);
      }
    }
    return 0;
  }
  std::printf("matrix products, rows x K x outputs (encoder, then decoder step and logits):\n");
  for (int threads : counts) {
    bench_matmul(threads, 1500, 384, 384);
    bench_matmul(threads, 384, 384, 1536);
    bench_matmul(threads, 1500, 384, 1536);
    bench_matmul(threads, 1500, 1536, 384);
    bench_matmul(threads, 1500, 1024, 1024);  // a wider encoder's, whose rows hold whole K-quant blocks
    if (encoder_only) continue;
    for (int64_t out : {384, 1536, 51865}) {
      bench_matmul(threads, 1, 384, out);
      bench_matmul_from_memory(threads, 384, out);
    }
  }
  if (encoder_only) return 0;
  std::printf("attention:\n");
  for (int threads : counts) {
    bench_attention(threads, 1500, GGML_TYPE_F32);  // encoder self-attention
    bench_attention(threads, 1500, GGML_TYPE_F16);
    bench_attention(threads, 1, GGML_TYPE_F16);  // a decoder step over an F16 cross cache
    bench_attention_cache(threads);              // a decoder step over its own F16 cache
  }
  return 0;
}
