// The screen-recording preferences, kept as "brindlewave-video.json" in the application data folder
// and held in memory after the first read. Every change is one load, change and save under one lock,
// so no change is lost and two saves never interleave; the file is replaced whole (temporary file,
// flush, rename) so a crash never leaves it half-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

#include "base/result.h"

namespace pravik::recording {

// The settings file's name; start-up's rescue of damaged settings files looks for it too.
inline constexpr const char* kVideoSettingsFile = "brindlewave-video.json";

enum class RecordingMode { instant, studio };

std::string mode_name(RecordingMode mode);
std::optional<RecordingMode> mode_from(const std::string& name);
// Page values: an unknown word is refused.
void from_json(const nlohmann::json& j, RecordingMode& mode);
void to_json(nlohmann::json& j, RecordingMode mode);

struct VideoSettings {
  RecordingMode mode = RecordingMode::instant;
  std::string source = "screen";
  std::optional<std::uint32_t> instant_keep_days = 1;
  std::optional<std::uint32_t> studio_keep_days = 30;
  bool transcribe = true;
  std::optional<std::string> save_dir;
  std::optional<std::pair<double, double>> bar_position;
  bool system_sound = false;
  bool keys = false;
  bool camera = false;
  std::optional<std::string> camera_device;
  std::optional<double> camera_width;
  std::string camera_size = "medium";
  std::string camera_shape = "circle";
  std::optional<std::pair<double, double>> camera_spot;
  std::optional<std::string> microphone;
  bool mic_off = false;
  std::uint32_t fps = 30;
  bool half_size = false;

  friend bool operator==(const VideoSettings&, const VideoSettings&) = default;
};

// The record as one JSON object with the keys in the file's order.
nlohmann::ordered_json to_json(const VideoSettings& s);
// The file's text: pretty-printed, two spaces, no line feed after the closing brace.
std::string serialize(const VideoSettings& s);
// Reads a file's text with the migrations of old keys; any unreadable value gives the defaults.
VideoSettings parse_video_settings(const std::string& text);

class VideoSettingsStore {
 public:
  // `folder` answers the application data folder, or an error when it cannot be had.
  explicit VideoSettingsStore(std::function<Result<std::filesystem::path>()> folder);

  VideoSettings load();
  // Writes the record and makes it the current one. A write the disk refused leaves the current
  // record as the file holds it, and its error says the change was not kept.
  Status save(const VideoSettings& s);
  // Load, change, save under the one lock. `change` returns false to leave everything as it was;
  // so does a save that failed (logged).
  bool change(const std::function<bool(VideoSettings&)>& change);
  // The same, for commands that must say so: the error of a save that failed.
  Status change_saved(const std::function<bool(VideoSettings&)>& change);

 private:
  VideoSettings load_locked();
  Status save_locked(const VideoSettings& s);
  std::function<Result<std::filesystem::path>()> folder_;
  std::mutex mutex_;
  std::optional<VideoSettings> slot_;
};

// The process-wide store in the application data folder.
VideoSettingsStore& video_settings_store();

}  // namespace pravik::recording
