// Builds WAV files in memory for tests: any rate, channel count, width and format tag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

inline void put16(std::vector<std::uint8_t>& b, std::uint16_t v) {
  b.push_back(std::uint8_t(v));
  b.push_back(std::uint8_t(v >> 8));
}
inline void put32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(std::uint8_t(v >> (8 * i)));
}

struct WavBuild {
  std::uint32_t rate = 16000;
  std::uint16_t channels = 1;
  std::uint16_t bits = 16;
  std::uint16_t tag = 1;  // 1 PCM, 3 float
  std::vector<std::uint8_t> data;
  std::int64_t declared_data = -1;  // -1: the real length
  bool extra_chunk = false;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E'};
    if (extra_chunk) {
      b.insert(b.end(), {'L', 'I', 'S', 'T'});
      put32(b, 3);
      b.insert(b.end(), {'a', 'b', 'c', 0});  // odd length, padded
    }
    b.insert(b.end(), {'f', 'm', 't', ' '});
    put32(b, 16);
    put16(b, tag);
    put16(b, channels);
    put32(b, rate);
    put32(b, rate * channels * bits / 8);
    put16(b, std::uint16_t(channels * bits / 8));
    put16(b, bits);
    b.insert(b.end(), {'d', 'a', 't', 'a'});
    put32(b, declared_data < 0 ? std::uint32_t(data.size()) : std::uint32_t(declared_data));
    b.insert(b.end(), data.begin(), data.end());
    std::uint32_t riff = std::uint32_t(b.size() - 8);
    for (int i = 0; i < 4; ++i) b[4 + i] = std::uint8_t(riff >> (8 * i));
    return b;
  }
};

inline std::vector<std::uint8_t> pcm16(const std::vector<std::int16_t>& samples) {
  std::vector<std::uint8_t> b;
  for (auto s : samples) put16(b, std::uint16_t(s));
  return b;
}

inline void write_bytes(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
