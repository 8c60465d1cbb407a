// A local stand-in for the speech service and the maker's server, on 127.0.0.1 over TLS with a
// certificate made for the test by openssl: HTTPS requests answered by a handler, and WebSocket
// streams driven by a script. Every request is recorded for the test to look at.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pravik::cloud::testing {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = net::ip::tcp;

// A certificate for 127.0.0.1 and its key, made once per process in `dir`.
inline bool make_test_certificate(const std::filesystem::path& dir) {
  const auto cert = dir / "cert.pem";
  if (std::filesystem::exists(cert)) return true;
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + (dir / "key.pem").string() +
                          "' -out '" + cert.string() +
                          "' -days 2 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

struct Recorded {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct Reply {
  int status = 200;
  std::string body;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds delay{0};
  bool drop = false;  // close the connection without answering
};

// One WebSocket conversation as the stream script sees it.
class WsPeer {
 public:
  using Stream = websocket::stream<beast::ssl_stream<tcp::socket>>;
  explicit WsPeer(Stream& ws) : ws_(ws) {}
  struct Message {
    bool text = false;
    std::string data;
    bool closed = false;  // the client closed (or the connection ended)
  };
  Message read() {
    Message m;
    beast::flat_buffer b;
    beast::error_code ec;
    ws_.read(b, ec);
    if (ec) {
      m.closed = true;
      return m;
    }
    m.text = ws_.got_text();
    m.data = beast::buffers_to_string(b.data());
    return m;
  }
  void send_text(const std::string& text) {
    beast::error_code ec;
    ws_.text(true);
    ws_.write(net::buffer(text), ec);
  }
  void close(uint16_t code, const std::string& reason) {
    beast::error_code ec;
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), ec);
  }
  // Drops the connection without a close frame.
  void drop() {
    beast::error_code ec;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).close(ec);
  }

 private:
  Stream& ws_;
};

class CloudServer {
 public:
  using HttpHandler = std::function<Reply(const Recorded&)>;
  using StreamScript = std::function<void(WsPeer&, const Recorded&)>;

