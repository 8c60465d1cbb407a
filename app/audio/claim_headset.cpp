// Headset claims over the audio layer. Nothing here can fail a dictation or a recording: every
// failure is logged (or silent for the ordinary case of an input-only microphone) and ends the claim.
#include "app/audio/claim_headset.h"

#include <pthread.h>

#include <cstring>
#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"brindlewave::claim_headset">;
using platform::audio::SampleFormat;

// The first device of the direction that bears `name`, other than `except`.
std::optional<platform::audio::DeviceId> same_named(
    platform::audio::Host& host, const std::string& name, bool output,
    std::optional<platform::audio::DeviceId> except = std::nullopt) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (auto id : *devices) {
    if (except && id == *except) continue;
    auto ranges = output ? host.supported_output_configs(id) : host.supported_input_configs(id);
    if (!ranges || ranges->empty()) continue;
    auto n = host.device_name(id);
    if (n && *n == name) return id;
  }
  return std::nullopt;
}

template <class F>
std::optional<std::thread> spawn_named(const char* name, F&& body, std::string& error) {
  std::optional<std::thread> t = try_start_thread(name, std::forward<F>(body));
  if (!t) {
    error = "the system refused a thread";
    return std::nullopt;
  }
  pthread_setname_np(t->native_handle(), name);
  return t;
}
}  // namespace

std::optional<HeadsetClaim> claim_headset(platform::audio::Host& host, platform::audio::DeviceId microphone) {
  auto name = host.device_name(microphone);
  if (!name) return std::nullopt;
  // Only a separate output device of that name is a headset's other half. A device that is itself
  // both input and output (how ALSA shows a sound card or "default") is not claimed: opening its
  // output could hold a card that other programs play to.
  auto out = same_named(host, *name, true, microphone);
  if (!out) return std::nullopt;
  auto config = host.default_output_config(*out);
  if (!config) return std::nullopt;
  if (config->sample_format != SampleFormat::F32 && config->sample_format != SampleFormat::I16) {
    log::warn(kTarget, "Cannot claim '{}': no silence for sample format {}", *name,
              platform::audio::sample_format_name(config->sample_format));
    return std::nullopt;
  }
  const size_t bytes = platform::audio::sample_format_bytes(config->sample_format);
  // Zero bits are silence in both F32 and I16.
  auto data = [bytes](void* buf, size_t samples) { std::memset(buf, 0, samples * bytes); };
  auto error = [](const std::string& e) {
    log::warn(kTarget, "The silence playing to the headset stopped: {}", e);
  };
  auto stream = host.build_output_stream(*out, *config, data, error);
  if (!stream) {
    log::warn(kTarget, "Cannot claim '{}': {}", *name, stream.message());
    return std::nullopt;
  }
  if (auto played = (*stream)->play(); !played) {
    log::warn(kTarget, "Cannot claim '{}': {}", *name, played.message());
    return std::nullopt;
  }
  log::info(kTarget, "Playing silence to '{}' while its microphone is open, so the Mac holds it", *name);
  return std::move(*stream);
}

void run_headset_claim(std::shared_ptr<platform::audio::Host> host, Channel<Unit>::Receiver stop,
                       platform::audio::DeviceId microphone) {
  auto claim = claim_headset(*host, microphone);
  if (!claim) return;
  stop.recv();
}

std::optional<Channel<Unit>::Sender> start_headset_claim(std::shared_ptr<platform::audio::Host> host,
                                                         platform::audio::DeviceId microphone) {
  auto [tx, rx] = Channel<Unit>::make();
  std::string error;
  auto t = spawn_named(
      "claim-headset",
      [host, rx = std::move(rx), microphone]() mutable {
        run_headset_claim(host, std::move(rx), microphone);
      },
      error);
  if (!t) {
    log::warn(kTarget, "Could not start the thread that claims the headset: {}", error);
    return std::nullopt;
  }
  t->detach();
  return std::move(tx);
}

std::optional<Channel<Unit>::Sender> claim_headset_for_recording(std::shared_ptr<platform::audio::Host> host,
                                                                 RecorderDeviceLister list_devices,
                                                                 std::optional<std::string> device_id) {
  auto [tx, rx] = Channel<Unit>::make();
  std::string error;
  auto body = [host, rx = std::move(rx), list_devices = std::move(list_devices), device_id]() mutable {
    if (!list_devices) return;
    auto list = list_devices();
    if (!list) return;
    const RecorderMicrophone* chosen = nullptr;
    if (device_id) {
      for (const auto& m : *list)
        if (m.id == *device_id) chosen = &m;
    }
    if (!chosen) {
      for (const auto& m : *list) {
        if (m.usual) {
          chosen = &m;
          break;
        }
      }
    }
    if (!chosen) return;
    auto input = same_named(*host, chosen->name, false);
    if (!input) return;
    auto claim = claim_headset(*host, *input);
    if (!claim) return;
    std::unique_ptr<platform::audio::Stream> listening;
    if (auto cfg = host->default_input_config(*input)) {
      auto s = host->build_input_stream(
          *input, *cfg, [](const void*, size_t) {},
          [](const std::string& e) { log::warn(kTarget, "Listening to the headset stopped: {}", e); });
      if (!s) {
        log::warn(kTarget, "Cannot listen to the headset: {}", s.message());
      } else if (auto played = (*s)->play(); !played) {
        log::warn(kTarget, "Cannot listen to the headset: {}", played.message());
      } else {
        listening = std::move(*s);
      }
    }
    rx.recv();
    listening.reset();
    claim.reset();
  };
  auto t = spawn_named("claim-headset-for-recording", std::move(body), error);
  if (!t) {
    log::warn(kTarget, "Could not start the thread that claims the headset: {}", error);
    return std::nullopt;
  }
  t->detach();
  return std::move(tx);
}

}  // namespace pravik::audio
