// The cloud's place in the running program: its neighbours filled from the managers, the
// dictation's cloud hooks, the application events it listens to, and the start-up thread.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "app/commands/page_events.h"
#include "app/dictation/services.h"

namespace pravik::models {
class ModelManager;
}
namespace pravik::transcription {
class TranscriptionManager;
}

namespace pravik::cloud {

// Installs the neighbours (the secret store is the desktop's; addresses from "service-settings.json";
// an extra trust file only from PRAVIK_CLOUD_TEST_CA, which tests set, and only in a build made with
// PRAVIK_TEST_SWITCHES, as builds with the tests are), reads the borrowed-minutes
// marker and starts the thread that reads the key.
void start_cloud(std::shared_ptr<models::ModelManager> models,
                 std::shared_ptr<transcription::TranscriptionManager> transcription);

// The dictation's hooks into the cloud.
dictation::CloudHooks dictation_cloud_hooks();

// Every application event passes here; the cloud acts on the model manager's.
void note_app_event(const commands::PageEvent& event);

// The main window gained the focus: the next dictation tries the cloud again.
void main_window_focused();

}  // namespace pravik::cloud
