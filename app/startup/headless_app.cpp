// The headless run on the real managers: the model registry, the transcription manager and the
// speech library's device list. No display, window or single-instance service is involved.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/config/app_dirs.h"
#include "app/models/model_manager.h"
#include "app/settings/settings.h"
#include "app/startup/headless.h"
#include "app/startup/resources.h"
#include "app/transcription/speech_binding.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"

namespace pravik::startup {
namespace {

class AppServices : public HeadlessServices {
 public:
  AppServices(std::shared_ptr<models::ModelManager> models,
              std::shared_ptr<transcription::TranscriptionManager> tm)
      : models_(std::move(models)), tm_(std::move(tm)) {}

  std::vector<DeviceEntry> devices() override {
    std::vector<DeviceEntry> out;
    for (const auto& d : transcription::list_compute_devices()) {
      out.push_back({d.index.value_or(0), d.name, d.description, d.backend, d.memory_total});
    }
    return out;
  }
  std::vector<ModelEntry> models() override {
    std::vector<ModelEntry> out;
    for (const auto& m : models_->get_available_models()) {
      out.push_back({m.id, m.name, m.is_downloaded, m.is_recommended, models::to_json(m)});
    }
    return out;
  }
  std::string selected_model() override { return settings::load_settings().selected_model; }
  Status load_model(const std::string& id, std::optional<std::uint64_t> device_index) override {
    return tm_->load_model(id, device_index);
  }
  bool engine_loaded_or_loading() override { return tm_->is_loaded_or_loading(); }
  Result<std::string> transcribe(std::vector<float> samples) override {
    return tm_->transcribe_samples(std::move(samples));
  }
  Result<std::vector<audio::SpeechSpan>> find_speech(const std::vector<float>& samples) override {
    return audio::find_speech_as_set(samples);
  }
  std::optional<std::string> bound_backend() override { return tm_->bound_backend_name(); }
  void unload() override { tm_->unload_model(); }

 private:
  std::shared_ptr<models::ModelManager> models_;
  std::shared_ptr<transcription::TranscriptionManager> tm_;
};

}  // namespace

int run_headless(const CliArgs& args) {
  models::ModelManagerOptions options;
  options.resource_dir = resource_dir();
  options.settings.load = [] {
    auto s = settings::load_settings();
    return models::ModelSettings{s.selected_model, s.onboarding_completed,
                                 s.model_unload_timeout == settings::ModelUnloadTimeout::immediately};
  };
  options.settings.write = [](const models::ModelSettings& m) {
    auto written = settings::update_settings([&](settings::AppSettings& s) -> Status {
      s.selected_model = m.selected_model;
      return {};
    });
    if (!written) log::warn(log::kAppTarget, "The model choice could not be saved: {}", written.message());
  };
  auto models = models::ModelManager::create(std::move(options));
  if (!models) {
    std::fprintf(stderr, "Failed to initialize model manager: %s\n", models.message().c_str());
    return 1;
  }
  transcription::init_speech_library();
  transcription::TranscriptionHooks hooks;
  hooks.start_watcher = false;  // a headless run ends long before any idle limit
  auto tm = transcription::TranscriptionManager::create(*models, hooks);
  tm->apply_accelerator_settings();

  AppServices services(*models, tm);
  int rc = run_headless(args, services, std::cout, std::cerr);
  tm->unload_model();
  std::cout.flush();
  return rc;
}

}  // namespace pravik::startup
