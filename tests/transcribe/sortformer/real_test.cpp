// The sortformer family at the released geometry (17 conformer layers of 512, 18 transformer
// layers of 192, four speakers, F16 matrices, random weights) against the PyTorch reference over
// the two-voice clip, with the file's streaming defaults: the widths, head counts and depths of the
// released model through the same chunked path as the small test model.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "sortformer.h"
#include "transcribe.h"

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/sortformer_fixtures/" + name;
}

TEST(SortformerReleased, ProbabilitiesMatchTheReference) {
  transcribe_test::LoadedAs<transcribe::sortformer::SortformerModel,
                            transcribe::sortformer::SortformerSession>
      l;
  ASSERT_EQ(transcribe_test::load(fixture("real-f16.gguf"), l, 4), TRANSCRIBE_OK);
  const std::vector<float> clip = transcribe_test::read_f32(fixture("clip.f32"));
  const std::vector<float> want = transcribe_test::read_f32(fixture("real.probs.f32"));
  ASSERT_FALSE(want.empty());
  ASSERT_EQ(transcribe_run(l.session, clip.data(), static_cast<int>(clip.size()), nullptr), TRANSCRIBE_OK);
  const std::vector<float>& got = l.s().state.out_probs;
  ASSERT_EQ(got.size(), want.size());
  double worst = 0.0;
  for (size_t i = 0; i < got.size(); ++i)
    worst = std::max(worst, std::abs(static_cast<double>(got[i]) - want[i]));
  EXPECT_LT(worst, 1e-3);
  EXPECT_LT(transcribe_test::compare(got.data(), want.data(), want.size()).max_rel, 1e-3);

  std::ifstream f(fixture("real.segments.txt"));
  std::vector<int64_t> turns;
  for (int64_t v = 0; f >> v;) turns.push_back(v);
  ASSERT_FALSE(turns.empty());
  std::vector<int64_t> got_turns;
  for (const auto& t : l.s().speaker_segments) {
    got_turns.push_back(t.t0_ms);
    got_turns.push_back(t.t1_ms);
    got_turns.push_back(t.speaker);
  }
  EXPECT_EQ(got_turns, turns);
}

}  // namespace
