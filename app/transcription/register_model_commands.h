// Binds the model page commands into the command registry, and adapts the application's settings
// record and transcription manager to what the model code asks of them.
#pragma once

#include <memory>

#include "app/commands/registry.h"
#include "app/models/missing_model.h"
#include "app/models/model_commands.h"
#include "app/transcription/transcription_manager.h"

namespace pravik::models {

// The model code's view of the settings record: selected_model, onboarding_completed and whether
// model_unload_timeout is "immediately". Writes change only those fields, under the settings lock.
pravik::models::SettingsAccess app_model_settings();

EngineControl engine_control(std::shared_ptr<transcription::TranscriptionManager> manager);

// The commands reach ModelManager and TranscriptionManager as managed state; the pill commands
// drive the windows through `pill`.
void register_model_commands(commands::CommandRegistry& registry, models::PillUi pill);

}  // namespace pravik::models
