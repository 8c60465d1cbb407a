// The project's result type: a value or the failure's message, and a Status that is ok or carries
// one.
#include "base/result.h"

#include <gtest/gtest.h>

namespace pravik {
namespace {

Result<int> parse_positive(int v) {
  if (v <= 0) return make_error("value must be positive");
  return v;
}

TEST(Result, CarriesValueOrMessage) {
  auto good = parse_positive(3);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  auto bad = parse_positive(-1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.message(), "value must be positive");
  EXPECT_EQ(bad.value_or(7), 7);
  Status s = make_error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_TRUE(Status{}.ok());
}

}  // namespace
}  // namespace pravik
