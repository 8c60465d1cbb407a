// Speed of the tensor engine against plain oneDNN in the same run: matrix products with F32, F16 and
// Q8_0 weights at the shapes of a small speech encoder, and fused attention against the two matrix
// products it contains. Figures are printed as ratios (higher is better for products), never checked.
#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <thread>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "oneapi/dnnl/dnnl.h"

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
  void build(ggml_tensor* out) {
    gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, out);
  }
  void run() {
    if (ggml_backend_graph_compute(backend, gf) != GGML_STATUS_SUCCESS) {
      std::fprintf(stderr, "compute failed: %s\n", ggml_get_last_error());
    }
  }
};

ggml_tensor* weights(ggml_context* ctx, enum ggml_type type, int64_t K, int64_t M,
                     const std::vector<float>& w) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, type, K, M);
  if (type == GGML_TYPE_F32) {
    std::memcpy(t->data, w.data(), w.size() * 4);
  } else {
    ggml_quantize_chunk(type, w.data(), t->data, 0, M, K, nullptr);
  }
  return t;
}

void bench_matmul(int threads, int64_t rows, int64_t K, int64_t out) {
  // GEMM terms: C[rows x out] = X[rows x K] * W[K x out]; in the engine mul_mat(W [K, out], X [K, rows]).
  const std::vector<float> w = random_floats((size_t)(K * out), 1), x = random_floats((size_t)(K * rows), 2);
  std::vector<float> c((size_t)(rows * out));
  omp_set_num_threads(threads);
  const double t_dnnl = best_seconds(
      [&] { dnnl_sgemm('N', 'T', rows, out, K, 1.0f, x.data(), K, w.data(), K, 0.0f, c.data(), out); });
  std::printf("  %5lldx%lldx%-5lld threads %2d  oneDNN %8.3f ms", (long long)rows, (long long)K,
              (long long)out, threads, t_dnnl * 1e3);
  for (enum ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
    Graph g((size_t)(K * out * 4 + K * rows * 4 + rows * out * 4) + (16 << 20), threads);
    ggml_tensor* tw = weights(g.ctx, type, K, out, w);
    ggml_tensor* tx = ggml_new_tensor_2d(g.ctx, GGML_TYPE_F32, K, rows);
    std::memcpy(tx->data, x.data(), x.size() * 4);
    g.build(ggml_mul_mat(g.ctx, tw, tx));
    const double t = best_seconds([&] { g.run(); });
    std::printf("  %s %.2f", ggml_type_name(type), t_dnnl / t);
  }
  std::printf("   (ratio = oneDNN time / engine time; want >= 0.8 for f32, >= 0.5 others)\n");
}

void bench_attention(int threads) {
  const int64_t N = 1500, D = 64, H = 6;
  const std::vector<float> q = random_floats((size_t)(D * N * H), 3),
                           k = random_floats((size_t)(D * N * H), 4),
                           v = random_floats((size_t)(D * N * H), 5);
  // The two products the attention contains, per head: scores = Q K^T and out = P V.
  std::vector<float> s((size_t)(N * N)), o((size_t)(N * D));
  omp_set_num_threads(threads);
  const double t_dnnl = best_seconds([&] {
    for (int64_t h = 0; h < H; ++h) {
      dnnl_sgemm('N', 'T', N, N, D, 0.125f, q.data() + h * N * D, D, k.data() + h * N * D, D, 0.0f, s.data(),
                 N);
      dnnl_sgemm('N', 'N', N, D, N, 1.0f, s.data(), N, v.data() + h * N * D, D, 0.0f, o.data(), D);
    }
  });
  Graph g((size_t)(D * N * H * 4 * 4) + (16 << 20), threads);
  ggml_tensor* tq = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F32, D, N, H);
  ggml_tensor* tk = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F16, D, N, H);
  ggml_tensor* tv = ggml_new_tensor_3d(g.ctx, GGML_TYPE_F16, D, N, H);
  std::memcpy(tq->data, q.data(), q.size() * 4);
  ggml_fp32_to_fp16_row(k.data(), (ggml_fp16_t*)tk->data, (int64_t)k.size());
  ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t*)tv->data, (int64_t)v.size());
  g.build(ggml_flash_attn_ext(g.ctx, tq, tk, tv, nullptr, 0.125f, 0.0f, 0.0f));
  const double t = best_seconds([&] { g.run(); });
  std::printf(
      "  flash_attn_ext %lldq x %lldk x %lld x %lld heads, threads %2d: engine %8.3f ms, its two products in "
      "oneDNN %8.3f ms, time ratio %.2f (want <= 3)\n",
      (long long)N, (long long)N, (long long)D, (long long)H, threads, t * 1e3, t_dnnl * 1e3, t / t_dnnl);
}

}  // namespace

int main() {
  ggml_time_init();
  const int all = (int)std::max(1u, std::thread::hardware_concurrency());
  double load[1] = {0.0};
  if (getloadavg(load, 1) != 1) load[0] = -1.0;
  std::printf("tensor engine benchmark (%d hardware threads, load average %.1f; best of repeated runs)\n",
              all, load[0]);
  std::printf("matrix products, rows x K x outputs:\n");
  const std::vector<int> counts = all > 4 ? std::vector<int>{1, 4, all} : std::vector<int>{1, all};
  for (int threads : counts) {
    bench_matmul(threads, 1500, 384, 384);
    bench_matmul(threads, 384, 384, 1536);
    bench_matmul(threads, 1500, 384, 1536);
  }
  std::printf("attention:\n");
  for (int threads : counts) bench_attention(threads);
  return 0;
}
