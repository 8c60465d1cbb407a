// The weight helpers on a GGUF file the test writes: host reads of F32 tensors, checked lookups
// with their type and shape messages, streaming tensor data into backend buffers, and the F16 to
// F32 promotion of pointwise-convolution weights on the CPU.
#include <gtest/gtest.h>

#include "core/backend.h"
#include "core/gguf_meta.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "gguf.h"
#include "support/ci_skip.h"
#include "test_family.h"

using namespace transcribe;

namespace {

struct WeightsTest : ::testing::Test {
  std::string path;
  ModelFile file;
  ggml_context* weights = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  BackendChoice choice;

  void SetUp() override {
    if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
    path = testfam::temp_dir("weights") + "/w.gguf";
    ASSERT_TRUE(testfam::write_gguf(path, testfam::GgufSpec{}, [](gguf_context* g) {
      static ggml_context* ctx = nullptr;  // tensor data must live until the file is written
      if (ctx != nullptr) ggml_free(ctx);
      ggml_init_params ip{};
      ip.mem_size = 1 << 16;
      ctx = ggml_init(ip);
      ggml_tensor* h = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 3, 2);
      ggml_set_name(h, "conv.pw");
      auto* d = static_cast<ggml_fp16_t*>(h->data);
      for (int i = 0; i < 6; ++i) d[i] = ggml_fp32_to_fp16(0.5f * static_cast<float>(i));
      gguf_add_tensor(g, h);
      ggml_tensor* c = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, 4, 3, 2);
      ggml_set_name(c, "cube");
      for (int i = 0; i < 24; ++i) static_cast<float*>(c->data)[i] = static_cast<float>(i);
      gguf_add_tensor(g, c);
    }));
    ASSERT_EQ(open_model_gguf(file, path.c_str()), 0);
    ASSERT_EQ(init_model_backend(1, nullptr, "test", choice), 0);
  }
  void TearDown() override {
    safe_buffer_free(buffer);
    if (weights) ggml_free(weights);
    free_backend_choice(choice);
  }
  // Creates the file's tensors (same names, types and extents) without data and allocates them.
  void make_weights() {
    ggml_init_params ip{};
    ip.mem_size = 8 * ggml_tensor_overhead();
    ip.no_alloc = true;
    weights = ggml_init(ip);
    for (int64_t i = 0; i < gguf_get_n_tensors(file.gguf); ++i) {
      int64_t ne[4] = {1, 1, 1, 1};
      const int n = gguf_get_tensor_n_dims(file.gguf, i);
      for (int d = 0; d < n; ++d) ne[d] = gguf_get_tensor_ne(file.gguf, i, d);
      ggml_tensor* t = ggml_new_tensor(weights, gguf_get_tensor_type(file.gguf, i), n, ne);
      ggml_set_name(t, gguf_get_tensor_name(file.gguf, i));
    }
    buffer = ggml_backend_alloc_ctx_tensors(weights, choice.primary);
    ASSERT_NE(buffer, nullptr);
  }
};

}  // namespace

TEST_F(WeightsTest, HostReadsOfF32Tensors) {
  std::vector<float> out = {9};
  EXPECT_EQ(read_f32_tensor_host(file.gguf, path, "test.weight", 4, "test", out), 0);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 3, 4}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_f32_tensor_host(file.gguf, path, "absent", 0, "test", out), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "an absent tensor is not an error";
  EXPECT_TRUE(out.empty());
  testing::internal::CaptureStderr();
  EXPECT_EQ(read_f32_tensor_host(file.gguf, path, "conv.pw", 0, "test", out), 2);
  EXPECT_EQ(read_f32_tensor_host(file.gguf, path, "test.weight", 5, "test", out), 3);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("test: tensor \"conv.pw\" has type 1, expected F32 (0)"), std::string::npos) << err;
  EXPECT_NE(err.find("test: tensor \"test.weight\" has 4 elements, expected 5"), std::string::npos) << err;
}

