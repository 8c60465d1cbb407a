// The live stream to the speech service while the dictation key is held: a handle that the cloud
// dictation keeps (its audio half fed from the recorder's hook, never waiting), and a task on the
// stream runtime that owns the WebSocket over TLS. The two talk through one bounded channel of 512
// messages; closing it (dropping both sending ends) tells the task the dictation was let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/cloud/options.h"
#include "app/cloud/replies.h"

namespace pravik::cloud {

struct Heard {
  CloudTranscript transcript;
  std::optional<double> heard_seconds;
  std::optional<std::string> request_id;
  std::chrono::nanoseconds opened_after{0};
};
using StreamOutcome = std::variant<Heard, ProblemKind>;

struct StreamSettings {
  std::chrono::milliseconds open_limit{3000};
  std::chrono::milliseconds keepalive_every{3000};
};

class StreamCore;

// One sending end of the channel; the channel closes when the last one is gone.
class StreamSender {
 public:
  StreamSender() = default;
  explicit StreamSender(std::shared_ptr<StreamCore> core);
  StreamSender(StreamSender&& other) noexcept;
  StreamSender& operator=(StreamSender&& other) noexcept;
  StreamSender(const StreamSender&) = delete;
  StreamSender& operator=(const StreamSender&) = delete;
  ~StreamSender();
  const std::shared_ptr<StreamCore>& core() const { return core_; }

 private:
  void release();
  std::shared_ptr<StreamCore> core_;
};

// The audio hook's half: the buffer of converted audio, one sending end and the samples sent.
class AudioFeed {
 public:
  AudioFeed() = default;
  explicit AudioFeed(StreamSender sender);
  void push(std::span<const float> samples);
  void flush();
  uint64_t samples_sent() const { return samples_sent_; }
  StreamSender& sender() { return sender_; }

 private:
  StreamSender sender_;
  std::vector<uint8_t> buffer_;
  uint64_t samples_sent_ = 0;
};

// The rest of the handle: the other sending end and the task's outcome.
struct StreamTask {
  StreamSender sender;
  std::shared_future<StreamOutcome> outcome;
};

struct LiveStream {
  AudioFeed feed;
  StreamTask task;
};

// Starts the stream task and returns at once; the connection is made by the task.
LiveStream open_stream(const std::string& address, const std::string& key, const Query& query,
                       StreamSettings settings = {});
// Flushes the rest, asks for the last words and waits for them: 3 s plus a second per minute of
// audio sent (at most 5), then one more second before the task is given up.
StreamOutcome finish_stream(LiveStream stream, uint64_t samples_sent);
std::chrono::seconds finish_wait(uint64_t samples_sent);
// Ends every stream still running (their connections close) and waits for their tasks, at most
// `limit`; quitting calls it so that no stream outlives the program's own state.
bool end_streams(std::chrono::milliseconds limit);

// The problems of a refused or failed connection, shared with tests.
ProblemKind close_problem(std::optional<std::pair<uint16_t, std::string>> frame);

// "dg-request-id" as the log shows it.
std::string log_request_id(const std::optional<std::string>& header);

}  // namespace pravik::cloud
