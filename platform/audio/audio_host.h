// The audio input/output layer the capture and feedback code talks to: device enumeration and names,
// default and supported configurations, and input/output streams with data and error callbacks.
// The sound server backs it on Linux (pulse_host.cpp), PortAudio over ALSA where no sound server
// answers (portaudio_host.cpp); HeadlessHost (headless_host.h) stands in for tests. Callers take
// the process-wide host from host(), which tests may replace with set_host().
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::platform::audio {

// In this order (the order the logs and the format tables use).
enum class SampleFormat : uint8_t { I8, I16, I24, I32, I64, U8, U16, U32, U64, F32, F64 };

std::string_view sample_format_name(SampleFormat format);
// Bytes per sample of a format.
size_t sample_format_bytes(SampleFormat format);

struct BufferSizeRange {
  uint32_t min = 0;
  uint32_t max = 0;
  bool operator==(const BufferSizeRange&) const = default;
};

// One concrete stream configuration.
struct StreamConfig {
  uint16_t channels = 0;
  uint32_t sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
  bool operator==(const StreamConfig&) const = default;
};

// A supported configuration range as the layer lists it.
struct ConfigRange {
  uint16_t channels = 0;
  uint32_t min_sample_rate = 0;
  uint32_t max_sample_rate = 0;
  std::optional<BufferSizeRange> buffer_size;
  SampleFormat sample_format = SampleFormat::F32;
};

using DeviceId = uint32_t;

// Interleaved samples in the stream's format; `samples` counts samples, not frames. Called on the
// layer's audio thread.
using InputDataCallback = std::function<void(const void* data, size_t samples)>;
using OutputDataCallback = std::function<void(void* data, size_t samples)>;
// Called for every stream error the layer reports (the device going away among them).
using StreamErrorCallback = std::function<void(const std::string& error)>;

// A built stream. It is already running when the build returns; play() resumes one that was
// paused. Destroying it stops the stream, and neither callback runs afterwards.
class Stream {
 public:
  virtual ~Stream() = default;
  virtual Status play() = 0;
  virtual Status pause() = 0;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual std::string name() const = 0;

  // Every device, inputs and outputs alike, in the layer's order.
  virtual Result<std::vector<DeviceId>> devices() = 0;
  virtual Result<std::string> device_name(DeviceId device) = 0;
  // The system default devices; an error when there is none.
  virtual Result<DeviceId> default_input_device() = 0;
  virtual Result<DeviceId> default_output_device() = 0;

  virtual Result<StreamConfig> default_input_config(DeviceId device) = 0;
  virtual Result<StreamConfig> default_output_config(DeviceId device) = 0;
  // An empty list means the device has no channels in that direction.
  virtual Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) = 0;
  virtual Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) = 0;

  // The layer's default buffer size is used; config.buffer_size is not read.
  virtual Result<std::unique_ptr<Stream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                             InputDataCallback data,
                                                             StreamErrorCallback error) = 0;
  virtual Result<std::unique_ptr<Stream>> build_output_stream(DeviceId device, const StreamConfig& config,
                                                              OutputDataCallback data,
                                                              StreamErrorCallback error) = 0;

  // The output device whose sound this input device records itself (a sound server's monitor of
  // an output), if any; what plays there is in the recording sample for sample.
  virtual std::optional<DeviceId> monitored_output(DeviceId input) { return std::nullopt; }
};

// The process-wide host, unless set_host() replaced it: the sound server when one answers, else
// PortAudio. It is chosen, connected and its device list read on a thread of its own, started by
// the first call of host() or prepare_host(); host() answers at once, and a call on the answered
// host waits only for what is left of that preparation.
std::shared_ptr<Host> host();
void set_host(std::shared_ptr<Host> replacement);
// Starts the preparation of the process-wide host without waiting for it (start-up calls it).
void prepare_host();

// A PortAudio host; PortAudio is initialised once for the process on first use.
std::shared_ptr<Host> make_portaudio_host();
// A host on the sound server of this session (PulseAudio, or PipeWire's service of its protocol):
// connected and with its device list read, or an error when no server answers within the limit.
// A server that is not running is not started.
Result<std::shared_ptr<Host>> make_pulse_host(
    std::chrono::milliseconds connect_limit = std::chrono::seconds(3));

}  // namespace pravik::platform::audio
