// The dispatcher's frame around command bodies, case by case: names, argument decoding and its
// error texts, managed state, the calling window, the access lists, and task-run commands.
#include "app/commands/dispatcher.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/config/access_lists.h"
#include "support/task_limit.h"

using namespace pravik;
using namespace pravik::commands;

namespace {

struct HistoryManager {
  int pages = 0;
};

struct Fixture {
  CommandRegistry registry;
  StateRegistry states;
  TaskPool pool{2};
  std::unique_ptr<Dispatcher> dispatcher;
  int body_runs = 0;

  Fixture() {
    command_type_collector(registry);
    registry.bind("change_binding", [this](std::string id, std::string binding) -> Result<Json> {
      ++body_runs;
      return Json{{"id", id}, {"binding", binding}};
    });
    registry.bind("change_debug_mode_setting", [this](bool) -> Status {
      ++body_runs;
      return {};
    });
    registry.bind("get_history_entries",
                  [this](std::optional<std::int64_t> cursor, std::optional<std::size_t> limit,
                         State<HistoryManager> h) -> Result<Json> {
                    ++body_runs;
                    ++h->pages;
                    return Json{{"cursor", cursor ? Json(*cursor) : Json(nullptr)},
                                {"limit", limit ? Json(*limit) : Json(nullptr)}};
                  });
    registry.bind("editor_close", [this](CallingWindow w) {
      ++body_runs;
      last_window = w.label;
    });
    registry.bind("pill_wide", [this](bool) { ++body_runs; });
    registry.bind("story_remove_shot",
                  [](std::uint32_t, std::uint32_t) -> Status { throw std::runtime_error("boom"); });
    registry.bind("set_post_process_provider", [](std::string id) -> Status {
      if (id != "openai") return make_error("Provider '" + id + "' not found");
      return {};
    });
    dispatcher = std::make_unique<Dispatcher>(registry, states, config::app_command_allowed, pool.runner());
  }

  std::string last_window;

  // Dispatches and waits for the one reply (task-run commands answer from the pool).
  std::pair<bool, Outcome> call(std::string name, Json payload, std::string label = "main",
                                bool in_window = true, bool local = true, bool bytes = false) {
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto got = std::make_shared<std::optional<Outcome>>();
    Call c;
    c.name = std::move(name);
    c.payload = std::move(payload);
    c.window_label = std::move(label);
    c.in_window = in_window;
    c.local_origin = local;
    c.bytes_payload = bytes;
    c.reply = [done, got](Outcome o) {
      std::lock_guard lock(done->first);
      *got = std::move(o);
      done->second.notify_all();
    };
    bool handled = dispatcher->dispatch(std::move(c));
    std::unique_lock lock(done->first);
    if (handled) done->second.wait_for(lock, std::chrono::seconds(5), [&] { return got->has_value(); });
    return {handled, got->value_or(Outcome::failure("<no reply>"))};
  }
};

}  // namespace

