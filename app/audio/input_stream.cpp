// Input stream set-up for the recorder worker. Log lines go to the recorder's target.
#include "app/audio/input_stream.h"

#include <chrono>
#include <vector>

#include "app/audio/timing.h"
#include "base/log.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"audio_toolkit::audio::recorder">;
using platform::audio::SampleFormat;
}  // namespace

int format_preference(SampleFormat format) {
  switch (format) {
    case SampleFormat::F32:
      return 4;
    case SampleFormat::I16:
      return 3;
    case SampleFormat::I32:
      return 2;
    default:
      return 1;
  }
}

Result<InputConfig> fetch_preferred_config(platform::audio::Host& host, platform::audio::DeviceId device) {
  auto def = host.default_input_config(device);
  if (!def) return def.error();
  const uint32_t rate = def->sample_rate;
  auto ranges = host.supported_input_configs(device);
  if (!ranges) {
    log::warn(kTarget, "Could not enumerate input configs ({}), using device default", ranges.message());
    return *def;
  }
  const platform::audio::ConfigRange* best = nullptr;
  for (const auto& r : *ranges) {
    if (r.min_sample_rate > rate || rate > r.max_sample_rate) continue;
    if (!best || format_preference(r.sample_format) > format_preference(best->sample_format)) best = &r;
  }
  if (!best) {
    log::warn(kTarget, "No supported config matched device default rate {}, using default config", rate);
    return *def;
  }
  InputConfig c;
  c.channels = best->channels;
  c.sample_rate = rate;
  c.buffer_size = best->buffer_size;
  c.sample_format = best->sample_format;
  return c;
}

Result<BuiltInputStream> build_input_stream(platform::audio::Host& host, platform::audio::DeviceId device,
                                            PreferredConfigCache& cache,
                                            std::optional<uint16_t> channel_choice,
                                            std::shared_ptr<CaptureCallbackState> state,
                                            std::shared_ptr<std::atomic<bool>> stream_failed) {
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  auto name = host.device_name(device);
  const bool name_known = name.ok() && !name->empty();

  std::optional<InputConfig> config;
  bool cached = false;
  if (name_known) {
    std::lock_guard lock(cache.mutex);
    if (cache.entry && cache.entry->name == *name && cache.entry->device == device) {
      config = cache.entry->config;
      cached = true;
    }
  }
  if (!config) {
    auto fetched = fetch_preferred_config(host, device);
    if (!fetched) return make_error("Failed to fetch preferred config: " + fetched.message());
    config = *fetched;
  }
  const auto fetch_config = Clock::now() - t0;

  auto name_again = host.device_name(device);
  std::string name_debug = name_again ? "Ok(\"" + *name_again + "\")" : "Err(" + name_again.message() + ")";
  log::info(kTarget, "Using device: {}\nSample rate: {}\nChannels: {}\nFormat: {}", name_debug,
            config->sample_rate, config->channels,
            platform::audio::sample_format_name(config->sample_format));

  // A configuration without channels or without a rate cannot feed the callback (it divides by the
  // channel count) or the resampler.
  if (config->channels == 0)
    return make_error("Failed to build input stream: the device reports 0 input channels");
  if (config->sample_rate == 0)
    return make_error("Failed to build input stream: the device reports a sample rate of 0");

  const uint16_t channels = config->channels;
  std::optional<uint16_t> choice;
  if (channel_choice) {
    if (*channel_choice < channels) {
      log::info(kTarget, "Using selected input channel: {}", *channel_choice + 1);
      choice = channel_choice;
    } else {
      log::warn(
          kTarget,
          "Selected input channel {} is out of range for a {}-channel device; averaging all channels instead",
          *channel_choice + 1, channels);
    }
  } else {
    log::info(kTarget, "Averaging all {} input channels", channels);
  }

  const auto t1 = Clock::now();
  if (!has_capture_callback(config->sample_format))
    return make_error("Unsupported sample format: " +
                      std::string(platform::audio::sample_format_name(config->sample_format)));

  const size_t capacity = 2 * static_cast<size_t>(config->sample_rate);
  auto [producer, consumer] = make_audio_ring(capacity);
  {
    // Touch every slot once now, so the audio thread never meets a page that was not yet written.
    std::vector<float> zeros(capacity, 0.0f);
    producer.reserve(capacity);
    producer.write(zeros.data(), capacity);
    producer.commit(capacity);
    consumer.available(capacity);
    consumer.release(capacity);
    producer.free_slots();
  }
  auto data_cb = make_capture_callback(config->sample_format, choice, channels, std::move(producer), state);
  auto error_cb = make_capture_error_callback(stream_failed);
  auto stream = host.build_input_stream(device, *config, std::move(data_cb), std::move(error_cb));
  if (!stream) return make_error("Failed to build input stream: " + stream.message());
  const auto build_stream = Clock::now() - t1;

  const auto t2 = Clock::now();
  auto played = (*stream)->play();
  if (!played) return make_error("Failed to start microphone stream: " + played.message());
  const auto play = Clock::now() - t2;

  auto ns = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::nanoseconds>(d); };
  log::debug(kTarget, "mic worker init: fetch_config={} (cached={}) build_stream={} play={}",
             format_duration(ns(fetch_config)), cached, format_duration(ns(build_stream)),
             format_duration(ns(play)));

  if (!cached && name_known) {
    std::lock_guard lock(cache.mutex);
    cache.entry = PreferredConfigCache::Entry{*name, device, *config};
  }
  return BuiltInputStream{std::move(*stream), config->sample_rate, std::move(consumer),
                          name_again ? *name_again : std::string()};
}

}  // namespace pravik::audio
