// What the family tests share when they hold the library to a PyTorch reference: the reference's
// files, the error measures, and a model and session loaded through the C interface.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/model.h"
#include "core/session.h"

namespace transcribe_test {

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
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The integer list under `key` in the reference's summary JSON.
inline std::vector<int32_t> json_ints(const std::string& json, const std::string& key) {
  std::vector<int32_t> out;
  const size_t k = json.find("\"" + key + "\": [");
  if (k == std::string::npos) return out;
  const size_t p = json.find('[', k) + 1;
  std::stringstream ss(json.substr(p, json.find(']', p) - p));
  std::string item;
  while (std::getline(ss, item, ','))
    if (item.find_first_not_of(' ') != std::string::npos) out.push_back(std::stoi(item));
  return out;
}

inline double json_number(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  return k == std::string::npos ? -1.0 : std::stod(json.substr(k + key.size() + 4));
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

inline std::vector<int32_t> session_ids(const transcribe_session& s) {
  std::vector<int32_t> ids;
  for (const auto& t : s.tokens) ids.push_back(t.id);
  return ids;
}

// A model and its session, freed together; `m()` and `s()` see the family's own records.
template <typename Model, typename Session>
struct LoadedAs {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  LoadedAs() = default;
  LoadedAs(const LoadedAs&) = delete;
  LoadedAs& operator=(const LoadedAs&) = delete;
  ~LoadedAs() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  Model& m() { return *static_cast<Model*>(model); }
  Session& s() { return *static_cast<Session*>(session); }
};

// Loads on the CPU with few threads: the suites run side by side under ctest.
template <typename Loaded>
int load(const std::string& path, Loaded& l, int threads = 2) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;
  return transcribe_session_init(l.model, &sp, &l.session);
}

}  // namespace transcribe_test
