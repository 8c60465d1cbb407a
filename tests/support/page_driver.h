// Driving the real program's pages in tests that run it on a virtual display: a body run in a
// child process with a time limit, scripts evaluated in the main page, polling a page condition,
// and the main window drawn to a PNG for a person to look at.
#pragma once

#include <cairo.h>
#include <execinfo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"

namespace pravik::testing {

// The child's exit status, 128 + the signal that ended it, or -1 when it ran past the limit and
// was killed. With `like_main` the child ends as the program's main() does: through end_process,
// which waits for the tracked threads (a warm-up still reading must not meet the libraries' statics
// torn down) and then exits, so the destructors of globals and the exit handlers run.
// A child that crashes writes where it was to its standard error before it ends by the same
// signal: the test's own output is then all a rare crash on a loaded machine leaves behind.
inline void report_crashes_with_a_backtrace() {
  for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) {
    struct sigaction sa {};
    sa.sa_flags = SA_RESETHAND;
    sa.sa_handler = [](int signal_number) {
      void* frames[64];
      const int n = ::backtrace(frames, 64);
      const char* head = "the child crashed; its stack (module and offset):\n";
      (void)!::write(2, head, std::strlen(head));
      ::backtrace_symbols_fd(frames, n, 2);
      ::raise(signal_number);
    };
    ::sigaction(sig, &sa, nullptr);
  }
}

// The web engine's helper processes outlive the child by a moment, and its network process may
// still be writing the page's storage into the test's folders. The child leads a process group of
// its own, and in_child returns once none of the engine's processes is left in it (after a while it
// kills them). The group's other processes, a session bus the child started, say, end as they did.
// `kind` narrows them by the start of their name ("WebKitWebProces": those that draw pages).
inline std::vector<pid_t> web_engine_processes(pid_t group, std::string_view kind = "WebKit") {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    if (!std::getline(in, stat)) continue;
    // pid (comm) state ppid pgrp ...: the name may hold spaces and parentheses, so read from the last.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    const std::string comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && comm.rfind(kind, 0) == 0) found.push_back(std::stoi(name));
  }
  return found;
}

inline void await_web_engine(pid_t group, std::chrono::seconds grace) {
  const auto end = std::chrono::steady_clock::now() + grace;
  while (true) {
    const auto left = web_engine_processes(group);
    if (left.empty()) return;
    if (std::chrono::steady_clock::now() > end) {
      for (pid_t p : left) ::kill(p, SIGKILL);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

inline int in_child(const std::function<int()>& body, std::chrono::seconds limit = std::chrono::seconds(60),
                    bool like_main = false) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    (void)::setpgid(0, 0);
    report_crashes_with_a_backtrace();
    if (like_main) pravik::end_process(body());
    ::_exit(body());
  }
  (void)::setpgid(pid, pid);  // either side may run first
  auto end = std::chrono::steady_clock::now() + limit;
  int status = 0;
  bool late = false;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      late = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  await_web_engine(pid, std::chrono::seconds(10));
  if (late) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs a script in the main page and gives its JSON answer, or "" when it failed.
inline std::string ask_page(shell::Shell* shell, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)shell::run_on_main<bool>([shell, script, answer] {
    shell->evaluate("main", script, [answer](Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

// Polls a page condition 300 times, ten a second (the suite runs on a busy machine), and for no more
// than a minute: a page that stops answering makes each poll wait out ask_page's ten seconds, and the
// caller should still learn which condition was never met before the run's own limit ends it.
inline bool wait_for(shell::Shell* shell, const std::string& condition,
                     std::chrono::seconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 5 * int(limit.count()) && std::chrono::steady_clock::now() < end; ++i) {
    if (ask_page(shell, "!!(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// Writes what the engine drew of a window's page, without the desktop around it.
inline void snapshot(shell::Shell* shell, const std::string& label, const std::filesystem::path& png) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let the last change be painted
  auto drawn = std::make_shared<std::promise<bool>>();
  (void)shell::run_on_main<bool>([shell, label, png, drawn] {
    shell->snapshot(label, [png, drawn](cairo_surface_t* s) {
      drawn->set_value(s && cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS);
    });
    return true;
  });
  (void)drawn->get_future().wait_for(std::chrono::seconds(10));
}

inline void snapshot(shell::Shell* shell, const std::filesystem::path& png) {
  snapshot(shell, "main", png);
}

}  // namespace pravik::testing
