// The chat-completion client against local OpenAI-compatible and Anthropic-style servers on
// 127.0.0.1: answers, error statuses, the reasoning retry and its memory, time-outs, malformed JSON,
// the authentication headers and the model lists.
#include "app/paste/llm_client.h"

#include <gtest/gtest.h>

#include "local_server.h"

namespace pravik::paste {
namespace {

using testing::LocalHttpServer;
using testing::ScriptedReply;

settings::PostProcessProvider provider(const std::string& id, const std::string& base) {
  settings::PostProcessProvider p;
  p.id = id;
  p.label = id + " label";
  p.base_url = base;
  return p;
}

ChatCompletionCall call_to(const settings::PostProcessProvider& p, bool disable_reasoning = false) {
  ChatCompletionCall c;
  c.api_key = "sk-test";
  c.user_text = "hello";
  c.system_prompt = "tidy";
  c.provider = p;
  c.model = "m1";
  c.disable_reasoning = disable_reasoning;
  return c;
}

class ChatClient : public ::testing::Test {
 protected:
  void SetUp() override { reset_reasoning_memory(); }
  LocalHttpServer server;
};

TEST_F(ChatClient, ReadsTheFirstChoiceOrNothing) {
  const std::pair<const char*, std::optional<std::string>> answers[] = {
      {R"({"choices":[{"message":{"content":"Hi."}},{"message":{"content":"second"}}]})", "Hi."},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"message":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"message":{}}]})", std::nullopt},
  };
  for (const auto& [body, expected] : answers) {
    server.reply({200, body});
    auto r = send_chat_completion(call_to(provider("openai", server.base_url() + "//")));
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, expected) << body;
  }
  auto seen = server.requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/chat/completions");
  EXPECT_EQ(seen[0].headers["authorization"], "Bearer sk-test");
  EXPECT_EQ(seen[0].headers["x-title"], "Pravik");
  EXPECT_EQ(seen[0].headers["content-type"], "application/json");
  EXPECT_EQ(
      seen[0].body,
      R"({"model":"m1","messages":[{"role":"system","content":"tidy"},{"role":"user","content":"hello"}],"stream":false})");
}

TEST_F(ChatClient, MalformedAnswersAreParseFailures) {
  for (const char* body :
       {R"({"id":"x"})", R"({"choices":[{}]})", "not json", R"({"choices":[{"message":{"content":5}}]})"}) {
    server.reply({200, body});
    auto r = send_chat_completion(call_to(provider("openai", server.base_url())));
    ASSERT_FALSE(r.ok()) << body;
    EXPECT_EQ(r.message().rfind("Failed to parse API response (kind: decode", 0), 0u) << r.message();
  }
}

TEST_F(ChatClient, ErrorStatusWithoutReasoningFieldsIsNotRetried) {
  server.reply({400, R"({"error":"bad"})"});
  auto r = send_chat_completion(call_to(provider("openai", server.base_url())));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), R"(API request failed with status 400 Bad Request: {"error":"bad"})");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(ChatClient, ReasoningFieldsPerProvider) {
  struct Case {
    settings::PostProcessProvider p;
    const char* fragment;
  };
  const Case cases[] = {
      {provider("openrouter", "https://openrouter.ai/api/v1"),
       R"("reasoning":{"effort":"none","exclude":true})"},
      {provider("groq", "https://api.groq.com/openai/v1"), R"("reasoning_effort":"low")"},
      {provider("cerebras", "https://api.cerebras.ai/v1"), R"("reasoning_effort":"low")"},
      {provider("custom", "https://API.DeepSeek.com/v1"), R"("thinking":{"type":"disabled"})"},
      {provider("openai", "https://api.openai.com/v1"), R"("reasoning_effort":"none")"},
  };
  for (const auto& c : cases) {
    std::string body = chat_request_body(call_to(c.p, true), true).dump();
    EXPECT_NE(body.find(c.fragment), std::string::npos) << body;
    EXPECT_EQ(body.find("reasoning_effort") != std::string::npos &&
                  body.find("\"reasoning\":") != std::string::npos,
              false);
  }
  auto with_schema = call_to(provider("openai", "https://x"));
  with_schema.response_schema = nlohmann::json{{"type", "object"}};
  EXPECT_NE(
      chat_request_body(with_schema, false)
          .dump()
          .find(
              R"("response_format":{"type":"json_schema","json_schema":{"name":"transcription_output","strict":true,"schema":{"type":"object"}}})"),
      std::string::npos);
}

