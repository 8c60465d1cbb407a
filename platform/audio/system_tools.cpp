// Helper-program runner, lid state and sound-server muting for the audio code. Programs are started
// with posix_spawn from an absolute path, so neither PATH nor a shell decides what runs.
#include "platform/audio/system_tools.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <thread>

extern char** environ;

namespace pravik::platform::audio {

Result<ToolOutput> run_tool(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::chrono::milliseconds timeout) {
  if (!program.is_absolute())
    return make_error("refusing to run a program without an absolute path: " + program.string());
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0)
    return make_error(std::string("cannot create a pipe: ") + std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipefd[1]);
  if (rc != 0) {
    close(pipefd[0]);
    return make_error("cannot start " + program.string() + ": " + std::strerror(rc));
  }

  ToolOutput out;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool timed_out = false;
  char buf[4096];
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{pipefd[0], POLLIN, 0};
    int pr = poll(&p, 1, static_cast<int>(left.count()));
    if (pr < 0 && errno == EINTR) continue;
    if (pr <= 0) {
      timed_out = pr == 0;
      break;
    }
    ssize_t n = read(pipefd[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.standard_output.size() < (1u << 20)) out.standard_output.append(buf, static_cast<size_t>(n));
  }
  close(pipefd[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out)
    return make_error(program.string() + " did not finish within " + std::to_string(timeout.count()) + " ms");
  out.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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

class SoundServerMuter final : public OutputMuter {
 public:
  SoundServerMuter(std::vector<std::filesystem::path> wpctl, std::vector<std::filesystem::path> pactl)
      : wpctl_(std::move(wpctl)), pactl_(std::move(pactl)) {}

  bool available() override { return first_existing(wpctl_) || first_existing(pactl_); }

  std::optional<bool> query_muted() override {
    if (auto w = first_existing(wpctl_)) {
      // "Volume: 0.40" or "Volume: 0.40 [MUTED]"
      auto r = run_tool(*w, {"get-volume", "@DEFAULT_AUDIO_SINK@"});
      if (!r || r->exit_status != 0 || r->standard_output.find("Volume:") == std::string::npos)
        return std::nullopt;
      return r->standard_output.find("[MUTED]") != std::string::npos;
    }
    if (auto p = first_existing(pactl_)) {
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
    std::optional<std::filesystem::path> tool;
    std::vector<std::string> args;
    if ((tool = first_existing(wpctl_))) {
      args = {"set-mute", "@DEFAULT_AUDIO_SINK@", muted ? "1" : "0"};
    } else if ((tool = first_existing(pactl_))) {
      args = {"set-sink-mute", "@DEFAULT_SINK@", muted ? "1" : "0"};
    } else {
      return make_error("output muting is unavailable: no sound server tool (wpctl or pactl) was found");
    }
    auto r = run_tool(*tool, args);
    if (!r) return r.error();
    if (r->exit_status != 0)
      return make_error(tool->filename().string() + " ended with status " + std::to_string(r->exit_status));
    return {};
  }

 private:
  std::vector<std::filesystem::path> wpctl_;
  std::vector<std::filesystem::path> pactl_;
};

}  // namespace

std::shared_ptr<OutputMuter> make_sound_server_muter(std::vector<std::filesystem::path> wpctl_paths,
                                                     std::vector<std::filesystem::path> pactl_paths) {
  return std::make_shared<SoundServerMuter>(std::move(wpctl_paths), std::move(pactl_paths));
}

}  // namespace pravik::platform::audio
