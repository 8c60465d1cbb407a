// The main page built by the page project, loaded from the compiled asset table in a real
// WebKitGTK window: it calls a command through the bridge and shows the answer, it follows
// navigation events sent to its own window only, and a window outside the access list is refused.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <set>

#include "app/commands/dispatcher.h"
#include "app/commands/events.h"
#include "app/commands/page_events.h"
#include "app/config/access_lists.h"
#include "app/config/app_config.h"
#include "app/startup/shell_link.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/page_driver.h"

using namespace pravik;
using namespace pravik::commands;

namespace {

constexpr const char* kAnswer = "/probe/data-folder";

// Runs the main loop until `done` says so or the deadline passes.
bool spin_until(const std::function<bool()>& done,
                std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
  auto end = std::chrono::steady_clock::now() + deadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

std::string eval(shell::Shell& s, const std::string& label, const std::string& script) {
  std::optional<Result<std::string>> got;
  s.evaluate(label, script, [&](Result<std::string> r) { got = std::move(r); });
  if (!spin_until([&] { return got.has_value(); }, std::chrono::seconds(10))) return "<timeout>";
  return got->ok() ? got->value() : "<error: " + got->message() + ">";
}

// Waits until the script's JSON result equals `want`.
bool eventually(shell::Shell& s, const std::string& label, const std::string& script,
                const std::string& want) {
  std::string last;
  bool ok = spin_until([&] {
    last = eval(s, label, script);
    return last == want;
  });
  if (!ok) ADD_FAILURE() << "last value of `" << script << "`: " << last;
  return ok;
}

// The window's page is drawn: its snapshot, written to `png` in the build tree, holds more than
// one colour over a good part of the window.
void expect_drawn(shell::Shell& s, const std::string& label, const std::string& png) {
  cairo_surface_t* shot = nullptr;
  bool done = false;
  s.snapshot(label, [&](cairo_surface_t* got) {
    if (got) shot = cairo_surface_reference(got);
    done = true;
  });
  ASSERT_TRUE(spin_until([&] { return done; }));
  ASSERT_NE(shot, nullptr);
  cairo_surface_write_to_png(shot, (std::string(PRAVIK_BINARY_DIR) + "/tests/shell/" + png).c_str());
  cairo_surface_flush(shot);
  const int w = cairo_image_surface_get_width(shot), h = cairo_image_surface_get_height(shot);
  const int stride = cairo_image_surface_get_stride(shot);
  const unsigned char* data = cairo_image_surface_get_data(shot);
  std::set<std::uint32_t> colours;
  std::size_t differ = 0;
  const std::uint32_t first = *reinterpret_cast<const std::uint32_t*>(data);
  for (int y = 0; y < h; y += 2) {
    for (int x = 0; x < w; x += 2) {
      std::uint32_t px = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      colours.insert(px);
      differ += px != first;
    }
  }
  cairo_surface_destroy(shot);
  ASSERT_GT(w, 100);
  ASSERT_GT(h, 100);
  EXPECT_GT(colours.size(), 8u) << "the snapshot is blank";
  EXPECT_GT(differ, std::size_t(w / 2) * std::size_t(h / 2) / 10) << "the snapshot is nearly one colour";
}

// How long a page that kept stopping waits here before it is loaded once more.
constexpr std::chrono::seconds kPageRetryWait{10};

class BrowserTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!config::AssetTable::compiled().find("/index.html"))
      PRAVIK_SKIP_UNLESS_CI("the pages were not built into this program");
    // A group of this process's own, which the engine processes it starts join: the crash case
    // kills the page processes of this group only, never those of cases running beside it.
    (void)::setpgid(0, 0);
    registry = new CommandRegistry();
    command_type_collector(*registry);
    registry->bind("get_app_dir_path", []() -> Result<std::string> { return std::string(kAnswer); });
    states = new StateRegistry();
    pool = new TaskPool(2);
    auto dispatcher =
        std::make_shared<Dispatcher>(*registry, *states, config::app_command_allowed, pool->runner());
    auto config = startup::shell_config(config::generate_context());
    config.page_retry_wait = kPageRetryWait;
    auto created = shell::Shell::create(std::move(config), startup::dispatcher_calls(dispatcher),
                                        std::make_shared<shell::ServiceRegistry>());
    ASSERT_TRUE(created.ok()) << created.message();
    shared_shell = new std::shared_ptr<shell::Shell>(created.value());
    set_event_sink(startup::bridge_events((*shared_shell)->bridge()));
  }
  static void TearDownTestSuite() {
    set_event_sink(nullptr);
    // Tasks may still answer through the shell's bridge: the pool goes first.
    delete pool;
    delete shared_shell;
    delete states;
    delete registry;
  }
  void SetUp() override {
    if (!shared_shell) PRAVIK_SKIP_UNLESS_CI("the pages were not built into this program");
  }
  shell::Shell& shell() { return **shared_shell; }

  // Each case may run in a process of its own, so each opens the windows it needs.
  void open(const std::string& label) {
    if (shell().has_window(label)) return;
    shell::WindowOptions o;
    o.label = label;
    o.visible = true;
    o.width = 800;
    o.height = 600;
    ASSERT_TRUE(shell().create_window(o).ok());
    ASSERT_TRUE(spin_until([&] { return shell().bridge()->has_subscriber(label, "shell-go"); }));
  }

  static inline CommandRegistry* registry = nullptr;
  static inline StateRegistry* states = nullptr;
  static inline TaskPool* pool = nullptr;
  static inline std::shared_ptr<shell::Shell>* shared_shell = nullptr;
};

