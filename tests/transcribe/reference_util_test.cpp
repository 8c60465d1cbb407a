// The family tests' one-graph helper: the outputs it hands back are host copies taken while the
// graph's buffers live, an intermediate asked for keeps its own values rather than the buffer a
// later node reused, and an output it cannot copy as floats is a test failure, not a bad read.
#include "reference_util.h"

#include <ggml-backend.h>
#include <ggml.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

struct CpuGraph {
  ggml_backend* cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ggml_context* ctx = nullptr;
  CpuGraph() {
    ggml_init_params ip{};
    ip.mem_size = 16 * ggml_tensor_overhead() + ggml_graph_overhead();
    ip.no_alloc = true;
    ctx = ggml_init(ip);
  }
  ~CpuGraph() {
    ggml_free(ctx);
    if (cpu != nullptr) ggml_backend_free(cpu);
  }
};

TEST(ReferenceGraph, IntermediateAndFinalOutputsAreCopiedWithTheirOwnValues) {
  CpuGraph g;
  ASSERT_NE(g.cpu, nullptr);
  ggml_tensor* in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 4);
  ggml_set_input(in);
  // Once `next` has read `twice`, a later node may take over its buffer unless it is kept for the
  // reader.
  ggml_tensor* twice = ggml_scale(g.ctx, in, 2.0f);
  ggml_tensor* next = ggml_scale(g.ctx, twice, 3.0f);
  ggml_tensor* last = ggml_add(g.ctx, ggml_scale(g.ctx, next, 0.5f), in);
  ggml_cgraph* graph = ggml_new_graph(g.ctx);
  ggml_build_forward_expand(graph, last);
  const std::vector<float> x = {1.0f, -2.0f, 0.5f, 4.0f};
  const std::vector<std::vector<float>> out = transcribe_test::compute_graph(
      {g.cpu}, graph, {twice, last},
      [&] { ggml_backend_tensor_set(in, x.data(), 0, x.size() * sizeof(float)); });
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], (std::vector<float>{2.0f, -4.0f, 1.0f, 8.0f}));
  EXPECT_EQ(out[1], (std::vector<float>{4.0f, -8.0f, 2.0f, 16.0f}));
}

TEST(ReferenceGraph, AnOutputThatIsNotFloatIsAFailureAndNothingIsRead) {
  CpuGraph g;
  ASSERT_NE(g.cpu, nullptr);
  ggml_tensor* in = ggml_new_tensor_1d(g.ctx, GGML_TYPE_F32, 4);
  ggml_set_input(in);
  ggml_tensor* index = ggml_argmax(g.ctx, ggml_reshape_2d(g.ctx, in, 4, 1));
  ggml_cgraph* graph = ggml_new_graph(g.ctx);
  ggml_build_forward_expand(graph, index);
  bool filled = false;
  std::vector<std::vector<float>> out;
  EXPECT_NONFATAL_FAILURE(
      out = transcribe_test::compute_graph({g.cpu}, graph, {index}, [&] { filled = true; }),
      "contiguous F32");
  EXPECT_TRUE(out.empty());
  EXPECT_FALSE(filled);
  // A graph that was never built gives nothing either.
  EXPECT_TRUE(transcribe_test::compute_graph_output({g.cpu}, nullptr, in, [] {}).empty());
}

}  // namespace
