// The page bridge without a toolkit, wired to the application as start-up wires it: calls and their
// answers as scripts, service commands behind the access lists, subscriptions, and events delivered
// to exactly the views of their target.
#include "shell/core/bridge.h"

#include <gtest/gtest.h>

#include "app/commands/dispatcher.h"
#include "app/config/access_lists.h"
#include "app/startup/shell_link.h"

using namespace pravik;
using namespace pravik::shell;

namespace {
struct Harness {
  commands::CommandRegistry registry;
  commands::StateRegistry states;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  std::shared_ptr<ServiceRegistry> services = std::make_shared<ServiceRegistry>();
  std::vector<std::pair<std::uint64_t, std::string>> scripts;
  std::unique_ptr<Bridge> bridge;

  Harness() {
    commands::command_type_collector(registry);
    registry.bind("get_app_dir_path", []() -> Result<std::string> { return std::string("/data"); });
    dispatcher =
        std::make_shared<commands::Dispatcher>(registry, states, config::app_command_allowed, nullptr);
    services->add("os", [](ServiceCall c) { c.reply(Outcome::success("en-GB")); });
    bridge = std::make_unique<Bridge>(
        startup::dispatcher_calls(dispatcher), services, startup::service_admitted,
        [this](std::uint64_t id, std::string s) { scripts.emplace_back(id, std::move(s)); });
    bridge->add_view({1, "main", true});
    bridge->add_view({2, "video_bar", true});
    bridge->add_view({3, "main", false});  // the main window after it was sent to another origin
  }
  std::string last() { return scripts.empty() ? "" : scripts.back().second; }
  std::string post(std::uint64_t view, const Json& msg) {
    scripts.clear();
    bridge->on_message(view, msg.dump());
    return last();
  }
};

std::string reply(int id, bool ok, const Json& v) {
  return "window.__PRAVIK_IPC__&&window.__PRAVIK_IPC__.reply&&window.__PRAVIK_IPC__.reply(" +
         std::to_string(id) + "," + (ok ? "true" : "false") + "," + script_json(v) + ");";
}
}  // namespace

TEST(Bridge, AnswersEveryCallByItsId) {
  Harness h;
  struct Case {
    std::uint64_t view;
    Json msg;
    std::string want;
  };
  const Case cases[] = {
      {1, {{"id", 1}, {"cmd", "get_app_dir_path"}, {"args", Json::object()}}, reply(1, true, "/data")},
      {2,
       {{"id", 2}, {"cmd", "get_app_dir_path"}},
       reply(2, false, "Command get_app_dir_path not allowed by ACL")},
      {3,
       {{"id", 3}, {"cmd", "get_app_dir_path"}},
       reply(3, false, "Command get_app_dir_path not allowed by ACL")},
      {1, {{"id", 4}, {"cmd", "no_such_command"}}, reply(4, false, "Command no_such_command not found")},
      {1, {{"id", 5}}, reply(5, false, "A call must name its command")},
      {1, {{"id", 6}, {"cmd", "plugin:os|locale"}}, reply(6, true, "en-GB")},
      {2,
       {{"id", 7}, {"cmd", "plugin:os|locale"}},
       reply(7, false, "Command plugin:os|locale not allowed by ACL")},
      {1,
       {{"id", 8}, {"cmd", "plugin:fs|read_file"}, {"args", {{"path", "/etc/passwd"}}}},
       reply(8, false, "The service fs is not available in this build")},
      {1,
       {{"id", 9}, {"cmd", "plugin:event|emit"}, {"args", {{"event", "x"}}}},
       reply(9, false, "Pages cannot send events")},
      {1,
       {{"id", 10}, {"cmd", "plugin:nothing|at_all"}},
       reply(10, false, "Command plugin:nothing|at_all not allowed by ACL")},
  };
  for (const auto& c : cases) EXPECT_EQ(h.post(c.view, c.msg), c.want) << c.msg.dump();
}

