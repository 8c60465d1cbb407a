// A small HTTP/1.1 server on 127.0.0.1 for the download tests: one thread accepts, one thread per
// connection answers through a handler that can send headers, bodies in pieces, pause or drop the
// connection. Every wait is bounded so a broken test cannot hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pravik::testing {

struct Request {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::optional<std::pair<std::uint64_t, std::optional<std::uint64_t>>> range() const {
    auto it = headers.find("range");
    if (it == headers.end() || it->second.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string v = it->second.substr(6);
    auto dash = v.find('-');
    if (dash == std::string::npos) return std::nullopt;
    std::uint64_t a = std::stoull(v.substr(0, dash));
    std::string b = v.substr(dash + 1);
    return std::make_pair(a, b.empty() ? std::nullopt : std::optional<std::uint64_t>(std::stoull(b)));
  }
};

class Conn {
 public:
  explicit Conn(int fd, const std::atomic<bool>& stop) : fd_(fd), stop_(stop) {}
  bool send(const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += std::size_t(n);
    }
    return true;
  }
  // Sleeps in small steps so that a stopping server ends the pause at once.
  void pause(std::chrono::milliseconds d) {
    auto end = std::chrono::steady_clock::now() + d;
    while (!stop_.load() && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  void respond(int status, const std::string& reason,
               const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
               bool head_only = false, bool add_length = true) {
    std::string h = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
    for (const auto& [k, v] : headers) h += k + ": " + v + "\r\n";
    if (add_length) h += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    h += "Connection: close\r\n\r\n";
    send(h);
    if (!head_only) send(body);
  }

 private:
  int fd_;
  const std::atomic<bool>& stop_;
};

class TestServer {
 public:
  using Handler = std::function<void(const Request&, Conn&)>;

  explicit TestServer(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    accept_thread_ = std::thread([this] { accept_loop(); });
  }
  ~TestServer() { stop(); }

  void stop() {
    if (stop_.exchange(true)) return;
    accept_thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      workers.swap(workers_);
    }
    for (auto& w : workers) w.join();
    ::close(fd_);
  }

  std::string url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests() const { return requests_.load(); }
  std::vector<Request> log() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return log_;
  }

 private:
  void accept_loop() {
    int accepted = 0;
    while (!stop_.load() && accepted < 500) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted;
      std::lock_guard<std::mutex> lock(mutex_);
      workers_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (buf.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           !stop_.load()) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::recv(c, tmp, sizeof tmp, 0);
      if (n <= 0) break;
      buf.append(tmp, std::size_t(n));
    }
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      Request r;
      std::size_t line_end = buf.find("\r\n");
      std::string first = buf.substr(0, line_end);
      auto s1 = first.find(' '), s2 = first.find(' ', s1 + 1);
      r.method = first.substr(0, s1);
      r.path = first.substr(s1 + 1, s2 - s1 - 1);
      std::size_t pos = line_end + 2;
      while (pos < end) {
        std::size_t e = buf.find("\r\n", pos);
        std::string line = buf.substr(pos, e - pos);
        auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string k = line.substr(0, colon);
          std::transform(k.begin(), k.end(), k.begin(),
                         [](unsigned char ch) { return char(std::tolower(ch)); });
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          r.headers[k] = v;
        }
        pos = e + 2;
      }
      ++requests_;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        log_.push_back(r);
      }
      Conn conn(c, stop_);
      handler_(r, conn);
    }
    ::shutdown(c, SHUT_RDWR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread accept_thread_;
  mutable std::mutex mutex_;
  std::vector<std::thread> workers_;
  std::vector<Request> log_;
};

// Serves `body` honouring an open-ended or closed Range header with 206 and Content-Range.
inline void serve_ranged(const Request& r, Conn& c, const std::string& body,
                         const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  auto range = r.range();
  const bool head = r.method == "HEAD";
  if (!range) {
    c.respond(200, "OK", extra, body, head);
    return;
  }
  std::uint64_t a = range->first;
  if (a >= body.size()) {
    c.respond(416, "Range Not Satisfiable", {{"Content-Range", "bytes */" + std::to_string(body.size())}}, "",
              head);
    return;
  }
  std::uint64_t b =
      range->second ? std::min<std::uint64_t>(*range->second, body.size() - 1) : body.size() - 1;
  auto headers = extra;
  headers.push_back({"Content-Range", "bytes " + std::to_string(a) + "-" + std::to_string(b) + "/" +
                                          std::to_string(body.size())});
  c.respond(206, "Partial Content", headers, body.substr(a, b - a + 1), head);
}

}  // namespace pravik::testing