TEST(Dispatch, AnswersByOutcome) {
  Fixture f;
  f.states.manage(std::make_shared<HistoryManager>());
  struct Case {
    const char* what;
    std::string name;
    Json payload;
    std::string label;
    bool handled;
    bool ok;
    Json value;
  };
  const std::vector<Case> cases = {
      {"a bound command answers its value", "change_binding",
       Json{{"id", "transcribe"}, {"binding", "ctrl+space"}}, "main", true, true,
       Json{{"id", "transcribe"}, {"binding", "ctrl+space"}}},
      {"extra members change nothing", "change_binding",
       Json{{"id", "a"}, {"binding", "b"}, {"more", 1}, {"binding_id", "x"}}, "main", true, true,
       Json{{"id", "a"}, {"binding", "b"}}},
      {"a missing key is refused before the body", "change_binding", Json{{"id", "transcribe"}}, "main", true,
       false,
       "invalid args `binding` for command `change_binding`: command change_binding missing required key "
       "binding"},
      {"a snake_case key is not the camelCase one", "story_remove_shot", Json{{"session_id", 1}, {"n", 2}},
       "main", true, false,
       "invalid args `sessionId` for command `story_remove_shot`: command story_remove_shot missing required "
       "key "
       "sessionId"},
      {"a text is not a truth value", "change_debug_mode_setting", Json{{"enabled", "yes"}}, "main", true,
       false,
       "invalid args `enabled` for command `change_debug_mode_setting`: invalid type: string \"yes\", "
       "expected a "
       "boolean"},
      {"a negative number is not a uint32", "story_remove_shot", Json{{"sessionId", -1}, {"n", 2}}, "main",
       true, false,
       "invalid args `sessionId` for command `story_remove_shot`: invalid value: integer `-1`, expected u32"},
      {"a number too large for uint32", "story_remove_shot", Json{{"sessionId", 4294967296ull}, {"n", 2}},
       "main", true, false,
       "invalid args `sessionId` for command `story_remove_shot`: invalid value: integer `4294967296`, "
       "expected u32"},
      {"a fraction is not an integer", "story_remove_shot", Json{{"sessionId", 1.5}, {"n", 2}}, "main", true,
       false,
       "invalid args `sessionId` for command `story_remove_shot`: invalid type: floating point `1.5`, "
       "expected u32"},
      {"a payload that is not an object misses every key", "pill_wide", Json::array({true}), "main", true,
       false, "invalid args `wide` for command `pill_wide`: command pill_wide missing required key wide"},
      {"optional values may be missing", "get_history_entries", Json::object(), "main", true, true,
       Json{{"cursor", nullptr}, {"limit", nullptr}}},
      {"optional values may be null", "get_history_entries", Json{{"cursor", nullptr}, {"limit", 100}},
       "main", true, true, Json{{"cursor", nullptr}, {"limit", 100}}},
      {"a command answering nothing resolves with null", "pill_wide", Json{{"wide", true}}, "main", true,
       true, nullptr},
      {"a command's own error is its text", "set_post_process_provider", Json{{"providerId", "nope"}}, "main",
       true, false, "Provider 'nope' not found"},
      {"a throwing body still answers", "story_remove_shot", Json{{"sessionId", 1}, {"n", 2}}, "main", true,
       false, "command story_remove_shot failed: boom"},
      {"an unbound command says it is not in this build", "get_dictation_stats", Json::object(), "main", true,
       false, "The command get_dictation_stats is not available in this build"},
      {"an unbound command still checks its arguments", "change_theme_setting", Json{{"theme", 3}}, "main",
       true, false,
       "invalid args `theme` for command `change_theme_setting`: invalid type: integer `3`, expected a "
       "string"},
      {"and the elements of its lists", "video_ink_gone", Json{{"ids", {1, -2}}, {"undone", true}}, "main",
       true, false,
       "invalid args `ids` for command `video_ink_gone`: invalid value: integer `-2`, expected u32"},
      {"a named record may not be null", "set_clipboard_settings", Json{{"settings", nullptr}}, "main", true,
       false,
       "invalid args `settings` for command `set_clipboard_settings`: invalid type: null, expected "
       "ClipboardSettings"},
      {"names match exactly", "Get_app_settings", Json::object(), "main", false, false, "<no reply>"},
      {"a trailing blank is another name", "get_app_settings ", Json::object(), "main", false, false,
       "<no reply>"},
      {"the access list refuses the overlay's settings writes", "change_post_process_api_key_setting",
       Json{{"providerId", "openai"}, {"apiKey", "k"}}, "recording_overlay", true, false,
       "Command change_post_process_api_key_setting not allowed by ACL"},
      {"an unknown window may call nothing", "get_app_settings", Json::object(), "stranger", true, false,
       "Command get_app_settings not allowed by ACL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int runs_before = f.body_runs;
    auto [handled, o] = f.call(c.name, c.payload, c.label);
    EXPECT_EQ(handled, c.handled);
    EXPECT_EQ(o.ok, c.ok);
    EXPECT_EQ(o.value, c.value);
    if (!c.ok) {
      EXPECT_EQ(f.body_runs, runs_before) << "a refused call ran its body";
    }
  }
}

TEST(Dispatch, StateThatIsNotManagedIsNamed) {
  Fixture f;
  auto [handled, o] = f.call("get_history_entries", Json{{"cursor", nullptr}});
  EXPECT_TRUE(handled);
  EXPECT_FALSE(o.ok);
  EXPECT_EQ(o.value,
            "state not managed for field `historyManager` on command `get_history_entries`. You must call "
            "`.manage()` before using this command");
  auto h = std::make_shared<HistoryManager>();
  f.states.manage(h);
  EXPECT_TRUE(f.call("get_history_entries", Json::object()).second.ok);
  EXPECT_EQ(h->pages, 1);
}

TEST(Dispatch, CallingWindowComesFromTheShell) {
  Fixture f;
  auto [handled, o] = f.call("editor_close", Json::object(), "annotation_editor_3");
  EXPECT_TRUE(o.ok);
  EXPECT_EQ(f.last_window, "annotation_editor_3");
  auto refused = f.call("editor_close", Json::object(), "annotation_editor_3", /*in_window=*/false);
  EXPECT_EQ(refused.second.value, "current webview is not a WebviewWindow");
}

TEST(Dispatch, RefusesPagesOfOtherOriginsAndBytePayloads) {
  Fixture f;
  auto remote = f.call("change_binding", Json{{"id", "a"}, {"binding", "b"}}, "main", true, /*local=*/false);
  EXPECT_EQ(remote.second.value, "Command change_binding not allowed by ACL");
  auto bytes = f.call("change_binding", Json::object(), "main", true, true, /*bytes=*/true);
  EXPECT_EQ(bytes.second.value,
            "invalid args `id` for command `change_binding`: command change_binding expected a value for key "
            "id but "
            "the IPC call used a bytes payload");
  EXPECT_EQ(f.body_runs, 0);
}

TEST(Dispatch, TaskRunCommandsAnswerFromThePool) {
  Fixture f;
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::thread::id body_thread;
  f.registry.bind("get_current_model", [&]() -> Result<std::string> {
    body_thread = std::this_thread::get_id();
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return release; });
    return std::string("small");
  });
  std::optional<Outcome> got;
  std::mutex gm;
  std::condition_variable gcv;
  Call c;
  c.name = "get_current_model";
  c.window_label = "main";
  c.reply = [&](Outcome o) {
    std::lock_guard lock(gm);
    got = std::move(o);
    gcv.notify_all();
  };
  // The dispatcher returns while the body is still waiting: the call has moved into a task.
  EXPECT_TRUE(f.dispatcher->dispatch(std::move(c)));
  {
    std::lock_guard lock(gm);
    EXPECT_FALSE(got.has_value());
  }
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  std::unique_lock lock(gm);
  ASSERT_TRUE(gcv.wait_for(lock, std::chrono::seconds(5), [&] { return got.has_value(); }));
  EXPECT_EQ(got->value, "small");
  EXPECT_NE(body_thread, std::this_thread::get_id());
}

