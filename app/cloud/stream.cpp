// The live stream's handle, channel and task. The task runs as a coroutine on one runtime thread
// shared by every stream; a second coroutine reads the service's messages into a queue, and the
// main loop wakes on one timer that new messages, the channel and the two deadlines all move.
#include "app/cloud/stream.h"

#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <thread>

#include "app/cloud/batch.h"
#include "app/cloud/env.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"

namespace pravik::cloud {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace ws = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using Tcp = net::ip::tcp;
using SteadyClock = std::chrono::steady_clock;
using beast::error_code;

namespace {

constexpr std::size_t kChannelCapacity = 512;
constexpr std::size_t kChunkBytes = 3200;

struct StreamMsg {
  enum class Kind { audio, finish };
  Kind kind = Kind::audio;
  std::vector<uint8_t> bytes;
  SteadyClock::time_point deadline;
};

// The one runtime thread of the streams; it lives for the process. OpenSSL frees its tables at exit,
// so the thread is stopped first: the exit handler registered here runs before OpenSSL's, which was
// registered when OpenSSL started (at the latest just below). The thread gives back its own OpenSSL
// state before it says it has ended: left to the thread's exit, that clean-up could run after
// OpenSSL's tables are gone (a crash on the way out).
struct Runtime {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  bool running = false;  // no thread could be made: no stream can run
  Runtime() {
    OPENSSL_init_ssl(0, nullptr);
    auto made = try_start_thread("the cloud streams", [this] {
      for (;;) {
        try {
          ioc.run();
          break;
        } catch (const std::exception& e) {
          log::error(kStream, "The stream runtime stopped on a fault ({}); it goes on", e.what());
        }
      }
      OPENSSL_thread_stop();
      {
        std::lock_guard lock(mutex);
        ended = true;
      }
      ended_cv.notify_all();
    });
    running = made.has_value();
    if (running)
      made->detach();  // checked thread
    else
      ended = true;
  }
  void stop_for_exit() {
    work.reset();
    ioc.stop();
    // A handler in the middle of its work finishes it; a stuck one does not hold the exit up.
    std::unique_lock lock(mutex);
    ended_cv.wait_for(lock, std::chrono::seconds(2), [this] { return ended; });
  }
};

Runtime& runtime() {
  static Runtime* r = [] {
    auto* made = new Runtime;
    std::atexit([] { runtime().stop_for_exit(); });
    return made;
  }();
  return *r;
}

// The streams whose tasks have not ended, so that quitting can end them first.
std::mutex g_live_mutex;
std::condition_variable g_live_cv;
int g_live_tasks = 0;
std::vector<std::weak_ptr<StreamCore>>& live_cores() {
  static auto* cores = new std::vector<std::weak_ptr<StreamCore>>;
  return *cores;
}

std::string io_kind_name(const error_code& ec) {
  switch (ec.value()) {
    case ECONNREFUSED:
      return "ConnectionRefused";
    case ETIMEDOUT:
      return "TimedOut";
    case EHOSTUNREACH:
      return "HostUnreachable";
    case ENETUNREACH:
      return "NetworkUnreachable";
    case ECONNRESET:
      return "ConnectionReset";
    case ECONNABORTED:
      return "ConnectionAborted";
    case EPIPE:
      return "BrokenPipe";
    case EADDRNOTAVAIL:
      return "AddrNotAvailable";
    case ENOTCONN:
      return "NotConnected";
    default:
      return "Other";
  }
}

bool is_tls_error(const error_code& ec) {
  return ec.category() == net::error::get_ssl_category() ||
         ec.category() == ssl::error::get_stream_category();
}

std::string stream_error_text(const error_code& ec) {
  if (ec == ws::error::closed || ec == net::error::eof) return "the connection closed";
  if (is_tls_error(ec)) return "the secure connection failed";
  if (ec.category() == net::error::get_system_category() ||
      ec.category() == boost::system::system_category() ||
      ec.category() == net::error::get_netdb_category() ||
      ec.category() == net::error::get_addrinfo_category())
    return "could not connect (" + io_kind_name(ec) + ")";
  return ec.message();
}

struct Address {
  std::string host;
  std::string port = "443";
  std::string target = "/";
};

std::optional<Address> parse_wss(const std::string& url) {
  const std::string scheme = "wss://";
  if (url.rfind(scheme, 0) != 0) return std::nullopt;
  std::string rest = url.substr(scheme.size());
  Address a;
  auto slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  a.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!a.target.empty() && a.target[0] == '?') a.target = "/" + a.target;
  if (authority.empty() || authority.find('@') != std::string::npos) return std::nullopt;
  if (authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    a.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      a.port = authority.substr(close + 2);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string::npos) {
    a.host = authority.substr(0, colon);
    a.port = authority.substr(colon + 1);
  } else {
    a.host = authority;
  }
  if (a.host.empty() || a.port.empty() || a.port.find_first_not_of("0123456789") != std::string::npos)
    return std::nullopt;
  for (unsigned char c : a.host)
    if (c <= 0x20 || c == 0x7F) return std::nullopt;
  return a;
}

bool is_ip_literal(const std::string& host) {
  error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

using WsStream = ws::stream<beast::ssl_stream<beast::tcp_stream>>;

}  // namespace

// The channel and the task's shared state.
class StreamCore : public std::enable_shared_from_this<StreamCore> {
 public:
  // Called from any thread.
  bool closed_for_push() {
    std::lock_guard l(m_);
    return receiver_gone_ || senders_ == 0;
  }
  // Offers a message without waiting; false when it was dropped.
  bool offer(StreamMsg msg) {
    {
      std::lock_guard l(m_);
      if (receiver_gone_ || senders_ == 0) return false;
      if (queue_.size() >= kChannelCapacity) {
        ++dropped_;
        return false;
      }
      queue_.push_back(std::move(msg));
    }
    wake();
    return true;
  }
  // Waits for room; false when the task has ended.
  bool send_waiting(StreamMsg msg) {
    {
      std::unique_lock l(m_);
      room_.wait(l, [&] { return receiver_gone_ || queue_.size() < kChannelCapacity; });
      if (receiver_gone_) return false;
      queue_.push_back(std::move(msg));
    }
    wake();
    return true;
  }
  void add_sender() {
    std::lock_guard l(m_);
    ++senders_;
  }
  void drop_sender() {
    bool closed = false;
    {
      std::lock_guard l(m_);
      closed = --senders_ == 0;
    }
    if (closed) wake();
  }
  uint64_t dropped() {
    std::lock_guard l(m_);
    return dropped_;
  }

