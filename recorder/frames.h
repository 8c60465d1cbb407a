// `frames` (one picture of a recording as PNG) and `audio` (its sound as a WAV file for speech).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "recorder/options.h"

namespace recorder {

// The recording's guide folder: its extension replaced by "agent" (a GIF keeps its own: ".agent"
// is added).
std::filesystem::path guide_folder(const std::filesystem::path& recording);

// Writes one frame of the video as PNG: the given frame number (1 is the first) or the frame on
// screen at a moment (seconds); scaled to `width` when it is given, else to at most `max_width`
// when that is given.
pravik::Status save_frame(const std::string& video, std::optional<std::uint32_t> frame_number,
                          std::optional<double> at, int width, int max_width,
                          const std::filesystem::path& target);
// "frame-at-M.SS.T.png" for a moment in seconds.
std::string frame_file_name(double t);

int run_frames(const FramesOptions& options);
int run_audio(const AudioOptions& options);

}  // namespace recorder
