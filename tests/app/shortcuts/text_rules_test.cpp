// The canonical text, the binding rules and the Alt-hold test, as tables of cases.
#include <gtest/gtest.h>

#include "app/shortcuts/canonical.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/rules.h"

namespace pravik::shortcuts {
namespace {

TEST(CanonicalText, NormalizesAliasesOrderAndSides) {
  const std::pair<const char*, const char*> cases[] = {
      {"Cmd+Shift+4", "shift+super+4"},
      {"ctrl + opt + Return", "control+alt+enter"},
      {"option+space", "alt+space"},
      {"win+esc", "super+escape"},
      {"", ""},
      {"+", ""},
      {"command_left+k", "super+k"},
      {"command_left+shift", "shift+super_left"},
      {"fn+space", "fn+space"},
      {"shift+shift+a", "shift+a"},
      {"alt_right", "alt_right"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalize_shortcut(in), out) << in;
}

TEST(CanonicalText, CaptureTableDefaults) {
  set_capture_choices({});
  EXPECT_EQ(current_capture_shortcut("nope"), "");
  EXPECT_EQ(current_capture_shortcut("clipboard_slots"), "control+super");
  EXPECT_EQ(normalize_shortcut(*default_capture_shortcut("quick_screenshot")), "shift+super+4");
  set_capture_choices({{"quick_text", ""}});
  EXPECT_EQ(current_capture_shortcut("quick_text"), "") << "switched off";
  set_capture_choices({});
}

TEST(BindingRules, RefuseWithTheirCodes) {
  set_capture_choices({});
  struct Case {
    const char* id;
    const char* keys;
    const char* error;  // nullptr: passes
  };
  const Case cases[] = {
      {"transcribe", "escape", "pravik-shortcut:needsModifier"},
      {"cancel", "escape", nullptr},
      {"transcribe", "f5", nullptr},
      {"transcribe", "fn", nullptr},
      {"transcribe", "fn+f5", nullptr},
      {"transcribe", "space", "pravik-shortcut:needsModifier"},
      {"transcribe", "super+space", "pravik-shortcut:reserved"},
      {"transcribe", "command+a", "pravik-shortcut:reserved"},
      {"transcribe", "super+escape", "pravik-shortcut:reserved"},
      {"transcribe", "super+f5", nullptr},
      {"transcribe", "option+command+space", "pravik-shortcut:reserved"},
      {"transcribe", "shift+alt+super+space", nullptr},
      {"transcribe", "super+shift+v", "pravik-shortcut:taken:clipboard_panel"},
      {"transcribe", "ctrl+super+7", "pravik-shortcut:taken:clipboard_slots"},
      {"transcribe", "ctrl+alt", nullptr},
      {"transcribe", "  ", "Binding cannot be empty"},
  };
  for (const auto& c : cases) {
    Status st = check_binding_rules(c.id, c.keys);
    if (c.error)
      EXPECT_EQ(st.ok() ? std::string("passed") : st.message(), c.error) << c.keys;
    else
      EXPECT_TRUE(st.ok()) << c.keys << ": " << st.message();
  }
  EXPECT_EQ(validate_vakro_keys_shortcut("ctrl+nope").message(),
            "Invalid shortcut for VakroKeys: Unknown key: nope");
  EXPECT_EQ(validate_vakro_keys_shortcut(" ").message(), "Shortcut cannot be empty");
}

TEST(AltHold, IsFreeUnlessAnAltOnlyChordIsBound) {
  EXPECT_TRUE(option_hold_is_free({"option+space"}));
  EXPECT_FALSE(option_hold_is_free({"option"}));
  EXPECT_FALSE(option_hold_is_free({"ctrl+alt"}));
  EXPECT_FALSE(option_hold_is_free({"alt_right"}));
  EXPECT_TRUE(option_hold_is_free({"shift+super"}));
  EXPECT_TRUE(option_hold_is_free({"fn"}));
  EXPECT_TRUE(option_hold_is_free({}));
  EXPECT_TRUE(has_modifier_only_shortcut({"a+b", "shift+super"}));
  EXPECT_FALSE(has_modifier_only_shortcut({"ctrl+alt+space"}));
}

}  // namespace
}  // namespace pravik::shortcuts

#include "app/shortcuts/accelerators.h"

namespace pravik::shortcuts {
namespace {

TEST(Accelerators, ListTheSettingsChoicesAndOnlyGraphicsDevices) {
  const auto a = get_available_accelerators();
  EXPECT_EQ(a["transcribe"], nlohmann::json({"auto", "cpu", "gpu"}));
  EXPECT_EQ(a["zod"], nlohmann::json({"cpu"}));
  ASSERT_TRUE(a["gpu_devices"].is_array());
  for (const auto& d : a["gpu_devices"]) EXPECT_TRUE(d.contains("total_vram_mb"));
  EXPECT_EQ(get_available_accelerators(), a) << "read once, the same afterwards";
}

}  // namespace
}  // namespace pravik::shortcuts
