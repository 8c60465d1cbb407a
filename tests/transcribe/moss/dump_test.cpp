// A moss run with tensor dumps on: the stages it writes, the adaptor output as the reference has it,
// and the transcript, which then comes from a prefill over every position (not only the last) and
// must still be the reference's. With dumps on a batch runs one utterance at a time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "moss.h"

namespace {

using transcribe_test::read_f32;
using transcribe_test::read_text;

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/moss_fixtures/" + name;
}

// The .f32 file whose name holds `name`; empty when there is none.
std::filesystem::path dumped(const std::filesystem::path& dir, const std::string& name) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (e.path().extension() == ".f32" && f.find(name + ".f32") != std::string::npos) return e.path();
  }
  return {};
}

TEST(MossDump, WritesTheStagesAndKeepsTheTranscript) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("moss-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe_test::LoadedAs<transcribe::moss::MossModel, transcribe::moss::MossSession> l;
  ASSERT_EQ(transcribe_test::load(fixture("micro-stops.gguf"), l), 0);
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), nullptr), 0);
  const std::string json = read_text(fixture("micro-stops-speech.json"));
  const size_t k = json.find("\"raw_text\": \"") + 13;
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), json.substr(k, json.find('"', k) - k));

  for (const char* name :
       {"enc.mel.in", "enc.pos_add.out", "enc.block.0.out", "enc.block.1.out", "enc.ln_post.out",
        "enc.merge.out", "enc.adaptor.out", "dec.token_emb", "dec.audio_injected", "dec.block.0.out",
        "dec.block.1.out", "dec.out_before_head", "dec.logits_raw", "dec.logits_raw.gen8"})
    EXPECT_FALSE(dumped(dir, name).empty()) << name;
  const std::vector<float> adaptor = read_f32(dumped(dir, "enc.adaptor.out").string());
  const std::vector<float> want = read_f32(fixture("micro-stops-speech.adaptor.f32"));
  ASSERT_EQ(adaptor.size(), want.size());
  EXPECT_LT(transcribe_test::compare(adaptor.data(), want.data(), want.size()).max_rel, 1e-3);

  const float* samples[2] = {speech.data(), speech.data()};
  const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(speech.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(transcribe::moss::run_batch(l.session, samples, counts, 2, rp), 0);
  EXPECT_EQ(l.s().kv_batched.k, nullptr);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  EXPECT_EQ(l.s().batch_results[1].raw_text, l.s().batch_results[0].raw_text);
  std::filesystem::remove_all(dir);
}

}  // namespace
