// bench_microphone [--host pulse|alsa] [--cold N] [--warm N]: how long after the press of a
// dictation the first sample of its recording was captured, with the microphone opened on demand,
// through the real audio layer, recording manager and recorder on the session's default input.
// Cold: a new process per dictation (the audio layer prepared at start-up, as the program does, then
// the first press); warm: later dictations of one process. Prints p50, p95 and the worst; asserts
// nothing. bench/microphone/run.sh runs it against a private sound server's null sink.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/audio/manager.h"

namespace {

using clock_type = std::chrono::steady_clock;
using namespace pravik;
namespace pa = pravik::platform::audio;

// Forwards to the real host and notes when each input stream's first block arrived and how many
// frames it held, so the capture time of its first sample is known.
class TimingHost final : public pa::Host {
 public:
  explicit TimingHost(std::shared_ptr<pa::Host> inner) : inner_(std::move(inner)) {}
  std::string name() const override { return inner_->name(); }
  Result<std::vector<pa::DeviceId>> devices() override { return inner_->devices(); }
  Result<std::string> device_name(pa::DeviceId d) override { return inner_->device_name(d); }
  Result<pa::DeviceId> default_input_device() override { return inner_->default_input_device(); }
  Result<pa::DeviceId> default_output_device() override { return inner_->default_output_device(); }
  Result<pa::StreamConfig> default_input_config(pa::DeviceId d) override {
    return inner_->default_input_config(d);
  }
  Result<pa::StreamConfig> default_output_config(pa::DeviceId d) override {
    return inner_->default_output_config(d);
  }
  Result<std::vector<pa::ConfigRange>> supported_input_configs(pa::DeviceId d) override {
    return inner_->supported_input_configs(d);
  }
  Result<std::vector<pa::ConfigRange>> supported_output_configs(pa::DeviceId d) override {
    return inner_->supported_output_configs(d);
  }
  Result<std::unique_ptr<pa::Stream>> build_input_stream(pa::DeviceId d, const pa::StreamConfig& c,
                                                         pa::InputDataCallback data,
                                                         pa::StreamErrorCallback error) override {
    {
      std::lock_guard l(m_);
      first_.reset();
    }
    const double rate = c.sample_rate;
    const size_t channels = c.channels;
    auto wrapped = [this, data = std::move(data), rate, channels](const void* buf, size_t samples) {
      {
        std::lock_guard l(m_);
        if (!first_) {
          const auto block = std::chrono::duration<double>(static_cast<double>(samples / channels) / rate);
          first_ = clock_type::now() - std::chrono::duration_cast<clock_type::duration>(block);
        }
      }
      data(buf, samples);
    };
    return inner_->build_input_stream(d, c, std::move(wrapped), std::move(error));
  }
  Result<std::unique_ptr<pa::Stream>> build_output_stream(pa::DeviceId d, const pa::StreamConfig& c,
                                                          pa::OutputDataCallback data,
                                                          pa::StreamErrorCallback error) override {
    return inner_->build_output_stream(d, c, std::move(data), std::move(error));
  }
  std::optional<clock_type::time_point> first_sample() {
    std::lock_guard l(m_);
    return first_;
  }

 private:
  std::shared_ptr<pa::Host> inner_;
  std::mutex m_;
  std::optional<clock_type::time_point> first_;
};

std::shared_ptr<pa::Host> real_host(const std::string& which) {
  if (which == "alsa") {
    auto h = pa::make_portaudio_host();
    (void)h->devices();  // PortAudio's scan happens at start-up, as the program prepares it
    return h;
  }
  pa::prepare_host();
  auto h = pa::host();
  (void)h->devices();
  return h;
}

// One on-demand dictation: press, wait for the first samples, speak for a moment, stop. Answers
// the press-to-first-sample time in milliseconds (0 when the first block already held the moment of
// the press), or NaN when it failed.
double one_dictation(audio::AudioRecordingManager& m, TimingHost& timing) {
  const auto press = clock_type::now();
  auto start = m.try_start_recording("transcribe", 1, press);
  if (!start) {
    std::fprintf(stderr, "start failed: %s\n", start.message().c_str());
    return std::nan("");
  }
  std::optional<pravik::audio::Unit> got;
  start->first_samples.recv_for(std::chrono::seconds(5), got);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  (void)m.finish_recording("transcribe", m.cancel_token());
  auto first = timing.first_sample();
  if (!got || !first) return std::nan("");
  return std::max(0.0, std::chrono::duration<double, std::milli>(*first - press).count());
}

std::shared_ptr<audio::AudioRecordingManager> make_manager(std::shared_ptr<TimingHost> timing) {
  audio::AudioContext ctx;
  ctx.host = timing;
  audio::AudioSettings s;
  s.vad_backend = audio::VadBackend::builtin;
  ctx.settings = audio::memory_settings(s);
  auto m = audio::AudioRecordingManager::create_tolerant(ctx);
  m->prepare_microphone();  // at start-up, as the program does
  return m;
}

void report(const char* what, std::vector<double> ms) {
  if (ms.empty()) {
    std::printf("%-6s no successful dictation\n", what);
    return;
  }
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) {
    return ms[std::min(ms.size() - 1, static_cast<size_t>(p * (ms.size() - 1) + 0.5))];
  };
  std::printf("%-6s n=%zu  p50 %.1f ms  p95 %.1f ms  max %.1f ms\n", what, ms.size(), pct(0.5), pct(0.95),
              ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  std::string which = "pulse";
  int cold = 20, warm = 30;
  bool once = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--host" && i + 1 < argc)
      which = argv[++i];
    else if (a == "--cold" && i + 1 < argc)
      cold = std::atoi(argv[++i]);
    else if (a == "--warm" && i + 1 < argc)
      warm = std::atoi(argv[++i]);
    else if (a == "--once")
      once = true;
  }
  if (once) {
    // A new process: the audio layer prepared at start-up, a moment of start-up, then the press.
    auto timing = std::make_shared<TimingHost>(real_host(which));
    auto m = make_manager(timing);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const double v = one_dictation(*m, *timing);
    if (!std::isnan(v)) std::printf("%.3f\n", v);
    return 0;
  }

  std::vector<double> cold_ms;
  for (int i = 0; i < cold; ++i) {
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], STDOUT_FILENO);
      close(fds[0]);
      execl("/proc/self/exe", argv[0], "--host", which.c_str(), "--once", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    const double v = std::strtod(out.c_str(), nullptr);
    if (!out.empty() && !std::isnan(v)) cold_ms.push_back(v);
  }

  std::vector<double> warm_ms;
  {
    auto timing = std::make_shared<TimingHost>(real_host(which));
    auto m = make_manager(timing);
    (void)one_dictation(*m, *timing);  // the first one is the cold case, measured above
    for (int i = 0; i < warm; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      const double v = one_dictation(*m, *timing);
      if (!std::isnan(v)) warm_ms.push_back(v);
    }
  }
  std::printf("press to first captured sample, on-demand microphone, %s host\n", which.c_str());
  report("cold", cold_ms);
  report("warm", warm_ms);
  return 0;
}
