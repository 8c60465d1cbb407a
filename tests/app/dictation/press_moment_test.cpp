// The coordinator's thread hands a start its press: the moment a second launch was started, when
// it gave one, so that the recording keeps the sound from then.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/dictation/coordinator.h"

namespace pravik::dictation {
namespace {

// A start carries its press to the action: the moment a second launch was started when it gave one
// (so the recording keeps the sound from then), else the moment the input was sent.
TEST(CoordinatorThread, StartCarriesThePressMoment) {
  std::mutex m;
  std::vector<ActionRequest> seen;
  auto c = TranscriptionCoordinator::start([&](const ActionRequest& r) {
    std::lock_guard l(m);
    seen.push_back(r);
    return r.kind == ActionRequest::Kind::start;
  });
  const Instant launched = Clock::now() - std::chrono::milliseconds(80);
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, std::chrono::nanoseconds(0), true,
                launched);
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, std::chrono::nanoseconds(0), true);
  c->notify_processing_finished();
  const Instant before_key = Clock::now();
  c->send_input("transcribe", "CLI", true, ShortcutActivation::toggle, std::chrono::nanoseconds(0), true);
  for (int i = 0; i < 400; ++i) {
    {
      std::lock_guard l(m);
      if (seen.size() == 3) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::lock_guard l(m);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, ActionRequest::Kind::start);
  ASSERT_TRUE(seen[0].asked_at.has_value());
  EXPECT_EQ(*seen[0].asked_at, launched);
  EXPECT_EQ(seen[1].kind, ActionRequest::Kind::stop);
  EXPECT_EQ(seen[2].kind, ActionRequest::Kind::start);
  ASSERT_TRUE(seen[2].asked_at.has_value());
  EXPECT_GE(*seen[2].asked_at, before_key);
}
}  // namespace
}  // namespace pravik::dictation
