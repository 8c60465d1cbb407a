// Console filter directives: which records pass, and which texts are refused.
#include "app/logging/log_filter.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace pravik::logging {
namespace {

using log::Level;

TEST(LogFilter, DirectivesDecideByLongestPrefix) {
  struct Case {
    const char* text;
    Level level;
    const char* target;
    bool passes;
  };
  const Case cases[] = {
      {"vakro_app_lib=debug", Level::debug, "vakro_app_lib", true},
      {"vakro_app_lib=debug", Level::debug, "vakro_app_lib::managers::audio", true},
      {"vakro_app_lib=debug", Level::trace, "vakro_app_lib", false},
      {"vakro_app_lib=debug", Level::error, "transcribe", false},
      {"warn", Level::warn, "anything", true},
      {"warn", Level::info, "anything", false},
      {"info,vakro_app_lib::managers=trace", Level::trace, "vakro_app_lib::managers::model", true},
      {"info,vakro_app_lib::managers=trace", Level::debug, "vakro_app_lib::settings", false},
      {"trace,vakro_app_lib=off", Level::error, "vakro_app_lib", false},
      {"vakro_app_lib", Level::trace, "vakro_app_lib::x", true},
      {",", Level::error, "x", true},
      {",", Level::warn, "x", false},
      {"DEBUG", Level::debug, "x", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.target);
    auto f = LogFilter::parse(c.text);
    ASSERT_TRUE(f.ok()) << f.message();
    EXPECT_EQ(f->allows(c.level, c.target, "message"), c.passes);
  }
}

// The targets the code builds from the one prefix are the texts people's directives name.
TEST(LogFilter, TargetsBuiltFromThePrefixAreTheTextsDirectivesMatch) {
  EXPECT_EQ(log::kAppTarget, "vakro_app_lib");
  EXPECT_EQ(log::app_target<"managers::audio">, "vakro_app_lib::managers::audio");
  EXPECT_EQ(log::app_target<"brindlewave::setup_model">, "vakro_app_lib::brindlewave::setup_model");
  auto f = LogFilter::parse("warn,vakro_app_lib::managers=debug");
  ASSERT_TRUE(f.ok()) << f.message();
  EXPECT_TRUE(f->allows(Level::debug, log::app_target<"managers::model">, "message"));
  EXPECT_FALSE(f->allows(Level::debug, log::app_target<"settings">, "message"));
  EXPECT_FALSE(f->allows(Level::debug, log::kAppTarget, "message"));
}

TEST(LogFilter, MessagePatternMustMatch) {
  auto f = LogFilter::parse("info/download");
  ASSERT_TRUE(f.ok());
  EXPECT_TRUE(f->allows(Level::info, "x", "the download finished"));
  EXPECT_FALSE(f->allows(Level::info, "x", "the model loaded"));
}

TEST(LogFilter, BadTextIsRefused) {
  for (const char* text : {"x=loud", "a=b=c", "bad target=info", "info/[unclosed"}) {
    EXPECT_FALSE(LogFilter::parse(text).ok()) << text;
  }
}

TEST(LogFilter, EnvironmentFallsBackToInfo) {
  std::string warning;
  ::unsetenv(kLogFilterVariable);
  auto f = console_filter_from_environment(&warning);
  EXPECT_TRUE(f.allows(Level::info, "x"));
  EXPECT_FALSE(f.allows(Level::debug, "x"));
  EXPECT_TRUE(warning.empty());

  ::setenv(kLogFilterVariable, "   ", 1);
  EXPECT_FALSE(console_filter_from_environment(&warning).allows(Level::debug, "x"));
  EXPECT_TRUE(warning.empty());

  ::setenv(kLogFilterVariable, "x=loud", 1);
  f = console_filter_from_environment(&warning);
  EXPECT_TRUE(f.allows(Level::info, "x"));
  EXPECT_FALSE(f.allows(Level::debug, "x"));
  EXPECT_NE(warning.find("'x=loud'"), std::string::npos) << warning;
  EXPECT_NE(warning.find(". Falling back to info-level console logging"), std::string::npos);
  ::unsetenv(kLogFilterVariable);
}

}  // namespace
}  // namespace pravik::logging
