// The command a user starts. It answers --help and parse errors, hands a command line to the copy
// that runs already, and otherwise becomes the program that does the work: the headless one for the
// listings and transcriptions, the desktop one for everything else. It links neither the toolkit nor
// the web engine nor the speech engine: a second launch reaches the running copy within a few
// milliseconds, and a listing never loads what reserves the web engine's heap.
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "app/startup/cli.h"
#include "app/startup/entry.h"
#include "shell/services/single_instance/single_instance.h"

namespace {

namespace single_instance = pravik::shell::single_instance;

std::int64_t monotonic_now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

std::filesystem::path command_dir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::filesystem::path() : exe.parent_path();
}

// True when a running copy took the command line. Any failure leaves the decision to the desktop
// program, which retries for a few seconds and says why it gives up.
bool handed_to_running_copy(const std::vector<std::string>& args, std::int64_t launched_at) {
  auto path = single_instance::default_socket_path();
  if (!path) return false;
  char cwd[4096];
  single_instance::Handover self{args, ::getcwd(cwd, sizeof cwd) ? cwd : "", launched_at};
  auto handed = single_instance::hand_over(*path, self);
  return handed && *handed;
}

[[noreturn]] void become(const char* name, char** argv) {
  const auto program = pravik::startup::companion_program(command_dir(), name);
  if (!program) {
    std::fprintf(stderr, "error: Pravik cannot start: its program %s is missing beside %s\n", name,
                 command_dir().c_str());
    std::exit(1);
  }
  ::execv(program->c_str(), argv);
  const int e = errno;
  if (e == ENOMEM || e == E2BIG)
    std::fprintf(stderr, "error: Pravik cannot start: not enough memory to run %s (%s)\n", program->c_str(),
                 std::strerror(e));
  else
    std::fprintf(stderr, "error: Pravik cannot start: %s could not be run: %s\n", program->c_str(),
                 std::strerror(e));
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t launched_at = monotonic_now_ns();
  std::vector<std::string> args(argv, argv + argc);
  pravik::ParseOutcome parsed = pravik::parse_command_line(args);
  if (parsed.kind == pravik::ParseOutcome::Kind::help) {
    std::fputs(parsed.output.c_str(), stdout);
    return parsed.exit_code;
  }
  if (parsed.kind == pravik::ParseOutcome::Kind::error) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exit_code;
  }
  // A headless run never reaches the running copy: it works beside it.
  if (parsed.args.is_headless()) become(pravik::startup::kHeadlessProgram, argv);
  if (handed_to_running_copy(args, launched_at)) return 0;
  if (auto problem = pravik::startup::address_space_problem(pravik::startup::kDesktopAddressSpace,
                                                            "its desktop program")) {
    std::fprintf(stderr, "error: %s.\n", problem->c_str());
    return 1;
  }
  const std::string moment = std::to_string(launched_at);
  ::setenv(pravik::startup::kLaunchedAtVariable, moment.c_str(), 1);
  become(pravik::startup::kDesktopProgram, argv);
}
