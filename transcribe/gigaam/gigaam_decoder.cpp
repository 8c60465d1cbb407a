// The GigaAM heads, decoded greedily on the host from the encoder frames and the float copies of
// the head weights. The transducer projects every frame's encoder half of the joint at once and
// scores up to 32 frames in one product while the predictor output stays the same, which is
// what long runs of blank frames cost; the result equals frame-by-frame greedy decoding.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "blocks/host_gemm.h"
#include "core/dump.h"
#include "core/log.h"
#include "gigaam.h"

namespace transcribe::gigaam {

namespace {

constexpr int32_t kJointBlock = 32;

float sigmoid(float z) {
  return 1.0f / (1.0f + std::exp(-z));
}

// Lowest index of the largest value; a NaN never wins.
int32_t argmax(const float* v, int32_t n) {
  int32_t best = 0;
  for (int32_t i = 1; i < n; ++i)
    if (v[i] > v[best]) best = i;
  return best;
}

// The predictor: stacked LSTM layers, each fed the layer below's output.
struct Predictor {
  const HostHead& head;
  int32_t H;
  size_t L;
  std::vector<std::vector<float>> h, c, h_next, c_next;
  std::vector<float> gates, zero;

  Predictor(const HostHead& hh, int32_t hidden)
      : head(hh),
        H(hidden),
        L(hh.wx.size()),
        h(L, std::vector<float>(static_cast<size_t>(hidden), 0.0f)),
        c(h),
        h_next(h),
        c_next(h),
        gates(4 * static_cast<size_t>(hidden)),
        zero(static_cast<size_t>(hidden), 0.0f) {}

  // One step from the committed state into the proposed one; returns the top layer's output.
  const float* step(int32_t token) {
    const float* x =
        token < 0 ? zero.data() : head.embed.data() + static_cast<size_t>(token) * static_cast<size_t>(H);
    for (size_t l = 0; l < L; ++l) {
      lstm_step(x, h[l].data(), c[l].data(), head.wx[l].data(), head.wh[l].data(), head.bias[l].data(), H,
                h_next[l].data(), c_next[l].data(), gates.data());
      x = h_next[l].data();
    }
    return x;
  }
  void commit() {
    h.swap(h_next);
    c.swap(c_next);
    // The proposal stays readable: the committed state equals it now.
    h_next = h;
    c_next = c;
  }
  const float* output() const { return h_next[L - 1].data(); }
};

}  // namespace

void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh,
               const float* bias, int32_t H, float* h_out, float* c_out, float* g) {
  std::memcpy(g, bias, sizeof(float) * 4 * static_cast<size_t>(H));
  blocks::host_sgemv(4 * H, H, 1.0f, wx, x, 1.0f, g);
  blocks::host_sgemv(4 * H, H, 1.0f, wh, h, 1.0f, g);
  for (int32_t k = 0; k < H; ++k) {
    const float i = sigmoid(g[k]), f = sigmoid(g[H + k]), u = std::tanh(g[2 * H + k]),
                o = sigmoid(g[3 * H + k]);
    c_out[k] = f * c[k] + i * u;
    h_out[k] = o * std::tanh(c_out[k]);
  }
}

