// The unsaved recordings in the folder "videos" of the application data folder, each with its side
// paths, and the sweep that runs at launch and then every 24 hours: it joins recordings left in
// pieces and deletes unsaved ones past their keep days. The recording being made and the one on the
// card are asked for again before each candidate, so a recording started during a pass is never
// recovered or deleted under its recorder.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/recording/recorder_program.h"
#include "app/recording/video_settings.h"
#include "base/result.h"

namespace pravik::recording {

using KeepDays = std::optional<std::uint32_t>;  // none: kept for good

// "<rec>.events.json", "<rec>.edit.json", "<rec>.media", the transcript file, the guide folder.
std::vector<std::filesystem::path> recordings_store_paths(const std::filesystem::path& recording);
std::filesystem::path guide_dir(const std::filesystem::path& recording);
std::filesystem::path transcript_path(const std::filesystem::path& recording);
bool is_recording_video(const std::filesystem::path& path);
bool belongs_to_recording(const std::filesystem::path& path, const std::filesystem::path& recording);
bool is_past_keep_days(std::chrono::system_clock::time_point now, const std::filesystem::path& path,
                       KeepDays keep);
bool has_instant_marker(const std::filesystem::path& recording);

struct SweepHooks {
  // The recording being made and the one on the card, read afresh at every call.
  std::function<std::vector<std::filesystem::path>()> protected_recordings;
  std::function<Result<std::vector<std::filesystem::path>>()> pinned_clip_files;
  std::function<Result<Kept>(const std::filesystem::path&)> recover;
  std::function<void(const std::filesystem::path&)> camera_filmed_marker;
  std::function<void(const std::filesystem::path&)> transcribe_later;
  std::function<void()> queue_kept_notice;
  std::function<VideoSettings()> settings;
  std::function<std::chrono::system_clock::time_point()> now;
};

// One pass over the folder; the data folder's "videos" when `videos` is empty.
void sweep_pass(const std::optional<std::filesystem::path>& videos, const SweepHooks& hooks);
// Starts the sweep thread: a pass at once, then one every 24 hours.
void start_recordings_sweep(SweepHooks hooks);

}  // namespace pravik::recording
