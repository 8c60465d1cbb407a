// The settings commands as the pages reach them: bound into the command registry without problems,
// their arguments decoded strictly by the dispatcher, and the settings types described.
#include "app/commands/registry.h"

#include "app/commands/dispatcher.h"
#include "app/settings/register_commands.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using commands::Call;
using commands::CommandRegistry;
using commands::Outcome;
using nlohmann::json;
using testing::DataFolderTest;

class SettingsRegistry : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    commands::command_type_collector(registry_);
    register_settings_commands(registry_);
    dispatcher_ = std::make_unique<commands::Dispatcher>(
        registry_, states_, [](std::string_view, std::string_view) { return true; }, nullptr);
  }
  Outcome call(const std::string& name, json payload) {
    Outcome out;
    Call c;
    c.name = name;
    c.payload = std::move(payload);
    c.window_label = "main";
    c.reply = [&out](Outcome o) { out = std::move(o); };
    EXPECT_TRUE(dispatcher_->dispatch(std::move(c))) << name;
    return out;
  }
  CommandRegistry registry_;
  commands::StateRegistry states_;
  std::unique_ptr<commands::Dispatcher> dispatcher_;
};

TEST_F(SettingsRegistry, EveryCommandBindsWithoutProblems) {
  EXPECT_TRUE(registry_.problems().empty()) << [&] {
    std::string s;
    for (const auto& p : registry_.problems()) s += p + "\n";
    return s;
  }();
  for (const char* name : {"change_binding", "change_theme_setting", "change_post_process_api_key_setting",
                           "change_keyboard_implementation_setting", "settings_rescue_take_notice",
                           "history_would_delete", "get_app_settings"}) {
    const auto* e = registry_.find(name);
    ASSERT_NE(e, nullptr) << name;
    EXPECT_FALSE(e->stub) << name;
  }
  const auto* app = registry_.types().find("AppSettings");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->fields.size(), 64u);
  EXPECT_EQ(app->fields[0].name, "settings_schema_version");
  const auto* timeout = registry_.types().find("ModelUnloadTimeout");
  ASSERT_NE(timeout, nullptr);
  EXPECT_EQ(timeout->variants[4].name, "min_10");
}

TEST_F(SettingsRegistry, ArgumentsAreDecodedStrictlyAndRefusalsChangeNothing) {
  const json before = json::parse(settings::serialize_app_settings(settings::load_settings()));
  struct Case {
    const char* command;
    json payload;
  };
  const std::vector<Case> refused = {
      {"change_hold_threshold_ms_setting", {{"ms", -5}}},
      {"change_hold_threshold_ms_setting", {{"ms", 2.5}}},
      {"change_hold_threshold_ms_setting", {{"ms", 300.0}}},
      {"change_shortcut_activation_setting", {{"activation", "Toggle"}}},
      {"change_transcribe_accelerator_setting", {{"accelerator", "metal"}}},
      {"change_debug_mode_setting", json::object()},
      {"change_audio_feedback_setting", {{"enabled", "true"}}},
      {"change_post_process_api_key_setting", {{"provider_id", "openai"}, {"apiKey", "k"}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    auto out = call(c.command, c.payload);
    EXPECT_FALSE(out.ok);
    EXPECT_TRUE(out.value.is_string());
  }
  EXPECT_EQ(json::parse(settings::serialize_app_settings(settings::load_settings())), before);

  auto ok = call("change_shortcut_activation_setting", {{"activation", "toggle"}});
  EXPECT_TRUE(ok.ok) << ok.value.dump();
  auto key = call("change_post_process_api_key_setting",
                  {{"providerId", "openai"}, {"apiKey", "sk-0123456789abcdefgh"}});
  EXPECT_TRUE(key.ok) << key.value.dump();
  auto read = call("get_app_settings", json::object());
  ASSERT_TRUE(read.ok);
  EXPECT_EQ(read.value["shortcut_activation"], "toggle");
  EXPECT_EQ(read.value.dump().find("sk-0123"), std::string::npos) << "keys never reach a page";
  EXPECT_EQ(call("settings_rescue_take_notice", json::object()).value, json(nullptr));
  auto prompt = call("add_post_process_prompt", {{"name", "N"}, {"prompt", "P"}});
  ASSERT_TRUE(prompt.ok);
  EXPECT_EQ(prompt.value["name"], "N");
  auto binding = call("change_binding", {{"id", "nope"}, {"binding", "control+k"}});
  ASSERT_TRUE(binding.ok);
  EXPECT_EQ(binding.value["success"], false);
  EXPECT_EQ(call("get_keyboard_implementation", json::object()).value, "vakro_keys");
}

}  // namespace
}  // namespace pravik::settings
