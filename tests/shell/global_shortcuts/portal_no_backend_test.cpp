// The shell's global shortcuts where the desktop portal lists the interface but opens no session
// for it (a fake portal on a private bus, as GNOME's front end without a backend): no shortcut can
// work, and the service says so once, with what to do on this desktop, instead of refusing every
// key as if another program held it.
#include <gtest/gtest.h>

#include "shell/services/global_shortcuts/global_shortcuts.h"

namespace pravik::shell::global_shortcuts {
namespace {

TEST(PortalWithoutShortcuts, IsUnavailableWithTheDesktopsOwnWay) {
  const Status why = availability();
  ASSERT_FALSE(why.ok());
  EXPECT_EQ(
      why.message(),
      "Global shortcuts are not available: this Wayland desktop does not offer the GlobalShortcuts portal. "
      "Choose the built-in key library in Settings (it needs your user in the 'input' group), or " +
          desktop_shortcut_advice() + ".");
  EXPECT_NE(desktop_shortcut_advice().find("Settings › Keyboard"), std::string::npos);
  auto a = parse_accelerator("ctrl+alt+space");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(register_shortcut(*a, [](const Accelerator&, ShortcutState) {}).message(), why.message());
  EXPECT_FALSE(is_registered(*a));
}

}  // namespace
}  // namespace pravik::shell::global_shortcuts
