// The one way the application starts a helper program: an absolute program path and its
// arguments (no shell and no PATH search decide what runs), each standard stream joined to
// /dev/null, a pipe or the application's own, a deadline after which the child is killed and the
// run reported as timed out, and a wait that retries interrupted calls. A child that is neither
// waited for nor detached is killed and reaped when its handle goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik {

enum class ChildStream { null, pipe, inherit };

struct ChildSetup {
  ChildStream in = ChildStream::null;
  ChildStream out = ChildStream::null;
  ChildStream err = ChildStream::null;
  // A descriptor of the parent's that the child gets as its descriptor 3 (the parent keeps its
  // own); none when negative. Every other descriptor stays the parent's alone.
  int pass_as_3 = -1;
};

struct ChildOutput {
  std::string out;
  std::string err;
  int exit_status = -1;  // the exit code, or -1 when a signal ended the child
  bool timed_out = false;
};

class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts `program` with `args` after argv[0]. The error is the system's reason (strerror).
  static Result<ChildProcess> start(const std::filesystem::path& program,
                                    const std::vector<std::string>& args, ChildSetup setup = {});

  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool running() const { return pid_ > 0; }
  // The parent's ends of the pipes (-1 where the stream is not piped or was closed).
  int in_fd() const { return in_; }
  int out_fd() const { return out_; }
  int err_fd() const { return err_; }
  // Hands a pipe end to the caller, who closes it.
  int release_in() { return std::exchange(in_, -1); }
  int release_out() { return std::exchange(out_, -1); }
  int release_err() { return std::exchange(err_, -1); }
  // Hands the child itself to a caller who waits for it (or kills it) on its own; the pipes not
  // released before are closed.
  pid_t release();
  void close_in();

  // Writes all of `data` to the child's standard input, then closes it. A child that stopped
  // reading makes this return false; it never raises SIGPIPE.
  bool write_in(std::string_view data);

  // Reads the piped output streams until they close and the child ends, or until `deadline`, when
  // the child is killed and the output says timed_out. At most `keep` bytes of each stream are
  // kept; the rest is read and dropped so that the child never blocks on a full pipe. The error is
  // a failed read, after which the child is killed and reaped.
  Result<ChildOutput> finish(Clock::time_point deadline,
                             std::size_t keep = std::numeric_limits<std::size_t>::max());
  Result<ChildOutput> finish(std::chrono::milliseconds limit,
                             std::size_t keep = std::numeric_limits<std::size_t>::max()) {
    return finish(Clock::now() + limit, keep);
  }

  // Waits as long as the child runs; the raw status of waitpid.
  int wait();
  // Sends a signal (SIGKILL unless told) to a child still running.
  void kill(int signal = SIGKILL);
  // Leaves the child running; a detached thread reaps it when it ends.
  void detach();

 private:
  void close_pipes();

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// Waits as long as the child `pid` runs, retrying interrupted waits; the raw status of waitpid. For
// a child whose handle gave it away with release().
int wait_for_child(pid_t pid);

}  // namespace pravik
