// create_vad and the two callbacks it installs on the recorder.
#include "app/audio/create_vad.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "app/audio/vad/smoothed.h"
#include "base/log.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"managers::audio">;

class LiveAudioForwarder {
 public:
  explicit LiveAudioForwarder(FrameCallback sink) : sink_(std::move(sink)), thread_([this] { run(); }) {}
  ~LiveAudioForwarder() {
    {
      std::lock_guard l(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void push(std::span<const float> span) {
    {
      std::lock_guard l(m_);
      if (queue_.size() >= kMaxSpans) {
        if (dropped_++ == 0)
          log::warn(kTarget,
                    "Live audio consumers fall behind; dropping spans for them (the recording keeps them)");
        return;
      }
      queue_.emplace_back(span.begin(), span.end());
    }
    cv_.notify_one();
  }

 private:
  static constexpr size_t kMaxSpans = 512;
  void run() {
    std::unique_lock l(m_);
    for (;;) {
      cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto span = std::move(queue_.front());
      queue_.pop_front();
      l.unlock();
      sink_(span);
      l.lock();
    }
  }
  FrameCallback sink_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<float>> queue_;
  bool stop_ = false;
  uint64_t dropped_ = 0;
  std::thread thread_;
};

}  // namespace

FrameCallback make_live_audio_forwarder(FrameCallback sink) {
  if (!sink) return {};
  auto fwd = std::make_shared<LiveAudioForwarder>(std::move(sink));
  return [fwd](std::span<const float> span) { fwd->push(span); };
}

LevelCallback make_mic_level_emitter(const AudioContext& ctx) {
  auto events = ctx.events;
  auto overlay = ctx.overlay_enabled;
  auto onboarding = ctx.onboarding_dictation_marker;
  static std::atomic<int64_t> last_ms{INT64_MIN / 2};
  return [events, overlay, onboarding](const Levels& levels) {
    if (!overlay || !overlay()) return;
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = last_ms.load(std::memory_order_relaxed);
    if (now - last < 33) return;
    last_ms.store(now, std::memory_order_relaxed);
    if (!events) return;
    const commands::BandLevels bands(levels.begin(), levels.end());
    const auto level = commands::page_event<commands::ev::MicLevel>(bands);
    events(level, "recording_overlay");
    // The level meter of the main window's microphone settings.
    events(level, "main");
    if (onboarding && onboarding() != 0)
      events(commands::page_event<commands::ev::OnboardingMicLevel>(bands), "main");
  };
}

Result<std::unique_ptr<AudioRecorder>> create_vad(VadBackend backend, const AudioContext& ctx,
                                                  bool channel_present, uint16_t channel_index) {
  std::unique_ptr<audio::vad::VoiceActivityDetector> raw;
  if (backend == VadBackend::builtin) {
    raw = std::make_unique<audio::vad::BuiltinVad>();
  } else {
    if (!ctx.resolve_resource) return make_error("Failed to resolve VAD path: no resource folder is known");
    auto path = ctx.resolve_resource(kSileroResource);
    if (!path) return make_error("Failed to resolve VAD path: " + path.message());
    auto silero = audio::vad::SileroVad::load(*path);
    if (!silero) return make_error("Failed to create SileroVad: " + silero.message());
    raw = std::move(*silero);
  }
  const size_t n = raw->frame_samples();
  auto f450 = audio::vad::frames_for_ms(450, n);
  auto f60 = audio::vad::frames_for_ms(60, n);
  auto f1650 = audio::vad::frames_for_ms(1650, n);
  if (!f450 || !f60 || !f1650) return make_error("VAD frame size must be non-zero");
  auto smoothed = std::make_shared<audio::vad::SmoothedVad>(std::move(raw), *f450, *f450, *f60);
  log::info(kTarget, "Initialized {} VAD backend ({} samples/frame)", vad_backend_display_name(backend), n);

  auto recorder = std::make_unique<AudioRecorder>(ctx.shared_host(), ctx.recorder_limits);
  if (channel_present) recorder->set_channel_choice(channel_index);
  const size_t frame_length = smoothed->frame_samples();
  if (frame_length == 0) return make_error("VAD frame size must be non-zero");
  recorder->set_detector(DetectorSlot{std::make_shared<std::mutex>(), smoothed, frame_length, *f450, *f1650});
  recorder->set_level_callback(make_mic_level_emitter(ctx));
  recorder->set_frame_callback(make_live_audio_forwarder(ctx.live_audio));
  recorder->set_start_callback(ctx.on_recording_start);
  recorder->set_claim_headset(ctx.claim_headset);
  return recorder;
}

}  // namespace pravik::audio
