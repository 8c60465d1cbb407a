// Helpers of the GigaAM tests: the fixture folder the set-up test writes, the reference's files,
// loading through the C interface and the encoder graph over given features.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>

#include <string>
#include <vector>

#include "../family_suite.h"
#include "core/session.h"
#include "core/threads.h"
#include "gigaam.h"

namespace gg_test {

namespace gg = transcribe::gigaam;

inline std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("gigaam", name);
}

using namespace transcribe_test::suite;
using transcribe_test::load;
using Loaded = transcribe_test::LoadedAs<gg::GigaamModel, gg::GigaamSession>;

// The encoder graph alone over mel-major features (B = 1): its frames, T_enc x d_model.
inline int encoder_pass(Loaded& l, const std::vector<float>& mel, std::vector<float>& enc) {
  const gg::GigaamModel& m = l.m();
  const auto& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(mel.size() / static_cast<size_t>(hp.fe.num_mels));
  ggml_init_params ip{4u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  gg::EncoderGraph g = gg::build_encoder_graph(ctx, m.weights, hp, T, m.backend_name.c_str(), 1, false);
  std::vector<float> out;
  if (g.graph != nullptr)
    out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.encoded,
                                                [&] {
                                                  ggml_backend_tensor_set(g.mel_in, mel.data(), 0,
                                                                          mel.size() * sizeof(float));
                                                  transcribe_test::upload_positions(g.positions, g.t_enc);
                                                },
                                                {8192, 2});
  ggml_free(ctx);
  if (out.empty()) return 4;
  enc = transcribe_test::first_values(std::move(out),
                                      static_cast<size_t>(hp.d_model) * static_cast<size_t>(g.t_enc));
  return 0;
}

}  // namespace gg_test
