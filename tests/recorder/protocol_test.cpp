// The recorder's line protocol: which lines are commands, and how lines are read off a stream that
// may hold anything.
#include "recorder/protocol.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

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

std::string nested(std::size_t depth) {
  std::string text;
  for (std::size_t i = 1; i < depth; ++i) text += "{\"a\":";
  text += "{}";
  for (std::size_t i = 1; i < depth; ++i) text += "}";
  return text;
}

// The events are copied and written by recursion: a mark nested deeper than the limit is no command,
// however it is nested, while brackets inside strings count for nothing.
TEST(Commands, MarksNestedTooDeepAreRefused) {
  EXPECT_TRUE(parse_command("mark " + nested(kMaxMarkDepth)));
  EXPECT_FALSE(parse_command("mark " + nested(kMaxMarkDepth + 1)));
  EXPECT_FALSE(parse_command("gone " + nested(50000)));
  EXPECT_FALSE(parse_command("mark {\"a\":" + std::string(50000, '[') + std::string(50000, ']') + "}"));
  const std::string in_string =
      "mark {\"label\":\"" + std::string(500, '{') + "\\\"" + std::string(500, '[') + "\"}";
  ASSERT_TRUE(parse_command(in_string));
  EXPECT_EQ(parse_command(in_string)->object["label"].get<std::string>().size(), 1001u);
}

TEST(Commands, LinesAreReadWithALimit) {
  std::istringstream in("go\r\n" + std::string(100, 'x') + "\nstop\n\nlast");
  std::string line;
  struct Want {
    LineRead got;
    std::string line;
  };
  const Want wants[] = {{LineRead::line, "go\r"}, {LineRead::too_long, std::string(10, 'x')},
                        {LineRead::line, "stop"}, {LineRead::line, ""},
                        {LineRead::line, "last"}, {LineRead::end, ""},
                        {LineRead::end, ""}};
  for (const auto& want : wants) {
    EXPECT_EQ(read_command_line(in, line, 10), want.got) << want.line;
    EXPECT_EQ(line, want.line);
  }
  // A line exactly at the limit is whole.
  std::istringstream exact(std::string(10, 'y') + "\n");
  EXPECT_EQ(read_command_line(exact, line, 10), LineRead::line);
  EXPECT_EQ(line, std::string(10, 'y'));
}

TEST(Commands, OnlyTheHeadOfALineIsLogged) {
  EXPECT_EQ(line_for_log("mark {}"), "mark {}");
  const std::string logged = line_for_log(std::string(1 << 20, 'z'));
  EXPECT_LT(logged.size(), 100u);
  EXPECT_TRUE(logged.ends_with("..."));
}

}  // namespace
}  // namespace recorder
