// Skipping a test whose precondition this machine lacks. Under CI (CI=true) the preconditions
// that go through this macro are ones CI installs or provides (a tool, the built pages, free space,
// a second file system, a model made by a tool), so there a missing one fails the test instead of
// letting it vanish from the run; the configure step treats a missing suite the same way.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace pravik::testing {

inline bool running_in_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace pravik::testing

// Use where GTEST_SKIP() << REASON would stand: PRAVIK_SKIP_UNLESS_CI("paplay is missing").
#define PRAVIK_SKIP_UNLESS_CI(reason)                                                                 \
  do {                                                                                                \
    if (::pravik::testing::running_in_ci())                                                           \
      GTEST_FAIL() << "CI provides what this test needs, so it may not be skipped there: " << reason; \
    GTEST_SKIP() << reason;                                                                           \
  } while (0)
