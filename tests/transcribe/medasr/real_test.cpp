// The MedASR family at the released model's shape (17 layers of width 512, F16 matrices, random
// weights) against the PyTorch reference on the same weights: the CTC logits and greedy ids for
// half of the test sentence.
#include <gtest/gtest.h>

#include "medasr_test_util.h"

namespace {

using namespace md_test;

TEST(MedAsrReleasedShape, LogitsAndIdsMatchTheReference) {
  Loaded l;
  ASSERT_EQ(load(fixture("real-f16.gguf"), l), 0);
  EXPECT_EQ(l.m().hparams.n_layers, 17);
  EXPECT_EQ(l.m().hparams.hidden, 512);
  const std::string stem = fixture("real-f16-half");
  const std::vector<float> mel = read_f32(stem + ".mel.f32");
  const std::vector<float> want = read_f32(stem + ".logits.f32");
  std::vector<float> logits;
  ASSERT_EQ(encoder_pass(l, mel, logits), 0);
  ASSERT_EQ(logits.size(), want.size());
  // F16 matrices through 17 layers: the error over the whole output stays inside 1e-3, the
  // largest single difference near it.
  const Diff d = compare(logits.data(), want.data(), logits.size());
  EXPECT_LE(d.rel_l2, 1e-3);
  EXPECT_LE(d.max_rel, 3e-3);
  const std::vector<float> samples = read_f32(fixture("half.f32"));
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  EXPECT_EQ(session_ids(*l.session), json_ints(read_text(stem + ".json"), "ids"));
}

}  // namespace
