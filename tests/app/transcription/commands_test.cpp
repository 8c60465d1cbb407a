// The transcription manager's page commands, bound into the registry and answered through the
// dispatcher with the manager as managed state.
#include <gtest/gtest.h>

#include "app/transcription/register_commands.h"
#include "app/transcription/transcription_manager.h"
#include "support/inline_dispatch.h"

namespace pravik::transcription {
namespace {

TEST(TranscriptionCommands, BindAndAnswer) {
  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  const auto before = registry.problems().size();
  transcription::register_transcription_commands(registry);
  for (std::size_t i = before; i < registry.problems().size(); ++i) ADD_FAILURE() << registry.problems()[i];

  TranscriptionHooks hooks;
  hooks.start_watcher = false;
  hooks.load_settings = [] { return settings::AppSettings{}; };
  std::vector<std::string> events;
  hooks.events = [&](const commands::PageEvent& e, std::string_view) {
    events.push_back(e.ordered()["event_type"]);
  };
  auto tm = TranscriptionManager::create(nullptr, hooks);
  commands::StateRegistry states;
  states.manage(tm);
  const pravik::testing::InlineDispatch call(registry, states);
  auto status = call("get_model_load_status", commands::Json::object());
  ASSERT_TRUE(status.ok) << status.value.dump();
  EXPECT_EQ(status.value, commands::Json::parse(R"({"is_loaded":false,"current_model":null})"));
  EXPECT_TRUE(call("unload_model_manually", commands::Json::object()).ok);
  EXPECT_EQ(events, std::vector<std::string>{"unloaded"});
  auto bad = call("set_model_unload_timeout", {{"timeout", "fortnight"}});
  EXPECT_FALSE(bad.ok) << "an unknown word is refused before anything is stored";
}

}  // namespace
}  // namespace pravik::transcription
