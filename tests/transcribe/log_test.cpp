// The one log sink: standard error until a callback is installed, silence after a null callback,
// the 1023-character cut, the tensor engine's lines mapped onto the library's levels, and a
// throwing callback that costs one message, never the operation.
#include "core/log.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "support/ci_skip.h"
#include "transcribe.h"

using namespace transcribe;

namespace {

struct Captured {
  std::vector<std::pair<int, std::string>> lines;
};

void capture(int level, const char* text, void* user) {
  static_cast<Captured*>(user)->lines.emplace_back(level, text);
}

}  // namespace

// Runs first in its own process (ctest runs each case alone): nothing installed yet.
TEST(LogSink, WritesToStandardErrorUntilACallbackIsInstalled) {
  testing::internal::CaptureStderr();
  log_printf(LOG_INFO, "%s: hello %d", "test", 7);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "test: hello 7\n");
}

TEST(LogSink, CallbackReceivesLevelsAndLongLinesAreCut) {
  Captured c;
  transcribe_log_set(capture, &c);
  log_printf(LOG_ERROR, "%s", std::string(2000, 'x').c_str());
  ASSERT_EQ(c.lines.size(), 1u);
  EXPECT_EQ(c.lines[0].first, 3);
  EXPECT_EQ(c.lines[0].second, std::string(1023, 'x'));
}

TEST(LogSink, EngineLinesLoseOneNewlineAndMapLevels) {
  Captured c;
  transcribe_log_set(capture, &c);
  const struct {
    int ggml_level;
    int expected;
  } cases[] = {{GGML_LOG_LEVEL_NONE, 0},
               {GGML_LOG_LEVEL_DEBUG, 4},
               {GGML_LOG_LEVEL_INFO, 1},
               {GGML_LOG_LEVEL_WARN, 2},
               {GGML_LOG_LEVEL_ERROR, 3},
               {GGML_LOG_LEVEL_CONT, 5},
               {42, 1}};
  for (const auto& k : cases) forward_ggml_log(k.ggml_level, "abc\n", nullptr);
  ASSERT_EQ(c.lines.size(), 7u);
  for (size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(c.lines[i].first, cases[i].expected);
    EXPECT_EQ(c.lines[i].second, "abc");
  }
  forward_ggml_log(GGML_LOG_LEVEL_INFO, nullptr, nullptr);
  forward_ggml_log(GGML_LOG_LEVEL_INFO, "two\n\n", nullptr);
  ASSERT_EQ(c.lines.size(), 8u);
  EXPECT_EQ(c.lines[7].second, "two\n");
}

TEST(LogSink, NullCallbackSilencesEverything) {
  transcribe_log_set(nullptr, nullptr);
  testing::internal::CaptureStderr();
  log_printf(LOG_ERROR, "dropped");
  forward_ggml_log(GGML_LOG_LEVEL_ERROR, "dropped too", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(LogSink, ThrowingCallbackLosesOnlyTheMessage) {
  transcribe_log_set([](int, const char*, void*) { throw std::runtime_error("sink broke"); }, nullptr);
  testing::internal::CaptureStderr();
  log_printf(LOG_WARN, "first");
  log_printf(LOG_WARN, "second");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "transcribe: log callback threw; message dropped: first\n"
            "transcribe: log callback threw; message dropped: second\n");
  // An operation that logs still answers its normal status.
  testing::internal::CaptureStderr();
  EXPECT_EQ(transcribe_model_load_file("/nonexistent/dir/model.gguf", nullptr, nullptr), 1);
  testing::internal::GetCapturedStderr();
}

TEST(LogSink, EngineMessagesFollowTheInstalledSink) {
  Captured c;
  transcribe_log_set(capture, &c);
  // An engine failure (a tensor with a negative extent) is reported through the engine's log.
  ggml_init_params ip{};
  ip.mem_size = 4096;
  ip.no_alloc = true;
  ggml_context* ctx = ggml_init(ip);
  if (ctx == nullptr) PRAVIK_SKIP_UNLESS_CI("the tensor engine cannot make contexts yet");
  const int64_t ne[1] = {-3};
  EXPECT_EQ(ggml_new_tensor(ctx, GGML_TYPE_F32, 1, ne), nullptr);
  ggml_free(ctx);
  EXPECT_FALSE(c.lines.empty());
}
