// The runs that print to standard output and exit without a window (--list-devices,
// --list-models, --transcribe-file). The work is written against HeadlessServices so it runs
// the same on the real managers and in tests.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/audio/speech_spans.h"
#include "app/startup/cli_args.h"
#include "base/result.h"

namespace pravik::startup {

struct DeviceEntry {
  std::uint64_t index = 0;  // registry index, what --device-index takes
  std::string name;
  std::string description;
  std::string backend;
  std::uint64_t memory_total = 0;  // bytes
};

struct ModelEntry {
  std::string id;
  std::string name;
  bool downloaded = false;
  bool recommended = false;
  nlohmann::ordered_json record;  // the model's JSON form for --json
};

// What a headless run needs of the speech library, the model catalogue and the transcription
// manager.
class HeadlessServices {
 public:
  virtual ~HeadlessServices() = default;
  virtual std::vector<DeviceEntry> devices() = 0;
  virtual std::vector<ModelEntry> models() = 0;
  virtual std::string selected_model() = 0;
  virtual Status load_model(const std::string& id, std::optional<std::uint64_t> device_index) = 0;
  virtual bool engine_loaded_or_loading() = 0;
  virtual Result<std::string> transcribe(std::vector<float> samples) = 0;
  // The speech in the file's samples, which alone is transcribed; all of them unless overridden.
  virtual Result<std::vector<audio::SpeechSpan>> find_speech(const std::vector<float>& samples) {
    return std::vector<audio::SpeechSpan>{{0, samples.size()}};
  }
  virtual std::optional<std::string> bound_backend() = 0;
  virtual void unload() = 0;
};

// The run itself: 0 success, 1 a failure of the engine or the output, 2 a bad request or input.
int run_headless(const CliArgs& args, HeadlessServices& services, std::ostream& out, std::ostream& err);

// Builds the real services and runs; the engine is unloaded before returning.
int run_headless(const CliArgs& args);

}  // namespace pravik::startup
