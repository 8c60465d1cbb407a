// The audio input/output layer the capture and feedback code talks to: device enumeration and names,
// default and supported configurations, and input/output streams with data and error callbacks.
// PortAudio backs it on Linux (portaudio_host.cpp); HeadlessHost (headless_host.h) stands in for
// tests. Callers take the process-wide host from host(), which tests may replace with set_host().
#pragma once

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
};

// The process-wide host: PortAudio unless set_host() replaced it.
std::shared_ptr<Host> host();
void set_host(std::shared_ptr<Host> replacement);

// A PortAudio host; PortAudio is initialised once for the process on first use.
std::shared_ptr<Host> make_portaudio_host();

}  // namespace pravik::platform::audio
