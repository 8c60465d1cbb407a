// The command line: every option, the integer rules, the exit codes of help and of bad input.
#include "app/startup/cli.h"

#include <gtest/gtest.h>

namespace pravik {
namespace {

ParseOutcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "/opt/pravik/bin/pravik");
  return parse_command_line(args);
}

TEST(CommandLine, NoArgumentsIsAnOrdinaryLaunch) {
  auto o = parse({});
  ASSERT_EQ(o.kind, ParseOutcome::Kind::run);
  const CliArgs& a = o.args;
  EXPECT_FALSE(a.start_hidden || a.no_tray || a.toggle_transcription || a.toggle_post_process || a.cancel ||
               a.debug || a.list_devices || a.list_models || a.json || a.quietly || a.close_editor);
  EXPECT_FALSE(a.transcribe_file || a.model || a.device_index || a.repeat || a.edit_recording);
  EXPECT_FALSE(a.is_headless());
}

TEST(CommandLine, EveryOptionFillsItsField) {
  auto o = parse({"--start-hidden",
                  "--no-tray",
                  "--toggle-transcription",
                  "--toggle-post-process",
                  "--cancel",
                  "--debug",
                  "--transcribe-file",
                  "does/not/exist.wav",
                  "--model=tiny",
                  "--device-index",
                  "3",
                  "--list-devices",
                  "--list-models",
                  "--repeat",
                  "+3",
                  "--json",
                  "--edit-recording",
                  "a b.mp4",
                  "--quietly",
                  "--close-editor"});
  ASSERT_EQ(o.kind, ParseOutcome::Kind::run) << o.output;
  const CliArgs& a = o.args;
  EXPECT_TRUE(a.start_hidden && a.no_tray && a.toggle_transcription && a.toggle_post_process && a.cancel &&
              a.debug && a.list_devices && a.list_models && a.json && a.quietly && a.close_editor);
  EXPECT_EQ(a.transcribe_file->string(), "does/not/exist.wav");
  EXPECT_EQ(*a.model, "tiny");
  EXPECT_EQ(*a.device_index, 3u);
  EXPECT_EQ(*a.repeat, 3u);
  EXPECT_EQ(a.edit_recording->string(), "a b.mp4");
  EXPECT_TRUE(a.is_headless());
}

TEST(CommandLine, UnsignedIntegersAcceptOnlyDecimalDigits) {
  struct Case {
    const char* option;
    const char* value;
    std::optional<std::uint64_t> expected;  // nothing: a parse error
  };
  const Case cases[] = {
      {"--repeat", "0", 0},
      {"--repeat", "+3", 3},
      {"--repeat", "-1", std::nullopt},
      {"--repeat", "1.5", std::nullopt},
      {"--repeat", "", std::nullopt},
      {"--repeat", "+", std::nullopt},
      {"--repeat", " 4", std::nullopt},
      {"--repeat", "0x10", std::nullopt},
      {"--device-index", "18446744073709551615", 18446744073709551615ull},
      {"--device-index", "18446744073709551616", std::nullopt},
      {"--device-index", "99999999999999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.value + "'");
    auto o = parse({std::string(c.option) + "=" + c.value});
    if (c.expected) {
      ASSERT_EQ(o.kind, ParseOutcome::Kind::run) << o.output;
      auto got = std::string(c.option) == "--repeat" ? o.args.repeat : o.args.device_index;
      EXPECT_EQ(got, c.expected);
    } else {
      EXPECT_EQ(o.kind, ParseOutcome::Kind::error);
      EXPECT_EQ(o.exit_code, 2);
      EXPECT_NE(o.output.find("Usage: pravik"), std::string::npos) << o.output;
    }
  }
}

TEST(CommandLine, BadInputIsAnErrorWithStatusTwo) {
  const std::vector<std::vector<std::string>> cases = {
      {"--no-such-option"}, {"-x"},        {"--model"},          {"--repeat"},
      {"--json=true"},      {"--debug=1"}, {"stray-positional"}, {"--transcribe-file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c[0]);
    auto o = parse(c);
    EXPECT_EQ(o.kind, ParseOutcome::Kind::error);
    EXPECT_EQ(o.exit_code, 2);
    EXPECT_EQ(o.output.rfind("error: ", 0), 0u) << o.output;
  }
}

TEST(CommandLine, OptionsNeitherRequireNorExcludeEachOther) {
  for (auto args : std::vector<std::vector<std::string>>{{"--quietly"}, {"--model", "m"}, {"--json"}}) {
    EXPECT_EQ(parse(args).kind, ParseOutcome::Kind::run) << args[0];
  }
}

TEST(CommandLine, HelpListsEveryOptionInOrder) {
  for (const char* h : {"--help", "-h"}) {
    auto o = parse({h});
    ASSERT_EQ(o.kind, ParseOutcome::Kind::help);
    EXPECT_EQ(o.exit_code, 0);
    const std::string& text = o.output;
    EXPECT_NE(text.find(kAboutText), std::string::npos);
    const char* in_order[] = {"--start-hidden",
                              "--no-tray",
                              "--toggle-transcription",
                              "--toggle-post-process",
                              "--cancel",
                              "--debug",
                              "--transcribe-file <WAV>",
                              "--model <MODEL>",
                              "--device-index <N>",
                              "--list-devices",
                              "--list-models",
                              "--repeat <N>",
                              "--json",
                              "--edit-recording <MP4>",
                              "--quietly",
                              "--close-editor"};
    std::size_t at = 0;
    for (const char* opt : in_order) {
      auto found = text.find(opt, at);
      ASSERT_NE(found, std::string::npos) << opt << " missing or out of order in:\n" << text;
      at = found + 1;
    }
    EXPECT_NE(text.find("Toggle transcription with post-processing on/off (sent to running instance)"),
              std::string::npos);
    EXPECT_EQ(text.find("--version"), std::string::npos);
  }
}

}  // namespace
}  // namespace pravik
