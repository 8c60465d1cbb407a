// Helpers of the SenseVoice tests: the fixture folder the set-up test writes, the reference's
// files, a log capture, loading through the C interface and the encoder graph over given features.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "core/session.h"
#include "core/threads.h"
#include "sensevoice.h"

namespace sv_test {

namespace sv = transcribe::sensevoice;

inline std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/sensevoice_fixtures/" + name;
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

inline double json_number(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  return k == std::string::npos ? -1.0 : std::stod(json.substr(k + key.size() + 4));
}

using transcribe_test::LogCapture;

struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  sv::SenseVoiceModel& m() { return *static_cast<sv::SenseVoiceModel*>(model); }
  sv::SenseVoiceSession& s() { return *static_cast<sv::SenseVoiceSession*>(session); }
};

inline int load(const std::string& path, Loaded& l) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;  // the suites run side by side under ctest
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

// The encoder graph alone over the reference's own features: its tp-norm output and log-probabilities.
inline int encoder_pass(Loaded& l, const std::vector<float>& feats, const char* language, uint32_t itn,
                        std::vector<float>& enc, std::vector<float>& log_probs) {
  const sv::SenseVoiceModel& m = l.m();
  const auto& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(feats.size() / static_cast<size_t>(hp.d_input));
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  sv::EncoderGraph g = sv::build_encoder_graph(ctx, m.weights, hp, T, 1, false);
  int rc = 4;
  std::vector<ggml_backend*> backends = m.backends.backends;
  ggml_backend_sched* sched =
      ggml_backend_sched_new(backends.data(), nullptr, static_cast<int>(backends.size()), 8192, false, true);
  if (g.graph != nullptr && sched != nullptr) {
    ggml_set_output(g.tp_norm_out);
    if (ggml_backend_sched_alloc_graph(sched, g.graph)) {
      ggml_backend_tensor_set(g.features, feats.data(), 0, feats.size() * sizeof(float));
      const int32_t lid = sv::language_prefix_id(hp, language), ee[2] = {1, 2};
      transcribe_run_params p = transcribe::default_run_params();
      p.itn = itn;
      const int32_t tn = sv::textnorm_prefix_id(hp, &p);
      ggml_backend_tensor_set(g.lid_idx, &lid, 0, 4);
      ggml_backend_tensor_set(g.event_emo_idx, ee, 0, 8);
      ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, 4);
      std::vector<float> pos;
      transcribe::blocks::sinusoid_position_table(pos, hp.d_input, T + 4);
      ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(float));
      transcribe::set_backend_threads(sched, 2);
      if (ggml_backend_sched_graph_compute(sched, g.graph) == GGML_STATUS_SUCCESS) {
        enc.resize(static_cast<size_t>(hp.d_model) * static_cast<size_t>(T + 4));
        log_probs.resize(static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(T + 4));
        ggml_backend_tensor_get(g.tp_norm_out, enc.data(), 0, enc.size() * sizeof(float));
        ggml_backend_tensor_get(g.log_probs, log_probs.data(), 0, log_probs.size() * sizeof(float));
        rc = 0;
      }
    }
  }
  if (sched != nullptr) ggml_backend_sched_free(sched);
  ggml_free(ctx);
  return rc;
}

}  // namespace sv_test
