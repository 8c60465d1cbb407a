// Tensor dumps with TRANSCRIBE_DUMP_DIR set: the files, their JSON description, owner-only modes,
// stage prefixes and the refusals. The variable is set before the first dump_init of the process.
#include "core/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "support/ci_skip.h"
#include "test_family.h"

using namespace transcribe;
namespace fs = std::filesystem;

namespace {

const std::string& dump_dir() {
  static const std::string dir = [] {
    std::string d = testfam::temp_dir("dumps");
    setenv("TRANSCRIBE_DUMP_DIR", d.c_str(), 1);
    return d;
  }();
  return dir;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct DumpTest : ::testing::Test {
  void SetUp() override {
    dump_dir();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(dump_init());
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(dump_enabled());
  }
};

}  // namespace

TEST_F(DumpTest, HostDumpWritesFloatsAndDescription) {
  const float data[6] = {1, 2, 3, 4, 5, 6.5f};
  const int64_t shape[2] = {2, 3};
  dump_host_f32("enc.in", data, 6, shape, 2, "prefill");
  const std::string base = dump_dir() + "/enc.in";
  ASSERT_TRUE(fs::exists(base + ".f32"));
  EXPECT_EQ(fs::file_size(base + ".f32"), sizeof(data));
  EXPECT_EQ(
      slurp(base + ".json"),
      "{\n  \"name\": \"enc.in\",\n  \"stage\": \"prefill\",\n  \"shape\": [2, 3],\n  \"dtype\": \"f32\",\n"
      "  \"layout\": \"row-major\",\n  \"min\": 1,\n  \"max\": 6.5,\n  \"mean\": 3.58333333,\n"
      "  \"source\": { \"kind\": \"cpp\" }\n}\n");
  for (const char* ext : {".f32", ".json"}) {
    struct stat st {};
    ASSERT_EQ(::stat((base + ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext << ": dumps hold the user's audio features";
  }
}

TEST_F(DumpTest, StagePrefixAndNaNStatistics) {
  dump_push_stage("stream.chunk.2.");
  const float data[3] = {1.0f, NAN, -2.0f};
  const int64_t shape[1] = {3};
  dump_host_f32("enc.out", data, 3, shape, 1, nullptr);
  dump_pop_stage();
  const std::string base = dump_dir() + "/stream.chunk.2.enc.out";
  ASSERT_TRUE(fs::exists(base + ".f32"));
  const std::string json = slurp(base + ".json");
  EXPECT_NE(json.find("\"name\": \"stream.chunk.2.enc.out\""), std::string::npos) << json;
  EXPECT_EQ(json.find("\"stage\""), std::string::npos);
  EXPECT_NE(json.find("\"min\": -2,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"max\": 1,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"mean\": null,"), std::string::npos) << json;
}

TEST_F(DumpTest, RefusalsWriteNothing) {
  const float data[6] = {0};
  const int64_t shape[2] = {2, 3};
  const int64_t bad_shape[2] = {2, 0};
  const struct {
    const char* name;
    int64_t count;
    const int64_t* shape;
    int n_shape;
    const char* message;
  } cases[] = {
      {"a/b", 6, shape, 2, "dump_host_f32: rejecting unsafe name \"a/b\""},
      {"tab\tname", 6, shape, 2, "dump_host_f32: rejecting unsafe name"},
      {"", 6, shape, 2, "dump_host_f32: rejecting unsafe name \"\""},
      {"mismatch", 5, shape, 2, "dump_host_f32(\"mismatch\"): shape product 6 != n_elem 5"},
      {"zero", 6, bad_shape, 2, "dump_host_f32(\"zero\"): non-positive shape[1]=0"},
      {"noshape", 6, nullptr, 0, "dump_host_f32(\"noshape\"): missing shape"},
      {"empty", 0, shape, 2, "dump_host_f32(\"empty\"): null data or zero elements"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    dump_host_f32(c.name, data, c.count, c.shape, c.n_shape, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("transcribe-debug: ") + c.message), std::string::npos) << err;
  }
  EXPECT_FALSE(fs::exists(dump_dir() + "/mismatch.f32"));
  EXPECT_FALSE(fs::exists(dump_dir() + "/zero.json"));
}

TEST_F(DumpTest, GraphTensorShapeDropsTrailingOnesAndRefusesF16) {
  if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot start its CPU backend yet");
  ggml_init_params ip{};
  ip.mem_size = 8 * ggml_tensor_overhead();
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  ASSERT_NE(ctx, nullptr);
  ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, 5, 1, 3, 1);
  ggml_tensor* h = ggml_new_tensor_1d(ctx, GGML_TYPE_F16, 4);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buffer, nullptr);
  float values[15];
  for (int i = 0; i < 15; ++i) values[i] = static_cast<float>(i);
  ggml_backend_tensor_set(t, values, 0, sizeof(values));
  dump_tensor("g.t", t, nullptr);
  const std::string json = slurp(dump_dir() + "/g.t.json");
  EXPECT_NE(json.find("\"shape\": [3, 1, 5],"), std::string::npos) << json;
  EXPECT_NE(json.find("\"max\": 14,"), std::string::npos) << json;
  EXPECT_EQ(fs::file_size(dump_dir() + "/g.t.f32"), sizeof(values));
  testing::internal::CaptureStderr();
  dump_tensor("g.h", h, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dump_tensor(\"g.h\"): only fp32 supported, got f16"),
            std::string::npos);
  testing::internal::CaptureStderr();
  dump_tensor("g.null", nullptr, nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("dump_tensor(\"g.null\"): null tensor"),
            std::string::npos);
  // Keeping a view marks the view and the tensor it shows.
  ggml_tensor* v = ggml_view_1d(ctx, t, 5, 0);
  ASSERT_NE(v, nullptr);
  dump_keep_tensor(v);
  EXPECT_TRUE(v->flags & GGML_TENSOR_FLAG_OUTPUT);
  EXPECT_TRUE(t->flags & GGML_TENSOR_FLAG_OUTPUT);
  ggml_backend_buffer_free(buffer);
  ggml_backend_free(cpu);
  ggml_free(ctx);
}

TEST_F(DumpTest, AnExistingLinkAtTheDumpPathIsNotFollowed) {
  const std::string victim = testfam::temp_dir("dump-victim") + "/victim.txt";
  { std::ofstream(victim) << "keep"; }
  fs::create_symlink(victim, dump_dir() + "/linked.f32");
  const float data[1] = {1};
  const int64_t shape[1] = {1};
  testing::internal::CaptureStderr();
  dump_host_f32("linked", data, 1, shape, 1, nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(slurp(victim), "keep");
}