TEST_F(ChatClient, RetriesOnceWithoutReasoningAndRemembersTheEndpoint) {
  auto p = provider("openai", server.base_url());
  server.reply({422, "no reasoning here"});
  server.reply({200, R"({"choices":[{"message":{"content":"ok"}}]})"});
  auto r = send_chat_completion(call_to(p, true));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(**r, "ok");
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].body.find("reasoning_effort"), std::string::npos);
  EXPECT_EQ(seen[1].body.find("reasoning_effort"), std::string::npos);
  // Remembered: no field, and a 400 is an error at once.
  server.reply({400, "bad"});
  auto again = send_chat_completion(call_to(p, true));
  EXPECT_FALSE(again.ok());
  seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].body.find("reasoning_effort"), std::string::npos);
}

TEST_F(ChatClient, FailedRetryIsReportedAndNotRemembered) {
  auto p = provider("openai", server.base_url());
  server.reply({400, "no"});
  server.reply({500, "down"});
  auto r = send_chat_completion(call_to(p, true));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "API request failed with status 500 Internal Server Error: down");
  server.reply({200, R"({"choices":[]})"});
  ASSERT_TRUE(send_chat_completion(call_to(p, true)).ok());
  EXPECT_NE(server.requests().back().body.find("reasoning_effort"), std::string::npos);
}

TEST_F(ChatClient, AnthropicStyleHeaders) {
  server.reply({200, R"({"choices":[{"message":{"content":"a"}}]})"});
  ASSERT_TRUE(send_chat_completion(call_to(provider("anthropic", server.base_url()))).ok());
  auto h = server.requests().back().headers;
  EXPECT_EQ(h["x-api-key"], "sk-test");
  EXPECT_EQ(h["anthropic-version"], "2023-06-01");
  EXPECT_EQ(h.count("authorization"), 0u);

  auto empty_key = call_to(provider("anthropic", server.base_url()));
  empty_key.api_key = "";
  server.reply({200, R"({"choices":[]})"});
  ASSERT_TRUE(send_chat_completion(empty_key).ok());
  h = server.requests().back().headers;
  EXPECT_EQ(h.count("x-api-key") + h.count("anthropic-version") + h.count("authorization"), 0u);

  auto bad = call_to(provider("anthropic", server.base_url()));
  bad.api_key = "line\nfeed";
  std::size_t before = server.requests().size();
  EXPECT_EQ(send_chat_completion(bad).message(),
            "Invalid API key header value: failed to parse header value");
  bad.provider.id = "openai";
  EXPECT_EQ(send_chat_completion(bad).message(),
            "Invalid authorization header value: failed to parse header value");
  EXPECT_EQ(server.requests().size(), before);
}

TEST_F(ChatClient, TimesOutAtTheDeadline) {
  server.reply({200, R"({"choices":[]})", std::chrono::milliseconds(6000)});
  auto c = call_to(provider("openai", server.base_url()));
  c.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
  auto started = std::chrono::steady_clock::now();
  auto r = send_chat_completion(c);
  ASSERT_FALSE(r.ok());
  // Well before the reply would come, with room for a busy machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(5000));
  EXPECT_NE(r.message().find("HTTP request failed (kind: request, timeout, url: http://127.0.0.1"),
            std::string::npos)
      << r.message();
}

