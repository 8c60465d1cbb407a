// `frames` (one picture of a recording as PNG) and `audio` (its sound as a WAV file for speech).
#pragma once

#include <filesystem>

#include "recorder/options.h"

namespace recorder {

// The recording's guide folder: its extension replaced by "agent" (a GIF keeps its own: ".agent"
// is added).
std::filesystem::path guide_folder(const std::filesystem::path& recording);

int run_frames(const FramesOptions& options);
int run_audio(const AudioOptions& options);

}  // namespace recorder