TEST(Bridge, DropsMessagesThatAreNotCalls) {
  Harness h;
  for (const char* bad :
       {"", "not json", "[]", "{\"cmd\":\"get_app_dir_path\"}", "{\"id\":\"1\",\"cmd\":\"x\"}"}) {
    h.scripts.clear();
    h.bridge->on_message(1, bad);
    EXPECT_TRUE(h.scripts.empty()) << bad;
  }
  h.bridge->on_message(99, R"({"id":1,"cmd":"get_app_dir_path"})");
  EXPECT_TRUE(h.scripts.empty()) << "an unknown view gets nothing";
}

TEST(Bridge, DeliversEventsToTheViewsOfTheirTarget) {
  Harness h;
  auto listen = [&](std::uint64_t view, int call, const char* event, int handler) {
    h.post(view, {{"id", call},
                  {"cmd", "plugin:event|listen"},
                  {"args", {{"event", event}, {"target", {{"kind", "Any"}}}, {"handler", handler}}}});
    return Json::parse(h.last().substr(h.last().find(',', h.last().find('(') + 1) + 6,
                                       h.last().size() - h.last().find(',', h.last().find('(') + 1) - 6 - 2));
  };
  auto main_id = listen(1, 1, "shell-go", 11);
  listen(2, 2, "shell-go", 22);
  listen(2, 3, "video-bar-state", 23);
  EXPECT_EQ(h.bridge->subscription_count(2), 2u);

  h.scripts.clear();
  ASSERT_TRUE(h.bridge->deliver("shell-go", Json{{"route", "home"}}, EventTarget::window("main")).ok());
  ASSERT_EQ(h.scripts.size(), 1u);
  EXPECT_EQ(h.scripts[0].first, 1u);
  EXPECT_NE(h.scripts[0].second.find(".event(11,"), std::string::npos);

  h.scripts.clear();
  ASSERT_TRUE(h.bridge->deliver("shell-go", Json{{"route", "home"}}, EventTarget::all()).ok());
  ASSERT_EQ(h.scripts.size(), 2u);

  h.scripts.clear();
  ASSERT_TRUE(h.bridge->deliver("video-bar-state", Json::object(), EventTarget::window("main")).ok());
  EXPECT_TRUE(h.scripts.empty()) << "main does not listen to it";

  h.post(
      1,
      {{"id", 4}, {"cmd", "plugin:event|unlisten"}, {"args", {{"event", "shell-go"}, {"eventId", main_id}}}});
  h.scripts.clear();
  ASSERT_TRUE(h.bridge->deliver("shell-go", Json{{"route", "home"}}, EventTarget::window("main")).ok());
  EXPECT_TRUE(h.scripts.empty());

  h.bridge->remove_view(2);
  h.scripts.clear();
  ASSERT_TRUE(h.bridge->deliver("shell-go", Json::object(), EventTarget::all()).ok());
  EXPECT_TRUE(h.scripts.empty()) << "a closed view hears nothing";
}

TEST(Bridge, WritesAnswersAsSafeScriptText) {
  EXPECT_EQ(script_json(Json("</script>\u2028")), "\"</script>\\u2028\"");
  EXPECT_EQ(script_json(Json(std::string("bad \xff utf8"))), "\"bad \\ufffd utf8\"");
  const std::string boot = Bridge::bootstrap_script("main\"); alert(1); (\"");
  EXPECT_NE(boot.find("label:\"main\\\"); alert(1); (\\\"\""), std::string::npos);
}

