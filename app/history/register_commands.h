// Binds the history's page commands: paging, the saved mark, deletion, the audio file's path, the
// retry, the two retention settings; and, until their own subsystems arrive, the least of the
// commands the Dictation page needs from them (cloud_retry runs the local retry, get_stories and
// copy_story_images answer for dictations without screenshots, open_recordings_folder opens the
// folder). The HistoryManager and the TranscriptionManager are managed state.
#pragma once

#include "app/commands/registry.h"

namespace pravik::history {

void register_history_commands(commands::CommandRegistry& registry);

}  // namespace pravik::history
