// Feedback-sound playback. The whole file is decoded up front (the sounds are short), converted to
// the output device's rate and channel count, and pulled by the output callback; the call returns
// once the callback has handed out the last sample and the device has had time to play it.
#include "app/audio/feedback.h"

#include <sndfile.h>
#include <soxr.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"audio_feedback">;
using platform::audio::SampleFormat;

struct Decoded {
  std::vector<float> samples;  // interleaved
  int channels = 1;
  int rate = 0;
};

Result<Decoded> decode(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) return make_error(std::string("cannot open the sound file: ") + sf_strerror(nullptr));
  Decoded d;
  d.channels = info.channels;
  d.rate = info.samplerate;
  d.samples.resize(static_cast<size_t>(info.frames) * static_cast<size_t>(info.channels));
  sf_count_t got = sf_readf_float(f, d.samples.data(), info.frames);
  sf_close(f);
  if (got < 0 || info.channels <= 0 || info.samplerate <= 0)
    return make_error("cannot decode the sound file");
  d.samples.resize(static_cast<size_t>(got) * static_cast<size_t>(info.channels));
  return d;
}

std::vector<float> to_layout(const Decoded& d, uint16_t out_channels, uint32_t out_rate, float volume) {
  // Mix to mono first when the channel counts differ; the sounds are mono anyway.
  const size_t frames = d.samples.size() / static_cast<size_t>(d.channels);
  std::vector<float> mono(frames);
  for (size_t i = 0; i < frames; ++i) {
    float s = 0;
    for (int c = 0; c < d.channels; ++c)
      s += d.samples[i * static_cast<size_t>(d.channels) + static_cast<size_t>(c)];
    mono[i] = s / static_cast<float>(d.channels);
  }
  std::vector<float> resampled = mono;
  if (static_cast<uint32_t>(d.rate) != out_rate && frames > 0) {
    const size_t out_len = static_cast<size_t>(static_cast<double>(frames) * out_rate / d.rate + 0.5);
    resampled.assign(out_len, 0.0f);
    size_t odone = 0;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_oneshot(d.rate, out_rate, 1, mono.data(), frames, nullptr, resampled.data(), out_len, &odone, &io,
                 nullptr, nullptr);
    resampled.resize(odone);
  }
  std::vector<float> out(resampled.size() * out_channels);
  for (size_t i = 0; i < resampled.size(); ++i)
    for (uint16_t c = 0; c < out_channels; ++c)
      out[i * out_channels + c] = std::clamp(resampled[i] * volume, -1.0f, 1.0f);
  return out;
}

Result<platform::audio::DeviceId> choose_output(platform::audio::Host& host,
                                                const std::optional<std::string>& name) {
  if (!name || *name == "Default") {
    log::debug(kTarget, "Using default device");
    return host.default_output_device();
  }
  auto devices = host.devices();
  if (!devices) return devices.error();
  for (auto id : *devices) {
    auto ranges = host.supported_output_configs(id);
    if (!ranges || ranges->empty()) continue;
    auto n = host.device_name(id);
    if (!n) return n.error();
    if (*n == *name) return id;
  }
  log::warn(kTarget, "Device '{}' not found, using default device", *name);
  return host.default_output_device();
}

}  // namespace

std::string sound_file_name(std::string_view theme, bool stop) {
  return std::string(theme) + (stop ? "_stop.wav" : "_start.wav");
}

std::optional<std::filesystem::path> sound_file_path(const ResourceResolver& resources,
                                                     const DataDirResolver& data_dir, std::string_view theme,
                                                     bool stop) {
  const std::string file = sound_file_name(theme, stop);
  std::error_code ec;
  if (theme == "custom") {
    if (data_dir) {
      if (auto dir = data_dir(); dir && std::filesystem::is_regular_file(*dir / file, ec)) return *dir / file;
    }
  } else if (resources) {
    if (auto p = resources("resources/sounds/" + file); p && std::filesystem::is_regular_file(*p, ec))
      return *p;
  }
  if (resources) {
    if (auto p = resources("resources/sounds/tink.wav")) return *p;
  }
  return std::nullopt;
}

Status play_feedback_sound(platform::audio::Host& host, const PlaybackOptions& options,
                           const std::filesystem::path& path) {
  auto device = choose_output(host, options.output_device);
  if (!device) return device.error();
  if (options.recording_input && host.monitored_output(*options.recording_input) == *device) {
    log::debug(kTarget, "Not playing '{}': the microphone records that output itself",
               path.filename().string());
    return {};
  }
  auto config = host.default_output_config(*device);
  if (!config) return config.error();
  if (config->sample_format != SampleFormat::F32 && config->sample_format != SampleFormat::I16)
    config->sample_format = SampleFormat::F32;
  auto decoded = decode(path);
  if (!decoded) return decoded.error();
  // A damaged setting must not blast the speakers; a negative gain would invert the sound.
  const float volume = std::clamp(std::isfinite(options.volume) ? options.volume : 1.0f, 0.0f, 1.0f);
  auto pcm = std::make_shared<std::vector<float>>(
      to_layout(*decoded, config->channels, config->sample_rate, volume));

  struct Progress {
    std::mutex m;
    std::condition_variable cv;
    size_t pos = 0;
    bool done = false;
  };
  auto progress = std::make_shared<Progress>();
  const SampleFormat fmt = config->sample_format;
  auto data = [pcm, progress, fmt, cut = options.cut](void* buf, size_t samples) {
    size_t pos;
    {
      std::lock_guard l(progress->m);
      // A play cut short skips to its end: the rest is silence.
      if (cut && cut->load()) progress->pos = pcm->size();
      pos = progress->pos;
    }
    const size_t take = std::min(samples, pcm->size() - pos);
    if (fmt == SampleFormat::F32) {
      auto* out = static_cast<float*>(buf);
      std::copy_n(pcm->data() + pos, take, out);
      std::fill(out + take, out + samples, 0.0f);
    } else {
      auto* out = static_cast<int16_t*>(buf);
      for (size_t i = 0; i < take; ++i)
        out[i] = static_cast<int16_t>(std::lround((*pcm)[pos + i] * 32767.0f));
      std::fill(out + take, out + samples, int16_t{0});
    }
    std::lock_guard l(progress->m);
    progress->pos = pos + take;
    if (progress->pos >= pcm->size() && !progress->done) {
      progress->done = true;
      progress->cv.notify_all();
    }
  };
  auto stream = host.build_output_stream(*device, *config, data, [](const std::string&) {});
  if (!stream) return stream.error();
  if (auto played = (*stream)->play(); !played) return played;
  const auto length = std::chrono::milliseconds(static_cast<int64_t>(
      1000.0 * static_cast<double>(pcm->size()) / config->channels / config->sample_rate));
  {
    std::unique_lock l(progress->m);
    // A device that stops pulling must not hold the caller for ever.
    progress->cv.wait_for(l, length + std::chrono::seconds(2), [&] { return progress->done; });
  }
  // Let the device play out its last buffer before the stream is closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  return {};
}

void play_sound_blocking(platform::audio::Host& host, const PlaybackOptions& options,
                         const std::filesystem::path& path) {
  if (auto st = play_feedback_sound(host, options, path); !st)
    log::error(kTarget, "Failed to play sound '{}': {}", path.string(), st.message());
}

void play_sound_detached(std::shared_ptr<platform::audio::Host> host, PlaybackOptions options,
                         std::filesystem::path path) {
  (void)try_detach_thread("a feedback sound",
                          [host = std::move(host), options = std::move(options), path = std::move(path)] {
                            play_sound_blocking(*host, options, path);
                          });
}

}  // namespace pravik::audio
