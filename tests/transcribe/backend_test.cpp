// Backend choice on this machine (a CPU and no GPU): automatic and CPU requests succeed, every
// GPU request answers "requested but not available", bad requests and foreign device handles are
// refused; plus the environment switches and the device queries of the C interface.
#include "core/backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ggml-backend.h"
#include "support/ci_skip.h"
#include "test_family.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

int choose(int32_t request, const ggml_backend_device* device, std::string* err,
           BackendChoice* out = nullptr) {
  BackendChoice choice;
  testing::internal::CaptureStderr();
  const int rc = init_model_backend(request, device, "test", choice);
  *err = testing::internal::GetCapturedStderr();
  if (out != nullptr) {
    *out = choice;
  } else {
    free_backend_choice(choice);
  }
  return rc;
}

}  // namespace

TEST(BackendRequests, GpuRequestsAreNotAvailableHere) {
  const struct {
    int32_t request;
    const char* name;
  } cases[] = {{2, "metal"}, {3, "vulkan"}, {5, "cuda"}, {6, "rocm"}};
  for (const auto& c : cases) {
    std::string err;
    BackendChoice choice;
    EXPECT_EQ(choose(c.request, nullptr, &err, &choice), 8) << c.name;
    EXPECT_NE(err.find(std::string("test: ") + c.name + " backend requested but not available"),
              std::string::npos)
        << err;
    EXPECT_EQ(choice.primary, nullptr);
    EXPECT_TRUE(choice.backends.empty());
  }
}

TEST(BackendRequests, InvalidRequestsAndForeignHandles) {
  std::string err;
  EXPECT_EQ(choose(7, nullptr, &err), 1);
  EXPECT_NE(err.find("test: invalid transcribe_backend_request value 7"), std::string::npos) << err;
  EXPECT_EQ(choose(-1, nullptr, &err), 1);
  int not_a_device = 0;
  const auto* fake = reinterpret_cast<const ggml_backend_device*>(&not_a_device);
  EXPECT_EQ(choose(7, fake, &err), 1);
  EXPECT_NE(err.find("invalid transcribe_backend_request value 7"), std::string::npos) << err;
  EXPECT_EQ(choose(0, fake, &err), 1);
  EXPECT_NE(err.find("test: device handle is not registered with this runtime"), std::string::npos) << err;
}

TEST(BackendRequests, AutomaticAndCpuUseTheCpu) {
  if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot start its CPU backend yet");
  for (int32_t request : {0, 1, 4}) {
    std::string err;
    BackendChoice choice;
    ASSERT_EQ(choose(request, nullptr, &err, &choice), 0) << request << err;
    EXPECT_EQ(choice.kind, KIND_CPU);
    ASSERT_FALSE(choice.backends.empty());
    EXPECT_EQ(choice.backends.back(), choice.primary) << "the CPU is last";
    EXPECT_EQ(choice.request, request);
    free_backend_choice(choice);
  }
  // The CPU device handle itself: accepted for automatic and CPU, refused for Metal.
  const transcribe_device* dev = nullptr;
  for (size_t i = 0; i < transcribe_device_count(); ++i) {
    const transcribe_device* d = transcribe_device_get(static_cast<int>(i));
    if (device_backend_kind(reinterpret_cast<ggml_backend_device*>(const_cast<transcribe_device*>(d))) ==
        KIND_CPU) {
      dev = d;
    }
  }
  ASSERT_NE(dev, nullptr);
  const auto* cpu = reinterpret_cast<const ggml_backend_device*>(dev);
  std::string err;
  BackendChoice choice;
  ASSERT_EQ(choose(1, cpu, &err, &choice), 0) << err;
  EXPECT_EQ(choice.backends.size(), 1u) << "no second CPU backend";
  free_backend_choice(choice);
  EXPECT_EQ(choose(2, cpu, &err), 1);
  EXPECT_NE(err.find("test: selected cpu device does not match requested metal backend"), std::string::npos)
      << err;
}

TEST(BackendRequests, ModelLoadHonoursTheRequest) {
  if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot write GGUF files yet");
  testfam::register_for_tests();
  const std::string path = testfam::temp_dir("backend-load") + "/m.gguf";
  ASSERT_TRUE(testfam::write_gguf(path, testfam::GgufSpec{}));
  for (uint32_t request : {0u, 1u, 2u, 3u, 4u, 5u, 6u}) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = request;
    transcribe_model* model = nullptr;
    testing::internal::CaptureStderr();
    const int rc = transcribe_model_load_file(path.c_str(), &p, &model);
    testing::internal::GetCapturedStderr();
    const bool gpu = request == 2 || request == 3 || request == 5 || request == 6;
    EXPECT_EQ(rc, gpu ? 8 : 0) << request;
    EXPECT_EQ(model == nullptr, gpu);
    transcribe_model_free(model);
  }
  // A device handle from the interface: used for CPU requests, refused for a GPU request.
  const transcribe_device* cpu = nullptr;
  for (size_t i = 0; i < transcribe_device_count(); ++i) {
    transcribe_device_info info;
    transcribe_device_info_init(&info);
    const transcribe_device* d = transcribe_device_get(static_cast<int>(i));
    if (transcribe_device_get_info(d, &info) == 0 && std::string(info.backend) == "cpu") cpu = d;
  }
  ASSERT_NE(cpu, nullptr);
  for (uint32_t request : {0u, 1u, 5u}) {
    transcribe_model_load_params p;
    transcribe_model_load_params_init(&p);
    p.backend = request;
    p.device = cpu;
    transcribe_model* model = nullptr;
    testing::internal::CaptureStderr();
    const int rc = transcribe_model_load_file(path.c_str(), &p, &model);
    const std::string err = testing::internal::GetCapturedStderr();
    if (request == 5) {
      EXPECT_EQ(rc, 1);
      EXPECT_NE(err.find("testfam: selected cpu device does not match requested cuda backend"),
                std::string::npos)
          << err;
    } else {
      ASSERT_EQ(rc, 0) << err;
      EXPECT_EQ(transcribe_model_device(model), cpu);
    }
    transcribe_model_free(model);
  }
  testfam::unregister_for_tests();
}