TEST_F(WeightsTest, CheckedLookupsNameWhatIsWrong) {
  make_weights();
  const int f32[] = {GGML_TYPE_F32};
  const int f16_q8[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0};
  const int64_t cube[] = {4, 3, 2};
  EXPECT_NE(get_weight_checked(weights, "cube", f32, 1, cube, 3, "fam"), nullptr);
  const struct {
    const char* name;
    const int* types;
    size_t n_types;
    size_t n_ne;
    const char* message;
  } cases[] = {
      {"nothing", f32, 1, 3, "fam: missing tensor \"nothing\""},
      {"cube", f16_q8, 2, 3, "fam: tensor \"cube\" type mismatch: expected one of {f16,q8_0}, got f32"},
      {"cube", f32, 0, 3, "type mismatch: expected one of {}"},
      {"cube", f32, 1, 2, "fam: tensor \"cube\" has unexpected non-1 ne[2]=2 (rank too high)"},
      {"cube", f32, 1, 5, "fam: bad expected_ne size 5 for \"cube\""},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(get_weight_checked(weights, c.name, c.types, c.n_types, cube, c.n_ne, "fam"), nullptr)
        << c.message;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  const int64_t wrong[] = {4, 2, 2};
  testing::internal::CaptureStderr();
  EXPECT_EQ(get_weight_checked(weights, "cube", f32, 1, wrong, 3, "fam"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("shape mismatch: expected ne[1]=2, got 3"),
            std::string::npos);
}

TEST_F(WeightsTest, TensorDataStreamsIntoBuffersAndMissingTensorsFail) {
  make_weights();
  ASSERT_EQ(load_gguf_tensor_data(path, file.gguf, weights, "test"), 0);
  float cube[24];
  ggml_backend_tensor_get(ggml_get_tensor(weights, "cube"), cube, 0, sizeof(cube));
  EXPECT_EQ(cube[23], 23.0f);
  ggml_new_tensor_1d(weights, GGML_TYPE_F32, 2);
  ggml_set_name(ggml_get_tensor(weights, ""), "extra");
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_gguf_tensor_data(path, file.gguf, weights, "test"), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("test: tensor \"extra\" not in gguf data"),
            std::string::npos);
  testing::internal::CaptureStderr();
  EXPECT_EQ(load_gguf_tensor_data(path + ".gone", file.gguf, weights, "test"), 4);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("failed to reopen"), std::string::npos);
}

TEST_F(WeightsTest, PointwiseWeightsArePromotedToF32OnTheCpu) {
  make_weights();
  ASSERT_EQ(load_gguf_tensor_data(path, file.gguf, weights, "test"), 0);
  ggml_tensor* slot = ggml_get_tensor(weights, "conv.pw");
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buf = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(promote_conv_pw_f32(choice, {{&slot, slot}}, "fam", &ctx, &buf), 0);
  EXPECT_NE(
      testing::internal::GetCapturedStderr().find("fam: promoted 1 conv pointwise weights from F16 → F32"),
      std::string::npos);
  ASSERT_NE(ctx, nullptr);
  EXPECT_EQ(slot->type, GGML_TYPE_F32);
  EXPECT_STREQ(ggml_get_name(slot), "conv.pw");
  EXPECT_EQ(slot->ne[0], 3);
  EXPECT_EQ(slot->ne[1], 2);
  float values[6];
  ggml_backend_tensor_get(slot, values, 0, sizeof(values));
  EXPECT_FLOAT_EQ(values[5], 2.5f);
  safe_buffer_free(buf);
  ggml_free(ctx);
  // Nothing to do off the CPU or without slots.
  ggml_context* none = nullptr;
  EXPECT_EQ(promote_conv_pw_f32(choice, {}, "fam", &none, &buf), 0);
  EXPECT_EQ(none, nullptr);
}
