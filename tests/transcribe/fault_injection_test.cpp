// The device and teardown fault switches, which only the test build of the core reads: a device
// whose initialisation throws is skipped with a warning, and a throwing teardown is contained.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "core/backend.h"
#include "ggml-backend.h"
#include "support/ci_skip.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

ggml_backend_device* cpu_device() {
  for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
    ggml_backend_dev_t d = ggml_backend_dev_get(i);
    if (d != nullptr && ggml_backend_dev_type(d) == GGML_BACKEND_DEVICE_TYPE_CPU) return d;
  }
  return nullptr;
}

}  // namespace

TEST(FaultInjection, DeviceInitThrowIsSkipped) {
  ggml_backend_device* dev = cpu_device();
  if (dev == nullptr) PRAVIK_SKIP_UNLESS_CI("the tensor engine registers no CPU device yet");
  setenv("TRANSCRIBE_TEST_DEV_INIT_THROW", "*", 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(init_device_contained(dev, "test"), nullptr);
  BackendChoice choice;
  const int rc = init_model_backend(1, dev, "test", choice);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TRANSCRIBE_TEST_DEV_INIT_THROW");
  EXPECT_EQ(rc, 8);
  EXPECT_NE(err.find("init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("test: failed to initialize selected device"), std::string::npos) << err;
}

TEST(FaultInjection, TeardownThrowIsContained) {
  ggml_backend_device* dev = cpu_device();
  if (dev == nullptr) PRAVIK_SKIP_UNLESS_CI("the tensor engine registers no CPU device yet");
  ggml_backend* b = init_device_contained(dev, "test");
  ASSERT_NE(b, nullptr);
  setenv("TRANSCRIBE_TEST_TEARDOWN_THROW", "1", 1);
  testing::internal::CaptureStderr();
  safe_backend_free(b);
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("TRANSCRIBE_TEST_TEARDOWN_THROW");
  EXPECT_NE(err.find("ggml_backend_free threw during teardown (contained; resource may leak): "
                     "TRANSCRIBE_TEST_TEARDOWN_THROW fault injection"),
            std::string::npos)
      << err;
}
