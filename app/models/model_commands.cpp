// Model page commands. Downloads block the calling task until they end; a failed download is
// announced as "model-download-failed", a cancelled one is a success.
#include "app/models/model_commands.h"

#include <algorithm>

#include "app/commands/event_records.h"
#include "app/models/setup_model.h"
#include "base/log.h"

namespace pravik::models {
namespace {

constexpr std::string_view kTarget = log::app_target<"commands::models">;
constexpr std::string_view kSetupTarget = log::app_target<"brindlewave::setup_model">;

struct LoadingGuard {
  const EngineControl& e;
  ~LoadingGuard() {
    if (e.end_load) e.end_load();
  }
};

}  // namespace

nlohmann::ordered_json get_model_info(const ModelManager& m, const std::string& model_id) {
  auto info = m.get_model_info(model_id);
  return info ? pravik::models::to_json(*info) : nlohmann::ordered_json(nullptr);
}

nlohmann::ordered_json get_available_models(const ModelManager& m) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& info : m.get_available_models()) list.push_back(pravik::models::to_json(info));
  return list;
}

Status rescan_local_models(const std::shared_ptr<ModelManager>& m) {
  try {
    m->rescan();
  } catch (const std::exception& e) {
    return make_error(std::string("rescan task panicked: ") + e.what());
  }
  return {};
}

Status set_active_model(ModelManager& m, const EngineControl& engine, const std::string& id) {
  if (engine.try_begin_load && !engine.try_begin_load()) return make_error("Model load already in progress");
  LoadingGuard guard{engine};
  auto info = m.get_model_info(id);
  if (!info) return make_error("Model not found: " + id);
  if (!info->is_downloaded) return make_error("Model not downloaded: " + id);
  auto settings = m.load_settings();
  const auto kept_selected = settings.selected_model;
  const bool kept_onboarding = settings.onboarding_completed;
  settings.selected_model = id;
  settings.onboarding_completed = true;
  m.write_settings(settings);
  if (settings.unload_immediately) {
    m.emit<commands::ev::ModelStateChanged>(
        commands::ModelStateEvent{"selection_changed", id, info->name, std::nullopt});
    log::info(kTarget, "Model selection changed to {} (not loading — unload set to Immediately).", id);
    return {};
  }
  Status loaded = engine.load_model ? engine.load_model(id) : make_error("The speech engine is not ready");
  if (!loaded) {
    auto again = m.load_settings();
    again.selected_model = kept_selected;
    again.onboarding_completed = kept_onboarding;
    m.write_settings(again);
    return loaded;
  }
  return {};
}

std::string get_current_model(const ModelManager& m) {
  return m.load_settings().selected_model;
}

std::optional<std::string> get_transcription_model_status(const EngineControl& engine) {
  return engine.current_model ? engine.current_model() : std::nullopt;
}

bool is_model_loading(const EngineControl& engine) {
  return engine.is_loading ? engine.is_loading() : false;
}

Status download_model(ModelManager& m, const std::string& id) {
  auto st = m.download_model(id);
  if (st) return {};
  log::error(kTarget, "Model download failed for {}: {}", id, st.message());
  // A refused second request leaves the running download to report its own end.
  if (!pravik::models::is_already_downloading_error(st.error())) {
    m.announce_download_end(id, DownloadEnd::failed, st.message());
  }
  return st;
}

void cancel_download(ModelManager& m, const std::string& id) {
  cancel_download(m, models::fetcher().get(), id);
}

void cancel_download(ModelManager& m, models::Fetcher* f, const std::string& id) {
  if (f) {
    auto record = f->host().load_record();
    if (record && record->model == id) {
      log::info(kSetupTarget, "The person stopped set-up's download of {}; it is not picked up again", id);
      f->host().save_record(std::nullopt);
      f->host().announce(f->snapshot());
    }
  }
  m.cancel_download(id);
}

Status delete_model(ModelManager& m, const EngineControl& engine, const std::string& id) {
  // Refused before the selection changes: the model manager never deletes a model that downloads.
  if (m.holds_download(id))
    return make_error("Model " + id + " is being downloaded; cancel the download before deleting it");
  if (m.load_settings().selected_model == id) {
    if (engine.unload_model) engine.unload_model();
    auto s = m.load_settings();
    s.selected_model.clear();
    m.write_settings(s);
  }
  return m.delete_model(id);
}

int print_model_list(const ModelManager& m, bool json, std::ostream& out, std::ostream& err) {
  auto list = m.get_available_models();
  if (json) {
    std::string text;
    try {
      nlohmann::ordered_json arr = nlohmann::ordered_json::array();
      for (const auto& info : list) arr.push_back(pravik::models::to_json(info));
      text = arr.dump(2);
    } catch (const std::exception& e) {
      err << "error: failed to serialize models: " << e.what() << "\n";
      return 1;
    }
    out << text << "\n";
    return 0;
  }
  if (list.empty()) {
    out << "No models available.\n";
    return 0;
  }
  std::size_t width = 0;
  for (const auto& info : list) width = std::max(width, info.id.size());
  out << "Available models (\u2713 = installed):\n";
  for (const auto& info : list) {
    out << "  " << (info.is_downloaded ? "\u2713" : " ") << "  " << info.id
        << std::string(width - info.id.size(), ' ') << "  " << info.name;
    if (info.is_recommended) out << "  [recommended]";
    out << "\n";
  }
  return 0;
}

}  // namespace pravik::models
