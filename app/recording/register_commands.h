// The page commands of the video settings and of the recorder's device list, and the start of the
// recordings sweep.
#pragma once

#include <filesystem>
#include <functional>

#include "app/commands/registry.h"
#include "app/recording/video_settings.h"

namespace pravik::recording {

void register_recording_commands(commands::CommandRegistry& r);
// Starts the sweep thread over the recordings folder.
// `transcribe_later` starts the transcript and guide of each recording the sweep keeps.
void start_recordings_store(std::function<void(const std::filesystem::path&)> transcribe_later = {});

// The refusal of set_video_option: `fps cannot be Some("45")`, `fps cannot be None`.
std::string option_refusal(const std::string& name, const std::optional<std::string>& value);
// The change set_video_option makes, or its refusal; applied to `s` only when accepted.
Status apply_video_option(VideoSettings& s, const std::string& name, const std::optional<std::string>& value);

}  // namespace pravik::recording
