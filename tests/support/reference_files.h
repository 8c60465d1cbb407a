// Readers of the files the reference tools write next to their test models (raw float dumps, token
// lists, the flat JSON summaries, the 16-bit test recordings) and the error measures that hold a
// result to them. Shared by the speech library's family tests, the ONNX tests and the application's
// tests over the same fixtures; tests/transcribe/reference_util.h adds the speech-library parts.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace reference_files {

// The whole file as floats (empty when it cannot be opened).
inline std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<float> v;
  if (!f) return v;
  f.seekg(0, std::ios::end);
  v.resize(static_cast<size_t>(f.tellg()) / sizeof(float));
  f.seekg(0);
  f.read(reinterpret_cast<char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
  return v;
}

inline std::string read_text(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline std::string read_line(const std::string& path) {
  std::ifstream f(path);
  std::string s;
  std::getline(f, s);
  return s;
}

// Whitespace-separated token ids.
inline std::vector<int32_t> read_ids(const std::string& path) {
  std::ifstream f(path);
  std::vector<int32_t> out;
  int32_t id = 0;
  while (f >> id) out.push_back(id);
  return out;
}

// 16-bit mono samples after a 44-byte header, as the shipped test recordings are written, scaled
// by 1/32768 as the reference tools read them.
inline std::vector<float> read_pcm16_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

// The integer list under `key` in a summary JSON; with `after`, the first such list after the key
// `after` (the summaries repeat names per run).
inline std::vector<int32_t> json_ints(const std::string& json, const std::string& key,
                                      const std::string& after = "") {
  std::vector<int32_t> out;
  const size_t from = after.empty() ? 0 : json.find("\"" + after + "\"");
  if (from == std::string::npos) return out;
  const size_t k = json.find("\"" + key + "\": [", from);
  if (k == std::string::npos) return out;
  const size_t p = json.find('[', k) + 1;
  std::stringstream ss(json.substr(p, json.find(']', p) - p));
  std::string item;
  while (std::getline(ss, item, ','))
    if (item.find_first_not_of(" \n") != std::string::npos) out.push_back(std::stoi(item));
  return out;
}

inline double json_number(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  return k == std::string::npos ? -1.0 : std::stod(json.substr(k + key.size() + 4));
}

inline int json_int(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  return k == std::string::npos ? -1 : std::stoi(json.substr(k + key.size() + 4));
}

inline bool json_bool(const std::string& json, const std::string& key) {
  return json.find("\"" + key + "\": true") != std::string::npos;
}

// The string under `key`, unescaped ("<missing>" when there is none). The tools' JSON escapes
// every non-ASCII character as \uXXXX, and those past the first plane as a surrogate pair.
inline std::string json_string(const std::string& json, const std::string& key) {
  const std::string head = "\"" + key + "\": \"";
  const size_t k = json.find(head);
  if (k == std::string::npos) return "<missing>";
  std::string out;
  const auto put = [&out](unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  };
  for (size_t p = k + head.size(); p < json.size() && json[p] != '"'; ++p) {
    if (json[p] != '\\') {
      out += json[p];
      continue;
    }
    const char e = json[++p];
    if (e == 'u') {
      unsigned cp = static_cast<unsigned>(std::stoul(json.substr(p + 1, 4), nullptr, 16));
      p += 4;
      if (cp >= 0xD800 && cp < 0xDC00 && json.compare(p + 1, 2, "\\u") == 0) {
        const unsigned lo = static_cast<unsigned>(std::stoul(json.substr(p + 3, 4), nullptr, 16));
        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
        p += 6;
      }
      put(cp);
    } else {
      out += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
    }
  }
  return out;
}

// Largest |got - want| relative to the largest magnitude of the reference; 1e9 when the lengths
// differ or there is no reference.
inline double rel_diff(const float* got, size_t n_got, const std::vector<float>& want) {
  if (n_got != want.size() || want.empty()) return 1e9;
  double scale = 0.0, diff = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return diff / std::max(scale, 1e-12);
}

inline double rel_diff(const std::vector<float>& got, const std::vector<float>& want) {
  return rel_diff(got.data(), got.size(), want);
}

// Largest |got - want| / max(1, |want|), and the relative L2 error.
struct Diff {
  double max_rel = 0.0;
  double rel_l2 = 0.0;
};

inline Diff compare(const float* got, const float* want, size_t n) {
  Diff d;
  double num = 0.0, den = 0.0;
  for (size_t i = 0; i < n; ++i) {
    const double e = static_cast<double>(got[i]) - want[i];
    d.max_rel = std::max(d.max_rel, std::abs(e) / std::max(1.0, std::abs(static_cast<double>(want[i]))));
    num += e * e;
    den += static_cast<double>(want[i]) * want[i];
  }
  d.rel_l2 = den > 0 ? std::sqrt(num / den) : std::sqrt(num);
  return d;
}

// Over the values both hold.
inline Diff compare(const std::vector<float>& got, const std::vector<float>& want) {
  return compare(got.data(), want.data(), std::min(got.size(), want.size()));
}

}  // namespace reference_files
