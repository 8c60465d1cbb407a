// Shared pieces of the model tests: temporary folders, a recording event sink, an in-memory
// settings store, a tiny GGUF writer and a manager factory pointed at test folders.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "app/models/catalog.h"
#include "app/models/model_manager.h"

namespace pravik::testing {

namespace fs = std::filesystem;

inline fs::path make_temp_dir(const std::string& tag) {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() /
               ("pravik-models-" + tag + "-" + std::to_string(rd()) + std::to_string(::getpid()));
  fs::create_directories(p);
  return p;
}

inline void write_file(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << data;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::string pattern(std::size_t n, unsigned seed = 7) {
  std::string s(n, '\0');
  std::uint32_t x = seed;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = char(x >> 24);
  }
  return s;
}

struct Events {
  std::mutex mutex;
  std::vector<std::tuple<std::string, nlohmann::ordered_json, std::string>> list;
  models::EventSink sink() {
    return [this](std::string_view n, const nlohmann::ordered_json& p, std::string_view w) {
      std::lock_guard<std::mutex> lock(mutex);
      list.emplace_back(std::string(n), p, std::string(w));
    };
  }
  std::vector<std::string> names() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::string> out;
    for (auto& e : list) out.push_back(std::get<0>(e));
    return out;
  }
  int count(const std::string& name) {
    int n = 0;
    for (auto& e : names()) n += e == name;
    return n;
  }
  std::vector<nlohmann::ordered_json> payloads(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<nlohmann::ordered_json> out;
    for (auto& e : list)
      if (std::get<0>(e) == name) out.push_back(std::get<1>(e));
    return out;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex);
    list.clear();
  }
};

struct MemorySettings {
  std::mutex mutex;
  models::ModelSettings value;
  int writes = 0;
  models::SettingsAccess access() {
    return {[this] {
              std::lock_guard<std::mutex> lock(mutex);
              return value;
            },
            [this](const models::ModelSettings& s) {
              std::lock_guard<std::mutex> lock(mutex);
              value = s;
              ++writes;
            }};
  }
  models::ModelSettings get() {
    std::lock_guard<std::mutex> lock(mutex);
    return value;
  }
};

// Points HF_HOME at a folder for the life of the object.
class ScopedHfHome {
 public:
  explicit ScopedHfHome(const fs::path& p) {
    if (const char* old = std::getenv("HF_HOME")) old_ = old;
    ::setenv("HF_HOME", p.c_str(), 1);
  }
  ~ScopedHfHome() {
    if (old_)
      ::setenv("HF_HOME", old_->c_str(), 1);
    else
      ::unsetenv("HF_HOME");
  }

 private:
  std::optional<std::string> old_;
};

// Writes GGUF key-value heads: strings, scalars, arrays (nested ones too, to test refusal).
class GgufWriter {
 public:
  explicit GgufWriter(std::uint32_t version = 3) : version_(version) {}
  GgufWriter& str(const std::string& key, const std::string& v) {
    this->key(key, 8);
    string(body_, v);
    ++count_;
    return *this;
  }
  GgufWriter& u8(const std::string& key, std::uint8_t v) { return scalar(key, 0, v, 1); }
  GgufWriter& u16(const std::string& key, std::uint16_t v) { return scalar(key, 2, v, 2); }
  GgufWriter& u32(const std::string& key, std::uint32_t v) { return scalar(key, 4, v, 4); }
  GgufWriter& i32(const std::string& key, std::int32_t v) { return scalar(key, 5, std::uint32_t(v), 4); }
  GgufWriter& u64(const std::string& key, std::uint64_t v) { return scalar(key, 10, v, 8); }
  GgufWriter& boolean(const std::string& key, bool v) { return scalar(key, 7, v ? 1 : 0, 1); }
  GgufWriter& f32(const std::string& key, float v) {
    std::uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return scalar(key, 6, bits, 4);
  }
  GgufWriter& strings(const std::string& key, const std::vector<std::string>& v) {
    this->key(key, 9);
    put(body_, 8, 4);
    put(body_, v.size(), 8);
    for (const auto& s : v) string(body_, s);
    ++count_;
    return *this;
  }
  GgufWriter& ints(const std::string& key, const std::vector<std::int32_t>& v) {
    this->key(key, 9);
    put(body_, 5, 4);
    put(body_, v.size(), 8);
    for (auto x : v) put(body_, std::uint32_t(x), 4);
    ++count_;
    return *this;
  }
  GgufWriter& nested(const std::string& key) {
    this->key(key, 9);
    put(body_, 9, 4);  // array of arrays
    put(body_, 1, 8);
    put(body_, 4, 4);
    put(body_, 0, 8);
    ++count_;
    return *this;
  }
  GgufWriter& raw_type(const std::string& key, std::uint32_t type) {
    this->key(key, type);
    ++count_;
    return *this;
  }
  std::string bytes(std::optional<std::uint64_t> declared = std::nullopt) const {
    std::string out = "GGUF";
    put(out, version_, 4);
    put(out, 0, 8);
    put(out, declared.value_or(count_), 8);
    return out + body_;
  }

 private:
  static void put(std::string& s, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s += char((v >> (8 * i)) & 0xFF);
  }
  static void string(std::string& s, const std::string& v) {
    put(s, v.size(), 8);
    s += v;
  }
  void key(const std::string& k, std::uint32_t type) {
    string(body_, k);
    put(body_, type, 4);
  }
  GgufWriter& scalar(const std::string& key, std::uint32_t type, std::uint64_t v, int n) {
    this->key(key, type);
    put(body_, v, n);
    ++count_;
    return *this;
  }
  std::uint32_t version_;
  std::string body_;
  std::uint64_t count_ = 0;
};

}  // namespace pravik::testing
