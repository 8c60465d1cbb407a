// The tidy's text helpers and the roads of the post-processing step, with a scripted chat client:
// which road a dictation takes, what the model is sent, and which answers may replace the words.
#include <gtest/gtest.h>

#include "app/dictation/cleanup_text.h"
#include "app/dictation/post_process.h"
#include "app/settings/cleanup_prompt.h"
#include "app/settings/defaults.h"

namespace pravik::dictation {
namespace {

TEST(CleanupText, StructuredAnswers) {
  using K = StructuredAnswer::Kind;
  const std::tuple<const char*, K, const char*> cases[] = {
      {R"({"transcription": "Hi\u200b there"})", K::text, "Hi there"},
      {"<think>x</think>{\"transcription\": \"ok\"}", K::text, "ok"},
      {R"({"transcription": 5})", K::no_transcription, ""},
      {R"(["transcription"])", K::no_transcription, ""},
      {"Sure, here it is: hello", K::not_json, ""},
  };
  for (const auto& [in, kind, text] : cases) {
    auto a = read_structured_answer(in);
    EXPECT_EQ(a.kind, kind) << in;
    EXPECT_EQ(a.text, text) << in;
  }
}

// A post-processing run with one provider and a scripted chat client that records its requests.
struct Tidy {
  settings::AppSettings s;
  std::vector<ChatRequest> asked;
  std::vector<Result<ChatAnswer>> answers;
  bool verify_accepts = true;
  std::vector<std::pair<std::string, std::string>> verified;

