// The live transcription preview: while a local dictation records with a model that streams, a
// worker thread feeds the microphone's samples to the speech library's stream as they arrive and
// sends the words heard so far to the pill ("stream-text-event"). At the stop the dictation task
// asks it to finalize; its text then replaces the batch run, and whenever streaming is unavailable
// or fails the answer is Fallback and the recording is transcribed in one batch as usual.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/audio/channel.h"
#include "app/commands/page_events.h"
#include "app/settings/app_settings.h"

namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::dictation {

struct LiveTranscript {
  std::string text;
  std::string language;
  std::vector<std::string> model_languages;
};
struct LiveFallback {};
using LiveResult = std::variant<LiveTranscript, LiveFallback>;

struct SamplesMsg {
  std::vector<float> samples;
};
struct FinalizeMsg {
  audio::Channel<LiveResult>::Sender reply;
};
struct StopMsg {};
using StreamMsg = std::variant<SamplesMsg, FinalizeMsg, StopMsg>;

class LivePreview : public std::enable_shared_from_this<LivePreview> {
 public:
  using Emit = std::function<void(const commands::StreamTextEvent& text)>;
  static std::shared_ptr<LivePreview> create(std::shared_ptr<transcription::TranscriptionManager> manager,
                                             std::function<settings::AppSettings()> load_settings, Emit emit);

  // Starts the worker for a dictation; nothing when a worker is already active or lost the race.
  void start_stream();
  // The recorder's sample sink: copies the chunk to the worker while the sink is active. Never waits.
  void feed(std::span<const float> samples);
  // Stops the feed and takes the worker's sender out of the slot (the dictation task's finalize).
  std::optional<audio::Channel<StreamMsg>::Sender> take_stream_worker();
  // Takes the sender, sends Stop and sets live_running false (cancel, failed start, no samples).
  void stop_stream_worker();

  bool live_running() const { return live_running_.load(std::memory_order_acquire); }
  void set_live_running(bool v) { live_running_.store(v, std::memory_order_release); }
  bool sink_active() const { return sink_active_.load(std::memory_order_acquire); }

 private:
  LivePreview() = default;
  class Worker;  // one recording's stream, on the worker thread
  void run_worker(audio::Channel<StreamMsg>::Receiver rx, uint64_t id);
  void clear_slot();

  std::shared_ptr<transcription::TranscriptionManager> manager_;
  std::function<settings::AppSettings()> load_settings_;
  Emit emit_;
  std::atomic<bool> sink_active_{false};
  std::mutex slot_mutex_;
  std::optional<audio::Channel<StreamMsg>::Sender> slot_;
  std::atomic<bool> live_running_{false};
  std::atomic<uint64_t> worker_counter_{1};
};

}  // namespace pravik::dictation