  // Runtime side.
  enum class Take { message, empty, closed };
  Take take(StreamMsg& out) {
    std::lock_guard l(m_);
    if (!queue_.empty()) {
      out = std::move(queue_.front());
      queue_.pop_front();
      room_.notify_all();
      return Take::message;
    }
    return senders_ == 0 ? Take::closed : Take::empty;
  }
  void end_receiver() {
    {
      std::lock_guard l(m_);
      receiver_gone_ = true;
      queue_.clear();
    }
    room_.notify_all();
  }

  void wake() {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    net::post(runtime().ioc, [weak] {
      if (auto self = weak.lock())
        if (self->timer_) self->timer_->cancel();
    });
  }
  // Given up by finish: the task stops at once.
  void cancel() {
    std::weak_ptr<StreamCore> weak = weak_from_this();
    net::post(runtime().ioc, [weak] {
      if (auto self = weak.lock()) {
        self->cancelled_ = true;
        if (self->timer_) self->timer_->cancel();
        if (self->socket_close_) self->socket_close_();
      }
    });
  }

  // Only touched on the runtime thread.
  net::steady_timer* timer_ = nullptr;
  std::function<void()> socket_close_;
  bool cancelled_ = false;

  std::promise<StreamOutcome> promise;

 private:
  std::mutex m_;
  std::condition_variable room_;
  std::deque<StreamMsg> queue_;
  int senders_ = 0;
  bool receiver_gone_ = false;
  uint64_t dropped_ = 0;
};

StreamSender::StreamSender(std::shared_ptr<StreamCore> core) : core_(std::move(core)) {
  if (core_) core_->add_sender();
}
StreamSender::StreamSender(StreamSender&& other) noexcept : core_(std::move(other.core_)) {}
StreamSender& StreamSender::operator=(StreamSender&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
  }
  return *this;
}
StreamSender::~StreamSender() {
  release();
}
void StreamSender::release() {
  if (core_) core_->drop_sender();
  core_.reset();
}

