// The moments given to a sound source's pieces, for the ways sources deliver: steadily, after a
// buffer filled before the first read, after sending nothing while an idle output's monitor had
// nothing to say, after the reader itself was held up, and in large lumps. The pieces of a run must
// follow one another exactly (no holes of silence, nothing overlapping), and a run must start where
// its sound was heard.
#include "recorder/sound_clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace recorder {
namespace {

constexpr int kRate = 48000;
constexpr int kFrames = 960;  // 20 ms
constexpr double kPiece = double(kFrames) / kRate;

// One read: the moment it returned and how long it waited for its piece.
struct Read {
  double now;
  double waited;
};

// `count` reads at the source's pace from `first` on.
std::vector<Read> steady(double first, int count) {
  std::vector<Read> out;
  for (int i = 0; i < count; ++i) out.push_back({first + i * kPiece, kPiece});
  return out;
}

// `count` pieces that were waiting in a buffer, all handed over at `at`.
std::vector<Read> burst(double at, int count) {
  return std::vector<Read>(std::size_t(count), Read{at, 0.0001});
}

std::vector<Read> join(std::vector<std::vector<Read>> parts) {
  std::vector<Read> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<SoundClock::Placed> run(const std::vector<Read>& reads) {
  SoundClock clock(kRate);
  std::vector<SoundClock::Placed> out;
  for (const auto& r : reads) {
    auto placed = clock.add(kFrames, r.now, r.waited);
    out.insert(out.end(), placed.begin(), placed.end());
  }
  auto rest = clock.flush();
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

struct Case {
  std::string what;
  std::vector<Read> reads;
  double first_heard;               // where the first piece belongs
  std::vector<std::size_t> breaks;  // pieces that start a new run after a real pause
  double break_heard;               // where the piece of the (single) break belongs
};

TEST(SoundClock, PiecesFollowOnAndRunsStartWhereTheirSoundWasHeard) {
  const std::vector<Case> cases = {
      {"a source delivering as it hears", steady(10.02, 200), 10.0, {}, 0},
      // The stream filled 0.7 s before the first read: those pieces were heard before they came.
      {"a buffer filled before the first read", join({burst(10.7, 35), steady(10.72, 100)}), 10.0, {}, 0},
      // An idle output's monitor sends nothing, then its first piece after a long wait.
      {"a first piece after a long silence", join({{{13.02, 3.0}}, steady(13.04, 100)}), 13.0, {}, 0},
      // Speech after the monitor fell silent: a real pause, the sound starts where it was heard.
      {"a source that paused",
       join({steady(10.02, 50), {{14.02, 3.0}}, steady(14.04, 100)}),
       10.0,
       {50},
       14.0},
      // The reader was held up 0.6 s: the source went on and its pieces waited in the buffer.
      {"a reader held up outside the read",
       join({steady(10.02, 50), burst(11.6, 30), steady(11.62, 50)}),
       10.0,
       {},
       0},
      {"a reader held up inside the read",
       join({steady(10.02, 50), {{11.6, 0.6}}, burst(11.6, 29), steady(11.62, 50)}),
       10.0,
       {},
       0},
      // A server that hands over 100 ms at a time.
      {"a source delivering in lumps",
       [] {
         std::vector<Read> r;
         for (int lump = 0; lump < 20; ++lump)
           for (int i = 0; i < 5; ++i) r.push_back({10.1 + lump * 0.1, i == 0 ? 0.1 : 0.0001});
         return r;
       }(),
       10.0,
       {},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto placed = run(c.reads);
    ASSERT_EQ(placed.size(), c.reads.size()) << "every piece is handed on";
    EXPECT_NEAR(placed.front().heard, c.first_heard, 0.021);
    for (std::size_t i = 1; i < placed.size(); ++i) {
      const double gap = placed[i].heard - (placed[i - 1].heard + kPiece);
      const bool is_break = std::find(c.breaks.begin(), c.breaks.end(), i) != c.breaks.end();
      if (is_break) {
        EXPECT_NEAR(placed[i].heard, c.break_heard, 0.021) << "piece " << i;
      } else {
        EXPECT_NEAR(gap, 0.0, 1e-9) << "piece " << i << " does not follow on";
      }
    }
  }
}

TEST(SoundClock, WithinARunEachPieceIsHandedOnAsItComes) {
  SoundClock clock(kRate);
  EXPECT_TRUE(clock.add(kFrames, 10.02, kPiece).empty()) << "a run's first piece waits for the next read";
  EXPECT_EQ(clock.add(kFrames, 10.04, kPiece).size(), 2u);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(clock.add(kFrames, 10.06 + i * kPiece, kPiece).size(), 1u);
}

TEST(SoundClock, ARunNeverStartsOverWhatIsPlaced) {
  // A burst whose arrival alone would put it before the end of the run already placed.
  SoundClock clock(kRate);
  std::vector<SoundClock::Placed> all;
  for (const auto& r : join({steady(10.02, 10), {{10.6, 0.35}}, burst(10.6, 20), steady(10.62, 5)})) {
    auto p = clock.add(kFrames, r.now, r.waited);
    all.insert(all.end(), p.begin(), p.end());
  }
  for (std::size_t i = 1; i < all.size(); ++i) EXPECT_GE(all[i].heard, all[i - 1].heard + kPiece - 1e-9);
}

}  // namespace
}  // namespace recorder
