// PortAudio behind the audio layer's Host interface. Device ids are PortAudio device indices, stable
// for the life of the process because PortAudio is initialised once and never re-scanned. Streams
// are opened and started in one step; PortAudio has no error callback, so a stream that finishes
// without being asked to is reported through the error callback.
#include <portaudio.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "platform/audio/audio_host.h"

namespace pravik::platform::audio {
namespace {

std::mutex& pa_mutex() {
  static std::mutex m;
  return m;
}

// Initialises PortAudio once; the answer is the initialisation error, if any.
const std::optional<std::string>& pa_init_error() {
  static const std::optional<std::string> error = []() -> std::optional<std::string> {
    // A missing JACK server must not be started behind the user's back. The program sets this
    // before its threads start (a write here, while other threads read the environment, can crash
    // them); this line is for callers that did not, and leaves a set value alone.
    setenv("JACK_NO_START_SERVER", "1", 0);
    PaError e = Pa_Initialize();
    if (e != paNoError) return std::string(Pa_GetErrorText(e));
    return std::nullopt;
  }();
  return error;
}

std::string pa_text(PaError e) {
  return Pa_GetErrorText(e);
}

std::optional<PaSampleFormat> pa_format(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32:
      return paFloat32;
    case SampleFormat::I32:
      return paInt32;
    case SampleFormat::I24:
      return paInt24;
    case SampleFormat::I16:
      return paInt16;
    case SampleFormat::I8:
      return paInt8;
    case SampleFormat::U8:
      return paUInt8;
    default:
      return std::nullopt;
  }
}

const PaDeviceInfo* info_of(DeviceId device) {
  if (device >= static_cast<DeviceId>(Pa_GetDeviceCount())) return nullptr;
  return Pa_GetDeviceInfo(static_cast<PaDeviceIndex>(device));
}

// Shared between the stream object and PortAudio's callbacks; outlives every callback because the
// stream is closed before it is destroyed.
struct CallbackContext {
  InputDataCallback input;
  OutputDataCallback output;
  StreamErrorCallback error;
  uint16_t channels = 1;
  size_t bytes_per_sample = 4;
  std::atomic<bool> stopping{false};
};

int pa_callback(const void* in, void* out, unsigned long frames, const PaStreamCallbackTimeInfo*,
                PaStreamCallbackFlags, void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  const size_t samples = static_cast<size_t>(frames) * ctx->channels;
  if (ctx->input && in) ctx->input(in, samples);
  if (ctx->output && out) ctx->output(out, samples);
  return paContinue;
}

void pa_finished(void* user) {
  auto* ctx = static_cast<CallbackContext*>(user);
  if (!ctx->stopping.load(std::memory_order_acquire) && ctx->error)
    ctx->error("the stream stopped unexpectedly");
}

class PaStreamHandle final : public Stream {
 public:
  PaStreamHandle(PaStream* s, std::unique_ptr<CallbackContext> ctx) : stream_(s), ctx_(std::move(ctx)) {}
  ~PaStreamHandle() override {
    ctx_->stopping.store(true, std::memory_order_release);
    std::lock_guard lock(pa_mutex());
    Pa_AbortStream(stream_);
    Pa_CloseStream(stream_);
  }
  Status play() override {
    std::lock_guard lock(pa_mutex());
    if (Pa_IsStreamActive(stream_) == 1) return {};
    ctx_->stopping.store(false, std::memory_order_release);
    PaError e = Pa_StartStream(stream_);
    if (e != paNoError) return make_error(pa_text(e));
    return {};
  }
  Status pause() override {
    ctx_->stopping.store(true, std::memory_order_release);
    std::lock_guard lock(pa_mutex());
    PaError e = Pa_StopStream(stream_);
    if (e != paNoError && e != paStreamIsStopped) return make_error(pa_text(e));
    return {};
  }

 private:
  PaStream* stream_;
  std::unique_ptr<CallbackContext> ctx_;
};

// Rates probed to build the supported ranges; PortAudio has no range query of its own.
constexpr double kProbeRates[] = {8000, 11025, 16000, 22050, 32000, 44100, 48000, 88200, 96000, 192000};
constexpr SampleFormat kProbeFormats[] = {SampleFormat::F32, SampleFormat::I16, SampleFormat::I32,
                                          SampleFormat::I8, SampleFormat::U8};

class PortAudioHost final : public Host {
 public:
  std::string name() const override { return "PortAudio"; }

  Result<std::vector<DeviceId>> devices() override {
    if (auto& e = pa_init_error()) return make_error("PortAudio is not available: " + *e);
    std::lock_guard lock(pa_mutex());
    PaDeviceIndex n = Pa_GetDeviceCount();
    if (n < 0) return make_error(pa_text(n));
    std::vector<DeviceId> out;
    for (PaDeviceIndex i = 0; i < n; ++i) out.push_back(static_cast<DeviceId>(i));
    return out;
  }

  Result<std::string> device_name(DeviceId device) override {
    if (auto& e = pa_init_error()) return make_error("PortAudio is not available: " + *e);
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = info_of(device);
    if (!info || !info->name) return make_error("no such audio device: " + std::to_string(device));
    return std::string(info->name);
  }

  Result<DeviceId> default_input_device() override { return default_device(true); }
  Result<DeviceId> default_output_device() override { return default_device(false); }