AudioFeed::AudioFeed(StreamSender sender) : sender_(std::move(sender)) {
  buffer_.reserve(2 * kChunkBytes);
}

void AudioFeed::push(std::span<const float> samples) {
  if (!sender_.core() || sender_.core()->closed_for_push()) return;
  samples_sent_ += samples.size();
  for (float s : samples) {
    const auto v = static_cast<uint16_t>(to_pcm16(s));
    buffer_.push_back(uint8_t(v & 0xff));
    buffer_.push_back(uint8_t(v >> 8));
  }
  if (buffer_.size() >= kChunkBytes) flush();
}

void AudioFeed::flush() {
  if (buffer_.empty()) return;
  StreamMsg msg;
  msg.bytes = std::move(buffer_);
  buffer_ = {};
  buffer_.reserve(2 * kChunkBytes);
  if (sender_.core()) (void)sender_.core()->offer(std::move(msg));
}

ProblemKind close_problem(std::optional<std::pair<uint16_t, std::string>> frame) {
  if (!frame) return ProblemKind::no_answer("Deepgram closed the stream without its last words");
  return ProblemKind::no_answer("Deepgram closed the stream (" + std::to_string(frame->first) + " " +
                                frame->second + ") without its last words");
}

std::string log_request_id(const std::optional<std::string>& header) {
  return header && visible_ascii(*header) ? *header : "none";
}