TEST_F(ChatClient, RefusedConnectionNamesTheRedactedAddress) {
  auto c = call_to(provider("openai", "http://user:secret@127.0.0.1:1/v1?key=abc#frag"));
  c.api_key = "";
  auto r = send_chat_completion(c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("kind: connect, request, url: http://127.0.0.1:1/v1)"), std::string::npos)
      << r.message();
  EXPECT_EQ(r.message().find("secret"), std::string::npos);
  EXPECT_EQ(r.message().find("abc"), std::string::npos);
}

TEST_F(ChatClient, KeyGoesOnlyToHttpsOrLoopback) {
  auto c = call_to(provider("custom", "http://example.com/v1"));
  auto r = send_chat_completion(c);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("only to https addresses"), std::string::npos);
  EXPECT_TRUE(address_allowed("https://api.example.com/v1"));
  EXPECT_TRUE(address_allowed("http://localhost:11434/v1"));
  EXPECT_TRUE(address_allowed("http://[::1]:8080/v1"));
  EXPECT_FALSE(address_allowed("http://127.0.0.1.evil.com/v1"));
  EXPECT_FALSE(address_allowed("ftp://localhost/v1"));
  EXPECT_EQ(redact_url("https://u:p@host/a?q=1#f"), "https://host/a");
}

TEST_F(ChatClient, ModelLists) {
  auto p = provider("openai", server.base_url() + "/");
  server.reply({200, R"({"data":[{"id":"a"},{"name":"b"},{"x":1},"c"]})"});
  EXPECT_EQ(*fetch_models_for(p, "k"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(server.requests().back().path, "/models");
  server.reply({200, R"(["a",1,"b"])"});
  EXPECT_EQ(*fetch_models_for(p, "k"), (std::vector<std::string>{"a", "b"}));
  server.reply({200, R"({"models":[]})"});
  EXPECT_TRUE(fetch_models_for(p, "k")->empty());
  server.reply({401, "nope"});
  EXPECT_EQ(fetch_models_for(p, "k").message(), "Model list request failed (401 Unauthorized): nope");
  server.reply({200, "{"});
  EXPECT_EQ(fetch_models_for(p, "k").message().rfind("Failed to parse model list response (kind: decode", 0),
            0u);
  EXPECT_EQ(fetch_models_for(p, "  ").message(),
            "API key is required for openai label. Please add an API key to list available models.");
  server.reply({200, R"(["local"])"});
  auto custom = provider("custom", server.base_url());
  EXPECT_EQ(*fetch_models_for(custom, ""), (std::vector<std::string>{"local"}));
  EXPECT_EQ(server.requests().back().headers.count("authorization"), 0u);
  EXPECT_EQ(*fetch_models_for(provider("apple_intelligence", ""), ""),
            (std::vector<std::string>{"Apple Intelligence"}));
}

TEST_F(ChatClient, GuardedChatCleanupChecksTheAnswer) {
  settings::AppSettings s;
  s.post_process_provider_id = "groq";
  s.post_process_providers = {provider("groq", server.base_url())};
  s.post_process_models["groq"] = "fast";
  EXPECT_EQ(guarded_chat_cleanup(s, "Book it for 3, no wait, 4", "sys"),
            std::nullopt);  // no key: nothing sent
  EXPECT_TRUE(server.requests().empty());
  s.post_process_api_keys["groq"] = "k";
  server.reply({200, R"({"choices":[{"message":{"content":"<think>x</think> Book it for 4\u200b"}}]})"});
  EXPECT_EQ(guarded_chat_cleanup(s, "Book it for 3, no wait, 4", "sys"),
            std::optional<std::string>("Book it for 4"));
  EXPECT_NE(server.requests().back().body.find(
                R"("content":"<transcript>\nBook it for 3, no wait, 4\n</transcript>")"),
            std::string::npos);
  server.reply({200, R"({"choices":[{"message":{"content":"Book it for 5"}}]})"});
  EXPECT_EQ(guarded_chat_cleanup(s, "Book it for 3, no wait, 4", "sys"), std::nullopt);
  server.reply({200, R"({"choices":[]})"});
  EXPECT_EQ(guarded_chat_cleanup(s, "Book it", "sys"), std::nullopt);
}

}  // namespace
}  // namespace pravik::paste
