// The headless audio host: stream threads pace blocks by the steady clock and convert the source's
// floats into the stream's sample format, so the capture callbacks see what a real driver delivers.
#include "platform/audio/headless_host.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <thread>

#include "base/tracked_threads.h"

namespace pravik::platform::audio {

SampleSource buffer_source(std::vector<float> interleaved) {
  auto data = std::make_shared<std::vector<float>>(std::move(interleaved));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos](float* out, size_t n) {
    size_t take = std::min(n, data->size() - *pos);
    std::copy_n(data->data() + *pos, take, out);
    *pos += take;
    return take;
  };
}

namespace {

template <class T>
T to_int(float v, double scale, double offset) {
  double x = std::clamp(static_cast<double>(v), -1.0, 1.0) * scale + offset;
  double lo = static_cast<double>(std::numeric_limits<T>::min());
  double hi = static_cast<double>(std::numeric_limits<T>::max());
  return static_cast<T>(std::clamp(std::round(x), lo, hi));
}

// Converts floats into the stream's format; answers false for formats it cannot write.
bool encode(const float* in, size_t n, SampleFormat f, std::vector<uint8_t>& out) {
  out.resize(n * sample_format_bytes(f));
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(out.data(), in, n * 4);
      return true;
    case SampleFormat::F64: {
      auto* o = reinterpret_cast<double*>(out.data());
      for (size_t i = 0; i < n; ++i) o[i] = in[i];
      return true;
    }
    case SampleFormat::I16: {
      auto* o = reinterpret_cast<int16_t*>(out.data());
      for (size_t i = 0; i < n; ++i) o[i] = to_int<int16_t>(in[i], 32768.0, 0);
      return true;
    }
    case SampleFormat::I32: {
      auto* o = reinterpret_cast<int32_t*>(out.data());
      for (size_t i = 0; i < n; ++i) o[i] = to_int<int32_t>(in[i], 2147483648.0, 0);
      return true;
    }
    case SampleFormat::I8: {
      auto* o = reinterpret_cast<int8_t*>(out.data());
      for (size_t i = 0; i < n; ++i) o[i] = to_int<int8_t>(in[i], 128.0, 0);
      return true;
    }
    case SampleFormat::U8: {
      auto* o = reinterpret_cast<uint8_t*>(out.data());
      for (size_t i = 0; i < n; ++i) o[i] = to_int<uint8_t>(in[i], 128.0, 128.0);
      return true;
    }
    default:
      return false;
  }
}

void decode(const uint8_t* in, size_t n, SampleFormat f, std::vector<float>& out) {
  size_t base = out.size();
  out.resize(base + n);
  float* o = out.data() + base;
  switch (f) {
    case SampleFormat::F32:
      std::memcpy(o, in, n * 4);
      break;
    case SampleFormat::I16: {
      auto* s = reinterpret_cast<const int16_t*>(in);
      for (size_t i = 0; i < n; ++i) o[i] = static_cast<float>(s[i]) / 32768.0f;
      break;
    }
    default:
      std::fill_n(o, n, 0.0f);
      break;
  }
}

}  // namespace

struct HeadlessHost::StreamState {
  DeviceId device = 0;
  StreamConfig config;
  bool input = true;
  InputDataCallback input_cb;
  OutputDataCallback output_cb;
  StreamErrorCallback error_cb;
  SampleSource source;
  double speed = 1.0;
  size_t block_frames = 480;
  std::string play_error;
  std::atomic<bool> running{true};
  std::atomic<bool> paused{false};
  std::mutex error_mutex;
  // The thread waits for its next block here, so that ending the stream wakes it at once rather
  // than after the rest of a block's period.
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::thread thread;
};

