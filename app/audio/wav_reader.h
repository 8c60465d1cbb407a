// Reads WAV files from disk: the header (rate, channels, sample width and kind) and all samples as
// 32-bit floats. Used for stored dictation audio, transcripts of recordings and the headless run.
// Files come from outside, so every length is checked against what the file really holds.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::audio {

enum class SampleFormat { Int, Float };

struct WavSpec {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint16_t bits_per_sample = 0;
  SampleFormat format = SampleFormat::Int;
};

// "Int" or "Float".
const char* sample_format_name(SampleFormat format);

struct WavInfo {
  WavSpec spec;
  std::uint64_t data_offset = 0;  // where the samples start in the file
  std::uint64_t data_bytes = 0;   // bytes of samples, clipped to what the file holds
};

// The chunks before the samples are looked for in the first kMaxHeaderBytes of a file, and at most
// kMaxSampleBytes of samples are read (more than nine hours of 16 kHz mono 16-bit speech).
inline constexpr std::uint64_t kMaxHeaderBytes = std::uint64_t(1) << 20;
inline constexpr std::uint64_t kMaxSampleBytes = std::uint64_t(1) << 30;

// Parses RIFF/WAVE headers from bytes (a whole file or at least up to the data chunk).
Result<WavInfo> parse_wav_header(std::span<const std::uint8_t> bytes, std::uint64_t file_size);
// Reading from a path refuses anything but a regular file (a folder, a FIFO, a device).
Result<WavInfo> read_wav_header(const std::filesystem::path& path);

// Decodes samples of 16-bit or 8-bit integer WAV data (16-bit divided by 32767, 8-bit centred on 128).
// A header that claims more data than the file holds is an error (a truncated file).
Result<std::vector<float>> decode_wav_samples(std::span<const std::uint8_t> bytes);

inline constexpr std::uint32_t kSpeechRate = 16000;

// All samples of the file as speech takes them: one channel (several are averaged) at 16 kHz
// (another rate is converted; one below 1 kHz or above 768 kHz is refused); refuses files whose
// samples take more than kMaxSampleBytes.
Result<std::vector<float>> read_wav_samples(const std::filesystem::path& path);

}  // namespace pravik::audio
