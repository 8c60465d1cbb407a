// The device registry, backends, buffers, tensor data access, the scheduler's allocation and reuse,
// thread pools through the registry's procedures, and the abort and evaluation callbacks.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

#include "ggml-alloc.h"
#include "ggml-metal.h"
#include "ggml-thread-abort.h"
#include "support/sanitizer.h"
#include "test_util.h"

using namespace tensor_test;

namespace {

TEST(Registry, HasOneCpuDeviceWithProperties) {
  ggml_time_init();
  ASSERT_EQ(ggml_backend_dev_count(), 1u);
  ggml_backend_dev_t dev = ggml_backend_dev_get(0);
  ASSERT_NE(dev, nullptr);
  EXPECT_EQ(ggml_backend_dev_get(1), nullptr);
  EXPECT_EQ(ggml_backend_dev_type(dev), GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_STREQ(ggml_backend_dev_name(dev), "CPU");
  EXPECT_STREQ(ggml_backend_reg_name(ggml_backend_dev_backend_reg(dev)), "CPU");
  ggml_backend_dev_props props;
  ggml_backend_dev_get_props(dev, &props);
  EXPECT_STREQ(props.name, "CPU");
  EXPECT_NE(props.description, nullptr);
  EXPECT_GT(props.memory_total, 0u);
  EXPECT_EQ(props.type, GGML_BACKEND_DEVICE_TYPE_CPU);
  EXPECT_EQ(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_GPU, nullptr), nullptr);
  ggml_backend_t b = ggml_backend_dev_init(dev, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(ggml_backend_name(b), "CPU");
  EXPECT_TRUE(ggml_backend_is_cpu(b));
  EXPECT_FALSE(ggml_backend_is_metal(b));
  EXPECT_FALSE(ggml_backend_metal_supports_family(b, 7));
  EXPECT_EQ(ggml_backend_get_device(b), dev);
  ggml_backend_free(b);
  const int64_t t0 = ggml_time_us();
  EXPECT_GE(ggml_time_us(), t0);
}

TEST(Registry, ProceduresForThreadsAndThreadPools) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_dev_get(0));
  auto set_threads =
      (ggml_backend_set_n_threads_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads");
  auto tp_new = (ggml_threadpool_new_t)ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_new");
  auto tp_free = (ggml_threadpool_free_t)ggml_backend_reg_get_proc_address(reg, "ggml_threadpool_free");
  auto set_tp = (ggml_backend_cpu_set_threadpool_t)ggml_backend_reg_get_proc_address(
      reg, "ggml_backend_cpu_set_threadpool");
  ASSERT_TRUE(set_threads && tp_new && tp_free && set_tp);
  EXPECT_EQ(ggml_backend_reg_get_proc_address(reg, "no_such_function"), nullptr);
  // A graph computes the same with a thread count set, or a thread pool attached.
  for (int mode = 0; mode < 2; ++mode) {
    Harness h(1);
    ggml_threadpool_params params = ggml_threadpool_params_default(3);
    ggml_threadpool* tp = nullptr;
    if (mode == 0) {
      set_threads(h.backend, 3);
    } else {
      tp = tp_new(&params);
      ASSERT_NE(tp, nullptr);
      set_tp(h.backend, tp);
    }
    const Host x = random_host(64, 64);
    const Host got = h.run(ggml_scale(h.ctx, h.input(x), 2.0f));
    for (int64_t i = 0; i < x.n(); ++i) ASSERT_EQ(got.v[(size_t)i], 2.0f * x.v[(size_t)i]);
    set_tp(h.backend, nullptr);
    tp_free(tp);
  }
}

TEST(Buffers, AllocateContextTensorsSetGetClearAndCopy) {
  ggml_backend_t b = ggml_backend_cpu_init();
  ggml_init_params p{8 * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_set_name(ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10), "a");
  ggml_tensor* c = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 10);
  ggml_tensor* v = ggml_view_1d(ctx, a, 4, 2 * sizeof(float));
  EXPECT_EQ(ggml_get_tensor(ctx, "a"), a);
  EXPECT_EQ(ggml_get_tensor(ctx, "missing"), nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, b);
  ASSERT_NE(buf, nullptr);
  ggml_backend_buffer_set_usage(buf, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  EXPECT_EQ(ggml_backend_buffer_get_usage(buf), GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
  EXPECT_GE(ggml_backend_buffer_get_size(buf), 80u);
  ASSERT_NE(v->data, nullptr);
  ggml_backend_buffer_clear(buf, 0);
  float vals[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ggml_backend_tensor_set(a, vals, 0, sizeof(vals));
  float got[4];
  ggml_backend_tensor_get(v, got, 0, sizeof(got));
  EXPECT_EQ(got[0], 2.0f);
  EXPECT_EQ(got[3], 5.0f);
  ggml_backend_tensor_copy(a, c);
  float back[10];
  ggml_backend_tensor_get(c, back, 0, sizeof(back));
  EXPECT_EQ(back[9], 9.0f);
  // A range past the tensor is refused without touching memory.
  ggml_clear_last_error();
  ggml_backend_tensor_set(a, vals, 8, sizeof(vals));
  EXPECT_NE(std::string(ggml_get_last_error()).find("past"), std::string::npos);
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(b);
}

TEST(Scheduler, ReusesIntermediateMemoryAndKeepsOutputs) {
  Harness h(2);
  // A chain of 40 element-wise steps over 1 MiB tensors must not need 40 MiB.
  const Host x = random_host(256, 1024);
  ggml_tensor* cur = h.input(x);
  ggml_tensor* early = nullptr;
  for (int i = 0; i < 40; ++i) {
    cur = ggml_scale(h.ctx, cur, 1.0f);
    if (i == 5) {
      early = cur;
      ggml_set_output(early);
    }
  }
  h.extra = {early};
  const Host got = h.run(cur);
  expect_near(got, x, 0.0f, "chain");
  expect_near(Harness::read(early), x, 0.0f, "output kept");
  EXPECT_LT(ggml_backend_sched_get_buffer_size(h.sched, h.backend), (size_t)8 << 20);
}

TEST(Scheduler, AnOutputThatIsAViewKeepsItsSourceAlive) {
  Harness h(1);
  const Host x = random_host(64, 64);
  ggml_tensor* in = h.input(x);
  ggml_tensor* doubled = ggml_scale(h.ctx, in, 2.0f);
  ggml_tensor* out = ggml_reshape_1d(h.ctx, doubled, 64 * 64);  // the output is a view
  // Later work of the same size that would like to reuse doubled's memory.
  ggml_tensor* later = in;
  for (int i = 0; i < 4; ++i) later = ggml_scale(h.ctx, later, -1.0f);
  h.extra = {later};
  const Host got = h.run(out);
  for (int64_t i = 0; i < x.n(); ++i) ASSERT_EQ(got.v[(size_t)i], 2.0f * x.v[(size_t)i]) << i;
}

TEST(Scheduler, AnElementWiseNodeTakesTheRoomOfAnOperandThatDiesWithIt) {
  Harness h(2);
  const int64_t K = 64, M = 48, N = 40;
  const Host xh = random_host(K, N, 1, 1, 1), wh = random_host(K, M, 1, 1, 2),
             bh = random_host(M, 1, 1, 1, 3);
  ggml_tensor* x = h.input(xh);
  ggml_tensor* w = h.input(wh);
  ggml_tensor* b = h.input(bh);
  // A product, its bias and its activation: one room for the three.
  ggml_tensor* mm = ggml_mul_mat(h.ctx, w, x);
  ggml_tensor* sum = ggml_add(h.ctx, mm, b);
  ggml_tensor* act = ggml_gelu_erf(h.ctx, sum);
  // A product read again after its sum: the sum needs a room of its own; the later node may take the
  // sum's.
  ggml_tensor* mm2 = ggml_mul_mat(h.ctx, w, x);
  ggml_tensor* sum2 = ggml_add(h.ctx, mm2, b);
  ggml_tensor* twice = ggml_add(h.ctx, sum2, mm2);
  // An output, a soft-max (not element-wise) and an operand read through a transposed view of itself
  // keep their rooms.
  ggml_tensor* shown = ggml_scale(h.ctx, x, 2.0f);
  ggml_set_output(shown);
  ggml_tensor* after_shown = ggml_gelu_erf(h.ctx, shown);
  ggml_tensor* scores = ggml_scale(h.ctx, x, 0.5f);
  ggml_tensor* probs = ggml_soft_max(h.ctx, scores);
  ggml_tensor* square = ggml_scale(h.ctx, ggml_mul_mat(h.ctx, w, w), 1.0f);  // M x M
  ggml_tensor* crossed = ggml_mul(h.ctx, square, ggml_transpose(h.ctx, square));
  h.extra = {twice, shown, after_shown, probs, crossed};
  const Host got = h.run(act);

  EXPECT_EQ(sum->data, mm->data);
  EXPECT_EQ(act->data, sum->data);
  EXPECT_NE(sum2->data, mm2->data);
  EXPECT_EQ(twice->data, sum2->data);
  EXPECT_NE(after_shown->data, shown->data);
  EXPECT_NE(probs->data, scores->data);
  EXPECT_NE(crossed->data, square->data);

  // The values of nodes computed in place are those of nodes computed apart.
  Host prod(M, N);
  prod.each([&](int64_t m, int64_t n, int64_t, int64_t) {
    double acc = 0;
    for (int64_t k = 0; k < K; ++k) acc += (double)wh.at(k, m) * xh.at(k, n);
    prod.at(m, n) = (float)acc;
  });
  Host want_act(M, N), want_twice(M, N);
  want_act.each([&](int64_t m, int64_t n, int64_t, int64_t) {
    const double v = prod.at(m, n) + bh.at(m, 0);
    want_act.at(m, n) = (float)(0.5 * v * std::erfc(-v / std::sqrt(2.0)));
    want_twice.at(m, n) = (float)(v + prod.at(m, n));
  });
  expect_near(got, want_act, 1e-4f, "bias then GELU in place");
  expect_near(Harness::read(twice), want_twice, 1e-4f, "sum and product");
  const Host sq = Harness::read(square), cr = Harness::read(crossed);
  for (int64_t i = 0; i < M; ++i)
    for (int64_t j = 0; j < M; ++j) ASSERT_EQ(cr.at(i, j), sq.at(i, j) * sq.at(j, i)) << i << "," << j;
}

TEST(Scheduler, ComputesAGraphTwiceAndAfterReset) {
  Harness h(1);
  const Host x = random_host(16, 4);
  ggml_tensor* in = h.input(x);
  ggml_tensor* out = ggml_sqr(h.ctx, ggml_add(h.ctx, in, in));
  ggml_set_output(out);
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, out);
  ASSERT_TRUE(ggml_backend_sched_reserve(h.sched, gf));
  for (int round = 0; round < 3; ++round) {
    ggml_backend_sched_reset(h.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf));
    ggml_backend_tensor_set(in, x.v.data(), 0, x.v.size() * 4);
    ASSERT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_SUCCESS);
    const Host got = Harness::read(out);
    for (int64_t i = 0; i < x.n(); ++i)
      ASSERT_FLOAT_EQ(got.v[(size_t)i], 4 * x.v[(size_t)i] * x.v[(size_t)i]);
  }
}

