// The pravik program itself on headless runs, as a script or a person starts it: the exit status,
// what reaches standard output (the result only) and standard error (messages and log lines), for a
// good file and for inputs that are no WAV file at all, under a memory limit and a limit on tasks.
// A run that needs more memory than the limit allows is in memory_limit_test.cpp.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "pravik_program.h"
#include "support/task_limit.h"
#include "support/wav_bytes.h"

namespace fs = std::filesystem;
using pravik::testing::answer_lines;
using pravik::testing::kOneGigabyte;
using pravik::testing::kSample;
using pravik::testing::PravikProgram;

namespace {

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
  // A run that went well logs no error: one it logs is a fault, or teaches users to ignore the log.
  EXPECT_EQ(f.err.find("][ERROR]["), std::string::npos) << f.err;

  auto text = run({"--transcribe-file", kSample, "--model", "pravik-demo-en"});
  ASSERT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out.rfind("model=pravik-demo-en ", 0), 0u) << text.out;
  EXPECT_EQ(std::count(text.out.begin(), text.out.end(), '\n'), 2) << text.out;
}

// Silence before and after the speech changes nothing: the sample with 3.5 s of digital silence
// before it and 2 s after gives the same words, since only the speech the voice detector finds is
// transcribed (the model, given the silence too, lost half the sentence and made up a word).
TEST_F(PravikProgram, SilenceAroundTheSpeechGivesTheSameWords) {
  std::ifstream in(kSample, std::ios::binary);
  const std::string wav((std::istreambuf_iterator<char>(in)), {});
  const std::size_t data = wav.find("data");
  ASSERT_NE(data, std::string::npos);
  std::uint32_t bytes = 0;
  std::memcpy(&bytes, wav.data() + data + 4, 4);
  ASSERT_LE(data + 8 + bytes, wav.size());
  WavBuild padded;
  padded.data.assign(16000 * 2 * 7 / 2, 0);
  padded.data.insert(padded.data.end(), wav.begin() + long(data + 8), wav.begin() + long(data + 8 + bytes));
  padded.data.insert(padded.data.end(), 16000 * 2 * 2, 0);
  const fs::path file = home_.path() / "padded.wav";
  write_bytes(file, padded.bytes());

  auto plain = run({"--transcribe-file", kSample, "--model", "pravik-demo-en", "--json"});
  auto quiet = run({"--transcribe-file", file.string(), "--model", "pravik-demo-en", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  auto a = nlohmann::json::parse(plain.out, nullptr, false),
       b = nlohmann::json::parse(quiet.out, nullptr, false);
  ASSERT_TRUE(a.is_object() && b.is_object()) << plain.out << quiet.out;
  EXPECT_EQ(a["text"], "best country every cut take town");
  EXPECT_EQ(b["text"], a["text"]);
  EXPECT_NEAR(b["audio_secs"].get<double>(), a["audio_secs"].get<double>() + 5.5, 0.01)
      << "the figures are those of the whole file";
}

// Under the limit every command that loads no model answers exactly as without it: the same status,
// the same standard output and the same error sentence. The program once died with "Illegal
// instruction" here before main ran: a library pulled in with FFmpeg's filters started a thread and a
// 128 MiB buffer per core as it loaded. A transcription with the small shipped model fits too.
TEST_F(PravikProgram, CommandsAnswerAlikeUnderAMemoryLimit) {
  const fs::path folder = home_.path() / "recordings";
  fs::create_directories(folder);
  const fs::path fifo = home_.path() / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  int keep_open = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(keep_open, 0);
  const fs::path bad = home_.path() / "bad.wav";
  std::ofstream(bad) << "RIFF\x10\0\0\0WAVEnot a format chunk at all";
  const std::vector<std::vector<std::string>> commands = {
      {"--list-models"},
      {"--list-models", "--json"},
      {"--list-devices"},
      {"--transcribe-file", folder.string(), "--model", "pravik-demo-en"},
      {"--transcribe-file", fifo.string(), "--model", "pravik-demo-en"},
      {"--transcribe-file", "/dev/zero", "--model", "pravik-demo-en", "--json"},
      {"--transcribe-file", (home_.path() / "missing.wav").string(), "--model", "pravik-demo-en"},
      {"--transcribe-file", bad.string(), "--model", "pravik-demo-en"},
      {"--transcribe-file", kSample, "--model", "pravik-demo-en", "--json"},
  };
  for (const auto& command : commands) {
    std::string shown;
    for (const auto& a : command) shown += a + " ";
    SCOPED_TRACE(shown);
    auto free = run(command);
    auto limited = run(command, kOneGigabyte);
    ASSERT_GE(free.status, 0);
    EXPECT_LT(limited.status, 128) << "ended by a signal:\n" << limited.err;
    EXPECT_EQ(limited.status, free.status) << limited.err;
    if (command.back() == "--json" && command[1] == kSample) {
      // The timings differ from run to run; the words do not.
      auto a = nlohmann::json::parse(free.out, nullptr, false),
           b = nlohmann::json::parse(limited.out, nullptr, false);
      ASSERT_FALSE(b.is_discarded()) << limited.out;
      EXPECT_EQ(b["text"], a["text"]);
    } else {
      EXPECT_EQ(limited.out, free.out);
    }
    EXPECT_EQ(answer_lines(limited.err), answer_lines(free.err));
  }
  ::close(keep_open);
}

// Under a limit on tasks (threads and processes), alone and with the memory limit: a transcription
// gives the words, only later when it has fewer threads, or ends with status 1 and the sentence that
// names the limit when it cannot have the threads it needs; never a signal. The program once died
// with SIGILL before main when it could make no thread at all (the web engine's allocator starts one
// as it loads), with SIGTRAP when GLib could not start its worker thread, and with "backend error"
// when the speech engine's feature workers were refused.
TEST_F(PravikProgram, TranscriptionUnderATaskLimitGivesTheWordsOrSaysWhy) {
  std::string why;
  if (!pravik::testing::TaskLimit::make(64, why)) {
    if (std::getenv("CI")) FAIL() << "CI must be able to set a task limit: " << why;
    GTEST_SKIP() << why;
  }
  const std::vector<std::string> command = {"--transcribe-file", kSample, "--model", "pravik-demo-en",
                                            "--json"};
  const std::string sentence = "(a limit on processes or threads, such as ulimit -u or a cgroup's pids.max)";
  bool some_gave_words = false, some_said_why = false;
  for (int limit : {1, 2, 3, 4, 5, 6, 8, 12, 64}) {
    for (rlim_t memory : {RLIM_INFINITY, kOneGigabyte}) {
      SCOPED_TRACE("a limit of " + std::to_string(limit) + " tasks" +
                   (memory == RLIM_INFINITY ? std::string() : ", 1 GB of address space"));
      auto tasks = pravik::testing::TaskLimit::make(limit, why);
      ASSERT_TRUE(tasks) << why;
      auto f = run(command, memory, tasks.get());
      ASSERT_GE(f.status, 0) << "it had to be stopped:\n" << f.err;
      EXPECT_LT(f.status, 128) << "ended by a signal:\n" << f.err;
      if (f.status == 0) {
        some_gave_words = true;
        auto j = nlohmann::json::parse(f.out, nullptr, false);
        ASSERT_FALSE(j.is_discarded()) << f.out;
        EXPECT_EQ(j["text"], "best country every cut take town");
      } else {
        some_said_why = true;
        EXPECT_EQ(f.status, 1) << f.err;
        EXPECT_TRUE(f.out.empty()) << f.out;
        EXPECT_NE(answer_lines(f.err).find(sentence), std::string::npos) << f.err;
      }
      if (limit == 1) {
        EXPECT_EQ(f.status, 1) << "no thread at all can be made";
      }
      if (limit == 64) {
        EXPECT_EQ(f.status, 0) << f.err;
      }
    }
  }
  EXPECT_TRUE(some_gave_words && some_said_why);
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
  const rlim_t kLimit = kOneGigabyte;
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

namespace {

// The desktop program, started as the command starts it and without a display, with an inherited
// JSC_SIGNAL_FOR_GC naming the program's own control signal: the web engine's collector is moved
// off it, and the log says so. (With both on SIGUSR1 the collector waits for ever and the windows
// freeze.)
TEST_F(PravikProgram, InheritedCollectorSignalThatTheProgramUsesIsOverridden) {
  const std::string runtime = home_.str() + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::filesystem::path err = home_.path() / "desktop-output";
  const std::vector<std::string> env = {"HOME=" + home_.str(),
                                        "XDG_RUNTIME_DIR=" + runtime,
                                        "XDG_DATA_HOME=" + home_.str() + "/data",
                                        "XDG_CONFIG_HOME=" + home_.str() + "/config",
                                        "PATH=/usr/bin:/bin",
                                        "JSC_SIGNAL_FOR_GC=10"};
  pid_t pid = ::fork();
  if (pid == 0) {
    int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (e < 0) ::_exit(120);
    ::dup2(e, 1);
    ::dup2(e, 2);
    std::vector<std::string> args = {PRAVIK_EXECUTABLE, "--start-hidden"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(122);
  }
  ASSERT_GT(pid, 0);
  const std::string said =
      "The inherited JSC_SIGNAL_FOR_GC=10 names SIGUSR1 (10), a signal Pravik uses itself; "
      "the web engine's collector uses 40 instead.";
  bool found = false;
  for (int i = 0; i < 1200 && !found; ++i) {
    found = pravik::testing::read_all(err).find(said) != std::string::npos;
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid, SIGTERM);
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 600 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(found) << pravik::testing::read_all(err);
  EXPECT_TRUE(ended) << "the program did not end on SIGTERM";
}

}  // namespace
