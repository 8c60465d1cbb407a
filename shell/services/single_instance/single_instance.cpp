// The hand-over socket: the instance lock, connect-or-listen, the peer check and the one-line JSON
// message, with every client served side by side under a deadline of its own.
#include "shell/services/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "base/app_identity.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::shell::single_instance {
namespace {
constexpr std::string_view kTarget = "vakro_app_lib::shell::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;
// A client has this long for its whole message, however it spreads its bytes.
constexpr auto kClientDeadline = std::chrono::seconds(2);
// Clients are served side by side; past this many the rest wait in the listen queue.
constexpr std::size_t kMaxClients = 16;
// How long a second launch keeps trying to reach the copy that holds the instance lock.
constexpr auto kHandOverPatience = std::chrono::seconds(5);
constexpr auto kHandOverRetry = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

Result<sockaddr_un> address(const std::filesystem::path& p) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  const std::string s = p.string();
  if (s.size() >= sizeof(a.sun_path)) return make_error("The instance socket path is too long: " + s);
  std::memcpy(a.sun_path, s.c_str(), s.size() + 1);
  return a;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(std::size_t(n));
  }
  return true;
}

int ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 60'000));
}

// Reads up to a line feed, before the deadline and within the size limit.
std::optional<std::string> read_line(int fd, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, ms_until(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, std::size_t(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
  return out.substr(0, out.find('\n'));
}

}  // namespace

Result<bool> hand_over(const std::filesystem::path& path, const Handover& self) {
  auto addr = address(path);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("Could not create the instance socket: ") + std::strerror(errno));
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un)) != 0) {
    int e = errno;
    ::close(fd);
    if (e == ENOENT || e == ECONNREFUSED) return false;
    return make_error(std::string("Could not reach the running copy: ") + std::strerror(e));
  }
  bool ok = write_all(fd, handover_line(self) + "\n");
  auto receipt = ok ? read_line(fd, Clock::now() + kClientDeadline) : std::nullopt;
  ::close(fd);
  if (!receipt || *receipt != "ok") return make_error("The running copy did not take the command line");
  return true;
}

std::string handover_line(const Handover& h) {
  nlohmann::json msg = {{"argv", h.argv}, {"cwd", h.cwd}};
  if (h.launched_at_ns) msg["launched_at_ns"] = *h.launched_at_ns;
  return msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<Handover> read_handover(std::string_view line) {
  nlohmann::json msg = nlohmann::json::parse(line, nullptr, false);
  if (!msg.is_object() || !msg.contains("argv") || !msg["argv"].is_array() || !msg.contains("cwd") ||
      !msg["cwd"].is_string())
    return std::nullopt;
  Handover h;
  for (const auto& a : msg["argv"]) {
    if (!a.is_string()) return std::nullopt;
    h.argv.push_back(a.get<std::string>());
  }
  h.cwd = msg["cwd"].get<std::string>();
  // Launches of earlier versions send no moment; one that is not a whole number of nanoseconds is no
  // hand-over of ours.
  if (msg.contains("launched_at_ns")) {
    const auto& at = msg["launched_at_ns"];
    if (!at.is_number_integer()) return std::nullopt;
    h.launched_at_ns = at.get<std::int64_t>();
  }
  return h;
}

Result<std::filesystem::path> default_socket_path() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::filesystem::path dir;
  if (runtime && *runtime) {
    dir = runtime;
  } else {
    dir = std::filesystem::path("/tmp") / ("pravik-" + std::to_string(::getuid()));
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return make_error("Could not create " + dir.string() + ": " + std::strerror(errno));
  }
  // The folder must be ours alone, or another user could put a socket of theirs in our place.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0)
    return make_error("Could not read " + dir.string() + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 0077) != 0)
    return make_error("The folder " + dir.string() + " is not a private folder of this user");
  return dir / (std::string(kAppIdentifier) + ".instance");
}

std::filesystem::path lock_path_for(const std::filesystem::path& socket_path) {
  auto p = socket_path;
  p += ".lock";
  return p;
}

