// A headless audio host with devices described in code: tests (and machines without sound) drive the
// whole capture path through it. An input stream runs a thread that reads the device's sample source
// and calls the data callback in fixed blocks at the device rate (paced by the clock, optionally
// faster); an output stream renders what its callback produces into the device's record.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/audio/audio_host.h"

namespace pravik::platform::audio {

// Gives interleaved float samples at the device's rate and channel count. Answers how many samples
// it wrote (short only at the end of the source; the stream then delivers silence).
using SampleSource = std::function<size_t(float* out, size_t samples)>;

// A source over a fixed buffer of interleaved samples, played once.
SampleSource buffer_source(std::vector<float> interleaved);

struct HeadlessDevice {
  std::string name;
  bool name_unreadable = false;
  std::optional<StreamConfig> default_input;
  std::optional<StreamConfig> default_output;
  std::vector<ConfigRange> input_ranges;
  std::vector<ConfigRange> output_ranges;
  bool ranges_fail = false;  // supported_*_configs answers an error
  SampleSource source;       // input; silence when empty
  std::string build_error;   // non-empty: building a stream fails with it
  std::string play_error;    // non-empty: play fails with it
  // Takes one input stream at a time: building another while one is live (closing included) fails
  // as a busy device does.
  bool one_user = false;
};

class HeadlessHost final : public Host {
 public:
  HeadlessHost() = default;
  ~HeadlessHost() override;

  // Adds a device and answers its id.
  DeviceId add_device(HeadlessDevice device);
  void set_default_input(std::optional<DeviceId> id);
  void set_default_output(std::optional<DeviceId> id);
  void set_enumeration_error(std::string error);
  // Replaces the sample source of an input device (takes effect for streams built later).
  void set_source(DeviceId id, SampleSource source);
  // Clock speed of new streams: 1 is real time, 4 four times faster.
  void set_speed(double speed);
  // Frames per callback block of new input streams.
  void set_block_frames(size_t frames);
  // While set, running input streams stop calling their data callback (a hung driver).
  void set_callbacks_stalled(bool stalled);
  // Reports an error on every running stream of the device (the device going away).
  void fail_streams(DeviceId id, const std::string& error);
  // While set, a stream being ended keeps running and its end waits until this is cleared (a
  // driver slow to close a stream).
  void hold_closes(bool held);
  // How many streams are waiting in their end for hold_closes(false).
  size_t closes_held();

  // What output streams rendered on a device, as floats, interleaved.
  std::vector<float> rendered(DeviceId id);
  size_t streams_built(DeviceId id);
  size_t live_streams();
  size_t config_queries(DeviceId id);

  std::string name() const override { return "headless"; }
  Result<std::vector<DeviceId>> devices() override;
  Result<std::string> device_name(DeviceId device) override;
  Result<DeviceId> default_input_device() override;
  Result<DeviceId> default_output_device() override;
  Result<StreamConfig> default_input_config(DeviceId device) override;
  Result<StreamConfig> default_output_config(DeviceId device) override;
  Result<std::vector<ConfigRange>> supported_input_configs(DeviceId device) override;
  Result<std::vector<ConfigRange>> supported_output_configs(DeviceId device) override;
  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId device, const StreamConfig& config,
                                                     InputDataCallback data,
                                                     StreamErrorCallback error) override;
  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId device, const StreamConfig& config,
                                                      OutputDataCallback data,
                                                      StreamErrorCallback error) override;

  struct StreamState;

 private:
  friend class HeadlessStream;
  void unregister(StreamState* s);
  void wait_while_closes_held();
  void append_rendered(DeviceId id, const std::vector<float>& samples);

  std::mutex mutex_;
  std::vector<HeadlessDevice> devices_;
  std::map<DeviceId, std::vector<float>> rendered_;
  std::map<DeviceId, size_t> built_;
  std::map<DeviceId, size_t> config_queries_;
  std::vector<StreamState*> streams_;
  std::optional<DeviceId> default_input_;
  std::optional<DeviceId> default_output_;
  std::string enumeration_error_;
  double speed_ = 1.0;
  size_t block_frames_ = 480;
  std::atomic<bool> stalled_{false};
  std::condition_variable closes_released_;
  bool closes_held_ = false;
  size_t closes_waiting_ = 0;
};

}  // namespace pravik::platform::audio
