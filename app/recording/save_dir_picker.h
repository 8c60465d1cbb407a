// The folder picker behind choose_video_save_dir: the shell's folder chooser, shown on the main
// thread; the caller (a command task, never the main thread) waits for its one answer.
#pragma once

#include <filesystem>
#include <optional>

#include "app/recording/video_settings.h"
#include "base/result.h"

namespace pravik::recording {

// The chosen folder, nothing when the picker was closed without a choice, or "channel closed" when
// the picker could not be shown or went away without answering.
Result<std::optional<std::filesystem::path>> pick_save_folder(
    const std::optional<std::filesystem::path>& start);

// Answers every picker still on screen as closed without a choice; the program calls it as it quits.
void cancel_open_pickers();

// Where Save puts recordings: the settings' folder, else "Pravik" in the desktop's videos folder.
std::optional<std::filesystem::path> recordings_save_dir(const VideoSettings& s);

}  // namespace pravik::recording
