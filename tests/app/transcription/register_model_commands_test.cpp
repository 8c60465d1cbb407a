// The model commands as the pages reach them: bound into the registry without problems and
// answered through the dispatcher with the manager as managed state.
#include "app/transcription/register_model_commands.h"

#include "app/models/manager_fixture.h"
#include "support/inline_dispatch.h"

namespace pravik::testing {
namespace {

class ModelRegistryTest : public ManagerFixture {};

TEST_F(ModelRegistryTest, CommandsBindAndAnswer) {
  write_file(models_ / "ggml-small.bin", "x");
  make_manager();
  commands::CommandRegistry registry;
  commands::command_type_collector(registry);
  const auto before = registry.problems().size();
  models::register_model_commands(registry, {});
  for (std::size_t i = before; i < registry.problems().size(); ++i) ADD_FAILURE() << registry.problems()[i];

  commands::StateRegistry states;
  states.manage(manager_);
  const InlineDispatch call(registry, states);
  auto info = call("get_model_info", {{"modelId", "small"}});
  ASSERT_TRUE(info.ok) << info.value.dump();
  EXPECT_EQ(info.value["is_downloaded"], true);
  EXPECT_TRUE(call("get_model_info", {{"modelId", "none"}}).value.is_null());
  auto list = call("get_available_models", commands::Json::object());
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value.size(), 17u);
  auto del = call("download_model", {{"modelId", "nope"}});
  EXPECT_FALSE(del.ok);
  EXPECT_EQ(del.value, "Model not found: nope");
}

}  // namespace
}  // namespace pravik::testing
