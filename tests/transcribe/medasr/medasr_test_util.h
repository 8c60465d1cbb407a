// Helpers of the MedASR tests: the fixture folder the set-up test writes, the reference's files,
// loading through the C interface and the encoder graph over given features.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "core/session.h"
#include "core/threads.h"
#include "medasr.h"

namespace md_test {

namespace md = transcribe::medasr;
using transcribe_test::LogCapture;

inline std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/medasr_fixtures/" + name;
}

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

struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  md::MedAsrModel& m() { return *static_cast<md::MedAsrModel*>(model); }
  md::MedAsrSession& s() { return *static_cast<md::MedAsrSession*>(session); }
};

inline int load(const std::string& path, Loaded& l, int threads = 2) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = threads;  // the suites run side by side under ctest
  return transcribe_session_init(l.model, &sp, &l.session);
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

// The encoder graph alone over frame-major features (B = 1): its CTC logits, T2 x vocab.
inline int encoder_pass(Loaded& l, const std::vector<float>& mel, std::vector<float>& logits) {
  const md::MedAsrModel& m = l.m();
  const auto& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(mel.size() / static_cast<size_t>(hp.num_mels));
  ggml_init_params ip{4u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  md::EncoderGraph g = md::build_encoder_graph(ctx, m.weights, hp, T, m.backend_name.c_str(), 1, false);
  int rc = 4;
  std::vector<ggml_backend*> backends = m.backends.backends;
  ggml_backend_sched* sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
  if (g.graph != nullptr && sched != nullptr && ggml_backend_sched_alloc_graph(sched, g.graph)) {
    ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
    std::vector<int32_t> pos(static_cast<size_t>(g.t2));
    for (size_t i = 0; i < pos.size(); ++i) pos[i] = static_cast<int32_t>(i);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
    for (size_t i = 0; i < g.bn_scale.size(); ++i) {
      ggml_backend_tensor_set(g.bn_scale[i], m.weights.bn_scale[i].data(), 0,
                              m.weights.bn_scale[i].size() * sizeof(float));
      ggml_backend_tensor_set(g.bn_shift[i], m.weights.bn_shift[i].data(), 0,
                              m.weights.bn_shift[i].size() * sizeof(float));
    }
    transcribe::set_backend_threads(sched, 2);
    if (ggml_backend_sched_graph_compute(sched, g.graph) == GGML_STATUS_SUCCESS) {
      logits.resize(static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(g.t2));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
      rc = 0;
    }
  }
  if (sched != nullptr) ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return rc;
}

}  // namespace md_test