class HeadlessStream final : public Stream {
 public:
  HeadlessStream(HeadlessHost* host, std::unique_ptr<HeadlessHost::StreamState> s)
      : host_(host), s_(std::move(s)) {}
  ~HeadlessStream() override {
    host_->wait_while_closes_held();
    {
      std::lock_guard lock(s_->wake_mutex);
      s_->running.store(false);
    }
    s_->wake.notify_all();
    if (s_->thread.joinable()) s_->thread.join();
    host_->unregister(s_.get());
  }
  Status play() override {
    if (!s_->play_error.empty()) return make_error(s_->play_error);
    s_->paused.store(false);
    return {};
  }
  Status pause() override {
    s_->paused.store(true);
    return {};
  }
  bool start(std::atomic<bool>* stalled, HeadlessHost* host) {
    auto* s = s_.get();
    auto t = try_start_thread("a headless stream", [s, stalled, host] {
      const size_t channels = s->config.channels;
      const size_t block = s->block_frames * channels;
      std::vector<float> floats(block);
      std::vector<uint8_t> bytes;
      const auto period = std::chrono::duration<double>(static_cast<double>(s->block_frames) /
                                                        s->config.sample_rate / s->speed);
      auto next = std::chrono::steady_clock::now();
      while (s->running.load()) {
        next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
        if (!s->paused.load() && !stalled->load()) {
          if (s->input) {
            size_t got = s->source ? s->source(floats.data(), block) : 0;
            std::fill(floats.begin() + static_cast<std::ptrdiff_t>(got), floats.end(), 0.0f);
            encode(floats.data(), block, s->config.sample_format, bytes);
            s->input_cb(bytes.data(), block);
          } else {
            bytes.assign(block * sample_format_bytes(s->config.sample_format), 0);
            s->output_cb(bytes.data(), block);
            std::vector<float> out;
            decode(bytes.data(), block, s->config.sample_format, out);
            host->append_rendered(s->device, out);
          }
        }
        std::unique_lock lock(s->wake_mutex);
        s->wake.wait_until(lock, next, [s] { return !s->running.load(); });
      }
    });
    if (!t) return false;
    s->thread = std::move(*t);
    return true;
  }

 private:
  HeadlessHost* host_;
  std::unique_ptr<HeadlessHost::StreamState> s_;
};

HeadlessHost::~HeadlessHost() = default;

DeviceId HeadlessHost::add_device(HeadlessDevice device) {
  std::lock_guard lock(mutex_);
  devices_.push_back(std::move(device));
  return static_cast<DeviceId>(devices_.size() - 1);
}

void HeadlessHost::set_default_input(std::optional<DeviceId> id) {
  std::lock_guard lock(mutex_);
  default_input_ = id;
}
void HeadlessHost::set_default_output(std::optional<DeviceId> id) {
  std::lock_guard lock(mutex_);
  default_output_ = id;
}
void HeadlessHost::set_enumeration_error(std::string error) {
  std::lock_guard lock(mutex_);
  enumeration_error_ = std::move(error);
}
void HeadlessHost::set_source(DeviceId id, SampleSource source) {
  std::lock_guard lock(mutex_);
  if (id < devices_.size()) devices_[id].source = std::move(source);
}
void HeadlessHost::set_speed(double speed) {
  std::lock_guard lock(mutex_);
  speed_ = speed;
}
void HeadlessHost::set_block_frames(size_t frames) {
  std::lock_guard lock(mutex_);
  block_frames_ = frames;
}
void HeadlessHost::set_callbacks_stalled(bool stalled) {
  stalled_.store(stalled);
}

void HeadlessHost::fail_streams(DeviceId id, const std::string& error) {
  std::lock_guard lock(mutex_);
  for (StreamState* s : streams_) {
    if (s->device == id && s->error_cb) {
      std::lock_guard elock(s->error_mutex);
      s->error_cb(error);
    }
  }
}

void HeadlessHost::hold_closes(bool held) {
  {
    std::lock_guard lock(mutex_);
    closes_held_ = held;
  }
  closes_released_.notify_all();
}
size_t HeadlessHost::closes_held() {
  std::lock_guard lock(mutex_);
  return closes_waiting_;
}
void HeadlessHost::wait_while_closes_held() {
  std::unique_lock lock(mutex_);
  ++closes_waiting_;
  closes_released_.wait(lock, [this] { return !closes_held_; });
  --closes_waiting_;
}

std::vector<float> HeadlessHost::rendered(DeviceId id) {
  std::lock_guard lock(mutex_);
  return rendered_[id];
}
size_t HeadlessHost::streams_built(DeviceId id) {
  std::lock_guard lock(mutex_);
  return built_[id];
}
size_t HeadlessHost::live_streams() {
  std::lock_guard lock(mutex_);
  return streams_.size();
}
size_t HeadlessHost::config_queries(DeviceId id) {
  std::lock_guard lock(mutex_);
  return config_queries_[id];
}

void HeadlessHost::append_rendered(DeviceId id, const std::vector<float>& samples) {
  std::lock_guard lock(mutex_);
  auto& r = rendered_[id];
  r.insert(r.end(), samples.begin(), samples.end());
}

void HeadlessHost::unregister(StreamState* s) {
  std::lock_guard lock(mutex_);
  streams_.erase(std::remove(streams_.begin(), streams_.end(), s), streams_.end());
}

Result<std::vector<DeviceId>> HeadlessHost::devices() {
  std::lock_guard lock(mutex_);
  if (!enumeration_error_.empty()) return make_error(enumeration_error_);
  std::vector<DeviceId> ids;
  for (size_t i = 0; i < devices_.size(); ++i) ids.push_back(static_cast<DeviceId>(i));
  return ids;
}