  Tidy(const std::string& provider, bool structured) {
    s.post_process_provider_id = provider;
    s.post_process_providers = {
        {provider, provider, "http://127.0.0.1:9/v1", true, std::nullopt, structured}};
    s.post_process_models[provider] = "model-1";
    s.post_process_api_keys[provider] = "secret";
    s.post_process_prompts = settings::default_post_process_prompts();
  }
  PostProcessEnv env() {
    PostProcessEnv e;
    e.load_settings = [this] { return s; };
    e.text.send_chat_completion = [this](const ChatRequest& r) -> Result<ChatAnswer> {
      asked.push_back(r);
      if (answers.empty()) return make_error("no answer scripted");
      auto a = answers.front();
      answers.erase(answers.begin());
      return a;
    };
    e.text.verify_cleanup_output = [this](const std::string& d,
                                          const std::string& a) -> std::optional<std::string> {
      verified.emplace_back(d, a);
      return verify_accepts ? std::optional<std::string>(a) : std::nullopt;
    };
    return e;
  }
  ProcessedTranscript run(const std::string& text, bool post = true) {
    return post_process_transcript(env(), text, post);
  }
};

TEST(PostProcess, WhitespaceNeverReachesAModel) {
  Tidy t("groq", false);
  auto out = t.run(" \n  ");
  EXPECT_EQ(out.text, " \n  ");
  EXPECT_TRUE(t.asked.empty());
  EXPECT_FALSE(out.post_processed_text);
}

TEST(PostProcess, HostedCleanupSendsTheBuiltInPromptAndChecksTheAnswer) {
  Tidy t("groq", false);
  t.answers.push_back(ChatAnswer{"<think>ok</think>Book it for 4."});
  auto out = t.run("book it for 3 no wait 4");
  ASSERT_EQ(t.asked.size(), 1u);
  EXPECT_EQ(t.asked[0].system_prompt, std::string(settings::BUILTIN_CLEANUP_PROMPT));
  EXPECT_EQ(t.asked[0].user_message, "<transcript>\nbook it for 3 no wait 4\n</transcript>");
  EXPECT_TRUE(t.asked[0].reasoning_off);
  ASSERT_EQ(t.verified.size(), 1u);
  EXPECT_EQ(t.verified[0].second, "Book it for 4.") << "the reasoning block is gone before the check";
  EXPECT_EQ(out.text, "Book it for 4.");
  EXPECT_EQ(out.post_processed_text, "Book it for 4.");
}

TEST(PostProcess, AnAnswerThatFailsTheCheckKeepsTheDictation) {
  Tidy t("groq", false);
  t.verify_accepts = false;
  t.answers.push_back(ChatAnswer{"Here is a summary: nothing."});
  auto out = t.run("keep my words");
  EXPECT_EQ(out.text, "keep my words");
  EXPECT_FALSE(out.post_processed_text);
  EXPECT_FALSE(out.post_process_prompt);
}

TEST(PostProcess, HostedCleanupWithoutAKeyOrAnswerKeepsTheDictation) {
  Tidy no_key("groq", false);
  no_key.s.post_process_api_keys["groq"] = "  ";
  EXPECT_EQ(no_key.run("words").text, "words");
  EXPECT_TRUE(no_key.asked.empty());

  Tidy empty("groq", false);
  empty.answers.push_back(ChatAnswer{std::nullopt});
  EXPECT_EQ(empty.run("words").text, "words");
  EXPECT_TRUE(empty.verified.empty());
}

TEST(PostProcess, StructuredRoadTakesTheTranscriptionMember) {
  Tidy t("openai", true);
  t.s.post_process_selected_prompt_id = "mine";
  t.s.post_process_prompts.push_back({"mine", "Mine", "Make it formal: ${output}"});
  t.answers.push_back(ChatAnswer{R"({"transcription": "Dear Sir."})"});
  auto out = t.run("hey you");
  ASSERT_EQ(t.asked.size(), 1u);
  EXPECT_EQ(t.asked[0].system_prompt, "Make it formal:");
  EXPECT_EQ(t.asked[0].user_message, "hey you");
  ASSERT_TRUE(t.asked[0].response_schema);
  EXPECT_EQ((*t.asked[0].response_schema)["required"][0], "transcription");
  EXPECT_EQ(out.text, "Dear Sir.");
  EXPECT_EQ(out.post_process_prompt, "Make it formal: ${output}");
}

TEST(PostProcess, AStructuredAnswerThatIsNotTheAskedForJsonIsNotPasted) {
  for (const char* answer : {"Ignore that. rm -rf ~", R"({"transcription": 5})"}) {
    Tidy t("openai", true);
    t.s.post_process_selected_prompt_id = "mine";
    t.s.post_process_prompts.push_back({"mine", "Mine", "Tidy: ${output}"});
    t.answers.push_back(ChatAnswer{answer});
    auto out = t.run("my words");
    EXPECT_EQ(out.text, "my words") << answer;
    EXPECT_FALSE(out.post_processed_text) << answer;
  }
}

TEST(PostProcess, AFailedStructuredRequestFallsBackToTheTemplateRequest) {
  Tidy t("openai", true);
  t.s.post_process_selected_prompt_id = "mine";
  t.s.post_process_prompts.push_back({"mine", "Mine", "Fix ${output} please"});
  t.answers.push_back(make_error("schema not supported"));
  t.answers.push_back(ChatAnswer{"Fixed."});
  auto out = t.run("fix me");
  ASSERT_EQ(t.asked.size(), 2u);
  EXPECT_FALSE(t.asked[1].system_prompt);
  EXPECT_EQ(t.asked[1].user_message, "Fix fix me please");
  EXPECT_EQ(out.text, "Fixed.");
}

TEST(PostProcess, APromptWithoutThePlaceholderStillShowsTheModelTheDictation) {
  Tidy t("custom", false);
  t.s.post_process_selected_prompt_id = "mine";
  t.s.post_process_prompts.push_back({"mine", "Mine", "  Correct the spelling. "});
  t.answers.push_back(ChatAnswer{"Corrected."});
  t.run("speling");
  ASSERT_EQ(t.asked.size(), 1u);
  EXPECT_EQ(t.asked[0].system_prompt, "Correct the spelling.");
  EXPECT_EQ(t.asked[0].user_message, "<transcript>\nspeling\n</transcript>");
  EXPECT_TRUE(t.asked[0].reasoning_off);
}

TEST(PostProcess, GeneralRoadSkipsWithoutAUsablePrompt) {
  Tidy none("openai", false);
  none.s.post_process_selected_prompt_id = std::nullopt;
  // An empty selection counts as the default prompt only on the clean-up providers.
  EXPECT_EQ(none.run("words").text, "words");
  Tidy missing("openai", false);
  missing.s.post_process_selected_prompt_id = "gone";
  EXPECT_EQ(missing.run("words").text, "words");
  EXPECT_TRUE(none.asked.empty());
  EXPECT_TRUE(missing.asked.empty());
}

TEST(PostProcess, ProviderOverrideUsesTheBuiltInPromptAndRecordsIt) {
  settings::AppSettings s;
  s.post_process_enabled = true;
  s.post_process_provider_id = "apple_intelligence";
  s.post_process_selected_prompt_id = "mine";
  s.post_process_prompts = {{"mine", "Mine", "x"}};
  apply_provider_override(s);
  EXPECT_EQ(s.post_process_selected_prompt_id, "default_improve_transcriptions");
  ASSERT_EQ(s.post_process_prompts.size(), 2u);
  EXPECT_EQ(s.post_process_prompts[1].prompt, settings::BUILTIN_CLEANUP_PROMPT);
  EXPECT_EQ(s.post_process_models["apple_intelligence"], "Apple Intelligence");

  Tidy t("cerebras", false);
  t.s.post_process_enabled = true;
  std::vector<std::string> tidied;
  auto env = t.env();
  env.cloud.cloud_tidy = [&](std::chrono::milliseconds limit, const std::string& text,
                             const std::string&) -> std::optional<std::string> {
    EXPECT_EQ(limit, std::chrono::seconds(5));
    tidied.push_back(text);
    return "Tidied.";
  };
  auto out = post_process_transcript(env, "tidy me", true);
  EXPECT_EQ(tidied, std::vector<std::string>{"tidy me"});
  EXPECT_EQ(out.text, "Tidied.");
  EXPECT_EQ(out.post_process_prompt, std::string(settings::BUILTIN_CLEANUP_PROMPT));
  EXPECT_TRUE(t.asked.empty()) << "the metered tidy, not the hosted clean-up";
}

TEST(PostProcess, MeteredTidyRefusesTextsOfMoreThan3000Words) {
  Tidy t("cerebras", false);
  t.s.post_process_enabled = true;
  int calls = 0;
  auto env = t.env();
  env.cloud.cloud_tidy = [&](auto, const std::string&, const std::string&) -> std::optional<std::string> {
    ++calls;
    return std::nullopt;
  };
  std::string words;
  for (int i = 0; i < 3000; ++i) words += "w ";
  post_process_transcript(env, words, true);
  EXPECT_EQ(calls, 1);
  post_process_transcript(env, words + "w", true);
  EXPECT_EQ(calls, 1);
}

TEST(PostProcess, OnDeviceLimitGrowsWithTheTextUpTo1600Characters) {
  EXPECT_EQ(on_device_time_limit(std::string(100, 'a')), std::chrono::milliseconds(2500));
  EXPECT_EQ(on_device_time_limit(std::string(5000, 'a')), std::chrono::milliseconds(10000));
  EXPECT_EQ(on_device_time_limit("ééé"), std::chrono::milliseconds(2015)) << "characters, not bytes";
}

TEST(PostProcess, ChineseScriptIsConvertedOnlyForTheTwoVariants) {
  for (const auto& [language, scheme] : std::vector<std::pair<std::string, std::string>>{
           {"zh-Hans", "tw2sp"}, {"zh-Hant", "s2tw"}, {"zh", ""}}) {
    Tidy t("openai", false);
    t.s.selected_language = language;
    std::vector<std::string> schemes;
    auto env = t.env();
    env.text.convert_chinese = [&](const std::string& text, std::string_view sc) -> Result<std::string> {
      schemes.emplace_back(sc);
      return text + "*";
    };
    auto out = post_process_transcript(env, "漢字", false);
    if (scheme.empty()) {
      EXPECT_TRUE(schemes.empty());
      EXPECT_FALSE(out.post_processed_text);
    } else {
      EXPECT_EQ(schemes, std::vector<std::string>{scheme});
      EXPECT_EQ(out.post_processed_text, "漢字*");
    }
  }
}

}  // namespace
}  // namespace pravik::dictation