// Kills the engine processes that draw this process's pages, as a crash would end them; answers
// how many it killed.
int kill_page_processes() {
  int killed = 0;
  for (pid_t p : pravik::testing::web_engine_processes(::getpgrp(), "WebKitWebProces"))
    killed += ::kill(p, SIGKILL) == 0;
  return killed;
}

constexpr const char* kAppDir = "(document.getElementById('app-dir')||{}).textContent||null";
constexpr const char* kHeading = "(document.querySelector('main h1')||{}).textContent||null";

}  // namespace

TEST_F(BrowserTest, MainPageShowsTheAnswerOfACommand) {
  open("main");
  ASSERT_TRUE(eventually(shell(), "main", kAppDir, std::string("\"") + kAnswer + "\""));
  expect_drawn(shell(), "main", "main-page.png");
}

TEST_F(BrowserTest, EventsReachOnlyTheWindowTheyAreSentTo) {
  open("main");
  open("video_card");  // the page does not care; the label decides what it may call and hear

  ASSERT_TRUE(emit_to<ev::ShellGo>("main", ShellGo{"settings", std::nullopt}).ok());
  ASSERT_TRUE(eventually(shell(), "main", kHeading, "\"Settings\""));
  ASSERT_TRUE(emit_to<ev::ShellGo>("video_card", ShellGo{"clipboard", std::nullopt}).ok());
  ASSERT_TRUE(eventually(shell(), "video_card", kHeading, "\"Clipboard\""));
  EXPECT_EQ(eval(shell(), "main", kHeading), "\"Settings\"");
  ASSERT_TRUE(emit<ev::ShellGo>(ShellGo{"models", std::nullopt}).ok());
  ASSERT_TRUE(eventually(shell(), "main", kHeading, "\"Speech models\""));
  ASSERT_TRUE(eventually(shell(), "video_card", kHeading, "\"Speech models\""));
}