  Result<StreamConfig> default_input_config(DeviceId device) override { return default_config(device, true); }
  Result<StreamConfig> default_output_config(DeviceId device) override {
    return default_config(device, false);
  }

  Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) override {
    return supported(device, true);
  }
  Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) override {
    return supported(device, false);
  }

  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                     InputDataCallback data,
                                                     StreamErrorCallback error) override {
    auto ctx = std::make_unique<CallbackContext>();
    ctx->input = std::move(data);
    ctx->error = std::move(error);
    return open(device, config, true, std::move(ctx));
  }

  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId device, const StreamConfig& config,
                                                      OutputDataCallback data,
                                                      StreamErrorCallback error) override {
    auto ctx = std::make_unique<CallbackContext>();
    ctx->output = std::move(data);
    ctx->error = std::move(error);
    return open(device, config, false, std::move(ctx));
  }

 private:
  Result<DeviceId> default_device(bool input) {
    if (auto& e = pa_init_error()) return make_error("PortAudio is not available: " + *e);
    std::lock_guard lock(pa_mutex());
    PaDeviceIndex d = input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
    if (d == paNoDevice) return make_error(input ? "no default input device" : "no default output device");
    return static_cast<DeviceId>(d);
  }

  Result<StreamConfig> default_config(DeviceId device, bool input) {
    if (auto& e = pa_init_error()) return make_error("PortAudio is not available: " + *e);
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = info_of(device);
    if (!info) return make_error("no such audio device: " + std::to_string(device));
    int max = input ? info->maxInputChannels : info->maxOutputChannels;
    if (max <= 0)
      return make_error(input ? "the device has no input channels" : "the device has no output channels");
    StreamConfig c;
    // Plug-type ALSA devices report up to 128 channels; what a device runs in by default is stereo.
    c.channels = static_cast<uint16_t>(max < 2 ? max : 2);
    c.sample_rate = static_cast<uint32_t>(info->defaultSampleRate + 0.5);
    c.sample_format = SampleFormat::F32;
    return c;
  }

  Result<std::vector<ConfigRange>> supported(DeviceId device, bool input) {
    auto def = default_config(device, input);
    if (!def) {
      // A device without channels in this direction simply has no ranges.
      if (def.message().find("has no") != std::string::npos) return std::vector<ConfigRange>{};
      return def.error();
    }
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = info_of(device);
    std::vector<uint16_t> channel_counts{def->channels};
    if (def->channels != 1) channel_counts.push_back(1);
    std::vector<ConfigRange> out;
    for (uint16_t ch : channel_counts) {
      for (SampleFormat f : kProbeFormats) {
        PaStreamParameters p{};
        p.device = static_cast<PaDeviceIndex>(device);
        p.channelCount = ch;
        p.sampleFormat = *pa_format(f);
        p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultLowOutputLatency;
        uint32_t lo = 0, hi = 0;
        auto probe = [&](double rate) {
          PaError e =
              input ? Pa_IsFormatSupported(&p, nullptr, rate) : Pa_IsFormatSupported(nullptr, &p, rate);
          if (e != paFormatIsSupported) return;
          uint32_t r = static_cast<uint32_t>(rate + 0.5);
          if (lo == 0 || r < lo) lo = r;
          if (r > hi) hi = r;
        };
        probe(info->defaultSampleRate);
        for (double rate : kProbeRates) probe(rate);
        if (lo != 0) out.push_back(ConfigRange{ch, lo, hi, std::nullopt, f});
      }
    }
    return out;
  }

  Result<std::unique_ptr<Stream>> open(DeviceId device, const StreamConfig& config, bool input,
                                       std::unique_ptr<CallbackContext> ctx) {
    if (auto& e = pa_init_error()) return make_error("PortAudio is not available: " + *e);
    auto fmt = pa_format(config.sample_format);
    if (!fmt)
      return make_error("sample format " + std::string(sample_format_name(config.sample_format)) +
                        " is not supported by PortAudio");
    if (config.channels == 0) return make_error("a stream needs at least one channel");
    std::lock_guard lock(pa_mutex());
    const PaDeviceInfo* info = info_of(device);
    if (!info) return make_error("no such audio device: " + std::to_string(device));
    PaStreamParameters p{};
    p.device = static_cast<PaDeviceIndex>(device);
    p.channelCount = config.channels;
    p.sampleFormat = *fmt;
    p.suggestedLatency = input ? info->defaultLowInputLatency : info->defaultHighOutputLatency;
    ctx->channels = config.channels;
    ctx->bytes_per_sample = sample_format_bytes(config.sample_format);
    PaStream* s = nullptr;
    PaError e = Pa_OpenStream(&s, input ? &p : nullptr, input ? nullptr : &p, config.sample_rate,
                              paFramesPerBufferUnspecified, paClipOff, pa_callback, ctx.get());
    if (e != paNoError) return make_error(pa_text(e));
    Pa_SetStreamFinishedCallback(s, pa_finished);
    e = Pa_StartStream(s);
    if (e != paNoError) {
      Pa_CloseStream(s);
      return make_error(pa_text(e));
    }
    return std::unique_ptr<Stream>(new PaStreamHandle(s, std::move(ctx)));
  }
};

}  // namespace

std::string_view sample_format_name(SampleFormat format) {
  static constexpr std::string_view names[] = {"I8",  "I16", "I24", "I32", "I64", "U8",
                                               "U16", "U32", "U64", "F32", "F64"};
  return names[static_cast<size_t>(format)];
}

size_t sample_format_bytes(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8:
    case SampleFormat::U8:
      return 1;
    case SampleFormat::I16:
    case SampleFormat::U16:
      return 2;
    case SampleFormat::I24:
      return 3;
    case SampleFormat::I32:
    case SampleFormat::U32:
    case SampleFormat::F32:
      return 4;
    default:
      return 8;
  }
}

std::shared_ptr<Host> make_portaudio_host() {
  return std::make_shared<PortAudioHost>();
}

}  // namespace pravik::platform::audio
