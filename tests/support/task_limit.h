// A limit on the tasks (processes and threads) of the processes a test starts, as a cgroup's
// pids.max sets it: a thread or process past the limit is refused with EAGAIN, as under ulimit -u.
// It needs a pids controller this process may write (root, as CI runs); ulimit -u itself does not
// hold for root, and for another user it counts every process that user has.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pravik::testing {

class TaskLimit {
 public:
  // A fresh group that allows `tasks` tasks at once; nothing, with `why` set, where no pids
  // controller can be written here.
  static std::unique_ptr<TaskLimit> make(int tasks, std::string& why) {
    static int serial = 0;
    for (const std::string& base : pids_hierarchies()) {
      const std::string path =
          base + "/pravik-test-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
      if (::mkdir(path.c_str(), 0755) != 0) continue;
      std::ofstream(path + "/pids.max") << tasks << "\n";
      std::ifstream check(path + "/pids.max");
      int set = -1;
      if (check >> set && set == tasks) return std::unique_ptr<TaskLimit>(new TaskLimit(path));
      ::rmdir(path.c_str());
    }
    why = "no pids controller can be written here (it needs root and a writable cgroup tree)";
    return nullptr;
  }

  TaskLimit(const TaskLimit&) = delete;
  TaskLimit& operator=(const TaskLimit&) = delete;
  // Ends what the test left in the group (its own processes only), then removes the group.
  ~TaskLimit() {
    for (int round = 0; round < 100; ++round) {
      if (::rmdir(path_.c_str()) == 0) return;
      for (pid_t pid : members()) ::kill(pid, round < 20 ? SIGTERM : SIGKILL);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Puts the calling process in the group: for a child between fork and exec, so only open, write
  // and close.
  bool enter() const {
    char digits[24];
    int n = 0;
    for (pid_t pid = ::getpid(); pid > 0 && n < 23; pid /= 10)
      digits[n++] = static_cast<char>('0' + pid % 10);
    char text[24];
    for (int i = 0; i < n; ++i) text[i] = digits[n - 1 - i];
    const int fd = ::open(procs_.c_str(), O_WRONLY);
    if (fd < 0) return false;
    const bool ok = ::write(fd, text, static_cast<size_t>(n)) == n;
    ::close(fd);
    return ok;
  }

  // Runs `body` in a child process inside the group: its return value as the child's exit status,
  // 128 + n for signal n, 126 when the child could not enter, 127 when the body threw.
  int run_in_child(const std::function<int()>& body) const {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (!enter()) ::_exit(126);
      int code = 127;
      try {
        code = body();
      } catch (...) {
      }
      ::_exit(code);
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  // The most tasks the group held at once, where the kernel keeps that count (-1 otherwise).
  int peak() const {
    std::ifstream in(path_ + "/pids.peak");
    int v = -1;
    in >> v;
    return v;
  }
  // How many times the group refused a task.
  int refusals() const {
    std::ifstream in(path_ + "/pids.events");
    std::string word;
    int v = 0;
    while (in >> word)
      if (word == "max") in >> v;
    return v;
  }

 private:
  explicit TaskLimit(std::string path) : path_(std::move(path)), procs_(path_ + "/cgroup.procs") {}

  std::vector<pid_t> members() const {
    std::ifstream in(procs_);
    std::vector<pid_t> out;
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  // The mounted pids hierarchies: a cgroup v2 tree that offers the controller to its children
  // (enabled here when it is not yet), then a v1 pids hierarchy.
  static std::vector<std::string> pids_hierarchies() {
    std::vector<std::string> v2, v1;
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
      std::istringstream fields(line);
      std::string field, mount_point;
      for (int i = 0; i < 5 && fields >> field; ++i)
        if (i == 4) mount_point = field;
      while (fields >> field && field != "-") {
      }
      std::string type, source, options;
      fields >> type >> source >> options;
      if (type == "cgroup2") {
        std::ifstream controllers(mount_point + "/cgroup.controllers");
        std::string all((std::istreambuf_iterator<char>(controllers)), std::istreambuf_iterator<char>());
        if (all.find("pids") == std::string::npos) continue;
        std::ofstream(mount_point + "/cgroup.subtree_control") << "+pids\n";
        v2.push_back(mount_point);
      } else if (type == "cgroup" && ("," + options + ",").find(",pids,") != std::string::npos) {
        v1.push_back(mount_point);
      }
    }
    v2.insert(v2.end(), v1.begin(), v1.end());
    return v2;
  }

  std::string path_, procs_;
};

}  // namespace pravik::testing
