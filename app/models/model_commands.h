// The model page commands as plain typed functions: listing, rescan, choosing the active model,
// status queries, download, cancel and delete, and the headless model listing. They act on the
// ModelManager and, where a model is loaded or unloaded, on the engine through EngineControl.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>

#include "app/models/model_manager.h"
#include "app/models/setup_model.h"
#include "base/result.h"

namespace pravik::models {

using pravik::models::ModelManager;

// What these commands need of the transcription manager.
struct EngineControl {
  // Sets the loading flag when it is clear and answers true; answers false when a load holds it.
  std::function<bool()> try_begin_load;
  // Clears the loading flag and wakes its waiters.
  std::function<void()> end_load;
  std::function<Status(const std::string& model_id)> load_model;
  std::function<void()> unload_model;
  std::function<std::optional<std::string>()> current_model;
  std::function<bool()> is_loading;
};

// get_model_info: the record as JSON, or null for an unknown id.
nlohmann::ordered_json get_model_info(const ModelManager& m, const std::string& model_id);
nlohmann::ordered_json get_available_models(const ModelManager& m);
Status rescan_local_models(const std::shared_ptr<ModelManager>& m);

Status set_active_model(ModelManager& m, const EngineControl& engine, const std::string& model_id);
std::string get_current_model(const ModelManager& m);
std::optional<std::string> get_transcription_model_status(const EngineControl& engine);
// True while a model load is under way.
bool is_model_loading(const EngineControl& engine);

Status download_model(ModelManager& m, const std::string& model_id);
// Takes the model out of set-up's hands (the process-wide Fetcher when none is given) and cancels.
void cancel_download(ModelManager& m, const std::string& model_id);
void cancel_download(ModelManager& m, models::Fetcher* setup, const std::string& model_id);
Status delete_model(ModelManager& m, const EngineControl& engine, const std::string& model_id);

// The headless --list-models output; answers the exit status (0, or 1 when the JSON cannot be
// written).
int print_model_list(const ModelManager& m, bool json, std::ostream& out, std::ostream& err);

}  // namespace pravik::models
