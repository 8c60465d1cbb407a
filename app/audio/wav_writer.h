// The WAV files of dictations: 16 kHz mono 16-bit PCM with the canonical 44-byte header. Files are
// private to the user (0600) and written whole or not at all: the samples go to a temporary file in
// the same folder, which is renamed into place only when complete and never over an existing file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "base/result.h"

namespace pravik::audio {

// s * 32767 truncated toward zero, saturated to -32768..32767; NaN becomes 0.
int16_t float_to_pcm16(float s);

// Writes the samples to `path`. Fails (writing nothing) when `path` already exists.
Status save_wav(const std::filesystem::path& path, const std::vector<float>& samples);

// Reads the file back; fails with "WAV sample count mismatch: expected {e}, got {a}" when the data
// chunk holds another number of sample frames.
Status verify_wav(const std::filesystem::path& path, uint64_t expected_samples);

// Creates the recordings folder (and its parents) when missing; the folder itself gets mode 0700.
Status ensure_recordings_dir(const std::filesystem::path& dir);

// "vakro-{unix_seconds}.wav" in `dir`, or "vakro-{unix_seconds}-{n}.wav" (n = 2, 3, ...) when that
// name is taken, so two dictations in one second keep both files.
std::filesystem::path unused_recording_path(const std::filesystem::path& dir, int64_t unix_seconds);

// save_wav under the first unused recording name; answers the path written.
Result<std::filesystem::path> save_recording_wav(const std::filesystem::path& dir, int64_t unix_seconds,
                                                 const std::vector<float>& samples);

}  // namespace pravik::audio