TEST_F(BrowserTest, AWindowOutsideTheAccessListIsRefused) {
  open("main");
  open("video_card");
  // video_card may listen to events but not read the data folder: the call is refused with the
  // access-list error, and Home shows the folder as not available rather than the error text.
  ASSERT_TRUE(emit_to<ev::ShellGo>("video_card", ShellGo{"home", std::nullopt}).ok());
  ASSERT_TRUE(eventually(shell(), "video_card", kAppDir, "\"Not available\""));
  const std::string refused =
      "(function(){var i=window.__PRAVIK_IPC__;var r=i.reply;window.__refused=undefined;"
      "i.reply=function(id,ok,v){if(id===900002){window.__refused=[ok,v];}else{r(id,ok,v);}};"
      "i.post(JSON.stringify({id:900002,cmd:'get_app_dir_path',args:{}}));return 1;})()";
  ASSERT_EQ(eval(shell(), "video_card", refused), "1");
  EXPECT_TRUE(eventually(shell(), "video_card", "window.__refused||null",
                         "[false,\"Command get_app_dir_path not allowed by ACL\"]"));
  // A raw call with malformed arguments gets the decoder's error, not a crash.
  const std::string probe =
      "(function(){var i=window.__PRAVIK_IPC__;var r=i.reply;window.__probe=undefined;"
      "i.reply=function(id,ok,v){if(id===900001){window.__probe=[ok,v];}else{r(id,ok,v);}};"
      "i.post(JSON.stringify({id:900001,cmd:'change_debug_mode_setting',args:{enabled:'yes'}}));"
      "i.post('not json at all');return 1;})()";
  ASSERT_EQ(eval(shell(), "main", probe), "1");
  EXPECT_TRUE(
      eventually(shell(), "main", "window.__probe||null",
                 "[false,\"invalid args `enabled` for command `change_debug_mode_setting`: invalid type: "
                 "string \\\"yes\\\", expected a boolean\"]"));
}

TEST_F(BrowserTest, PagesCarryAPolicyWithTheScriptHashes) {
  open("main");
  auto page =
      shell::answer_page_request(startup::shell_config(config::generate_context()).pages, "/settings");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.mime, "text/html");
  EXPECT_NE(page.content_security_policy.find("script-src 'self' pravik://localhost 'sha256-"),
            std::string::npos);
  // The live page cannot run an injected inline script.
  const std::string inject =
      "(function(){var s=document.createElement('script');s.textContent='window.__inline_ran=1';"
      "document.body.appendChild(s);return window.__inline_ran===1;})()";
  EXPECT_EQ(eval(shell(), "main", inject), "false");
}

TEST_F(BrowserTest, ADeeplyNestedCallIsAnsweredWithAnError) {
  open("main");
  // Deep enough to overflow the stack if the bridge built and copied the tree.
  const std::string probe =
      "(function(){var i=window.__PRAVIK_IPC__;var r=i.reply;window.__deep=undefined;"
      "i.reply=function(id,ok,v){if(id===900010){window.__deep=[ok,v];}else{r(id,ok,v);}};"
      "var n=100000;i.post('{\"id\":900010,\"cmd\":\"get_app_dir_path\",\"args\":'+'['.repeat(n)+"
      "']'.repeat(n)+'}');return 1;})()";
  ASSERT_EQ(eval(shell(), "main", probe), "1");
  EXPECT_TRUE(eventually(shell(), "main", "window.__deep||null",
                         "[false,\"A call may nest at most 128 levels deep\"]"));
  // The window still answers ordinary calls.
  ASSERT_TRUE(emit_to<ev::ShellGo>("main", ShellGo{"home", std::nullopt}).ok());
  EXPECT_TRUE(eventually(shell(), "main", kAppDir, std::string("\"") + kAnswer + "\""));
}

TEST_F(BrowserTest, AChildFrameCannotReachTheBridge) {
  open("main");
  // The test page holds an iframe; its own message handler namespace is what a framed page would
  // use. Its call must never arrive, while the top frame's next call does.
  const std::string probe =
      "(function(){var i=window.__PRAVIK_IPC__;var r=i.reply;window.__frame=[];"
      "i.reply=function(id,ok,v){if(id===900020||id===900021){window.__frame.push(id);}else{r(id,ok,v);}};"
      "var f=document.createElement('iframe');document.body.appendChild(f);var got='posted';"
      "try{f.contentWindow.webkit.messageHandlers.pravik.postMessage("
      "JSON.stringify({id:900020,cmd:'get_app_dir_path'}));}catch(e){got='refused';}"
      "i.post(JSON.stringify({id:900021,cmd:'get_app_dir_path'}));return got;})()";
  EXPECT_EQ(eval(shell(), "main", probe), "\"refused\"");
  EXPECT_TRUE(eventually(shell(), "main", "window.__frame", "[900021]"));
  // The page's own world holds no handler either: everything goes through the relay.
  EXPECT_EQ(eval(shell(), "main",
                 "!!(window.webkit&&window.webkit.messageHandlers&&"
                 "window.webkit.messageHandlers.pravik)"),
            "false");
}

