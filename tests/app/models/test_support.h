// Shared pieces of the model tests: temporary folders, a recording event sink, an in-memory
// settings store, a tiny GGUF writer, a tiny older-format Whisper file and a manager factory
// pointed at test folders.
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
    return [this](const commands::PageEvent& e, std::string_view w) {
      std::lock_guard<std::mutex> lock(mutex);
      list.emplace_back(e.name(), e.ordered(), std::string(w));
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
  // A tensor record and its data (F32 by default: four bytes an element, zeros).
  GgufWriter& tensor(const std::string& name, const std::vector<std::uint64_t>& dims, std::uint32_t type = 0,
                     std::optional<std::uint64_t> data_bytes = std::nullopt) {
    std::uint64_t elements = 1;
    for (auto d : dims) elements *= d;
    tensors_.push_back({name, dims, type, data_bytes.value_or(elements * 4)});
    return *this;
  }
  GgufWriter& alignment(std::uint32_t a) {
    alignment_ = a;
    return u32("general.alignment", a);
  }
  // The whole file; without tensors, only the head.
  std::string bytes(std::optional<std::uint64_t> declared = std::nullopt) const {
    std::string out = "GGUF";
    put(out, version_, 4);
    put(out, tensors_.size(), 8);
    put(out, declared.value_or(count_), 8);
    out += body_;
    if (tensors_.empty()) return out;
    std::uint64_t offset = 0;
    for (const auto& t : tensors_) {
      string(out, t.name);
      put(out, t.dims.size(), 4);
      for (auto d : t.dims) put(out, d, 8);
      put(out, t.type, 4);
      put(out, offset, 8);
      offset += (t.data_bytes + alignment_ - 1) / alignment_ * alignment_;
    }
    out.resize((out.size() + alignment_ - 1) / alignment_ * alignment_, '\0');
    return out + std::string(offset, '\0');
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
  struct Tensor {
    std::string name;
    std::vector<std::uint64_t> dims;
    std::uint32_t type;
    std::uint64_t data_bytes;
  };
  std::uint32_t version_;
  std::string body_;
  std::uint64_t count_ = 0;
  std::vector<Tensor> tensors_;
  std::uint64_t alignment_ = 32;
};

// The smallest file of the older single-file Whisper format ("lmgg"): a Whisper-shaped header
// (80 mels, the multilingual vocabulary size), the mel filter bank, one token and one F32
// tensor of four elements. `tensors` repeats that tensor.
inline std::string legacy_whisper_bytes(int tensors = 1) {
  std::string out;
  auto i32 = [&](std::int32_t v) {
    for (int i = 0; i < 4; ++i) out += char((std::uint32_t(v) >> (8 * i)) & 0xFF);
  };
  i32(0x67676D6C);
  for (std::int32_t v : {51865, 1500, 4, 1, 1, 448, 4, 1, 1, 80, 1}) i32(v);
  i32(80);
  i32(201);
  out += std::string(80 * 201 * 4, '\0');
  i32(1);
  i32(1);
  out += "a";
  for (int t = 0; t < tensors; ++t) {
    i32(1);  // dimensions
    i32(10);
    i32(0);  // F32
    i32(4);
    out += "encoder.ln";
    out += std::string(16, '\0');
  }
  return out;
}

}  // namespace pravik::testing
