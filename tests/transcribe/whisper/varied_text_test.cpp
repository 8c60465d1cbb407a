// The bench models' writer: a random decoder may repeat itself or choose its tokens unsurely, and
// either makes a run decode each window again at every higher temperature, which a user's trained
// model rarely does. Written with a varied text, the same random model decodes each window once.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

struct Windows {
  int status = -1;
  std::vector<transcribe_whisper_chunk_trace> traces;
};

// A run over a few seconds of a gliding tone with the fallback a dictation uses.
Windows run_with_fallback(const std::string& path) {
  Windows out;
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) return out;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) == 0) {
    std::vector<float> audio(16000 * 4);
    for (size_t i = 0; i < audio.size(); ++i) {
      const double t = static_cast<double>(i) / 16000.0;
      audio[i] = static_cast<float>(0.3 * std::sin(2.0 * M_PI * (200.0 + 150.0 * t) * t));
    }
    transcribe_whisper_run_ext ext;
    transcribe_whisper_run_ext_init(&ext);
    ext.seed = 7;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "en";
    rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
    out.status = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    for (int i = 0; i < transcribe_whisper_n_chunk_traces(session); ++i) {
      transcribe_whisper_chunk_trace t;
      transcribe_whisper_chunk_trace_init(&t);
      if (transcribe_whisper_get_chunk_trace(session, i, &t) == 0) out.traces.push_back(t);
    }
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return out;
}

TEST(WhisperBenchModel, VariedTextDecodesEachWindowOnce) {
  const std::string dir = WHISPER_VARIED_DIR;
  // The fixture shows the fault: the plain random model falls back on some window.
  const Windows plain = run_with_fallback(dir + "/plain.gguf");
  ASSERT_EQ(plain.status, 0);
  ASSERT_FALSE(plain.traces.empty());
  bool fell_back = false;
  for (const auto& t : plain.traces) fell_back = fell_back || t.fallback_index > 0;
  EXPECT_TRUE(fell_back) << "the plain model no longer falls back: this test no longer shows anything";

  const Windows varied = run_with_fallback(dir + "/varied.gguf");
  ASSERT_EQ(varied.status, 0);
  ASSERT_FALSE(varied.traces.empty());
  for (const auto& t : varied.traces) {
    EXPECT_EQ(t.fallback_index, 0) << "window at " << t.start_ms << " ms";
    EXPECT_EQ(t.temperature, 0.0f);
    EXPECT_LT(t.compression_ratio, 2.4f);
    EXPECT_GT(t.avg_logprob, -1.0f);
    EXPECT_FALSE(t.skipped);
  }
}

}  // namespace
