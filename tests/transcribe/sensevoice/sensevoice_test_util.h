// Helpers of the SenseVoice tests: the fixture folder the set-up test writes, the reference's
// files, a log capture, loading through the C interface and the encoder graph over given features.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <string>
#include <vector>

#include "../family_suite.h"
#include "core/session.h"
#include "core/threads.h"
#include "sensevoice.h"

namespace sv_test {

namespace sv = transcribe::sensevoice;

inline std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("sensevoice", name);
}

using namespace transcribe_test::suite;
using transcribe_test::load;
using Loaded = transcribe_test::LoadedAs<sv::SenseVoiceModel, sv::SenseVoiceSession>;

// The encoder graph alone over the reference's own features: its tp-norm output and log-probabilities.
inline int encoder_pass(Loaded& l, const std::vector<float>& feats, const char* language, uint32_t itn,
                        std::vector<float>& enc, std::vector<float>& log_probs) {
  const sv::SenseVoiceModel& m = l.m();
  const auto& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(feats.size() / static_cast<size_t>(hp.d_input));
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  sv::EncoderGraph g = sv::build_encoder_graph(ctx, m.weights, hp, T, 1, false);
  std::vector<std::vector<float>> out;
  if (g.graph != nullptr)
    out = transcribe_test::compute_graph(
        m.backends.backends, g.graph, {g.tp_norm_out, g.log_probs},
        [&] {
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
        },
        {8192, 2});
  ggml_free(ctx);
  if (out.empty()) return 4;
  enc = transcribe_test::first_values(std::move(out[0]),
                                      static_cast<size_t>(hp.d_model) * static_cast<size_t>(T + 4));
  log_probs = transcribe_test::first_values(std::move(out[1]),
                                            static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(T + 4));
  return 0;
}

}  // namespace sv_test
