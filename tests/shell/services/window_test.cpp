// The window commands' own-window rule and the permission checks the application installs.
#include "shell/services/window/window.h"

#include <gtest/gtest.h>

#include "shell/services/permissions/permissions.h"

using pravik::shell::Json;

TEST(WindowCommands, APageMayNameOnlyItsOwnWindow) {
  using pravik::shell::window::own_window_only;
  EXPECT_TRUE(own_window_only(Json::object(), "recording_overlay"));
  EXPECT_TRUE(own_window_only({{"label", nullptr}}, "recording_overlay"));
  EXPECT_TRUE(own_window_only({{"label", "recording_overlay"}, {"value", true}}, "recording_overlay"));
  for (const Json& other :
       {Json{{"label", "main"}}, Json{{"label", 7}}, Json{{"label", "recording_overlay "}}}) {
    auto s = own_window_only(other, "recording_overlay");
    ASSERT_FALSE(s) << other.dump();
    EXPECT_EQ(s.message(), "A page may only move or change its own window");
  }
}

TEST(PermissionChecks, AnswerWhatTheApplicationSays) {
  pravik::shell::ServiceRegistry services;
  pravik::shell::permissions::register_service(services, {});
  auto ask = [&](const std::string& command) {
    pravik::shell::Outcome got;
    pravik::shell::ServiceCall call{"macos-permissions", command, Json::object(), {}, nullptr};
    call.reply = [&](pravik::shell::Outcome o) { got = std::move(o); };
    (*services.find("macos-permissions"))(std::move(call));
    return got;
  };
  EXPECT_EQ(ask("check_microphone_permission").value, true);  // no check installed: granted
  pravik::shell::permissions::set_checks({[] { return false; }, [] { return true; }});
  EXPECT_EQ(ask("check_microphone_permission").value, false);
  EXPECT_EQ(ask("check_accessibility_permission").value, true);
  EXPECT_EQ(ask("check_screen_recording_permission").value, true);
  EXPECT_EQ(ask("request_microphone_permission").value, nullptr);
  EXPECT_FALSE(ask("grant_everything").ok);
  pravik::shell::permissions::set_checks({});
}