namespace {

struct Connected {
  std::shared_ptr<WsStream> ws;
  std::optional<std::string> request_id;
};

// Opens the connection within the limit; a problem when it cannot.
net::awaitable<std::variant<Connected, ProblemKind>> connect_stream(std::shared_ptr<StreamCore> core,
                                                                    std::string address, std::string key,
                                                                    Query query,
                                                                    std::chrono::milliseconds limit) {
  auto parsed = parse_wss(address);
  if (!parsed) co_return ProblemKind::unexpected_answer("a bad address");
  Address a = *parsed;
  const std::string encoded = encode_query(query);
  if (!encoded.empty()) a.target += (a.target.find('?') == std::string::npos ? "?" : "&") + encoded;
  const std::string auth = "Token " + key;
  for (unsigned char c : auth)
    if ((c < 0x20 && c != '\t') || c == 0x7F) co_return ProblemKind::of(ProblemKindTag::wrongKey);

  auto env = cloud_env();
  std::shared_ptr<ssl::context> tls;
  try {
    tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    tls->set_default_verify_paths();
    if (env->extra_trust_file) tls->load_verify_file(env->extra_trust_file->string());
    tls->set_verify_mode(ssl::verify_peer);
  } catch (const std::exception& e) {
    co_return ProblemKind::no_answer(std::string("no secure connection: ") + e.what());
  }

  auto ex = co_await net::this_coro::executor;
  auto stream = std::shared_ptr<WsStream>(new WsStream(ex, *tls), [tls](WsStream* p) { delete p; });
  // Shared with the watchdog, whose handler may run after this coroutine has returned.
  struct Attempt {
    explicit Attempt(net::any_io_executor ex) : resolver(ex) {}
    Tcp::resolver resolver;
    bool timed_out = false;
  };
  auto attempt = std::make_shared<Attempt>(ex);
  auto& resolver = attempt->resolver;
  const bool& timed_out = attempt->timed_out;
  net::steady_timer watchdog(ex);
  watchdog.expires_after(limit);
  watchdog.async_wait([attempt, stream](const error_code& ec) {
    if (ec) return;
    attempt->timed_out = true;
    attempt->resolver.cancel();
    beast::get_lowest_layer(*stream).close();
  });
  core->socket_close_ = [attempt, stream] {
    attempt->resolver.cancel();
    beast::get_lowest_layer(*stream).close();
  };
  struct Disarm {
    net::steady_timer& t;
    std::shared_ptr<StreamCore> c;
    ~Disarm() {
      t.cancel();
      c->socket_close_ = nullptr;
    }
  } disarm{watchdog, core};

  auto timed = [&]() -> ProblemKind {
    return ProblemKind::no_answer("the stream didn't open in " + duration_text(limit));
  };
  error_code ec;
  auto results = co_await resolver.async_resolve(a.host, a.port, net::redirect_error(net::use_awaitable, ec));
  if (timed_out) co_return timed();
  if (core->cancelled_) co_return ProblemKind::of(ProblemKindTag::cancelled);
  if (ec) co_return ProblemKind::no_answer(stream_error_text(ec));
  co_await beast::get_lowest_layer(*stream).async_connect(results,
                                                          net::redirect_error(net::use_awaitable, ec));
  if (timed_out) co_return timed();
  if (ec) co_return ProblemKind::no_answer(stream_error_text(ec));
  // The close request is one small frame: it must not wait for the previous frame's acknowledgement.
  beast::get_lowest_layer(*stream).socket().set_option(Tcp::no_delay(true), ec);

  SSL* ssl_handle = stream->next_layer().native_handle();
  if (is_ip_literal(a.host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_handle), a.host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_handle, a.host.c_str());
    SSL_set1_host(ssl_handle, a.host.c_str());
  }
  co_await stream->next_layer().async_handshake(ssl::stream_base::client,
                                                net::redirect_error(net::use_awaitable, ec));
  if (timed_out) co_return timed();
  if (ec) co_return ProblemKind::no_answer(stream_error_text(ec));

  stream->set_option(ws::stream_base::decorator([auth](ws::request_type& req) {
    req.set(beast::http::field::authorization, auth);
    req.set(beast::http::field::user_agent, "pravik/0.1");
  }));
  ws::response_type response;
  std::string host_header = a.host;
  if (a.port != "443") host_header += ":" + a.port;
  co_await stream->async_handshake(response, host_header, a.target,
                                   net::redirect_error(net::use_awaitable, ec));
  if (timed_out) co_return timed();
  if (ec) {
    if (response.result_int() != 0 && response.result() != beast::http::status::switching_protocols) {
      const std::string body = encode_utf8(decode_utf8(response.body()));
      log::warn(kStream, "{} refused the stream, HTTP {}: {}", "Deepgram", response.result_int(),
                first_chars(body, 300));
      co_return speech_refusal(long(response.result_int()), body);
    }
    co_return ProblemKind::no_answer(stream_error_text(ec));
  }
  Connected c;
  c.ws = stream;
  if (auto it = response.find("dg-request-id"); it != response.end()) c.request_id = std::string(it->value());
  co_return c;
}

// Sends a close frame without waiting for the service's answer; the socket goes at the latest a
// second later.
void close_in_background(std::shared_ptr<WsStream> stream) {
  auto ex = stream->get_executor();
  auto timer = std::make_shared<net::steady_timer>(ex, std::chrono::seconds(1));
  timer->async_wait([stream, timer](const error_code&) { beast::get_lowest_layer(*stream).close(); });
  stream->async_close(ws::close_reason{}, [stream, timer](const error_code&) {
    timer->cancel();
    beast::get_lowest_layer(*stream).close();
  });
}

struct ServiceEvent {
  enum class Kind { text, closed, ended, failed };
  Kind kind = Kind::text;
  std::string text;
  std::optional<std::pair<uint16_t, std::string>> frame;
  error_code ec;
};