TEST(Scheduler, EvalCallbackSeesNodesAndCanStop) {
  Harness h(1);
  struct Seen {
    int asked = 0, got = 0;
  } seen;
  auto cb = [](ggml_tensor* t, bool ask, void* ud) {
    Seen* s = (Seen*)ud;
    if (ask) {
      s->asked++;
      return true;
    }
    s->got++;
    return std::string(t->name) != "stop_here";
  };
  ggml_backend_sched_set_eval_callback(h.sched, cb, &seen);
  ggml_tensor* a = ggml_set_name(ggml_scale(h.ctx, h.input(Host(4)), 1.0f), "stop_here");
  ggml_tensor* b = ggml_scale(h.ctx, a, 2.0f);
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, b);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf));
  for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_ABORTED);
  EXPECT_EQ(seen.got, 1);
}

TEST(Scheduler, AbortCallbackStopsTheComputation) {
  Harness h(1);
  ggml_backend_cpu_set_abort_callback(
      h.backend, [](void*) { return true; }, nullptr);
  ggml_tensor* out = ggml_scale(h.ctx, h.input(Host(4)), 2.0f);
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, out);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf));
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_ABORTED);
}

// A thread's own abort reaches every graph that thread computes whose backend has none, between
// its nodes: the nodes before the stop are done, those after it are not. The backend's own
// callback, where set, is the one asked; once removed, graphs run to the end.
TEST(Scheduler, TheThreadsAbortStopsItsGraphsBetweenNodes) {
  Harness h(2);
  Host in(64);
  for (auto& v : in.v) v = 1.0f;
  ggml_tensor* x = h.input(in);
  std::vector<ggml_tensor*> chain;
  for (int i = 0; i < 8; ++i) {
    x = i % 2 ? ggml_sqr(h.ctx, x) : ggml_scale(h.ctx, x, 2.0f);
    ggml_set_output(x);
    chain.push_back(x);
  }
  ggml_cgraph* gf = ggml_new_graph(h.ctx);
  ggml_build_forward_expand(gf, chain.back());
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(h.sched, gf));
  struct Poll {
    int calls = 0, stop_at = 1 << 30;
    static bool ask(void* p) {
      auto* c = static_cast<Poll*>(p);
      return ++c->calls >= c->stop_at;
    }
  };
  const std::vector<float> unset(64, -7.0f);
  auto compute = [&](Poll& poll) {
    h.upload_inputs();
    for (ggml_tensor* t : chain) ggml_backend_tensor_set(t, unset.data(), 0, unset.size() * sizeof(float));
    ggml_cpu_set_thread_abort_callback(&Poll::ask, &poll);
    const ggml_status st = ggml_backend_sched_graph_compute(h.sched, gf);
    ggml_cpu_set_thread_abort_callback(nullptr, nullptr);
    return st;
  };
  Poll whole;
  ASSERT_EQ(compute(whole), GGML_STATUS_SUCCESS);
  ASSERT_GE(whole.calls, 3) << "the graph was not asked between its nodes";
  EXPECT_EQ(Harness::read(chain.back()).v[0], 1073741824.0f);

  Poll stopped;
  stopped.stop_at = 2;
  EXPECT_EQ(compute(stopped), GGML_STATUS_ABORTED);
  EXPECT_EQ(stopped.calls, 2);
  EXPECT_EQ(Harness::read(chain.front()).v[0], 2.0f) << "the node before the stop";
  EXPECT_EQ(Harness::read(chain.back()).v[0], -7.0f) << "a node after the stop ran";

  // The backend's own callback is the one asked.
  ggml_backend_cpu_set_abort_callback(
      h.backend, [](void*) { return false; }, nullptr);
  Poll ignored;
  ignored.stop_at = 1;
  EXPECT_EQ(compute(ignored), GGML_STATUS_SUCCESS);
  EXPECT_EQ(ignored.calls, 0);
  ggml_backend_cpu_set_abort_callback(h.backend, nullptr, nullptr);
  // Removed, it stops nothing.
  h.upload_inputs();
  EXPECT_EQ(ggml_backend_sched_graph_compute(h.sched, gf), GGML_STATUS_SUCCESS);
  EXPECT_EQ(Harness::read(chain.back()).v[0], 1073741824.0f);
}

