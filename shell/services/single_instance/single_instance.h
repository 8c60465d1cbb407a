// One running copy per user. The first launch listens on a Unix socket in $XDG_RUNTIME_DIR (mode
// 0600); a later launch connects, hands over its command line and working folder, and ends. The
// running copy accepts a hand-over only from a peer of its own user id (SO_PEERCRED), since the
// hand-over can start or cancel a dictation and open files. The running copy is the process that
// holds an flock on "<socket>.lock" beside the socket, for its whole life: a launch that cannot
// take the lock never becomes a second running copy, even when it cannot hand over.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace pravik::shell::single_instance {

struct Handover {
  std::vector<std::string> argv;
  std::string cwd;
  // When the second launch was started, on CLOCK_MONOTONIC (the steady clock of both processes), in
  // nanoseconds: a dictation it starts keeps the sound from that moment, not from when it arrived.
  std::optional<std::int64_t> launched_at_ns;
};

// Called on the listener thread for every accepted hand-over.
using Handler = std::function<void(Handover)>;

// $XDG_RUNTIME_DIR/com.pravik.desktop.instance; without XDG_RUNTIME_DIR a private folder
// /tmp/pravik-<uid> (0700, ours, not a link) holds it.
Result<std::filesystem::path> default_socket_path();

// One try to hand `self` to a copy listening at `socket_path`, waiting for its receipt: true when it
// took the command line, false when nobody listens there. Needs neither the lock nor a thread, so a
// second launch can make it before it loads anything else.
Result<bool> hand_over(const std::filesystem::path& socket_path, const Handover& self);

// The hand-over's one line of JSON, without its line feed, and its reader (nothing when the line is
// not a hand-over).
std::string handover_line(const Handover& h);
std::optional<Handover> read_handover(std::string_view line);

// The instance lock that goes with a socket path: the same name with ".lock" added.
std::filesystem::path lock_path_for(const std::filesystem::path& socket_path);

class Instance {
 public:
  // unreachable: another copy holds the instance but took no hand-over within a few seconds; this
  // launch must end without starting.
  enum class Role { primary, handed_over, unreachable };

  // Becomes the running copy when the instance lock is free; otherwise hands `self` to the copy that
  // holds it, retrying for a few seconds while that copy sets up or is busy.
  static Result<std::unique_ptr<Instance>> acquire(const std::filesystem::path& socket_path,
                                                   const Handover& self, Handler on_handover);
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  Role role() const { return role_; }
  const std::filesystem::path& socket_path() const { return path_; }

 private:
  Instance() = default;
  void serve();

  Role role_ = Role::primary;
  std::filesystem::path path_;
  int lock_fd_ = -1;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  Handler handler_;
  std::thread thread_;
};

}  // namespace pravik::shell::single_instance