TEST_F(BrowserTest, TheThemeReachesTheWindowAndItsPage) {
  open("main");
  constexpr const char* kDark = "matchMedia('(prefers-color-scheme: dark)').matches";
  ASSERT_TRUE(shell().set_theme("main", shell::ThemeChoice::dark).ok());
  EXPECT_TRUE(shell().is_dark("main").value());
  EXPECT_TRUE(eventually(shell(), "main", kDark, "true"));
  ASSERT_TRUE(shell().set_theme("main", shell::ThemeChoice::light).ok());
  EXPECT_FALSE(shell().is_dark("main").value());
  EXPECT_TRUE(eventually(shell(), "main", kDark, "false"));
  EXPECT_FALSE(shell().set_theme("no_such_window", shell::ThemeChoice::dark).ok());
}

// A page whose engine process dies comes back by itself, listening again; when it dies too often
// the window says so, and the page comes back once more after a wait.
TEST_F(BrowserTest, APageWhoseEngineDiesIsLoadedAgainUntilItKeepsDying) {
  open("main");
  ASSERT_TRUE(eventually(shell(), "main", kAppDir, std::string("\"") + kAnswer + "\""));
  for (int stop = 1; stop <= shell::Shell::kPageRestarts; ++stop) {
    SCOPED_TRACE("stop " + std::to_string(stop));
    ASSERT_EQ(eval(shell(), "main", "window.__beforeTheStop = true"), "true");
    ASSERT_GT(kill_page_processes(), 0);
    // A new page: the old one's mark is gone, and the events sent to the window reach it.
    ASSERT_TRUE(eventually(shell(), "main", "typeof window.__beforeTheStop", "\"undefined\""));
    ASSERT_TRUE(spin_until([&] { return shell().bridge()->has_subscriber("main", "shell-go"); }));
    ASSERT_TRUE(eventually(shell(), "main", kAppDir, std::string("\"") + kAnswer + "\""));
    const char* route = stop % 2 ? "settings" : "clipboard";
    ASSERT_TRUE(emit_to<ev::ShellGo>("main", ShellGo{route, std::nullopt}).ok());
    ASSERT_TRUE(eventually(shell(), "main", kHeading, stop % 2 ? "\"Settings\"" : "\"Clipboard\""));
    // The page is drawn again, not only listening.
    expect_drawn(shell(), "main", "main-page-after-a-stop.png");
  }
  // Once more within the minute: the window tells the user instead of loading the page over and
  // over, and loads it once more after the wait.
  ASSERT_GT(kill_page_processes(), 0);
  ASSERT_TRUE(spin_until([&] { return !shell().bridge()->has_subscriber("main", "shell-go"); }));
  EXPECT_TRUE(eventually(shell(), "main",
                         "document.querySelector('h2')&&document.querySelector('h2').textContent",
                         "\"This window stopped working\""));
  EXPECT_FALSE(shell().bridge()->has_subscriber("main", "shell-go"));
  ASSERT_TRUE(spin_until([&] { return shell().bridge()->has_subscriber("main", "shell-go"); },
                         kPageRetryWait + std::chrono::seconds(60)));
  ASSERT_TRUE(eventually(shell(), "main", kAppDir, std::string("\"") + kAnswer + "\""));
  ASSERT_TRUE(shell().close("main").ok());
  ASSERT_TRUE(spin_until([&] { return !shell().has_window("main"); }));
}