// The reader: every message of the service, in order, into the queue; it stops at the first that
// is not text, or when the task that reads the queue is gone.
net::awaitable<void> read_service_events(std::shared_ptr<WsStream> stream,
                                         std::shared_ptr<std::deque<ServiceEvent>> events,
                                         net::steady_timer* timer, std::shared_ptr<bool> alive) {
  for (;;) {
    beast::flat_buffer buffer;
    error_code ec;
    co_await stream->async_read(buffer, net::redirect_error(net::use_awaitable, ec));
    ServiceEvent e;
    if (!ec) {
      if (!stream->got_text()) continue;
      e.text = beast::buffers_to_string(buffer.data());
    } else if (ec == ws::error::closed) {
      e.kind = ServiceEvent::Kind::closed;
      e.frame = std::make_pair(uint16_t(stream->reason().code), std::string(stream->reason().reason.c_str()));
    } else if (ec == net::error::eof || ec == ssl::error::stream_truncated) {
      e.kind = ServiceEvent::Kind::ended;
    } else {
      e.kind = ServiceEvent::Kind::failed;
      e.ec = ec;
    }
    if (!*alive) co_return;
    const bool last = e.kind != ServiceEvent::Kind::text;
    events->push_back(std::move(e));
    timer->cancel();
    if (last) co_return;
  }
}

// The open stream's exchange: the service's messages first, then the channel while the key is
// held (audio, then the close request), the keep-alive, and the deadline for the last words.
class StreamExchange {
 public:
  StreamExchange(std::shared_ptr<StreamCore> core, std::shared_ptr<WsStream> stream, StreamSettings settings,
                 SteadyClock::duration opened_after)
      : core_(std::move(core)),
        stream_(std::move(stream)),
        settings_(settings),
        opened_after_(opened_after) {}

  // True once a close frame is on its way, which closes the socket itself.
  const bool& closing() const { return closing_; }

  net::awaitable<StreamOutcome> run(net::steady_timer& timer, std::deque<ServiceEvent>& events) {
    for (;;) {
      if (core_->cancelled_) co_return ProblemKind::no_answer("Deepgram's last words didn't come in time");
      // 1. The service's messages.
      if (!events.empty()) {
        ServiceEvent e = std::move(events.front());
        events.pop_front();
        if (auto end = take_service_event(e)) co_return std::move(*end);
        continue;
      }
      // 2. The channel, while the key is held, and 3. the keep-alive.
      if (!deadline_) {
        Turn turn = co_await send_turn();
        if (turn.end) co_return std::move(*turn.end);
        if (turn.again) continue;
      }
      // 4. The deadline.
      if (deadline_ && SteadyClock::now() >= *deadline_) {
        close_now();
        co_return ProblemKind::no_answer("Deepgram's last words didn't come in time");
      }
      timer.expires_at(deadline_ ? *deadline_ : last_sent_ + settings_.keepalive_every);
      error_code ec;
      co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
    }
  }

 private:
  // What a send turn did: sent something (look again at once), ended the task, or had nothing to do.
  struct Turn {
    bool again = false;
    std::optional<StreamOutcome> end;
  };

  void close_now() {
    closing_ = true;
    close_in_background(stream_);
  }

  // The outcome a service event ends the task with; none when the stream goes on.
  std::optional<StreamOutcome> take_service_event(const ServiceEvent& e) {
    switch (e.kind) {
      case ServiceEvent::Kind::text:
        return take_answer(e.text);
      case ServiceEvent::Kind::closed:
        return close_problem(e.frame);
      case ServiceEvent::Kind::ended:
        return close_problem(std::nullopt);
      case ServiceEvent::Kind::failed:
        return ProblemKind::no_answer(stream_error_text(e.ec));
    }
    return std::nullopt;
  }

