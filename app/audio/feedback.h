// Feedback sounds: which file plays for the start and stop of a dictation (sound_file_path), and
// playing it on the chosen output device at the chosen volume, on the caller's thread or on a
// thread of its own. Decoding is libsndfile's; the output stream is the audio layer's.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/audio/audio_host.h"

namespace pravik::audio {

using ResourceResolver = std::function<Result<std::filesystem::path>(std::string_view relative)>;
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

// The file name of a theme's start or stop sound, "<theme>_start.wav" / "<theme>_stop.wav": the shipped
// sounds in resources/sounds/ and the person's own custom_start.wav and custom_stop.wav in the data
// folder are found by it.
std::string sound_file_name(std::string_view theme, bool stop);

// The sound for a theme ("marimba", "pop", "custom") and direction: the theme's own file when it
// exists (the custom files in the data folder, the shipped theme files in resources/sounds/), else
// "resources/sounds/tink.wav". None means no sound.
std::optional<std::filesystem::path> sound_file_path(const ResourceResolver& resources,
                                                     const DataDirResolver& data_dir, std::string_view theme,
                                                     bool stop);

struct PlaybackOptions {
  float volume = 1.0f;                       // clamped to [0, 1]
  std::optional<std::string> output_device;  // none or "Default": the system default
  // When set and raised, the play goes silent and ends at the device's next buffer.
  std::shared_ptr<std::atomic<bool>> cut{};
  // The input being recorded: a sound that would play on the output this input records itself
  // is not played, so it cannot end up in the recording.
  std::optional<platform::audio::DeviceId> recording_input{};
};

// Plays the file and returns when it has been played.
Status play_feedback_sound(platform::audio::Host& host, const PlaybackOptions& options,
                           const std::filesystem::path& path);

// Runs play_feedback_sound and logs its failure.
void play_sound_blocking(platform::audio::Host& host, const PlaybackOptions& options,
                         const std::filesystem::path& path);
void play_sound_detached(std::shared_ptr<platform::audio::Host> host, PlaybackOptions options,
                         std::filesystem::path path);

}  // namespace pravik::audio