TEST(Bridge, RefusesCallsOverItsDepthAndSizeLimitsBeforeBuildingThem) {
  Harness h;
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  const std::string too_deep = "A call may nest at most 128 levels deep";
  const std::string too_large = "A call may carry at most 16777216 bytes";
  const std::string big(16 * 1024 * 1024, 'x');
  struct Case {
    std::string text;
    std::string want;  // empty: dropped without an answer
  };
  const Case cases[] = {
      // Deep enough to overflow the stack when the tree is copied.
      {R"({"id":1,"cmd":"get_app_dir_path","args":)" + nested(100000) + "}", reply(1, false, too_deep)},
      {R"({"cmd":"get_app_dir_path","args":)" + nested(100000) + R"(,"id":2})", reply(2, false, too_deep)},
      {R"({"cmd":"get_app_dir_path","args":)" + nested(100000) + "}", ""},
      // The outer object is the first level: 127 more are allowed, 128 are not.
      {R"({"id":3,"cmd":"get_app_dir_path","args":)" + nested(127) + "}", reply(3, true, "/data")},
      {R"({"id":4,"cmd":"get_app_dir_path","args":)" + nested(128) + "}", reply(4, false, too_deep)},
      // Brackets inside a string are text, not nesting.
      {R"({"id":5,"cmd":"get_app_dir_path","args":{"s":")" + std::string(100000, '[') + R"("}})",
       reply(5, true, "/data")},
      {R"({"id":6,"cmd":"get_app_dir_path","args":{"s":")" + big + R"("}})", reply(6, false, too_large)},
      {R"({"cmd":"get_app_dir_path","args":{"s":")" + big + R"("},"id":7})", ""},
      {R"({"id":"8","cmd":"get_app_dir_path","args":)" + nested(200) + "}", ""},
      // Malformed text is dropped however deep it is, as any malformed message is.
      {R"({"id":9,"cmd":"get_app_dir_path","args":)" + nested(200) + "]}", ""},
      {R"({"id":10,"cmd":"get_app_dir_path","args":)" + nested(200) + "}\x8e", ""},
      {R"({"id":11,"cmd":"get_app_dir_path","args":)" + nested(200) + "} {}", ""},
      // What a page's JSON.stringify writes for half of a UTF-16 pair is answered, so its promise
      // settles; a whole pair is text like any other.
      {R"({"id":12,"cmd":"get_app_dir_path","args":{"s":"a\ud800b"}})",
       reply(12, false, "A call's text may not hold a lone surrogate (half of a UTF-16 pair)")},
      {R"({"id":13,"cmd":"get_app_dir_path","args":{"s":"\udc00"}})",
       reply(13, false, "A call's text may not hold a lone surrogate (half of a UTF-16 pair)")},
      {R"({"id":14,"cmd":"get_app_dir_path","args":{"s":"\ud83d\ude00"}})", reply(14, true, "/data")},
      // Malformed text that merely holds the word is dropped like any other: the parser's error
      // quotes the page's text back.
      {R"({"id":15,"cmd":"get_app_dir_path","args":{"s":"no surrogate)", ""},
      // Half a pair is answered only in what is otherwise a call; past it the text is read as well.
      {R"({"id":16,"cmd":"get_app_dir_path","args":{"s":"\ud800"} x})", ""},
      {R"({"id":17,"cmd":"get_app_dir_path","args":{"s":"\ud800","t":)" + nested(200) + "}}",
       reply(17, false, too_deep)},
      {R"({"id":18,"cmd":"get_app_dir_path","args":{"s":"\\ud800"}})", reply(18, true, "/data")},
  };
  for (const auto& c : cases) {
    h.scripts.clear();
    h.bridge->on_message(1, c.text);
    EXPECT_EQ(h.last(), c.want) << c.text.substr(0, 60);
  }
}

TEST(Bridge, WithoutTheApplicationRefusesEveryCall) {
  std::vector<std::string> scripts;
  Bridge bridge(nullptr, std::make_shared<ServiceRegistry>(), nullptr,
                [&](std::uint64_t, std::string s) { scripts.push_back(std::move(s)); });
  bridge.add_view({1, "main", true});
  bridge.on_message(1, R"({"id":1,"cmd":"get_app_dir_path"})");
  bridge.on_message(1, R"({"id":2,"cmd":"plugin:os|locale"})");
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts[0], reply(1, false, "Command get_app_dir_path not found"));
  EXPECT_NE(scripts[1].find(".reply(2,false,"), std::string::npos) << scripts[1];
}