Result<std::unique_ptr<Instance>> Instance::acquire(const std::filesystem::path& path, const Handover& self,
                                                    Handler on_handover) {
  std::unique_ptr<Instance> inst(new Instance());
  inst->path_ = path;
  // Whoever holds the lock is the running copy; the kernel lets it go when that process ends, however
  // it ends, so a crashed copy never keeps a later launch out.
  const auto lock_path = lock_path_for(path);
  inst->lock_fd_ = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (inst->lock_fd_ < 0)
    return make_error("Could not open the instance lock " + lock_path.string() + ": " + std::strerror(errno));
  struct stat lst {};
  if (::fstat(inst->lock_fd_, &lst) != 0 || !S_ISREG(lst.st_mode) || lst.st_uid != ::getuid())
    return make_error("Something else is in the place of the instance lock: " + lock_path.string());

  const auto give_up = Clock::now() + kHandOverPatience;
  std::string last_error = "it does not listen for hand-overs";
  for (;;) {
    if (::flock(inst->lock_fd_, LOCK_EX | LOCK_NB) == 0) break;
    if (errno != EWOULDBLOCK && errno != EINTR)
      return make_error("Could not take the instance lock " + lock_path.string() + ": " +
                        std::strerror(errno));
    // Another copy holds the instance: it may still be setting up its socket, or serving others.
    auto handed = hand_over(path, self);
    if (handed && *handed) {
      inst->role_ = Role::handed_over;
      return inst;
    }
    if (!handed) last_error = handed.message();
    if (Clock::now() >= give_up) {
      log::error(kTarget,
                 "Another copy holds the instance, but {}; this launch does not start a second copy.",
                 last_error);
      inst->role_ = Role::unreachable;
      return inst;
    }
    std::this_thread::sleep_for(kHandOverRetry);
  }

  // The lock is ours, so a socket file there was left by a copy that died; anything else stays.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
      return make_error("Something else is in the place of the instance socket: " + path.string());
    ::unlink(path.c_str());
  }
  auto addr = address(path);
  if (!addr) return addr.error();
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("Could not create the instance socket: ") + std::strerror(errno));
  mode_t old = ::umask(0177);
  int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
  int bind_errno = errno;
  ::umask(old);
  if (b != 0) {
    ::close(fd);
    return make_error("Could not listen on " + path.string() + ": " + std::strerror(bind_errno));
  }
  ::chmod(path.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    int e = errno;
    ::close(fd);
    ::unlink(path.c_str());
    return make_error("Could not listen on " + path.string() + ": " + std::strerror(e));
  }
  if (::pipe2(inst->wake_, O_CLOEXEC) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return make_error(std::string("Could not create a pipe: ") + std::strerror(errno));
  }
  inst->listen_fd_ = fd;
  inst->handler_ = std::move(on_handover);
  auto t = try_start_thread("a second launch's answer", [p = inst.get()] { p->serve(); });
  if (!t) {
    ::unlink(path.c_str());
    return make_error("Could not listen for a second launch: the system refused a thread");
  }
  inst->thread_ = std::move(*t);
  return inst;
}

void Instance::serve() {
  pthread_setname_np(pthread_self(), "pravik-instance");
  struct Client {
    int fd;
    std::string data;
    Clock::time_point deadline;
  };
  std::vector<Client> clients;
  auto drop = [&](std::size_t i) {
    ::close(clients[i].fd);
    clients.erase(clients.begin() + std::ptrdiff_t(i));
  };
  for (;;) {
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0},
                               {listen_fd_, short(clients.size() < kMaxClients ? POLLIN : 0), 0}};
    Clock::time_point next = Clock::time_point::max();
    for (const auto& c : clients) {
      fds.push_back({c.fd, POLLIN, 0});
      next = std::min(next, c.deadline);
    }
    int r = ::poll(fds.data(), nfds_t(fds.size()), clients.empty() ? -1 : ms_until(next));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[0].revents & POLLIN)) break;

    // Clients first, from the back so that dropping one keeps the others' places.
    for (std::size_t i = clients.size(); i-- > 0;) {
      Client& c = clients[i];
      const short ev = fds[2 + i].revents;
      if (ev) {
        char buf[4096];
        ssize_t n = ::recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          drop(i);
          continue;
        }
        c.data.append(buf, std::size_t(n));
        auto nl = c.data.find('\n');
        if (nl == std::string::npos) {
          if (c.data.size() > kMaxMessage) {
            log::warn(kTarget, "A hand-over grew past {} bytes; it was ignored.", kMaxMessage);
            drop(i);
          }
          continue;
        }
        auto h = read_handover(c.data.substr(0, nl));
        if (!h) {
          log::warn(kTarget, "A second launch sent a hand-over that could not be read; it was ignored.");
          drop(i);
          continue;
        }
        (void)!::send(c.fd, "ok\n", 3, MSG_NOSIGNAL | MSG_DONTWAIT);
        drop(i);
        if (handler_) handler_(std::move(*h));
        continue;
      }
      if (Clock::now() >= c.deadline) {
        log::warn(kTarget,
                  "A client of the instance socket did not finish its hand-over in time; it was dropped.");
        drop(i);
      }
    }

    if (!(fds[1].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::warn(kTarget, "Refused a hand-over from user id {}: only this user's launches may hand over.",
                len == sizeof cred ? long(cred.uid) : -1L);
      ::close(c);
      continue;
    }
    clients.push_back({c, {}, Clock::now() + kClientDeadline});
  }
  for (std::size_t i = clients.size(); i-- > 0;) drop(i);
}

Instance::~Instance() {
  if (thread_.joinable()) {
    char b = 1;
    (void)!::write(wake_[1], &b, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    ::unlink(path_.c_str());
  }
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
  // The lock goes last, so the next copy finds the socket gone. The lock file itself stays: removing
  // it would let two launches lock two different files.
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

}  // namespace pravik::shell::single_instance