  explicit CloudServer(const std::filesystem::path& cert_dir) : tls_(ssl::context::tls_server) {
    tls_.use_certificate_chain_file((cert_dir / "cert.pem").string());
    tls_.use_private_key_file((cert_dir / "key.pem").string(), ssl::context::pem);
    acceptor_.open(tcp::v4());
    acceptor_.set_option(net::socket_base::reuse_address(true));
    acceptor_.bind(tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~CloudServer() {
    stopping_ = true;
    beast::error_code ec;
    acceptor_.close(ec);
    // Wake the accept loop.
    {
      net::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
    }
    thread_.join();
    std::vector<std::thread> workers;
    {
      std::lock_guard l(m_);
      // Blocked reads end when their sockets shut down.
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      workers = std::move(workers_);
    }
    hang_cv_.notify_all();
    for (auto& w : workers) w.join();
  }

  uint16_t port() const { return port_; }
  std::string https() const { return "https://127.0.0.1:" + std::to_string(port_); }

  void on_http(HttpHandler h) {
    std::lock_guard l(m_);
    http_ = std::move(h);
  }
  void on_stream(StreamScript s) {
    std::lock_guard l(m_);
    stream_ = std::move(s);
  }
  // Accept TCP connections and say nothing at all.
  void hang(bool on) { hang_ = on; }

  std::vector<Recorded> requests() {
    std::lock_guard l(m_);
    return requests_;
  }
  std::vector<Recorded> requests_to(const std::string& path) {
    std::vector<Recorded> out;
    for (auto& r : requests())
      if (r.target.rfind(path, 0) == 0) out.push_back(r);
    return out;
  }
  void clear() {
    std::lock_guard l(m_);
    requests_.clear();
  }
  int connections() const { return connections_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      auto socket = std::make_shared<tcp::socket>(io_);
      beast::error_code ec;
      acceptor_.accept(*socket, ec);
      if (stopping_ || ec) return;
      socket->set_option(tcp::no_delay(true), ec);
      ++connections_;
      std::lock_guard l(m_);
      fds_.push_back(socket->native_handle());
      sockets_.push_back(socket);
      workers_.emplace_back([this, socket] { serve(socket); });
    }
  }

  void serve(std::shared_ptr<tcp::socket> socket) {
    if (hang_) {
      std::unique_lock l(m_);
      hang_cv_.wait_for(l, std::chrono::seconds(30), [&] { return stopping_.load(); });
      return;
    }
    beast::error_code ec;
    websocket::stream<beast::ssl_stream<tcp::socket>> ws(std::move(*socket), tls_);
    auto& tls = ws.next_layer();
    tls.handshake(ssl::stream_base::server, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      http::read(tls, buffer, req, ec);
      if (ec) return;
      Recorded rec;
      rec.method = std::string(req.method_string());
      rec.target = std::string(req.target());
      for (const auto& f : req) {
        std::string name(f.name_string());
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        rec.headers[name] = std::string(f.value());
      }
      rec.body = req.body();
      {
        std::lock_guard l(m_);
        requests_.push_back(rec);
      }
      if (websocket::is_upgrade(req)) {
        StreamScript script;
        HttpHandler handler;
        {
          std::lock_guard l(m_);
          script = stream_;
          handler = http_;
        }
        // The handler may refuse the upgrade with a status.
        if (handler) {
          Reply refusal = handler(rec);
          if (refusal.drop) return;
          if (refusal.status != 101) {
            write_reply(tls, req, refusal, ec);
            return;
          }
        }
        ws.set_option(websocket::stream_base::decorator(
            [](websocket::response_type& res) { res.set("dg-request-id", "test-stream-1"); }));
        ws.accept(req, ec);
        if (ec) return;
        WsPeer peer(ws);
        if (script) script(peer, rec);
        return;
      }
      HttpHandler handler;
      {
        std::lock_guard l(m_);
        handler = http_;
      }
      Reply reply = handler ? handler(rec) : Reply{404, "{}"};
      if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
      if (reply.drop) return;
      write_reply(tls, req, reply, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  template <class S>
  static void write_reply(S& stream, const http::request<http::string_body>& req, const Reply& reply,
                          beast::error_code& ec) {
    http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
    res.set(http::field::content_type, "application/json");
    for (const auto& [k, v] : reply.headers) res.set(k, v);
    res.keep_alive(req.keep_alive());
    if (req.method() != http::verb::head) res.body() = reply.body;
    res.prepare_payload();
    http::write(stream, res, ec);
  }

  net::io_context io_;
  ssl::context tls_;
  tcp::acceptor acceptor_{io_};
  uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> hang_{false};
  std::atomic<int> connections_{0};
  std::mutex m_;
  std::condition_variable hang_cv_;
  std::vector<std::shared_ptr<tcp::socket>> sockets_;
  std::vector<int> fds_;
  std::vector<std::thread> workers_;
  std::vector<Recorded> requests_;
  HttpHandler http_;
  StreamScript stream_;
};

// The usual stream: take the audio, and at CloseStream answer the final words and the closing
// metadata at once.
inline CloudServer::StreamScript answering_stream(
    std::vector<std::string> finals, std::shared_ptr<std::atomic<size_t>> audio_bytes = nullptr) {
  return [finals, audio_bytes](WsPeer& peer, const Recorded&) {
    for (;;) {
      auto m = peer.read();
      if (m.closed) return;
      if (!m.text) {
        if (audio_bytes) *audio_bytes += m.data.size();
        continue;
      }
      if (m.data.find("CloseStream") != std::string::npos) {
        for (const auto& f : finals)
          peer.send_text(R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":")" +
                         f + R"(","words":[{"word":"w","start":0.1,"end":0.4,"punctuated_word":"w"}]}]}})");
        peer.send_text(R"({"type":"Metadata","request_id":"req-1","duration":2.5})");
        auto last = peer.read();
        (void)last;
        return;
      }
    }
  };
}

}  // namespace pravik::cloud::testing
