// What the trained-model tests and the word-error benches share: the samples of a 16-bit mono
// RIFF file, the words of a transcript and the word edit distance between two transcripts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace word_errors {

// 16-bit mono PCM of a RIFF file, found by walking its chunks, scaled by 1/32768 (empty on
// anything else).
inline std::vector<float> read_riff_pcm16(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    return out;
  for (size_t at = 12; at + 8 <= b.size();) {
    uint32_t n = 0;
    std::memcpy(&n, b.data() + at + 4, 4);
    if (std::memcmp(b.data() + at, "data", 4) == 0) {
      for (size_t i = at + 8; i + 1 < b.size() && i + 1 < at + 8 + n; i += 2) {
        int16_t v = 0;
        std::memcpy(&v, b.data() + i, 2);
        out.push_back(static_cast<float>(v) / 32768.0f);
      }
      break;
    }
    at += 8 + size_t{n} + (n & 1u);
  }
  return out;
}

inline std::vector<std::string> words_of(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> w;
  for (std::string x; in >> x;) w.push_back(x);
  return w;
}

// Substitutions, insertions and deletions that turn `a` into `b`.
inline size_t edit_distance(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<size_t> d(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) d[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t prev = d[0];
    d[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cur = d[j];
      d[j] = std::min({d[j] + 1, d[j - 1] + 1, prev + (a[i - 1] == b[j - 1] ? 0 : 1)});
      prev = cur;
    }
  }
  return d[b.size()];
}

}  // namespace word_errors
