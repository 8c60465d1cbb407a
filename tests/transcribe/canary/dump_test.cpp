// A canary run with tensor dumps on: the stages it writes (encoder and the prompt's decoder layers,
// middle ones included) and the transcript, which then comes from the host's argmax over the
// log-softmax logits and must still be the reference's.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "canary.h"
#include "transcribe.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/canary_fixtures/" + name;
}

std::vector<float> speech() {
  return transcribe_test::read_pcm16_wav(std::string(PRAVIK_SOURCE_DIR) +
                                         "/tests/fixtures/whisper/speech_en.wav");
}

TEST(CanaryDump, WritesTheStagesAndKeepsTheTranscript) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("canary-dump-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  transcribe_model* model = nullptr;
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  ASSERT_EQ(transcribe_model_load_file(fixture("relu.gguf").c_str(), &lp, &model), TRANSCRIBE_OK);
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  transcribe_session* session = nullptr;
  ASSERT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_OK);
  const std::vector<float> samples = speech();
  EXPECT_EQ(transcribe_run(session, samples.data(), static_cast<int>(samples.size()), nullptr),
            TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(session)), transcribe_test::read_line(fixture("relu.text.txt")));

  // Two encoder layers (0 and 1) and three decoder layers (0, the middle 1, the last 2).
  for (const char* name :
       {"enc.mel.in", "enc.pos_emb", "enc.pre_encode.out", "enc.block.0.out", "enc.block.1.out", "enc.native",
        "enc.final", "dec.layer.0.self_attn.out", "dec.layer.1.cross_attn.out", "dec.layer.2.ffn.out"}) {
    bool found = false;
    for (const auto& e : std::filesystem::directory_iterator(dir))
      if (e.path().filename().string().find(name) != std::string::npos) found = true;
    EXPECT_TRUE(found) << name;
  }
  // The encoder output holds D x T_enc floats.
  const auto* s = static_cast<const transcribe::canary::CanarySession*>(session);
  size_t enc_bytes = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string f = e.path().filename().string();
    if (f.find("enc.final") != std::string::npos && e.path().extension() == ".f32") enc_bytes = e.file_size();
  }
  EXPECT_EQ(enc_bytes, s->enc_host.size() * sizeof(float));
  transcribe_session_free(session);
  transcribe_model_free(model);
  std::filesystem::remove_all(dir);
}

}  // namespace
