// What the command a user starts shares with the two programs it becomes: their names and where they
// are, the variable that carries the launch's moment to the desktop program, and the address space
// the desktop program needs before its own code runs.
#pragma once

#include <sys/resource.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace pravik::startup {

// The desktop program (windows, shortcuts, dictation) and the one of the runs that print and exit.
inline constexpr const char* kDesktopProgram = "pravik-desktop";
inline constexpr const char* kHeadlessProgram = "pravik-headless";

// Set by the command for the desktop program it becomes: when the launch began, on CLOCK_MONOTONIC,
// in nanoseconds, for a hand-over the desktop program makes itself.
inline constexpr const char* kLaunchedAtVariable = "PRAVIK_LAUNCHED_AT_NS";

// Beside the command in a build tree or a portable folder; installed, in the package's libexec
// folder (<prefix>/libexec/pravik/ for <prefix>/bin/pravik). Nothing when neither exists.
std::optional<std::filesystem::path> companion_program(const std::filesystem::path& command_dir,
                                                       const char* name);

// The web engine's libraries reserve their heap as they load, before any code of the desktop program
// runs, and end the process with SIGILL when an address-space limit refuses it (below about 630 MB
// with WebKitGTK 2.50; the start itself needs about 700 MB). This much lets them load and the program
// start, without its windows below the engine's own need.
inline constexpr rlim_t kDesktopAddressSpace = rlim_t(768) << 20;

// The sentence for a start under an address-space limit below `need`, or nothing.
std::optional<std::string> address_space_problem(rlim_t need, const char* what);

// The launch moment from the environment (and the variable removed, so that no child inherits it);
// nothing when it is missing or not a plain number.
std::optional<std::int64_t> take_launch_moment();

}  // namespace pravik::startup
