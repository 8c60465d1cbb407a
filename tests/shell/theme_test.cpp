// Which windows draw dark: the user's choice of theme, and for "system" the desktop's colour scheme
// or, without a preference, the toolkit's default. The window and its page following a change are
// checked in browser_test.cpp.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "shell/core/shell.h"

using namespace pravik;

TEST(Theme, TheChoiceAndTheDesktopSchemeDecideDarkness) {
  using shell::ThemeChoice;
  struct Case {
    ThemeChoice choice;
    std::optional<std::uint32_t> scheme;
    bool toolkit_default;
    bool dark;
  };
  const Case cases[] = {
      {ThemeChoice::dark, 2u, false, true},
      {ThemeChoice::light, 1u, true, false},
      {ThemeChoice::system, 1u, false, true},
      {ThemeChoice::system, 2u, true, false},
      {ThemeChoice::system, 0u, true, true},
      {ThemeChoice::system, 0u, false, false},
      {ThemeChoice::system, std::nullopt, true, true},
      {ThemeChoice::system, 7u, false, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(shell::theme_is_dark(c.choice, c.scheme, c.toolkit_default), c.dark)
        << int(c.choice) << " scheme " << (c.scheme ? int(*c.scheme) : -1) << " default "
        << c.toolkit_default;
}
