// The speech engine over one model, for the tests and benches that transcribe for real: a model
// manager on its own models folder and a transcription manager that keeps the model loaded, watches
// nothing and sends its events nowhere. By default the model is the shipped demo model.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "app/models/model_manager.h"
#include "app/settings/settings.h"
#include "app/transcription/transcription_manager.h"
#include "base/result.h"

namespace pravik::testing {

struct TestEngine {
  std::shared_ptr<models::ModelManager> models;
  std::shared_ptr<transcription::TranscriptionManager> engine;
  // The settings the engine reads, for the pieces made over it (the live preview, the dictation).
  std::function<settings::AppSettings()> load_settings;
};

// What differs from one engine to the next.
struct EngineSetup {
  std::string model_id = "pravik-demo-en";
  // Copied into the models folder as <model_id>.gguf; none for a model the resources ship.
  std::filesystem::path model_file;
  // The selected model and the unload timeout are set over these.
  settings::AppSettings settings;
  std::chrono::milliseconds turn_wait_limit = transcription::TranscriptionHooks{}.turn_wait_limit;
};

inline Result<TestEngine> make_test_engine(const std::filesystem::path& models_dir,
                                           const std::filesystem::path& resources, EngineSetup setup = {}) {
  std::error_code ec;
  std::filesystem::create_directories(models_dir, ec);
  if (!setup.model_file.empty() && !ec)
    std::filesystem::copy_file(setup.model_file, models_dir / (setup.model_id + ".gguf"), ec);
  if (ec) return make_error("cannot put the test model in " + models_dir.string() + ": " + ec.message());
  models::ModelManagerOptions options;
  options.models_dir = models_dir;
  options.resource_dir = resources;
  options.settings.load = [id = setup.model_id] { return models::ModelSettings{id, true, false}; };
  options.settings.write = [](const models::ModelSettings&) {};
  auto mm = models::ModelManager::create(std::move(options));
  if (!mm) return mm.error();
  settings::AppSettings s = std::move(setup.settings);
  s.selected_model = setup.model_id;
  s.model_unload_timeout = settings::ModelUnloadTimeout::never;
  transcription::TranscriptionHooks th;
  th.start_watcher = false;
  th.load_settings = [s] { return s; };
  th.events = [](const commands::PageEvent&, std::string_view) {};
  th.turn_wait_limit = setup.turn_wait_limit;
  TestEngine t;
  t.models = *mm;
  t.load_settings = th.load_settings;
  t.engine = transcription::TranscriptionManager::create(t.models, std::move(th));
  return t;
}

inline Result<TestEngine> make_demo_engine(const std::filesystem::path& models_dir,
                                           const std::filesystem::path& resources) {
  return make_test_engine(models_dir, resources);
}

}  // namespace pravik::testing
