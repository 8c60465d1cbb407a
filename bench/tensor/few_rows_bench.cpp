// Speed of matrix products with few activation rows (a decoder step, or a few sequences decoded
// together) against the time the same threads take just to read the weights once: such a product
// is bound by that read when the two are close. Shapes are those of two speech decoders (a 1024-wide
// one with its 151,936-token head, a 3072-wide one with its 131,072-token head); several layers'
// matrices are multiplied in one graph so that the weights never fit in the cache. Printed, never
// checked.
//   bench_tensor_few_rows [--decoder] [--type T] [--rows N] [threads ...]
// (threads by default 1, 4 and every CPU this process may use; --decoder times the 1024-wide decoder
// alone, --type one weight type, by its name as ggml_type_name gives it, --rows one row count)
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "../speech_bench.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "weight_blocks.h"

namespace {

// Turns of the product and of the read of its weights, each figure the best of its turns.
constexpr int kTurns = 3;

struct Shape {
  int64_t depth, out;  // values a row, rows
};

struct Case {
  const char* name;
  std::vector<Shape> layer;  // the products of one layer
  int layers;
};

double best_seconds(const std::function<void()>& fn, int runs) {
  fn();  // warm up
  double best = 1e30;
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

// Cheap deterministic values in [-1, 1): generating hundreds of millions with a library engine
// would take longer than the benchmark.
void fill_random(std::vector<float>& v, uint32_t seed) {
  uint32_t s = seed * 2654435761u + 1u;
  for (float& x : v) {
    s = s * 1664525u + 1013904223u;
    x = static_cast<float>(s >> 8) * (1.0f / 8388608.0f) - 1.0f;
  }
}

int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// Every weight of a case in one buffer marked as weights (as a loaded model's are), and a graph of
// all its products over `cols` activation rows.
struct Bench {
  ggml_backend_t backend = nullptr;
  ggml_context* wctx = nullptr;
  ggml_backend_buffer_t wbuf = nullptr;
  ggml_context* ctx = nullptr;
  ggml_cgraph* gf = nullptr;
  size_t weight_bytes = 0;

  Bench(const Case& c, ggml_type type, int64_t cols) {
    backend = ggml_backend_cpu_init();
    size_t n_weights = 0;
    for (int l = 0; l < c.layers; ++l) n_weights += c.layer.size();
    ggml_init_params wp{ggml_tensor_overhead() * (n_weights + 1), nullptr, true};
    wctx = ggml_init(wp);
    std::vector<ggml_tensor*> ws;
    for (int l = 0; l < c.layers; ++l)
      for (const Shape& s : c.layer) ws.push_back(ggml_new_tensor_2d(wctx, type, s.depth, s.out));
    wbuf = ggml_backend_alloc_ctx_tensors(wctx, backend);
    if (wbuf == nullptr) return;
    ggml_backend_buffer_set_usage(wbuf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    std::vector<float> f;
    std::vector<uint8_t> bytes;
    uint32_t seed = 1;
    for (ggml_tensor* t : ws) {
      f.resize(static_cast<size_t>(t->ne[0] * t->ne[1]));
      fill_random(f, seed++);
      bytes = pravik::bench::weight_blocks(type, f.data(), t->ne[1], t->ne[0]);
      ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
      weight_bytes += ggml_nbytes(t);
    }
    ggml_init_params p{ggml_tensor_overhead() * (2 * n_weights + 8) + ggml_graph_overhead() + (64 << 20),
                       nullptr, false};
    ctx = ggml_init(p);
    gf = ggml_new_graph(ctx);
    std::vector<std::pair<int64_t, ggml_tensor*>> inputs;
    for (ggml_tensor* w : ws) {
      ggml_tensor* x = nullptr;
      for (auto& in : inputs)
        if (in.first == w->ne[0]) x = in.second;
      if (x == nullptr) {
        x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, w->ne[0], cols);
        std::vector<float> xv(static_cast<size_t>(w->ne[0] * cols));
        fill_random(xv, 99);
        std::memcpy(x->data, xv.data(), xv.size() * sizeof(float));
        inputs.emplace_back(w->ne[0], x);
      }
      ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w, x));
    }
  }
  ~Bench() {
    if (ctx) ggml_free(ctx);
    if (wbuf) ggml_backend_buffer_free(wbuf);
    if (wctx) ggml_free(wctx);
    if (backend) ggml_backend_free(backend);
  }
  bool ok() const { return wbuf != nullptr && gf != nullptr; }
  double run(int threads) {
    ggml_backend_cpu_set_n_threads(backend, threads);
    return best_seconds(
        [&] {
          if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS)
            std::fprintf(stderr, "compute failed: %s\n", ggml_get_last_error());
        },
        7);
  }
};

}  // namespace

