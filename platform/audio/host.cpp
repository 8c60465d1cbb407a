// The process-wide audio host. Choosing the layer, connecting to the sound server or initialising
// PortAudio, and reading the device list happen once, on a thread of their own, so neither start-up
// nor the first dictation waits for them; the host handed out forwards to the prepared one.
#include <future>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"
#include "platform/audio/audio_host.h"

namespace pravik::platform::audio {
namespace {

constexpr std::string_view kTarget = log::app_target<"audio_host">;

std::shared_ptr<Host> choose_and_prepare() {
  const auto t0 = std::chrono::steady_clock::now();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
        .count();
  };
  auto pulse = make_pulse_host();
  if (pulse) {
    log::info(kTarget, "Audio through the sound server, ready in {} ms", elapsed());
    return *pulse;
  }
  // Without a sound server the ALSA devices are opened directly; PortAudio scans them now, not at
  // the first dictation.
  auto pa = make_portaudio_host();
  auto listed = pa->devices();
  log::info(kTarget, "Audio through ALSA ({}), ready in {} ms{}", pulse.message(), elapsed(),
            listed ? "" : ": " + listed.message());
  return pa;
}

// Forwards every call to the prepared host, waiting for the preparation the first time.
class PreparedHost final : public Host {
 public:
  PreparedHost() {
    auto promise = std::make_shared<std::promise<std::shared_ptr<Host>>>();
    ready_ = promise->get_future().share();
    auto prepare = [promise] {
      try {
        promise->set_value(choose_and_prepare());
      } catch (...) {
        promise->set_exception(std::current_exception());
      }
    };
    if (!try_detach_thread("the sound system", prepare)) prepare();
  }
  std::string name() const override { return get().name(); }
  Result<std::vector<DeviceId>> devices() override { return get().devices(); }
  Result<std::string> device_name(DeviceId d) override { return get().device_name(d); }
  Result<DeviceId> default_input_device() override { return get().default_input_device(); }
  Result<DeviceId> default_output_device() override { return get().default_output_device(); }
  Result<StreamConfig> default_input_config(DeviceId d) override { return get().default_input_config(d); }
  Result<StreamConfig> default_output_config(DeviceId d) override { return get().default_output_config(d); }
  Result<std::vector<ConfigRange>> supported_input_configs(DeviceId d) override {
    return get().supported_input_configs(d);
  }
  Result<std::vector<ConfigRange>> supported_output_configs(DeviceId d) override {
    return get().supported_output_configs(d);
  }
  Result<std::unique_ptr<Stream>> build_input_stream(DeviceId d, const StreamConfig& c,
                                                     InputDataCallback data,
                                                     StreamErrorCallback error) override {
    return get().build_input_stream(d, c, std::move(data), std::move(error));
  }
  Result<std::unique_ptr<Stream>> build_output_stream(DeviceId d, const StreamConfig& c,
                                                      OutputDataCallback data,
                                                      StreamErrorCallback error) override {
    return get().build_output_stream(d, c, std::move(data), std::move(error));
  }
  std::optional<DeviceId> monitored_output(DeviceId input) override { return get().monitored_output(input); }

 private:
  Host& get() const { return *ready_.get(); }
  std::shared_future<std::shared_ptr<Host>> ready_;
};

std::mutex g_host_mutex;
std::shared_ptr<Host> g_host;

}  // namespace

std::shared_ptr<Host> host() {
  std::lock_guard lock(g_host_mutex);
  if (!g_host) g_host = std::make_shared<PreparedHost>();
  return g_host;
}

void set_host(std::shared_ptr<Host> replacement) {
  std::lock_guard lock(g_host_mutex);
  g_host = std::move(replacement);
}

void prepare_host() {
  (void)host();
}

}  // namespace pravik::platform::audio
