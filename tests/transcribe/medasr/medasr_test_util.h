// Helpers of the MedASR tests: the fixture folder the set-up test writes, the reference's files,
// loading through the C interface and the encoder graph over given features.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <string>
#include <vector>

#include "../family_suite.h"
#include "core/session.h"
#include "core/threads.h"
#include "medasr.h"

namespace md_test {

namespace md = transcribe::medasr;

inline std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("medasr", name);
}

using namespace transcribe_test::suite;
using transcribe_test::load;
using Loaded = transcribe_test::LoadedAs<md::MedAsrModel, md::MedAsrSession>;

// The encoder graph alone over frame-major features (B = 1): its CTC logits, T2 x vocab.
inline int encoder_pass(Loaded& l, const std::vector<float>& mel, std::vector<float>& logits) {
  const md::MedAsrModel& m = l.m();
  const auto& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(mel.size() / static_cast<size_t>(hp.fe.num_mels));
  ggml_init_params ip{4u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  md::EncoderGraph g = md::build_encoder_graph(ctx, m.weights, hp, T, m.backend_name.c_str(), 1, false);
  std::vector<float> out;
  if (g.graph != nullptr)
    out = transcribe_test::compute_graph_output(
        m.backends.backends, g.graph, g.logits,
        [&] {
          ggml_backend_tensor_set(g.mel, mel.data(), 0, mel.size() * sizeof(float));
          transcribe_test::upload_positions(g.positions, g.t2);
          for (size_t i = 0; i < g.bn_scale.size(); ++i) {
            ggml_backend_tensor_set(g.bn_scale[i], m.weights.bn_scale[i].data(), 0,
                                    m.weights.bn_scale[i].size() * sizeof(float));
            ggml_backend_tensor_set(g.bn_shift[i], m.weights.bn_shift[i].data(), 0,
                                    m.weights.bn_shift[i].size() * sizeof(float));
          }
        },
        {8192, 2});
  ggml_free(ctx);
  if (out.empty()) return 4;
  logits = transcribe_test::first_values(std::move(out),
                                         static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(g.t2));
  return 0;
}

}  // namespace md_test
