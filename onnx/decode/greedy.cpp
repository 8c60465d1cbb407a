// Greedy step, greedy CTC and the SentencePiece joiner.
#include "onnx/decode/greedy.h"

#include <algorithm>

#include "base/log.h"
#include "onnx/decode/tokens.h"

namespace pravik::onnx {

namespace {
// Strictly greater replaces, so the first maximum wins and NaN is never chosen.
std::size_t argmax_first(const float* row, std::size_t n) {
  float best = -std::numeric_limits<float>::infinity();
  std::size_t k = 0;
  for (std::size_t i = 0; i < n; ++i)
    if (row[i] > best) {
      best = row[i];
      k = i;
    }
  return k;
}
}  // namespace

GreedyChoice greedy_step(GreedyState& st, std::span<const float> scores) {
  const std::size_t token = argmax_first(scores.data(), scores.size());
  if (token == st.end_id) return {false, token};
  if (token == st.last) {
    ++st.count;
    if (st.count > st.max_repeats) {
      log::warn(kGreedyTarget, "Greedy decode: token {} repeated {} consecutive times, stopping", token,
                st.count);
      return {false, token};
    }
  } else {
    st.count = 1;
  }
  st.last = token;
  return {true, token};
}

CtcResult ctc_greedy_decode(const CtcScores& s, std::size_t valid, std::size_t blank) {
  CtcResult r;
  valid = std::min(valid, s.frames);
  std::size_t prev = std::numeric_limits<std::size_t>::max();
  for (std::size_t t = 0; t < valid; ++t) {
    const std::size_t k = argmax_first(s.data + t * s.frame_stride, s.vocab);
    if (k != blank && k != prev) {
      r.ids.push_back(k);
      r.frames.push_back(t);
    }
    prev = k;
  }
  return r;
}

std::string sentencepiece_decode(std::span<const std::string> pieces) {
  std::string text;
  for (auto& p : pieces) text += replace_all(p, "\xE2\x96\x81", " ");
  return replace_all(std::string(trim_unicode(text)), " '", "'");
}

}  // namespace pravik::onnx
