// The selected model is not on disk: the test the dictation uses to choose between the pill's
// "model missing" and "no model" notices, and the pill's two commands (download it again, open
// the settings where speech models are chosen).
#pragma once

#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/models/model_manager.h"

namespace pravik::models {

// The window operations these commands drive.
struct PillUi {
  std::function<void()> hide_recording_overlay;
  std::function<void(const std::string& route, const std::string& section)> open_main_at_route;
};

// The selected model when it is a hub model that is neither on disk, downloading nor custom.
std::optional<models::ModelInfo> find_missing_model(const models::ModelManager* manager);

void open_speech_models(const PillUi& ui);

// Starts the download of the missing model on a thread of its own and answers at once; the
// returned future (invalid when nothing was started) ends with the download.
std::shared_future<void> download_missing_model_from_pill(
    const std::shared_ptr<models::ModelManager>& manager, const PillUi& ui);

}  // namespace pravik::models