int decode_rnnt(const HostHead& head, const Hparams& hp, const float* enc, int32_t T, int32_t max_symbols,
                std::vector<int32_t>& tokens, std::vector<int32_t>& frames) {
  tokens.clear();
  frames.clear();
  if (enc == nullptr || T <= 0 || head.wx.empty()) return TRANSCRIBE_OK;
  const int32_t D = hp.d_model, J = hp.joint_hidden, V = hp.joint_n_classes, blank = V - 1;
  const size_t j = static_cast<size_t>(J), v = static_cast<size_t>(V);

  std::vector<float> E(static_cast<size_t>(T) * j);
  blocks::host_sgemm_nt(T, J, D, 1.0f, enc, head.joint_enc_w.data(), 0.0f, E.data());
  for (int32_t t = 0; t < T; ++t)
    for (size_t u = 0; u < j; ++u) E[static_cast<size_t>(t) * j + u] += head.joint_enc_b[u];

  Predictor pred(head, hp.pred_hidden);
  std::vector<float> P(j), hidden(static_cast<size_t>(kJointBlock) * j),
      logits(static_cast<size_t>(kJointBlock) * v);
  const auto project_pred = [&](const float* h) {
    std::memcpy(P.data(), head.joint_pred_b.data(), sizeof(float) * j);
    blocks::host_sgemv(J, hp.pred_hidden, 1.0f, head.joint_pred_w.data(), h, 1.0f, P.data());
  };
  // Logits of encoder frame t against the current P into row r of the block buffers.
  const auto hidden_row = [&](int32_t t, size_t r) {
    const float* e = E.data() + static_cast<size_t>(t) * j;
    float* hr = hidden.data() + r * j;
    for (size_t u = 0; u < j; ++u) hr[u] = std::max(0.0f, e[u] + P[u]);
  };
  const auto biased_argmax = [&](size_t r) {
    float* lr = logits.data() + r * v;
    for (size_t c = 0; c < v; ++c) lr[c] += head.joint_out_b[c];
    return argmax(lr, V);
  };

  pred.step(-1);
  bool need_step = false;
  int32_t t = 0;
  while (t < T) {
    if (need_step) {
      pred.step(tokens.back());
      need_step = false;
    }
    project_pred(pred.output());
    const int32_t n = std::min(T - t, kJointBlock);
    for (int32_t r = 0; r < n; ++r) hidden_row(t + r, static_cast<size_t>(r));
    blocks::host_sgemm_nt(n, V, J, 1.0f, hidden.data(), head.joint_out_w.data(), 0.0f, logits.data());
    int32_t first = -1, id = blank;
    for (int32_t r = 0; r < n && first < 0; ++r) {
      const int32_t k = biased_argmax(static_cast<size_t>(r));
      if (k != blank) {
        first = r;
        id = k;
      }
    }
    if (first < 0) {
      t += n;
      continue;
    }
    t += first;
    tokens.push_back(id);
    frames.push_back(t);
    pred.commit();
    if (max_symbols == 1) {
      ++t;
      need_step = true;
      continue;
    }
    int32_t count = 1;
    for (;;) {
      project_pred(pred.step(tokens.back()));
      hidden_row(t, 0);
      blocks::host_sgemv(V, J, 1.0f, head.joint_out_w.data(), hidden.data(), 0.0f, logits.data());
      const int32_t k = biased_argmax(0);
      if (k == blank) {
        ++t;  // the proposal already belongs to the last token
        break;
      }
      tokens.push_back(k);
      frames.push_back(t);
      pred.commit();
      ++count;
      if (max_symbols >= 1 && count >= max_symbols) {
        ++t;
        need_step = true;
        break;
      }
    }
  }
  return TRANSCRIBE_OK;
}

int decode_ctc(const HostHead& head, const Hparams& hp, const float* enc, int32_t T,
               std::vector<int32_t>& tokens, std::vector<int32_t>& frames) {
  tokens.clear();
  frames.clear();
  if (enc == nullptr || T <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const int32_t D = hp.d_model, V = hp.ctc_num_classes;
  if (D <= 0 || V <= 0) return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  const size_t v = static_cast<size_t>(V);
  if (head.ctc_w.size() != static_cast<size_t>(D) * v || head.ctc_b.size() != v) {
    log_printf(
        LOG_ERROR,
        "gigaam decoder (ctc): host head shape mismatch (ctc_w=%zu expected=%d, ctc_b=%zu expected=%d)",
        head.ctc_w.size(), D * V, head.ctc_b.size(), V);
    return TRANSCRIBE_ERR_INVALID_ARGUMENT;
  }
  std::vector<float> lp(static_cast<size_t>(T) * v);
  blocks::host_sgemm_nt(T, V, D, 1.0f, enc, head.ctc_w.data(), 0.0f, lp.data());
  for (int32_t t = 0; t < T; ++t)
    for (size_t c = 0; c < v; ++c) lp[static_cast<size_t>(t) * v + c] += head.ctc_b[c];
  const int64_t shape[2] = {T, V};
  if (dump_enabled())
    dump_host_f32("ctc.logits.raw", lp.data(), static_cast<int64_t>(lp.size()), shape, 2,
                  "decoder.ctc.logits_raw");
  for (int32_t t = 0; t < T; ++t) {
    float* row = lp.data() + static_cast<size_t>(t) * v;
    const float m = *std::max_element(row, row + v);
    double s = 0.0;
    for (size_t c = 0; c < v; ++c) s += std::exp(static_cast<double>(row[c] - m));
    const float shift = m + static_cast<float>(std::log(s));
    for (size_t c = 0; c < v; ++c) row[c] -= shift;
  }
  if (dump_enabled())
    dump_host_f32("ctc.log_probs", lp.data(), static_cast<int64_t>(lp.size()), shape, 2,
                  "decoder.ctc.log_probs");
  const int32_t blank = V - 1;
  int32_t prev = -1;
  for (int32_t t = 0; t < T; ++t) {
    const int32_t id = argmax(lp.data() + static_cast<size_t>(t) * v, V);
    if (id != prev && id != blank) {
      tokens.push_back(id);
      frames.push_back(t);
    }
    prev = id;
  }
  return TRANSCRIBE_OK;
}

}  // namespace transcribe::gigaam
