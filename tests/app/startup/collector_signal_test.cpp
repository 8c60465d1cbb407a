// The web engine's collector signal: nothing inherited gives the default, and an inherited choice
// stands only when it names a real-time signal the program does not use; every refusal says why,
// for the log.
#include "app/startup/collector_signal.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <string>

namespace pravik::startup {
namespace {

TEST(CollectorSignal, InheritedChoiceStandsOnlyWhenFreeForTheCollector) {
  EXPECT_EQ(choose_collector_signal(nullptr).signal, kCollectorSignal);
  EXPECT_TRUE(choose_collector_signal(nullptr).refused.empty());

  const std::string free_rt = std::to_string(SIGRTMIN + 10);
  const struct {
    std::string inherited;
    int signal;
    const char* says;  // in the refusal; null when the choice stands
  } cases[] = {
      {"10", kCollectorSignal, "SIGUSR1 (10), a signal Pravik uses itself"},
      {"12", kCollectorSignal, "SIGUSR2 (12), a signal Pravik uses itself"},
      {"15", kCollectorSignal, "SIGTERM (15), a signal Pravik uses itself"},
      {"17", kCollectorSignal, "a signal Pravik uses itself"},
      {"11", kCollectorSignal, "not a real-time signal"},
      {"0", kCollectorSignal, "not a real-time signal"},
      {"99", kCollectorSignal, "not a real-time signal"},
      {"-40", kCollectorSignal, "not a real-time signal"},
      {"40x", kCollectorSignal, "is not a signal number"},
      {"", kCollectorSignal, "is not a signal number"},
      {"USR1", kCollectorSignal, "is not a signal number"},
      {free_rt, SIGRTMIN + 10, nullptr},
      {"40", 40, nullptr},
  };
  for (const auto& c : cases) {
    const CollectorSignal got = choose_collector_signal(c.inherited.c_str());
    EXPECT_EQ(got.signal, c.signal) << c.inherited;
    if (c.says) {
      EXPECT_NE(got.refused.find(c.says), std::string::npos) << c.inherited << ": " << got.refused;
      EXPECT_NE(got.refused.find("JSC_SIGNAL_FOR_GC=" + c.inherited + " "), std::string::npos) << got.refused;
      EXPECT_NE(got.refused.find("uses 40 instead"), std::string::npos) << got.refused;
    } else {
      EXPECT_TRUE(got.refused.empty()) << c.inherited << ": " << got.refused;
    }
  }
}

}  // namespace
}  // namespace pravik::startup
