// A canary_qwen run with tensor dumps on: the stages it writes (the encoder's, the prefill's over the
// whole prompt, the eighth step's logits) and the transcript, which must still be the reference's
// although the prefill then keeps every row. A batch with dumps on takes the one-at-a-time path.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "canary_qwen.h"
#include "transcribe.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/canary_qwen_fixtures/" + name;
}

bool dumped(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(dir))
    if (e.path().filename().string().find(name) != std::string::npos) return true;
  return false;
}

TEST(CanaryQwenDump, WritesTheStagesAndKeepsTheTranscript) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("canary-qwen-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  using Loaded = transcribe_test::LoadedAs<transcribe::canary_qwen::CanaryQwenModel,
                                           transcribe::canary_qwen::CanaryQwenSession>;
  Loaded l;
  ASSERT_EQ(transcribe_test::load(fixture("small-f32.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> speech = transcribe_test::read_f32(fixture("speech.f32"));
  ASSERT_FALSE(speech.empty());
  EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), nullptr),
            TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)),
            transcribe_test::read_text(fixture("small-f32-speech.text")));
  // Two encoder layers (0, and 1 as both middle and last) and three decoder layers (0, 1, 2).
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.final",
        "perception.proj.out", "dec.audio_injected", "dec.block.0.out", "dec.block.1.out", "dec.block.2.out",
        "dec.out_before_head", "dec.logits_raw.gen0", "dec.logits_raw.gen8"})
    EXPECT_TRUE(dumped(dir, name)) << name;

  const std::vector<float> shortin = transcribe_test::read_f32(fixture("short.f32"));
  const float* samples[2] = {speech.data(), shortin.data()};
  const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe::canary_qwen::run_batch(l.session, samples, counts, 2, rp), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv_batched.k, nullptr);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  EXPECT_EQ(l.s().batch_results[1].text, transcribe_test::read_text(fixture("small-f32-short.text")));
  std::filesystem::remove_all(dir);
}

}  // namespace