int main(int argc, char** argv) {
  ggml_time_init();
  const int all = usable_cpus();
  std::vector<int> counts;
  bool decoder_only = false;
  std::string only_type;
  int64_t only_rows = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--decoder") {
      decoder_only = true;
    } else if (a == "--type" && i + 1 < argc) {
      only_type = argv[++i];
    } else if (a == "--rows" && i + 1 < argc) {
      only_rows = std::atoll(argv[++i]);
    } else {
      counts.push_back(std::max(1, std::atoi(argv[i])));
    }
  }
  if (counts.empty()) counts = all > 4 ? std::vector<int>{1, 4, all} : std::vector<int>{1, all};
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  std::printf("few-row products (%d usable CPUs, load average %.1f; best of %d turns of 7 runs)\n", all,
              load[0], kTurns);
  std::printf(
      "time / read = the product's time over the time the same threads take to read its weights once\n");

  // 1024 wide: q, k, v, o, gate+up, down of one layer; 3072 wide likewise (with its own widths).
  const std::vector<Case> cases = {
      {"1024-wide decoder, 8 layers",
       {{1024, 2048}, {1024, 1024}, {1024, 1024}, {2048, 1024}, {1024, 6144}, {3072, 1024}},
       8},
      {"1024-wide head, 151936 tokens", {{1024, 151936}}, 1},
      {"3072-wide decoder, 2 layers",
       {{3072, 4096}, {3072, 1024}, {3072, 1024}, {4096, 3072}, {3072, 18432}, {9216, 3072}},
       2},
      {"3072-wide head, 131072 tokens", {{3072, 131072}}, 1},
  };
  for (const Case& c : cases) {
    if (decoder_only && &c != &cases[0]) break;
    // F32 (products through the GEMM library) for comparison where it fits a shared machine.
    // Every reduced-precision type on the first decoder, the common two on the larger shapes.
    std::vector<ggml_type> types = {GGML_TYPE_Q8_0, GGML_TYPE_F16};
    if (&c == &cases[0]) {
      types.insert(types.end(), {GGML_TYPE_Q4_0, GGML_TYPE_Q4_1, GGML_TYPE_Q5_0, GGML_TYPE_Q5_1,
                                 GGML_TYPE_Q4_K, GGML_TYPE_Q5_K, GGML_TYPE_Q6_K, GGML_TYPE_F32});
    }
    for (ggml_type type : types) {
      if (!only_type.empty() && only_type != ggml_type_name(type)) continue;
      const std::vector<int64_t> row_counts =
          only_rows > 0 ? std::vector<int64_t>{only_rows} : std::vector<int64_t>{1, 4};
      for (int64_t cols : row_counts) {
        Bench b(c, type, cols);
        if (!b.ok()) {
          std::printf("%s %s: no memory for the weights\n", c.name, ggml_type_name(type));
          continue;
        }
        for (int threads : counts) {
          // The product and the read in turns, each keeping its best: on a loaded machine either may
          // lose its core for a while, and a ratio of two figures taken once swings by half.
          double t = 1e30, read = 1e30;
          for (int turn = 0; turn < kTurns; ++turn) {
            t = std::min(t, b.run(threads));
            read = std::min(read, pravik::bench::read_seconds(b.weight_bytes, threads));
          }
          std::printf(
              "  %-30s %-4s x %lld row(s), %2d thread(s): %8.2f ms for %7.1f MB (%5.1f GB/s); read %7.2f ms "
              "(%5.1f GB/s); time / read %.2f\n",
              c.name, ggml_type_name(type), static_cast<long long>(cols), threads, t * 1e3,
              static_cast<double>(b.weight_bytes) / 1e6, static_cast<double>(b.weight_bytes) / t / 1e9,
              read * 1e3, static_cast<double>(b.weight_bytes) / read / 1e9, t / read);
        }
      }
    }
  }
  return 0;
}
