#include "recorder/protocol.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

TEST(Commands, WordsAndObjects) {
  struct Case {
    const char* line;
    std::optional<CommandKind> kind;
  };
  const Case cases[] = {
      {"go", CommandKind::go},
      {"go\r", CommandKind::go},
      {"pause", CommandKind::pause},
      {"resume", CommandKind::resume},
      {"drop-take", CommandKind::drop_take},
      {"discard", CommandKind::discard},
      {"stop", CommandKind::stop},
      {"draw on", CommandKind::draw_on},
      {"draw off", CommandKind::draw_off},
      {"mark {\"id\":1}", CommandKind::mark},
      {"gone {}", CommandKind::gone},
      {"Go", std::nullopt},
      {" go", std::nullopt},
      {"stop now", std::nullopt},
      {"mark", std::nullopt},
      {"mark [1]", std::nullopt},
      {"mark {\"id\":1} {}", std::nullopt},
      {"gone not json", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto command = parse_command(c.line);
    ASSERT_EQ(command.has_value(), c.kind.has_value()) << c.line;
    if (command) {
      EXPECT_EQ(command->kind, *c.kind) << c.line;
    }
  }
  EXPECT_EQ(parse_command("mark {\"id\":3}")->object["id"], 3);
}

}  // namespace
}  // namespace recorder
