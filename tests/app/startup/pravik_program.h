// The pravik program started as a script or a person starts it, for the tests of its headless runs:
// in a clean environment with a private home, its address space and its tasks optionally limited,
// with what it wrote to standard output and standard error. Shared by process_test.cpp and
// memory_limit_test.cpp, whose one case cannot run in a sanitized build.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/sanitizer.h"
#include "support/task_limit.h"
#include "support/temp_dir.h"

namespace pravik::testing {

struct Finished {
  int status = -1;  // the exit status; 128 + n for signal n; -1 when it had to be stopped
  std::string out, err;
};

inline std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PravikProgram : public ::testing::Test {
 protected:
  // Runs the program with `args` in a clean environment (and `extra_env`), its address space capped
  // at `memory_limit` and, with `tasks`, inside that limit on tasks. `program` replaces the command.
  Finished run(std::vector<std::string> args, rlim_t memory_limit = RLIM_INFINITY,
               const pravik::testing::TaskLimit* tasks = nullptr, std::vector<std::string> extra_env = {},
               std::string program = PRAVIK_EXECUTABLE) {
    const std::filesystem::path out = home_.path() / "stdout", err = home_.path() / "stderr";
    std::vector<std::string> env = {"HOME=" + home_.str(),
                                    "XDG_DATA_HOME=" + home_.str() + "/data",
                                    "XDG_STATE_HOME=" + home_.str() + "/state",
                                    "XDG_CONFIG_HOME=" + home_.str() + "/config",
                                    "XDG_CACHE_HOME=" + home_.str() + "/cache",
                                    "PATH=/usr/bin:/bin"};
    // The leak check at exit stops the world from a thread of its own, which a task limit refuses.
    if (tasks) env.push_back("ASAN_OPTIONS=detect_leaks=0");
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    args.insert(args.begin(), program);
    pid_t pid = ::fork();
    if (pid == 0) {
      int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (o < 0 || e < 0) ::_exit(120);
      ::dup2(o, 1);
      ::dup2(e, 2);
      struct rlimit limit {
        memory_limit, memory_limit
      };
      if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(121);
      if (tasks && !tasks->enter()) ::_exit(123);
      std::vector<char*> argv, envp;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      for (auto& v : env) envp.push_back(v.data());
      envp.push_back(nullptr);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(122);
    }
    Finished f;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        f.out = read_all(out);
        f.err = read_all(err);
        return f;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    f.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    f.out = read_all(out);
    f.err = read_all(err);
    return f;
  }

  pravik::testing::TempDir home_{"program"};
};

// A sanitized program cannot run under an address-space limit at all.
inline constexpr bool kAddressSpaceLimitWorks = !kAddressSanitizer;

// A 1 GB address-space limit, as containers and some desktops set; a sanitized build runs unlimited.
inline constexpr rlim_t kOneGigabyte = kAddressSpaceLimitWorks ? rlim_t(1000000) * 1024 : RLIM_INFINITY;

inline const std::string kSample = std::string(PRAVIK_SOURCE_DIR) + "/resources/samples/sample-en.wav";

// The lines a person reads as the answer: standard error without the log lines, which carry times.
inline std::string answer_lines(const std::string& err) {
  std::istringstream in(err);
  std::string line, out;
  while (std::getline(in, line))
    if (!line.starts_with("[20")) out += line + "\n";
  return out;
}

}  // namespace pravik::testing