TEST(Dispatch, TaskRunArgumentErrorsComeFromTheTask) {
  Fixture f;
  f.registry.bind("get_model_info", [](std::string id) -> Result<Json> { return Json(id); });
  auto [handled, o] = f.call("get_model_info", Json{{"modelId", 7}});
  EXPECT_TRUE(handled);
  EXPECT_EQ(
      o.value,
      "invalid args `modelId` for command `get_model_info`: invalid type: integer `7`, expected a string");
}

// The command pool under a limit on tasks: it runs with the threads the system gives it (none at
// all: each job on the thread that posts it), and every posted job runs and is answered.
TEST(TaskPoolUnderALimit, RunsEveryJobWithTheThreadsItGets) {
  struct Case {
    int tasks;                 // the limit, the test's own thread included
    std::size_t pool_threads;  // what the pool gets of the 4 it asks for
  };
  for (const Case c : {Case{1, 0}, Case{3, 2}, Case{64, 4}}) {
    std::string why;
    auto limit = pravik::testing::TaskLimit::make(c.tasks, why);
    if (!limit) {
      if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
      GTEST_SKIP() << why;
    }
    const int status = limit->run_in_child([&c] {
      TaskPool pool(4);
      if (pool.size() != c.pool_threads) return 10 + static_cast<int>(pool.size());
      std::mutex m;
      std::condition_variable cv;
      int done = 0;
      for (int i = 0; i < 20; ++i)
        pool.post([&] {
          std::lock_guard lock(m);
          ++done;
          cv.notify_all();
        });
      std::unique_lock lock(m);
      if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return done == 20; })) return 2;
      lock.unlock();
      pool.join();
      return 0;
    });
    EXPECT_EQ(status, 0) << "limit " << c.tasks << ": 2: jobs were not run, 1x: the pool got x threads, "
                         << "127: it threw, 134: it aborted";
  }
}
