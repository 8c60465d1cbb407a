// The small system facilities the audio code asks of Linux beyond sound itself: running a helper
// program by direct exec (fixed argv, absolute path, bounded wait), the lid state from ACPI, and
// muting the sound server's output through its command-line tool.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::platform::audio {

struct ToolOutput {
  int exit_status = 0;  // the program's exit code; -1 when it was killed or ended by a signal
  std::string standard_output;
};

// Runs `program` (an absolute path) with `args` by direct exec: no shell, no search path. Standard
// input is /dev/null and standard error is discarded. A program still running after `timeout` is
// killed and reported as an error.
Result<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout = std::chrono::seconds(3));

// True only when a lid state file under `lid_root` (one folder per lid, each with a "state" file)
// reads "closed". Machines without a lid, or without ACPI, count as open.
bool lid_closed(const std::filesystem::path& lid_root = "/proc/acpi/button/lid");

// Mutes and unmutes the system's sound output.
class OutputMuter {
 public:
  virtual ~OutputMuter() = default;
  // False when this system has no way to mute (no sound server tool).
  virtual bool available() { return true; }
  // Whether the output is muted now; none when it cannot be told.
  virtual std::optional<bool> query_muted() = 0;
  virtual Status set_muted(bool muted) = 0;
};

// The sound server's own tool: wpctl (PipeWire) or pactl (PulseAudio, also served by PipeWire),
// the first one found at the given absolute paths. When neither exists every call reports the
// muting as unavailable.
std::shared_ptr<OutputMuter> make_sound_server_muter(
    std::vector<std::filesystem::path> wpctl_paths = {"/usr/bin/wpctl"},
    std::vector<std::filesystem::path> pactl_paths = {"/usr/bin/pactl"});

}  // namespace pravik::platform::audio