TEST(Scheduler, AGraphWithUnallocatedTensorsFailsOnDirectCompute) {
  ggml_backend_t b = ggml_backend_cpu_init();
  ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* out = ggml_scale(ctx, ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 4), 2.0f);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);
  EXPECT_EQ(ggml_backend_graph_compute(b, gf), GGML_STATUS_FAILED);
  EXPECT_NE(std::string(ggml_get_last_error()).find("no data"), std::string::npos);
  ggml_free(ctx);
  ggml_backend_free(b);
}

TEST(Scheduler, ComputesWithAnAllocatingContext) {
  ggml_init_params p{1 << 20, nullptr, false};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* a = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
  for (int i = 0; i < 3; ++i) ggml_set_f32_1d(a, i, (float)i);
  ggml_tensor* out = ggml_add1(ctx, a, ggml_new_f32(ctx, 10.0f));
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, out);
  EXPECT_EQ(ggml_graph_compute_with_ctx(ctx, gf, 2), GGML_STATUS_SUCCESS);
  EXPECT_EQ(ggml_get_f32_1d(out, 2), 12.0f);
  EXPECT_EQ(ggml_graph_node(gf, -1), out);
  EXPECT_EQ(ggml_graph_node(gf, 100), nullptr);
  ggml_free(ctx);
}