TEST(Devices, QueriesAndInfo) {
  EXPECT_EQ(transcribe_init_backends_default(), 0);
  EXPECT_EQ(transcribe_device_get(-1), nullptr);
  const size_t n = transcribe_device_count();
  EXPECT_EQ(transcribe_device_get(static_cast<int>(n)), nullptr);
  transcribe_device_info info;
  transcribe_device_info_init(&info);
  int not_a_device = 0;
  EXPECT_EQ(transcribe_device_get_info(reinterpret_cast<const transcribe_device*>(&not_a_device), &info), 1);
  if (n == 0) PRAVIK_SKIP_UNLESS_CI("the tensor engine registers no device yet");
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 0);
  EXPECT_NE(info.name, nullptr);
  EXPECT_STRNE(info.name, "");
  EXPECT_NE(info.description, nullptr);
  EXPECT_STREQ(info.backend, "cpu");
  EXPECT_EQ(info.type, 0);
  // A 32-byte record receives the three names only.
  transcribe_device_info_init(&info);
  info.struct_size = 32;
  info.memory_total = 12345;
  ASSERT_EQ(transcribe_device_get_info(transcribe_device_get(0), &info), 0);
  EXPECT_EQ(info.memory_total, 12345u);
}

TEST(KindNames, RegistryPrefixesAndTypes) {
  const struct {
    int type;
    const char* reg;
    int32_t kind;
  } cases[] = {
      {0, "CPU", KIND_CPU},        {3, "BLAS", KIND_ACCEL}, {1, "Metal", KIND_METAL}, {1, "MTL0", KIND_METAL},
      {2, "Vulkan0", KIND_VULKAN}, {1, "CUDA", KIND_CUDA},  {1, "ROCm", KIND_ROCM},   {1, "SYCL", KIND_SYCL},
      {1, "Other", KIND_GPU},      {1, nullptr, KIND_GPU},  {9, "CPU", KIND_UNKNOWN},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_kind_of_registry(c.type, c.reg), c.kind) << (c.reg ? c.reg : "null");
  EXPECT_STREQ(backend_name(KIND_ROCM), "rocm");
  EXPECT_STREQ(backend_name(42), "unknown");
  EXPECT_EQ(device_backend_kind(nullptr), KIND_UNKNOWN);
}

TEST(EnvSwitches, FlagRule) {
  const struct {
    const char* value;
    bool expected;
  } cases[] = {{nullptr, false}, {"", false},   {"0", false},   {"00", false},
               {"1", true},      {"yes", true}, {"false", true}};
  for (const auto& c : cases) {
    if (c.value == nullptr) {
      unsetenv("TRANSCRIBE_TEST_FLAG");
    } else {
      setenv("TRANSCRIBE_TEST_FLAG", c.value, 1);
    }
    EXPECT_EQ(env_flag("TRANSCRIBE_TEST_FLAG"), c.expected) << (c.value ? c.value : "unset");
  }
  unsetenv("TRANSCRIBE_TEST_FLAG");
}

TEST(EnvSwitches, FlashSwitchesForceWins) {
  bool a = true, b = true;
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  apply_flash_attn_env(a, b);
  EXPECT_FALSE(a || b);
  setenv("TRANSCRIBE_FORCE_FLASH", "1", 1);
  apply_flash_attn_env(a, b);
  EXPECT_TRUE(a && b);
  unsetenv("TRANSCRIBE_NO_FLASH");
  unsetenv("TRANSCRIBE_FORCE_FLASH");
}

TEST(EnvSwitches, MultitalkerSwitchIsReadOnce) {
  setenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT", "0", 1);  // set counts, whatever the value
  EXPECT_TRUE(multitalker_ref_bg_compat());
  unsetenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT");
  EXPECT_TRUE(multitalker_ref_bg_compat()) << "the first answer is kept";
}

TEST(EnvSwitches, FaultSwitchesAreInertInTheShippedCore) {
  if (!testfam::engine_ready()) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot start its CPU backend yet");
  setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "*", 1);
  setenv("TRANSCRIBE_TEST_TEARDOWN_THROW", "1", 1);
  std::string err;
  EXPECT_EQ(choose(0, nullptr, &err), 0) << err;
  EXPECT_EQ(err.find("fault injection"), std::string::npos) << err;
  unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
  unsetenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
}
