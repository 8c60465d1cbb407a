// The typed layer's error texts and version rule, which callers and pages show as they are.
#include <gtest/gtest.h>

#include "app/transcription/speech_binding.h"

namespace pravik::transcription {
namespace {

TEST(SpeechBinding, StatusBecomesATypedError) {
  struct Case {
    int status;
    const char* context;
    ErrorKind kind;
    const char* display;
  };
  const Case cases[] = {
      {3, "load /m/a.gguf", ErrorKind::ModelNotFound,
       "model file not found: load /m/a.gguf: file not found (status 3)"},
      {42, "", ErrorKind::Other, "unknown status (status 42)"},
      {0, "", ErrorKind::Other, "ok (status 0)"},
      {9, "run", ErrorKind::InvalidArgument, "invalid argument: run: sample rate mismatch (status 9)"},
      {18, "run", ErrorKind::Truncated,
       "output truncated before end-of-stream: run: output truncated: decode hit the context/generation cap "
       "before "
       "end-of-stream (status 18)"},
  };
  for (const auto& c : cases) {
    auto e = error_from_status(c.status, c.context);
    EXPECT_EQ(e.kind, c.kind) << c.status;
    EXPECT_EQ(e.display(), c.display);
  }
}

TEST(SpeechBinding, VersionBasesMustMatch) {
  EXPECT_FALSE(version_mismatch("0.2.3", "0.2.3"));
  EXPECT_FALSE(version_mismatch("0.2.3-beta", "0.2.3"));
  EXPECT_EQ(version_base("0.2.3.-rc1"), "0.2.3");
  EXPECT_EQ(
      *version_mismatch("0.2.4", "0.2.3"),
      "loaded transcribe library is 0.2.4, but these bindings were generated for 0.2.3 (base versions must "
      "match pre-1.0)");
  EXPECT_TRUE(version_mismatch("0.3.0", "0.2.3"));
  EXPECT_FALSE(check_library_version()) << *check_library_version();
}

TEST(SpeechBinding, RefusesBadInputBeforeTheLibrary) {
  auto model = Model::load(std::string("a\0b.gguf", 8), BackendRequest::Cpu, std::nullopt);
  ASSERT_FALSE(model.ok());
  EXPECT_EQ(model.message(),
            "string contains an interior NUL byte: nul byte found in provided data at position: 1");
  auto missing = Model::load("/nonexistent/model.gguf", BackendRequest::Cpu, std::nullopt);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ErrorKind::ModelNotFound);
}

}  // namespace
}  // namespace pravik::transcription
