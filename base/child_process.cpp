// Starting, feeding, reading, timing out and reaping helper programs (see child_process.h).
#include "base/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/tracked_threads.h"

extern char** environ;

namespace pravik {
namespace {

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

int wait_for_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Result<ChildProcess> ChildProcess::start(const std::filesystem::path& program,
                                         const std::vector<std::string>& args, ChildSetup setup) {
  // Both ends are close-on-exec; the child's end is put in place by dup2, which clears the flag.
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  };
  for (auto [stream, fds] : {std::pair{setup.in, in}, std::pair{setup.out, out}, std::pair{setup.err, err}}) {
    if (stream == ChildStream::pipe && ::pipe2(fds, O_CLOEXEC) != 0) {
      const int e = errno;
      close_all();
      return make_error(std::strerror(e));
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  auto join = [&](ChildStream stream, int target, int child_end) {
    if (stream == ChildStream::null)
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    else if (stream == ChildStream::pipe)
      posix_spawn_file_actions_adddup2(&actions, child_end, target);
  };
  join(setup.in, 0, in[0]);
  join(setup.out, 1, out[1]);
  join(setup.err, 2, err[1]);
  // dup2 onto itself would leave close-on-exec set: a descriptor that already is 3 goes by a copy.
  int passed = setup.pass_as_3;
  if (passed == 3) passed = ::fcntl(3, F_DUPFD_CLOEXEC, 10);
  if (passed >= 0) posix_spawn_file_actions_adddup2(&actions, passed, 3);

  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (passed >= 0 && passed != setup.pass_as_3) ::close(passed);
  close_fd(in[0]);
  close_fd(out[1]);
  close_fd(err[1]);
  if (rc != 0) {
    close_all();
    return make_error(std::strerror(rc));
  }
  ChildProcess child;
  child.pid_ = pid;
  child.in_ = in[1];
  child.out_ = out[0];
  child.err_ = err[0];
  return child;
}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  std::swap(pid_, other.pid_);
  std::swap(in_, other.in_);
  std::swap(out_, other.out_);
  std::swap(err_, other.err_);
  return *this;
}

ChildProcess::~ChildProcess() {
  close_pipes();
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait_for_child(pid_);
  }
}

void ChildProcess::close_pipes() {
  close_fd(in_);
  close_fd(out_);
  close_fd(err_);
}

void ChildProcess::close_in() {
  close_fd(in_);
}

bool ChildProcess::write_in(std::string_view data) {
  // A child that went away makes the write fail with EPIPE instead of ending the application. The
  // signal stays blocked on this thread, as every writer to a child wants.
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  bool whole = in_ >= 0;
  std::size_t done = 0;
  while (whole && done < data.size()) {
    const ssize_t n = ::write(in_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      whole = false;
      break;
    }
    done += std::size_t(n);
  }
  close_in();
  return whole;
}

Result<ChildOutput> ChildProcess::finish(Clock::time_point deadline, std::size_t keep) {
  ChildOutput result;
  if (pid_ <= 0) return make_error("The program has already been waited for");
  close_in();
  auto left_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  };
  auto give_up = [&]() {
    ::kill(pid_, SIGKILL);
    close_pipes();
    wait_for_child(std::exchange(pid_, -1));
  };

  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[8192];
  while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !result.timed_out) {
    const long long left = left_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    const int n = ::poll(fds, 2, int(std::min<long long>(left, 1000)));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      give_up();
      return make_error(std::strerror(e));
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        std::string& sink = *sinks[i];
        if (sink.size() < keep) sink.append(buf, std::min(std::size_t(got), keep - sink.size()));
      } else if (got == 0) {
        close_fd(i == 0 ? out_ : err_);
        fds[i].fd = -1;
      } else if (errno != EINTR && errno != EAGAIN) {
        const int e = errno;
        give_up();
        return make_error(std::strerror(e));
      }
    }
  }

  // The streams are closed (or were never piped); the child may still run past the deadline.
  for (auto step = std::chrono::milliseconds(1); !result.timed_out;) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r < 0 && errno == EINTR) continue;
    if (r != 0) {
      pid_ = -1;
      close_pipes();
      result.exit_status = r > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    const long long left = left_ms();
    if (left <= 0) {
      result.timed_out = true;
      break;
    }
    std::this_thread::sleep_for(std::min(step, std::chrono::milliseconds(left)));
    step = std::min(step * 2, std::chrono::milliseconds(50));
  }
  give_up();
  return result;
}

int ChildProcess::wait() {
  close_in();
  if (pid_ <= 0) return 0;
  const int status = wait_for_child(std::exchange(pid_, -1));
  close_pipes();
  return status;
}

void ChildProcess::kill(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

pid_t ChildProcess::release() {
  close_pipes();
  return std::exchange(pid_, -1);
}

void ChildProcess::detach() {
  close_pipes();
  if (pid_ <= 0) return;
  const pid_t pid = std::exchange(pid_, -1);
  // Without a thread to wait on it, it is reaped now if it has ended, and stays a zombie otherwise
  // until the program ends: never a refusal that ends the program.
  if (!try_detach_thread("waiting on a helper program", [pid] { wait_for_child(pid); })) {
    int status = 0;
    (void)::waitpid(pid, &status, WNOHANG);
  }
}

}  // namespace pravik
