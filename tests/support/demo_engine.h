// The speech engine over the shipped demo model, for the tests and benches that transcribe for
// real: a model manager on its own models folder and a transcription manager that keeps the model
// loaded and sends its events nowhere.
#pragma once

#include <filesystem>
#include <memory>

#include "app/models/model_manager.h"
#include "app/settings/settings.h"
#include "app/transcription/transcription_manager.h"
#include "base/result.h"

namespace pravik::testing {

struct DemoEngine {
  std::shared_ptr<models::ModelManager> models;
  std::shared_ptr<transcription::TranscriptionManager> engine;
};

inline Result<DemoEngine> make_demo_engine(const std::filesystem::path& models_dir,
                                           const std::filesystem::path& resources) {
  std::filesystem::create_directories(models_dir);
  models::ModelManagerOptions options;
  options.models_dir = models_dir;
  options.resource_dir = resources;
  options.settings.load = [] { return models::ModelSettings{"pravik-demo-en", true, false}; };
  options.settings.write = [](const models::ModelSettings&) {};
  auto mm = models::ModelManager::create(std::move(options));
  if (!mm) return mm.error();
  transcription::TranscriptionHooks th;
  th.start_watcher = false;
  th.load_settings = [] {
    settings::AppSettings s;
    s.selected_model = "pravik-demo-en";
    s.model_unload_timeout = settings::ModelUnloadTimeout::never;
    return s;
  };
  th.events = [](const commands::PageEvent&, std::string_view) {};
  DemoEngine d;
  d.models = *mm;
  d.engine = transcription::TranscriptionManager::create(d.models, th);
  return d;
}

}  // namespace pravik::testing
