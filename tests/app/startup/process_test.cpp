// The pravik program itself on headless runs, as a script or a person starts it: the exit status,
// what reaches standard output (the result only) and standard error (messages and log lines), for a
// good file and for inputs that are no WAV file at all, under a memory limit.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

struct Finished {
  int status = -1;  // the exit status; 128 + n for signal n; -1 when it had to be stopped
  std::string out, err;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class PravikProgram : public ::testing::Test {
 protected:
  // Runs the program with `args` in a clean environment, its address space capped at `memory_limit`.
  Finished run(std::vector<std::string> args, rlim_t memory_limit = RLIM_INFINITY) {
    const fs::path out = home_.path() / "stdout", err = home_.path() / "stderr";
    std::vector<std::string> env = {"HOME=" + home_.str(),
                                    "XDG_DATA_HOME=" + home_.str() + "/data",
                                    "XDG_STATE_HOME=" + home_.str() + "/state",
                                    "XDG_CONFIG_HOME=" + home_.str() + "/config",
                                    "XDG_CACHE_HOME=" + home_.str() + "/cache",
                                    "PATH=/usr/bin:/bin"};
    args.insert(args.begin(), PRAVIK_EXECUTABLE);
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

// AddressSanitizer reserves terabytes of address space for its shadow memory, so a sanitized program
// cannot run under an address-space limit at all.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceLimitWorks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSpaceLimitWorks = false;
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif
#else
constexpr bool kAddressSpaceLimitWorks = true;
#endif

const std::string kSample = std::string(PRAVIK_SOURCE_DIR) + "/resources/samples/sample-en.wav";

// Standard output holds the one JSON line and nothing else; the log lines go to standard error.
TEST_F(PravikProgram, StandardOutputHoldsOnlyTheResult) {
  auto f = run({"--transcribe-file", kSample, "--model", "pravik-demo-en", "--json"});
  ASSERT_EQ(f.status, 0) << f.err;
  ASSERT_FALSE(f.out.empty());
  EXPECT_EQ(std::count(f.out.begin(), f.out.end(), '\n'), 1) << f.out;
  auto j = nlohmann::json::parse(f.out, nullptr, false);
  ASSERT_FALSE(j.is_discarded()) << f.out;
  EXPECT_EQ(j["text"], "best country every cut take town");
  EXPECT_NE(f.err.find("][INFO]["), std::string::npos) << "the log lines belong on standard error:\n"
                                                       << f.err;

  auto text = run({"--transcribe-file", kSample, "--model", "pravik-demo-en"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("model=pravik-demo-en ", 0), 0u) << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
}

// A folder, a FIFO with a writer that never ends it, and an endless device: each is refused with
// exit status 2 and a message, within a memory limit that reading them whole would break.
TEST_F(PravikProgram, InputThatIsNoFileEndsWithStatusTwo) {
  const fs::path folder = home_.path() / "recordings";
  fs::create_directories(folder);
  const fs::path fifo = home_.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int keep_open = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(keep_open, 0);
  const rlim_t kLimit = kAddressSpaceLimitWorks ? rlim_t(4) << 30 : RLIM_INFINITY;
  for (const fs::path& input : {folder, fifo, fs::path("/dev/zero")}) {
    SCOPED_TRACE(input.string());
    auto f = run({"--transcribe-file", input.string(), "--model", "pravik-demo-en", "--json"}, kLimit);
    EXPECT_EQ(f.status, 2) << f.err;
    EXPECT_TRUE(f.out.empty()) << f.out;
    EXPECT_NE(f.err.find("error: cannot open " + input.string() + ": "), std::string::npos) << f.err;
  }
  ::close(keep_open);
}

}  // namespace
