// The loopback media server (see media_server.h).
#include "shell/services/media/media_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "base/uuid.h"
#include "shell/core/byte_range.h"
#include "shell/services/media/media_request.h"

namespace pravik::shell::media {

namespace {

constexpr std::string_view kTarget = "vakro_app_lib::shell::media";
// A player that stops reading (a paused video) holds its connection; one that sends nothing for
// this long, or takes nothing for this long, is let go.
constexpr int kReadSeconds = 15;
constexpr int kWriteSeconds = 60;
constexpr std::size_t kPiece = 256 * 1024;

void set_timeout(int fd, int option, int seconds) {
  timeval tv{};
  tv.tv_sec = seconds;
  (void)::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool send_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

void answer_plainly(int fd, const char* status) {
  const std::string body = std::string(status) + "\n";
  const std::string head = std::string("HTTP/1.1 ") + status +
                           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  (void)send_all(fd, (head + body).data(), head.size() + body.size());
}

// The head of the request, up to the blank line; none when the peer sent no whole head in time.
std::optional<std::string> read_head(int fd) {
  std::string got;
  char buf[4096];
  while (got.size() <= kMaxRequestHead + 4) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got.append(buf, std::size_t(n));
    if (auto end = got.find("\r\n\r\n"); end != std::string::npos) return got.substr(0, end);
  }
  return std::nullopt;
}

}  // namespace

struct MediaServer::State {
  MediaResolver resolve;
  std::string token;
  std::string host;  // "127.0.0.1:<port>"
  // The connections being answered, oldest first. A descriptor leaves the list before it is closed,
  // so one shut from here is never another file's.
  std::mutex m;
  std::deque<int> open;

  // Takes `fd` in; at the limit the oldest connection is shut, since a player that went quiet
  // (a paused video) holds its own, and the one asking now is the one the user waits for. A player
  // whose connection was shut asks again for what it still needs.
  void take_in(int fd) {
    std::lock_guard l(m);
    if (int(open.size()) >= kMaxConnections) {
      log::debug(kTarget, "The oldest of {} connections was let go for a new one", open.size());
      ::shutdown(open.front(), SHUT_RDWR);
      open.pop_front();
    }
    open.push_back(fd);
  }
  void let_go(int fd) {
    {
      std::lock_guard l(m);
      std::erase(open, fd);
    }
    ::close(fd);
  }

  void answer(int fd) const {
    set_timeout(fd, SO_RCVTIMEO, kReadSeconds);
    set_timeout(fd, SO_SNDTIMEO, kWriteSeconds);
    auto head = read_head(fd);
    if (!head) return answer_plainly(fd, "400 Bad Request");
    auto request = parse_media_request(*head);
    if (!request) {
      log::debug(kTarget, "A request was refused: {}", request.message());
      return answer_plainly(fd, "400 Bad Request");
    }
    if (request->host != host) {
      log::debug(kTarget, "A request for another host was refused");
      return answer_plainly(fd, "403 Forbidden");
    }
    // "/<token>/<name>", a query or fragment aside.
    std::string_view target = request->target;
    if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
    const std::string prefix = "/" + token + "/";
    if (target.size() <= prefix.size() || target.substr(0, prefix.size()) != prefix) {
      log::debug(kTarget, "A request without the server's token was refused");
      return answer_plainly(fd, "403 Forbidden");
    }
    auto media = resolve(target.substr(prefix.size()));
    if (!media) return answer_plainly(fd, "404 Not Found");
    auto opened = open_placed_file(media->file, UINT64_MAX);
    if (!opened) {
      log::debug(kTarget, "A file could not be served: {}", opened.message());
      return answer_plainly(fd, "404 Not Found");
    }
    const std::uint64_t size = opened->size();
    const ByteRange range = byte_range_for(request->range, size);
    std::string out;
    if (range.kind == ByteRange::Kind::unsatisfiable) {
      out = "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: " + content_range(range, size) +
            "\r\nContent-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
      (void)send_all(fd, out.data(), out.size());
      return;
    }
    const bool part = range.kind == ByteRange::Kind::part;
    const std::uint64_t first = part ? range.first : 0, length = part ? range.length : size;
    out = std::string(part ? "HTTP/1.1 206 Partial Content" : "HTTP/1.1 200 OK") +
          "\r\nContent-Type: " + media->mime + "\r\nContent-Length: " + std::to_string(length) +
          (part ? "\r\nContent-Range: " + content_range(range, size) : std::string()) +
          "\r\nAccept-Ranges: bytes\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    if (!send_all(fd, out.data(), out.size()) || request->head_only) return;
    std::vector<char> piece(std::size_t(std::min<std::uint64_t>(kPiece, std::max<std::uint64_t>(length, 1))));
    std::uint64_t done = 0;
    while (done < length) {
      const std::size_t want = std::size_t(std::min<std::uint64_t>(piece.size(), length - done));
      const ssize_t n = ::pread(opened->fd(), piece.data(), want, off_t(first + done));
      if (n < 0 && errno == EINTR) continue;
      // A file cut short meanwhile ends the answer early: the player sees a short read.
      if (n <= 0) return;
      if (!send_all(fd, piece.data(), std::size_t(n))) return;  // the player went away
      done += std::uint64_t(n);
    }
  }
};

struct MediaServer::Loop {
  std::optional<std::thread> thread;
};

Result<std::unique_ptr<MediaServer>> MediaServer::start(MediaResolver resolve) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return make_error(std::string("No socket for the media server: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 32) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int e = errno;
    ::close(fd);
    return make_error(std::string("The media server could not listen: ") + std::strerror(e));
  }
  std::unique_ptr<MediaServer> s(new MediaServer());
  s->listener_ = fd;
  s->state_ = std::make_shared<State>();
  s->state_->resolve = std::move(resolve);
  std::string token;
  for (int i = 0; i < 2; ++i)
    for (char c : random_uuid())
      if (c != '-') token += c;
  s->state_->token = std::move(token);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  s->state_->host = "127.0.0.1:" + port;
  s->origin_ = "http://" + s->state_->host;
  s->loop_ = std::make_unique<Loop>();
  std::shared_ptr<State> state = s->state_;
  s->loop_->thread = try_start_thread("the media server", [fd, state] {
    for (;;) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
            errno == ENOMEM || errno == ENOBUFS) {
          if (errno != EINTR && errno != ECONNABORTED)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          continue;
        }
        return;  // the listener was shut: the server ends
      }
      state->take_in(c);
      if (!try_detach_thread("a media server connection", [c, state] {
            state->answer(c);
            state->let_go(c);
          }))
        state->let_go(c);
    }
  });
  if (!s->loop_->thread) {
    ::close(fd);
    s->listener_ = -1;
    return make_error("The media server has no thread to listen on");
  }
  return s;
}

MediaServer::~MediaServer() {
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  if (loop_ && loop_->thread && loop_->thread->joinable()) loop_->thread->join();
  if (listener_ >= 0) ::close(listener_);
}

std::string MediaServer::url_of(std::string_view name) const {
  return origin_ + "/" + state_->token + "/" + std::string(name);
}

}  // namespace pravik::shell::media