  std::optional<StreamOutcome> take_answer(const std::string& text) {
    LiveAnswer answer = apply_live_message(text, heard_);
    if (answer.kind == LiveAnswer::Kind::went_on) return std::nullopt;
    if (answer.kind == LiveAnswer::Kind::error)
      return ProblemKind::unexpected_answer("stream error: " + answer.text);
    if (answer.kind == LiveAnswer::Kind::unreadable)
      return ProblemKind::unexpected_answer("unreadable stream message: " + answer.text);
    if (!deadline_) return ProblemKind::unexpected_answer("Deepgram ended the stream before you let go");
    close_now();
    Heard h;
    h.transcript = heard_transcript(heard_);
    h.heard_seconds = answer.duration;
    h.request_id = answer.request_id;
    h.opened_after = opened_after_;
    return h;
  }

  net::awaitable<Turn> send_turn() {
    StreamMsg msg;
    const auto took = core_->take(msg);
    if (took == StreamCore::Take::message) {
      std::optional<StreamOutcome> failed;
      if (msg.kind == StreamMsg::Kind::audio) {
        failed = co_await write_frame(net::buffer(msg.bytes), true);
        if (!failed) last_sent_ = SteadyClock::now();
      } else {
        static const std::string kClose = R"({"type":"CloseStream"})";
        failed = co_await write_frame(net::buffer(kClose), false);
        if (!failed) deadline_ = msg.deadline;
      }
      co_return Turn{true, std::move(failed)};
    }
    if (took == StreamCore::Take::closed) {
      close_now();
      co_return Turn{false, ProblemKind::unexpected_answer("the dictation was let go")};
    }
    if (SteadyClock::now() >= last_sent_ + settings_.keepalive_every) {
      static const std::string kKeepAlive = R"({"type":"KeepAlive"})";
      auto failed = co_await write_frame(net::buffer(kKeepAlive), false);
      if (!failed) last_sent_ = SteadyClock::now();
      co_return Turn{true, std::move(failed)};
    }
    co_return Turn{};
  }

  // One frame to the service; the problem when it cannot be written.
  net::awaitable<std::optional<StreamOutcome>> write_frame(net::const_buffer bytes, bool binary) {
    if (binary)
      stream_->binary(true);
    else
      stream_->text(true);
    error_code ec;
    co_await stream_->async_write(bytes, net::redirect_error(net::use_awaitable, ec));
    if (ec) co_return ProblemKind::no_answer(stream_error_text(ec));
    co_return std::nullopt;
  }

  std::shared_ptr<StreamCore> core_;
  std::shared_ptr<WsStream> stream_;
  StreamSettings settings_;
  SteadyClock::duration opened_after_;
  bool closing_ = false;
  SteadyClock::time_point last_sent_ = SteadyClock::now();
  std::optional<SteadyClock::time_point> deadline_;
  HeardSoFar heard_;
};

net::awaitable<StreamOutcome> stream_task(std::shared_ptr<StreamCore> core, std::string address,
                                          std::string key, Query query, StreamSettings settings) {
  const auto started = SteadyClock::now();
  auto connected = co_await connect_stream(core, address, key, query, settings.open_limit);
  if (auto* p = std::get_if<ProblemKind>(&connected)) co_return *p;
  auto stream = std::get<Connected>(connected).ws;
  const auto opened_after = std::max(SteadyClock::duration::zero(), SteadyClock::now() - started);
  const std::string log_id = log_request_id(std::get<Connected>(connected).request_id);
  log::info(kStream, "Deepgram stream {} open in {}", log_id, duration_text(opened_after));
  beast::get_lowest_layer(*stream).expires_never();
  stream->binary(true);

  auto ex = co_await net::this_coro::executor;
  net::steady_timer timer(ex);
  core->timer_ = &timer;
  core->socket_close_ = [stream] { beast::get_lowest_layer(*stream).close(); };
  struct Unhook {
    std::shared_ptr<StreamCore> c;
    ~Unhook() {
      c->timer_ = nullptr;
      c->socket_close_ = nullptr;
    }
  } unhook{core};

  auto events = std::make_shared<std::deque<ServiceEvent>>();
  auto* timer_ptr = &timer;
  auto alive = std::make_shared<bool>(true);
  net::co_spawn(
      ex,
      [stream, events, timer_ptr, alive] { return read_service_events(stream, events, timer_ptr, alive); },
      net::detached);
  StreamExchange exchange(core, stream, settings, opened_after);
  // Every end drops both halves: the reader stops, and the socket closes unless a close frame is
  // on its way (which closes it itself).
  struct StopReader {
    std::shared_ptr<bool> alive;
    std::shared_ptr<WsStream> stream;
    const bool& closing;
    ~StopReader() {
      *alive = false;
      if (!closing) beast::get_lowest_layer(*stream).close();
    }
  } stop_reader{alive, stream, exchange.closing()};
  co_return co_await exchange.run(timer, *events);
}

}  // namespace

