// The recorder's warnings: low disk on below its line and off only well above it, and a silent
// microphone told by exact zeros for long enough, counted across pieces and ended by any sound.
#include "recorder/alerts.h"

#include <gtest/gtest.h>

#include <vector>

namespace recorder {
namespace {

TEST(LowDiskAlert, TurnsOnBelowTheLineAndOffWellAboveIt) {
  constexpr std::uint64_t GiB = 1ull << 30;
  struct Step {
    std::uint64_t free;
    std::optional<bool> change;
  };
  const Step steps[] = {
      {10 * GiB, std::nullopt},  {2 * GiB, std::nullopt},           {2 * GiB - 1, true},
      {GiB, std::nullopt},       {2 * GiB + GiB / 4, std::nullopt},  // not yet well above
      {kLowDiskOffBytes, false}, {kLowDiskOffBytes, std::nullopt},  {0, true},
  };
  LowDiskAlert alert;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.free);
    EXPECT_EQ(alert.update(s.free), s.change);
  }
}

TEST(SilentMicAlert, ExactZerosForLongEnoughAndTheFirstSoundAfter) {
  SilentMicAlert alert;
  std::vector<std::int16_t> zeros(960 * 2, 0), noise(960 * 2, 0);
  noise[7] = 1;
  const int pieces = int(kMicSilentSeconds * kSoundRate / 960);  // 20 ms pieces in the silent time
  for (int i = 0; i < pieces - 1; ++i) ASSERT_EQ(alert.heard(zeros.data(), 960), std::nullopt) << i;
  EXPECT_EQ(alert.heard(zeros.data(), 960), true);
  EXPECT_EQ(alert.heard(zeros.data(), 960), std::nullopt);  // said once
  EXPECT_EQ(alert.heard(noise.data(), 960), false);
  EXPECT_EQ(alert.heard(noise.data(), 960), std::nullopt);
  // A single quiet-but-not-zero sample now and then keeps it off.
  for (int i = 0; i < 3 * pieces; ++i)
    ASSERT_EQ(alert.heard(i % 50 ? zeros.data() : noise.data(), 960), std::nullopt);
  EXPECT_EQ(alert.heard(nullptr, 0), std::nullopt);
}

TEST(SilentMicAlert, ZerosAfterTheLastSoundInAPieceCount) {
  SilentMicAlert alert;
  // One piece whose only sound is its first frame, then zeros up to exactly the silent length.
  const int total = int(kMicSilentSeconds * kSoundRate);
  std::vector<std::int16_t> piece(std::size_t(total) * 2, 0);
  piece[0] = 300;
  EXPECT_EQ(alert.heard(piece.data(), total), std::nullopt);  // total - 1 frames of zeros so far
  std::int16_t one[2] = {0, 0};
  EXPECT_EQ(alert.heard(one, 1), true);
}

}  // namespace
}  // namespace recorder