Result<std::string> HeadlessHost::device_name(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return make_error("no such device");
  if (devices_[device].name_unreadable) return make_error("the device name cannot be read");
  return devices_[device].name;
}

Result<DeviceId> HeadlessHost::default_input_device() {
  std::lock_guard lock(mutex_);
  if (!default_input_) return make_error("no default input device");
  return *default_input_;
}
Result<DeviceId> HeadlessHost::default_output_device() {
  std::lock_guard lock(mutex_);
  if (!default_output_) return make_error("no default output device");
  return *default_output_;
}

Result<StreamConfig> HeadlessHost::default_input_config(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return make_error("no such device");
  ++config_queries_[device];
  if (!devices_[device].default_input) return make_error("the device has no input");
  return *devices_[device].default_input;
}
Result<StreamConfig> HeadlessHost::default_output_config(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return make_error("no such device");
  if (!devices_[device].default_output) return make_error("the device has no output");
  return *devices_[device].default_output;
}

Result<std::vector<ConfigRange>> HeadlessHost::supported_input_configs(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return make_error("no such device");
  const auto& d = devices_[device];
  if (d.ranges_fail) return make_error("the device's configurations cannot be listed");
  if (d.input_ranges.empty() && d.default_input) {
    auto c = *d.default_input;
    return std::vector<ConfigRange>{
        {c.channels, c.sample_rate, c.sample_rate, c.buffer_size, c.sample_format}};
  }
  return d.input_ranges;
}
Result<std::vector<ConfigRange>> HeadlessHost::supported_output_configs(DeviceId device) {
  std::lock_guard lock(mutex_);
  if (device >= devices_.size()) return make_error("no such device");
  const auto& d = devices_[device];
  if (d.ranges_fail) return make_error("the device's configurations cannot be listed");
  if (d.output_ranges.empty() && d.default_output) {
    auto c = *d.default_output;
    return std::vector<ConfigRange>{
        {c.channels, c.sample_rate, c.sample_rate, c.buffer_size, c.sample_format}};
  }
  return d.output_ranges;
}

Result<std::unique_ptr<Stream>> HeadlessHost::build_input_stream(DeviceId device, const StreamConfig& config,
                                                                 InputDataCallback data,
                                                                 StreamErrorCallback error) {
  auto s = std::make_unique<StreamState>();
  {
    std::lock_guard lock(mutex_);
    if (device >= devices_.size()) return make_error("no such device");
    const auto& d = devices_[device];
    if (!d.build_error.empty()) return make_error(d.build_error);
    if (!d.default_input) return make_error("the device has no input");
    if (config.channels == 0 || config.sample_rate == 0) return make_error("invalid stream configuration");
    if (d.one_user && std::any_of(streams_.begin(), streams_.end(),
                                  [device](const StreamState* o) { return o->input && o->device == device; }))
      return make_error("Device or resource busy");
    s->device = device;
    s->config = config;
    s->input = true;
    s->input_cb = std::move(data);
    s->error_cb = std::move(error);
    s->source = d.source;
    s->speed = speed_;
    s->block_frames = block_frames_;
    s->play_error = d.play_error;
    ++built_[device];
    streams_.push_back(s.get());
  }
  auto stream = std::make_unique<HeadlessStream>(this, std::move(s));
  if (!stream->start(&stalled_, this)) return make_error("the system refused a thread for the stream");
  return std::unique_ptr<Stream>(std::move(stream));
}

Result<std::unique_ptr<Stream>> HeadlessHost::build_output_stream(DeviceId device, const StreamConfig& config,
                                                                  OutputDataCallback data,
                                                                  StreamErrorCallback error) {
  auto s = std::make_unique<StreamState>();
  {
    std::lock_guard lock(mutex_);
    if (device >= devices_.size()) return make_error("no such device");
    const auto& d = devices_[device];
    if (!d.build_error.empty()) return make_error(d.build_error);
    if (!d.default_output) return make_error("the device has no output");
    s->device = device;
    s->config = config;
    s->input = false;
    s->output_cb = std::move(data);
    s->error_cb = std::move(error);
    s->speed = speed_;
    s->block_frames = block_frames_;
    ++built_[device];
    streams_.push_back(s.get());
  }
  auto stream = std::make_unique<HeadlessStream>(this, std::move(s));
  if (!stream->start(&stalled_, this)) return make_error("the system refused a thread for the stream");
  return std::unique_ptr<Stream>(std::move(stream));
}

}  // namespace pravik::platform::audio