LiveStream open_stream(const std::string& address, const std::string& key, const Query& query,
                       StreamSettings settings) {
  auto core = std::make_shared<StreamCore>();
  LiveStream live;
  live.feed = AudioFeed(StreamSender(core));
  live.task.sender = StreamSender(core);
  live.task.outcome = core->promise.get_future().share();
  {
    std::lock_guard l(g_live_mutex);
    ++g_live_tasks;
    auto& cores = live_cores();
    std::erase_if(cores, [](const auto& w) { return w.expired(); });
    cores.push_back(core);
  }
  if (!runtime().running) {
    core->end_receiver();
    core->promise.set_value(
        ProblemKind::unexpected_answer("the stream could not start: the system refused a thread for it"));
    {
      std::lock_guard l(g_live_mutex);
      --g_live_tasks;
    }
    g_live_cv.notify_all();
    return live;
  }
  net::co_spawn(
      runtime().ioc,
      [core, address, key, query, settings]() -> net::awaitable<void> {
        StreamOutcome outcome =
            ProblemKind::unexpected_answer("the stream stopped: it ended without an outcome");
        try {
          outcome = co_await stream_task(core, address, key, query, settings);
        } catch (const std::exception& e) {
          outcome = ProblemKind::unexpected_answer(std::string("the stream stopped: ") + e.what());
        }
        core->end_receiver();
        core->promise.set_value(std::move(outcome));
        {
          std::lock_guard l(g_live_mutex);
          --g_live_tasks;
        }
        g_live_cv.notify_all();
      },
      net::detached);
  return live;
}

bool end_streams(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<StreamCore>> cores;
  {
    std::lock_guard l(g_live_mutex);
    for (auto& w : live_cores())
      if (auto c = w.lock()) cores.push_back(std::move(c));
  }
  for (auto& c : cores) c->cancel();
  std::unique_lock l(g_live_mutex);
  return g_live_cv.wait_for(l, limit, [] { return g_live_tasks == 0; });
}

std::chrono::seconds finish_wait(uint64_t samples_sent) {
  return std::chrono::seconds(3 + std::min<uint64_t>(samples_sent / 960000, 5));
}

StreamOutcome finish_stream(LiveStream live, uint64_t samples_sent) {
  auto core = live.task.sender.core();
  const auto wait = finish_wait(samples_sent);
  live.feed.flush();
  const auto deadline = SteadyClock::now() + wait;
  if (core) {
    StreamMsg finish;
    finish.kind = StreamMsg::Kind::finish;
    finish.deadline = deadline;
    (void)core->send_waiting(std::move(finish));
  }
  if (core && core->dropped() > 0)
    log::warn(kStream, "Deepgram stream: {} chunks of sound ({} ms) found the channel full and were left out",
              core->dropped(), core->dropped() * 100);
  if (live.task.outcome.wait_until(deadline + std::chrono::seconds(1)) != std::future_status::ready) {
    if (core) core->cancel();
    return ProblemKind::no_answer("Deepgram's last words didn't come in time");
  }
  try {
    return live.task.outcome.get();
  } catch (const std::exception& e) {
    return ProblemKind::unexpected_answer(std::string("the stream stopped: ") + e.what());
  }
}

}  // namespace pravik::cloud
