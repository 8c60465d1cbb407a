// The built-in default tables, the interface language from the environment, and the clean-up
// prompt rule.
#include "app/settings/defaults.h"

#include <gtest/gtest.h>

#include "app/settings/cleanup_prompt.h"

namespace pravik::settings {
namespace {

TEST(SettingsDefaults, DefaultRecordHoldsTheBuiltInTables) {
  const AppSettings s = get_default_settings();
  ASSERT_EQ(s.bindings.size(), 2u);
  EXPECT_EQ(s.bindings.at("transcribe").current_binding, "ctrl+alt+space");
  EXPECT_EQ(s.bindings.at("transcribe").default_binding, "ctrl+alt+space");
  EXPECT_EQ(s.bindings.at("cancel").current_binding, "escape");
  EXPECT_EQ(s.bindings.count("transcribe_with_post_process"), 0u);
  EXPECT_EQ(s.word_correction_threshold, 0.18);
  EXPECT_EQ(s.hold_threshold_ms, 300u);
  EXPECT_EQ(s.paste_delay_ms, 60u);
  EXPECT_EQ(s.paste_delay_after_ms, 60u);
  EXPECT_EQ(s.extra_recording_buffer_ms, 0u);
  EXPECT_EQ(s.history_limit, 5u);
  EXPECT_EQ(s.whats_new_last_seen_version, kAppVersion);
  EXPECT_EQ(s.selected_language, "en");
  EXPECT_EQ(s.log_level, LogLevel::info) << "a new user's log is not at debugging detail";
  EXPECT_EQ(s.post_process_provider_id, "openai");
  EXPECT_FALSE(s.post_process_selected_prompt_id);

  const std::vector<std::string> ids = {"openai", "zai",      "openrouter",         "anthropic",
                                        "groq",   "cerebras", "apple_intelligence", "bedrock_mantle",
                                        "custom"};
  ASSERT_EQ(s.post_process_providers.size(), ids.size());
  for (size_t i = 0; i < ids.size(); ++i) {
    const auto& p = s.post_process_providers[i];
    SCOPED_TRACE(p.id);
    EXPECT_EQ(p.id, ids[i]);
    EXPECT_EQ(p.allow_base_url_edit, p.id == "custom");
    EXPECT_EQ(p.models_endpoint.has_value(), p.id != "apple_intelligence");
    EXPECT_EQ(p.supports_structured_output, !(p.id == "anthropic" || p.id == "groq" || p.id == "custom"));
    EXPECT_EQ(s.post_process_api_keys.at(p.id), "");
    EXPECT_EQ(s.post_process_models.at(p.id), p.id == "apple_intelligence" ? "Apple Intelligence" : "");
  }
  EXPECT_EQ(s.post_process_api_keys.size(), 9u);
  EXPECT_EQ(s.post_process_models.size(), 9u);
  EXPECT_EQ(s.post_process_providers[8].base_url, "http://127.0.0.1:11434/v1");

  ASSERT_EQ(s.post_process_prompts.size(), 1u);
  const auto& prompt = s.post_process_prompts[0];
  EXPECT_EQ(prompt.id, "default_improve_transcriptions");
  EXPECT_EQ(prompt.name, "Improve Transcriptions");
  EXPECT_EQ(prompt.prompt.size(), 934u);
  EXPECT_EQ(prompt.prompt.rfind("<transcript>\n${output}\n</transcript>\n\n", 0), 0u);
  EXPECT_TRUE(prompt.prompt.ends_with("\n\nReturn only the cleaned text."));
}

TEST(SettingsDefaults, PostProcessBindingIsRemovedOnlyWhenPresent) {
  BindingMap map = default_bindings();
  EXPECT_FALSE(remove_post_process_binding(map));
  map["transcribe_with_post_process"] = {"transcribe_with_post_process", "T", "D", "option+shift+space",
                                         "option+shift+space"};
  EXPECT_TRUE(remove_post_process_binding(map));
  EXPECT_EQ(map, default_bindings());
}

TEST(SettingsDefaults, InterfaceLanguageComesFromTheFirstSetLocale) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"en_US"}, "en-US"},       {{}, "en"},
      {{"de_DE.UTF-8"}, "de-DE"}, {{"sr_RS@latin"}, "sr-RS"},
      {{"fr_CA:fr:en"}, "fr-CA"}, {{"C", "pt_BR.UTF-8"}, "pt-BR"},
      {{"POSIX"}, "en"},          {{"\xff\xfe"}, "en"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(app_language_from(input), expected);
}

TEST(CleanupPrompt, ShippedTextsHaveTheirKnownLengths) {
  EXPECT_EQ(BUILTIN_CLEANUP_PROMPT.size(), 1414u);
  EXPECT_EQ(CLEANUP_PROMPT_V1.size(), 665u);
  EXPECT_EQ(CLEANUP_PROMPT_V2.size(), 1088u);
  EXPECT_TRUE(BUILTIN_CLEANUP_PROMPT.starts_with(
      "You clean up dictated text. The user message contains a transcript between <transcript> tags."));
}

TEST(CleanupPrompt, UneditedTextsGiveTheBuiltInPromptAndUserTextsAreCleaned) {
  const std::string builtin(BUILTIN_CLEANUP_PROMPT);
  const std::string list_default = default_post_process_prompts()[0].prompt;
  auto with = [](std::string text) {
    return Prompts{{"default_improve_transcriptions", "Improve", std::move(text)}};
  };
  const std::vector<std::pair<Prompts, std::string>> cases = {
      {with(list_default), builtin},
      {with("${output}"), builtin},
      {with(" \n\t "), builtin},
      {with(std::string(CLEANUP_PROMPT_V1)), builtin},
      {with(std::string(CLEANUP_PROMPT_V1) + "\n${output}"), builtin},
      {with(std::string(CLEANUP_PROMPT_V2)), builtin},
      {with(builtin), builtin},
      {with("Make it formal. ${output}"), "Make it formal."},
      {with("  Keep it short.\u3000"), "Keep it short."},
      {with("You clean up dictated words." + std::string(CLEANUP_PROMPT_V1.substr(27)) + "\n${output}"),
       "You clean up dictated words." + std::string(CLEANUP_PROMPT_V1.substr(27))},
      {Prompts{{"other", "Other", "x"}}, builtin},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(prepare_cleanup_prompt(cases[i].first), cases[i].second);
  }
}

}  // namespace
}  // namespace pravik::settings
