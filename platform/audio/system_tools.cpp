// Helper-program runner, lid state and sound-server muting for the audio code. Programs are started
// from an absolute path, so neither PATH nor a shell decides what runs.
#include "platform/audio/system_tools.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include "base/child_process.h"

namespace pravik::platform::audio {

Result<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  if (!program.is_absolute())
    return make_error("refusing to run a program without an absolute path: " + program.string());
  auto child =
      ChildProcess::start(program, args, ChildSetup{ChildStream::null, ChildStream::pipe, ChildStream::null});
  if (!child) return make_error("cannot start " + program.string() + ": " + child.message());
  auto done = child->finish(timeout, std::size_t(1) << 20);
  if (!done) return make_error("cannot read the output of " + program.string() + ": " + done.message());
  if (done->timed_out)
    return make_error(program.string() + " did not finish within " + std::to_string(timeout.count()) + " ms");
  ToolOutput out;
  out.standard_output = std::move(done->out);
  out.exit_status = done->exit_status;
  return out;
}

bool lid_closed(const std::filesystem::path& lid_root) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(lid_root, ec)) {
    std::ifstream in(entry.path() / "state");
    std::string line;
    if (in && std::getline(in, line) && line.find("closed") != std::string::npos) return true;
  }
  return false;
}

namespace {

std::optional<std::filesystem::path> first_existing(const std::vector<std::filesystem::path>& paths) {
  for (const auto& p : paths) {
    if (p.is_absolute() && access(p.c_str(), X_OK) == 0) return p;
  }
  return std::nullopt;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// wpctl speaks to PipeWire only; where it is installed but PulseAudio serves the sound, it fails
// and pactl answers instead, from then on.
class SoundServerMuter final : public OutputMuter {
 public:
  SoundServerMuter(std::vector<std::filesystem::path> wpctl, std::vector<std::filesystem::path> pactl)
      : wpctl_(std::move(wpctl)), pactl_(std::move(pactl)) {}

  bool available() override { return first_existing(wpctl_) || first_existing(pactl_); }

  std::optional<bool> query_muted() override {
    const auto p = first_existing(pactl_);
    if (auto w = wpctl()) {
      // "Volume: 0.40" or "Volume: 0.40 [MUTED]"
      auto r = run_tool(*w, {"get-volume", "@DEFAULT_AUDIO_SINK@"});
      if (r && r->exit_status == 0 && r->standard_output.find("Volume:") != std::string::npos)
        return r->standard_output.find("[MUTED]") != std::string::npos;
      if (!p) return std::nullopt;
      wpctl_failed_ = true;
    }
    if (p) {
      // "Mute: yes" / "Mute: no"
      auto r = run_tool(*p, {"get-sink-mute", "@DEFAULT_SINK@"});
      if (!r || r->exit_status != 0) return std::nullopt;
      std::string s = lower(r->standard_output);
      if (s.find("mute: yes") != std::string::npos) return true;
      if (s.find("mute: no") != std::string::npos) return false;
      return std::nullopt;
    }
    return std::nullopt;
  }

  Status set_muted(bool muted) override {
    const auto p = first_existing(pactl_);
    if (auto w = wpctl()) {
      Status st = run_setter(*w, {"set-mute", "@DEFAULT_AUDIO_SINK@", muted ? "1" : "0"});
      if (st || !p) return st;
      wpctl_failed_ = true;
    }
    if (p) return run_setter(*p, {"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"});
    return make_error("output muting is unavailable: no sound server tool (wpctl or pactl) was found");
  }

 private:
  std::optional<std::filesystem::path> wpctl() const {
    if (wpctl_failed_) return std::nullopt;
    return first_existing(wpctl_);
  }

  static Status run_setter(const std::filesystem::path& tool, const std::vector<std::string>& args) {
    auto r = run_tool(tool, args);
    if (!r) return r.error();
    if (r->exit_status != 0)
      return make_error(tool.filename().string() + " ended with status " + std::to_string(r->exit_status));
    return {};
  }

  std::vector<std::filesystem::path> wpctl_;
  std::vector<std::filesystem::path> pactl_;
  std::atomic<bool> wpctl_failed_{false};
};

}  // namespace

std::shared_ptr<OutputMuter> make_sound_server_muter(std::vector<std::filesystem::path> wpctl_paths,
                                                     std::vector<std::filesystem::path> pactl_paths) {
  return std::make_shared<SoundServerMuter>(std::move(wpctl_paths), std::move(pactl_paths));
}

}  // namespace pravik::platform::audio
