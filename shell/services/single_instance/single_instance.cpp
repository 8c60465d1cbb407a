// The hand-over socket: connect-or-listen, the peer check and the one-line JSON message.
#include "shell/services/single_instance/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace pravik::shell::single_instance {
namespace {
constexpr std::string_view kTarget = "vakro_app_lib::shell::single_instance";
constexpr std::size_t kMaxMessage = 256 * 1024;
constexpr int kTimeoutMs = 2000;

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

// Reads up to a line feed, within the time limit and the size limit.
std::optional<std::string> read_line(int fd) {
  std::string out;
  char buf[4096];
  while (out.find('\n') == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, kTimeoutMs);
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    out.append(buf, std::size_t(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
  return out.substr(0, out.find('\n'));
}

// Some copy is listening there: hand over and wait for its receipt.
Result<bool> try_hand_over(const std::filesystem::path& path, const Handover& self) {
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
  nlohmann::json msg = {{"argv", self.argv}, {"cwd", self.cwd}};
  bool ok = write_all(fd, msg.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  auto receipt = ok ? read_line(fd) : std::nullopt;
  ::close(fd);
  if (!receipt || *receipt != "ok") return make_error("The running copy did not take the command line");
  return true;
}

}  // namespace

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
  return dir / "com.pravik.desktop.instance";
}

Result<std::unique_ptr<Instance>> Instance::acquire(const std::filesystem::path& path, const Handover& self,
                                                    Handler on_handover) {
  std::unique_ptr<Instance> inst(new Instance());
  inst->path_ = path;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto handed = try_hand_over(path, self);
    if (!handed) return handed.error();
    if (*handed) {
      inst->role_ = Role::handed_over;
      return inst;
    }
    // Nobody listens: a socket file left by a copy that died is removed, anything else stays.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid())
        return make_error("Something else is in the place of the instance socket: " + path.string());
      ::unlink(path.c_str());
    }
    auto addr = address(path);
    if (!addr) return addr.error();
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      return make_error(std::string("Could not create the instance socket: ") + std::strerror(errno));
    mode_t old = ::umask(0177);
    int b = ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(sockaddr_un));
    int bind_errno = errno;
    ::umask(old);
    if (b != 0) {
      ::close(fd);
      if (bind_errno == EADDRINUSE) continue;  // another copy won the race: hand over to it
      return make_error("Could not listen on " + path.string() + ": " + std::strerror(bind_errno));
    }
    ::chmod(path.c_str(), 0600);
    if (::listen(fd, 8) != 0) {
      ::close(fd);
      return make_error("Could not listen on " + path.string() + ": " + std::strerror(errno));
    }
    if (::pipe2(inst->wake_, O_CLOEXEC) != 0) {
      ::close(fd);
      return make_error(std::string("Could not create a pipe: ") + std::strerror(errno));
    }
    inst->listen_fd_ = fd;
    inst->handler_ = std::move(on_handover);
    inst->thread_ = std::thread([p = inst.get()] { p->serve(); });
    return inst;
  }
  return make_error("Could not become the running copy or reach it");
}

void Instance::serve() {
  pthread_setname_np(pthread_self(), "pravik-instance");
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      log::warn(kTarget, "Refused a hand-over from user id {}: only this user's launches may hand over.",
                len == sizeof cred ? long(cred.uid) : -1L);
      ::close(c);
      continue;
    }
    auto line = read_line(c);
    nlohmann::json msg = line ? nlohmann::json::parse(*line, nullptr, false) : nlohmann::json();
    Handover h;
    bool valid = msg.is_object() && msg.contains("argv") && msg["argv"].is_array() && msg.contains("cwd") &&
                 msg["cwd"].is_string();
    if (valid) {
      for (const auto& a : msg["argv"]) {
        if (!a.is_string()) {
          valid = false;
          break;
        }
        h.argv.push_back(a.get<std::string>());
      }
      h.cwd = msg["cwd"].get<std::string>();
    }
    if (!valid) {
      log::warn(kTarget, "A second launch sent a hand-over that could not be read; it was ignored.");
      ::close(c);
      continue;
    }
    write_all(c, "ok\n");
    ::close(c);
    if (handler_) handler_(std::move(h));
  }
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
}

}  // namespace pravik::shell::single_instance