TEST(Logging, CallbackReceivesErrors) {
  struct Sink {
    int errors = 0;
  } sink;
  ggml_log_set(
      [](enum ggml_log_level level, const char*, void* ud) {
        if (level == GGML_LOG_LEVEL_ERROR) ((Sink*)ud)->errors++;
      },
      &sink);
  ggml_init_params p{ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  EXPECT_EQ(ggml_new_tensor_1d(ctx, (enum ggml_type)99, 4), nullptr);
  ggml_log_set(nullptr, nullptr);
  EXPECT_EQ(sink.errors, 1);
  EXPECT_STREQ(ggml_type_name(GGML_TYPE_Q4_K), "q4_K");
  EXPECT_STREQ(ggml_type_name((enum ggml_type)99), "NONE");
  ggml_free(ctx);
}

// A convolution's working room that the system cannot map (the address space used up) fails the
// graph with a message naming the node and saying that memory ran out, at one thread and at four,
// instead of ending the program. In a process of its own, whose address space is capped once the graph's own
// memory is in place; its exit code says how the graph ended.
[[noreturn]] void compute_out_of_address_space(int threads) {
  Harness h(threads);
  // 72 taps over 198 x 198 pixels: 11 MB of gathered columns, mapped for the node.
  ggml_tensor* conv = ggml_conv_2d(h.ctx, h.input(random_host(3, 3, 8, 8, 1)),
                                   h.input(random_host(200, 200, 8, 1, 2)), 1, 1, 0, 0, 1, 1);
  ggml_set_output(conv);
  ggml_cgraph* gf = ggml_new_graph_custom(h.ctx, h.graph_size, false);
  ggml_build_forward_expand(gf, conv);
  if (!ggml_backend_sched_alloc_graph(h.sched, gf)) std::_Exit(2);
  for (Upload& u : h.uploads) ggml_backend_tensor_set(u.t, u.bytes.data(), 0, u.bytes.size());
  long pages = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
    std::fclose(f);
  }
  const rlim_t limit = (rlim_t)pages * 4096 + (rlim_t{4} << 20);
  const rlimit cap{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &cap) != 0) std::_Exit(3);
  const ggml_status status = ggml_backend_sched_graph_compute(h.sched, gf);
  std::fprintf(stderr, "status %d: %s\n", (int)status, ggml_get_last_error());
  std::_Exit(status == GGML_STATUS_FAILED ? 0 : 1);
}

// Sizes within a page or a huge page of the largest size_t once wrapped to a few bytes when rounded
// up: the buffer came back with its full size and a mapping of one huge page at most behind it.
TEST(OutOfMemory, SizesWhoseRoundingWouldWrapAreRefused) {
  ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
  for (const size_t size : {SIZE_MAX, SIZE_MAX - 100, SIZE_MAX - 4096, SIZE_MAX - (size_t{2} << 20)}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    EXPECT_EQ(ggml_backend_buft_alloc_buffer(buft, size), nullptr);
    ggml_init_params p{size, nullptr, false};
    EXPECT_EQ(ggml_init(p), nullptr);
  }
}

TEST(OutOfMemory, ARoomThatCannotBeMappedFailsTheGraph) {
  if (pravik::testing::kAddressSanitizer) return;  // its shadow memory takes the address space first
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(testing::Message() << threads << " threads");
    EXPECT_EXIT(compute_out_of_address_space(threads), testing::ExitedWithCode(0),
                "status -?[0-9]+: graph compute: node .* failed: out of memory");
  }
}

}  // namespace
