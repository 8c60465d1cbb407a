// Shared helpers of the audio tests: the speech fixture, conversions to device rates and layouts,
// temporary folders, an event recorder and a scripted output muter.
#pragma once

#include <gtest/gtest.h>
#include <sndfile.h>
#include <soxr.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "app/audio/audio_context.h"
#include "platform/audio/headless_host.h"
#include "platform/audio/system_tools.h"
#include "support/temp_dir.h"

namespace pravik::audio::testing {

inline std::filesystem::path fixture(const std::string& name) {
  return std::filesystem::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/audio" / name;
}

inline std::vector<float> read_wav(const std::filesystem::path& p, int* rate = nullptr) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  EXPECT_NE(f, nullptr) << p;
  if (!f) return {};
  std::vector<float> s(static_cast<size_t>(info.frames * info.channels));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  if (rate) *rate = info.samplerate;
  return s;
}

inline std::vector<float> speech_16k() {
  return read_wav(fixture("speech_16k.wav"));
}

inline std::vector<float> resample(const std::vector<float>& in, double from, double to) {
  std::vector<float> out(static_cast<size_t>(static_cast<double>(in.size()) * to / from + 16));
  size_t done = 0;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_oneshot(from, to, 1, in.data(), in.size(), nullptr, out.data(), out.size(), &done, &io, nullptr,
               nullptr);
  out.resize(done);
  return out;
}

inline std::vector<float> interleave(const std::vector<float>& mono, int channels) {
  std::vector<float> out;
  out.reserve(mono.size() * channels);
  for (float v : mono)
    for (int c = 0; c < channels; ++c) out.push_back(v);
  return out;
}

inline double rms(const float* p, size_t n) {
  double e = 0;
  for (size_t i = 0; i < n; ++i) e += static_cast<double>(p[i]) * p[i];
  return n ? std::sqrt(e / static_cast<double>(n)) : 0.0;
}

// Best normalised correlation of b against a over small shifts.
inline double best_correlation(const std::vector<float>& a, const std::vector<float>& b, int max_shift) {
  double best = -1;
  for (int shift = -max_shift; shift <= max_shift; ++shift) {
    double ab = 0, aa = 0, bb = 0;
    for (size_t i = 0; i < a.size(); ++i) {
      long j = static_cast<long>(i) + shift;
      if (j < 0 || j >= static_cast<long>(b.size())) continue;
      ab += static_cast<double>(a[i]) * b[static_cast<size_t>(j)];
      aa += static_cast<double>(a[i]) * a[i];
      bb += static_cast<double>(b[static_cast<size_t>(j)]) * b[static_cast<size_t>(j)];
    }
    if (aa > 0 && bb > 0) best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

using pravik::testing::TempDir;

struct RecordedEvent {
  std::string name;
  std::string window;
  nlohmann::json payload;
};

class EventLog {
 public:
  EventSink sink() {
    return [this](const commands::PageEvent& event, std::string_view window) {
      std::lock_guard l(m_);
      events_.push_back({event.name(), std::string(window), event.payload()});
    };
  }
  std::vector<RecordedEvent> named(const std::string& name) {
    std::lock_guard l(m_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
      if (e.name == name) out.push_back(e);
    return out;
  }

 private:
  std::mutex m_;
  std::vector<RecordedEvent> events_;
};

// An output whose mute state the test sets; counts the calls.
class ScriptedMuter final : public platform::audio::OutputMuter {
 public:
  std::optional<bool> muted = false;  // none: the state cannot be read
  bool set_fails = false;
  int queries = 0, sets = 0;
  std::optional<bool> query_muted() override {
    ++queries;
    return muted;
  }
  Status set_muted(bool m) override {
    ++sets;
    if (set_fails) return make_error("the tool failed");
    muted = m;
    return {};
  }
};

inline platform::audio::StreamConfig config(
    uint16_t channels, uint32_t rate, platform::audio::SampleFormat f = platform::audio::SampleFormat::F32) {
  return platform::audio::StreamConfig{channels, rate, std::nullopt, f};
}

// Resources resolve into the source tree (sounds) and the fetched model folder.
inline std::function<Result<std::filesystem::path>(std::string_view)> source_resources() {
  return [](std::string_view rel) -> Result<std::filesystem::path> {
    return std::filesystem::path(PRAVIK_SOURCE_DIR) / rel;
  };
}

inline bool silero_model_present() {
  return std::filesystem::exists(std::filesystem::path(PRAVIK_SOURCE_DIR) /
                                 "resources/models/silero_vad_v4.onnx");
}

}  // namespace pravik::audio::testing
