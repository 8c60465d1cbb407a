// Parakeet: loading the three graphs and the vocabulary, greedy transducer decoding over the
// encoder frames, the text clean-up and the word and sentence timings.
#include "onnx/parakeet/parakeet.h"

#include <fmt/format.h>

#include "base/log.h"
#include "base/utf8.h"

namespace pravik::onnx {

namespace {

constexpr float kFrameSeconds = 0.08f;
constexpr std::size_t kMaxSymbolsPerFrame = 10;
constexpr std::size_t kPadSamples = 4000;
constexpr std::string_view kWordMark = "\xE2\x96\x81";

OnnxStatus require_inputs(const OnnxSession& s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (!s.input(n)) return OnnxModelError::inference(fmt::format("Missing input: {}", n));
  return Unit{};
}

// The declared [S0, ?, S2] of a state input, as the [S0, 1, S2] zeros it starts from.
OnnxResult<std::vector<std::int64_t>> state_shape(const OnnxSession& joint, std::string_view name) {
  const ValueInfo* v = joint.input(name);
  if (!v) return OnnxModelError::inference(fmt::format("Missing input: {}", name));
  if (!v->is_tensor || v->shape.size() < 3)
    return OnnxModelError::inference(fmt::format("Failed to get tensor shape for {}", name));
  // A dynamic dimension cannot size the zeros the decoding starts from.
  if (v->shape[0] < 1 || v->shape[2] < 1)
    return OnnxModelError::inference(
        fmt::format("{} has a dynamic shape {}; fixed dimensions 0 and 2 are needed", name, v->debug()));
  return std::vector<std::int64_t>{v->shape[0], 1, v->shape[2]};
}

Ort::Value zeros(const std::vector<std::int64_t>& shape) {
  std::size_t n = 1;
  for (auto d : shape) n *= std::size_t(d);
  std::vector<float> z(n, 0.f);
  return tensor_f32(z, shape);
}

struct TokenTiming {
  std::string text;
  float start, end;
  bool blank;
};

bool starts_word(const std::string& t) {
  return (!t.empty() && t[0] == ' ') || t.rfind(kWordMark, 0) == 0;
}

}  // namespace

std::string parakeet_clean_text(std::string_view raw) {
  const std::u32string s = decode_utf8(raw);
  std::u32string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char32_t c = s[i];
    if (!is_unicode_space(c)) {
      out.push_back(c);
      continue;
    }
    if (i == 0) continue;                                        // \A\s
    if (i + 1 >= s.size() || !is_word_char(s[i + 1])) continue;  // \s\B
    out.push_back(U' ');                                         // (\s)\b
  }
  return encode_utf8(out);
}

std::vector<TranscriptionSegment> parakeet_sentences(std::span<const std::string> tokens,
                                                     std::span<const float> timestamps) {
  std::vector<TranscriptionSegment> sentences;
  const std::size_t m = std::min(tokens.size(), timestamps.size());
  if (m == 0) return sentences;
  std::vector<TokenTiming> timed;
  for (std::size_t i = 0; i < m; ++i) {
    const float start = timestamps[i];
    const float end = i + 1 < timestamps.size() ? timestamps[i + 1] : start + 0.05f;
    timed.push_back({tokens[i], start, end, trim_unicode(tokens[i]).empty()});
  }
  struct Word {
    std::string text;
    float start, end;
  };
  std::vector<Word> words;
  std::vector<const TokenTiming*> current;
  auto close_word = [&] {
    if (current.empty()) return;
    std::string text;
    for (auto* t : current) {
      std::string_view p = t->text;
      if (p.rfind(kWordMark, 0) == 0) {
        p.remove_prefix(kWordMark.size());
      } else if (!p.empty() && p[0] == ' ') {
        p.remove_prefix(1);
      }
      text += p;
    }
    std::string trimmed(trim_unicode(text));
    if (!trimmed.empty()) words.push_back({trimmed, current.front()->start, current.back()->end});
    current.clear();
  };
  for (auto& t : timed) {
    if (t.blank) continue;
    if (starts_word(t.text)) close_word();
    current.push_back(&t);
  }
  close_word();
  std::vector<const Word*> sentence;
  auto close_sentence = [&] {
    if (sentence.empty()) return;
    std::string text;
    for (auto* w : sentence) text += (text.empty() ? "" : " ") + w->text;
    if (!trim_unicode(text).empty())
      sentences.push_back({text, sentence.front()->start, sentence.back()->end});
    sentence.clear();
  };
  for (auto& w : words) {
    sentence.push_back(&w);
    if (w.text.find_first_of(".!?") != std::string::npos) close_sentence();
  }
  close_sentence();
  return sentences;
}

OnnxResult<ParakeetOnnxModel> parakeet_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<ParakeetOnnxModel> {
    const fs::path enc_path = model_file_name(folder, "encoder-model", Quantization::Int8);
    const fs::path joint_path = model_file_name(folder, "decoder_joint-model", Quantization::Int8);
    const fs::path pre_path = folder / "nemo128.onnx";
    auto encoder = create_onnx_session(enc_path);
    if (!encoder) return encoder.error();
    auto joint = create_onnx_session(joint_path);
    if (!joint) return joint.error();
    auto pre = create_onnx_session(pre_path);
    if (!pre) return pre.error();
    auto vocab = load_vocab_file(folder / "vocab.txt");
    if (!vocab) return vocab.error();
    if (!vocab->blank_id) return OnnxModelError::io("Missing <blk> token in vocabulary");
    // A graph of another model is refused here rather than failing inside every dictation.
    if (auto st = require_inputs(*pre, {"waveforms", "waveforms_lens"}); !st) return st.error();
    if (auto st = require_inputs(*encoder, {"audio_signal", "length"}); !st) return st.error();
    if (auto st = require_inputs(*joint, {"encoder_outputs", "targets", "target_length"}); !st)
      return st.error();
    auto s1 = state_shape(*joint, "input_states_1");
    if (!s1) return s1.error();
    auto s2 = state_shape(*joint, "input_states_2");
    if (!s2) return s2.error();
    if (const ValueInfo* out = joint->output("outputs"); out && out->is_tensor && !out->shape.empty()) {
      const std::int64_t last = out->shape.back();
      if (last > 0 && std::size_t(last) < vocab->texts.size())
        return OnnxModelError::inference(
            fmt::format("the decoder joint gives {} logits, fewer than the {} tokens of vocab.txt", last,
                        vocab->texts.size()));
    }
    ParakeetOnnxModel m{std::move(*encoder),
                        std::move(*joint),
                        std::move(*pre),
                        std::move(vocab->texts),
                        0,
                        std::int32_t(*vocab->blank_id),
                        std::move(*s1),
                        std::move(*s2)};
    m.vocab_size = m.vocabulary.size();
    log::info(kParakeetTarget, "Loaded vocabulary with {} tokens, blank_idx={}", m.vocab_size, m.blank_id);
    return m;
  });
}

OnnxResult<std::vector<ParakeetDecodeResult>> parakeet_transcribe(ParakeetOnnxModel& m,
                                                                  std::span<const float> waveforms,
                                                                  std::span<const std::int64_t> lengths) {
  return guarded([&]() -> OnnxResult<std::vector<ParakeetDecodeResult>> {
    const std::int64_t batch = std::int64_t(lengths.size());
    if (batch == 0) return std::vector<ParakeetDecodeResult>{};
    const std::int64_t n = std::int64_t(waveforms.size()) / batch;
    std::vector<NamedInput> pre_in;
    pre_in.push_back({"waveforms", tensor_f32(waveforms, {batch, n})});
    pre_in.push_back({"waveforms_lens", tensor_i64({lengths.begin(), lengths.end()}, {batch})});
    auto pre_out = m.preprocessor.run(pre_in);
    if (!pre_out) return pre_out.error();
    auto features = pre_out->take("features");
    if (!features) return OnnxModelError::inference("Missing output: features");
    auto features_lens = pre_out->take("features_lens");
    if (!features_lens) return OnnxModelError::inference("Missing output: features_lens");

    std::vector<NamedInput> enc_in;
    enc_in.push_back({"audio_signal", std::move(*features)});
    enc_in.push_back({"length", std::move(*features_lens)});
    auto enc_out = m.encoder.run(enc_in);
    if (!enc_out) return enc_out.error();
    Ort::Value* outputs_v = enc_out->find("outputs");
    if (!outputs_v) return OnnxModelError::inference("Missing output: outputs");
    Ort::Value* lens_v = enc_out->find("encoded_lengths");
    if (!lens_v) return OnnxModelError::inference("Missing output: encoded_lengths");
    auto outputs = read_f32(*outputs_v, "outputs");
    if (!outputs) return outputs.error();
    auto enc_lens = read_i64(*lens_v, "encoded_lengths");
    if (!enc_lens) return enc_lens.error();
    if (outputs->shape.size() != 3 || outputs->shape[0] < batch || std::int64_t(enc_lens->count) < batch)
      return OnnxModelError::inference(fmt::format(
          "encoder outputs have shape {}, expected [batch, width, frames]", shape_text(outputs->shape)));
    const std::size_t D = std::size_t(outputs->shape[1]), T = std::size_t(outputs->shape[2]);

    std::vector<ParakeetDecodeResult> results;
    std::vector<float> frames(T * D);
    std::vector<float> frame(D);
    const std::vector<std::int64_t> frame_shape{1, std::int64_t(D), 1}, one{1, 1}, len_shape{1};
    for (std::int64_t b = 0; b < batch; ++b) {
      // [D, T] to [T, D]: one frame is one row.
      const float* src = outputs->data + std::size_t(b) * D * T;
      for (std::size_t d = 0; d < D; ++d)
        for (std::size_t t = 0; t < T; ++t) frames[t * D + d] = src[d * T + t];
      const std::size_t length = std::size_t(std::clamp<std::int64_t>(enc_lens->data[b], 0, std::int64_t(T)));

      Ort::Value state1 = zeros(m.state1_shape), state2 = zeros(m.state2_shape);
      std::vector<std::size_t> tokens, token_frames;
      std::int32_t target = m.blank_id, target_len = 1;
      std::size_t t = 0, symbols = 0;
      while (t < length) {
        std::copy_n(frames.begin() + std::ptrdiff_t(t * D), D, frame.begin());
        std::vector<NamedInput> in;
        in.push_back({"encoder_outputs", tensor_view(std::span<float>(frame), frame_shape)});
        in.push_back({"targets", tensor_view(std::span<std::int32_t>(&target, 1), one)});
        in.push_back({"target_length", tensor_view(std::span<std::int32_t>(&target_len, 1), len_shape)});
        in.push_back({"input_states_1", std::move(state1)});
        in.push_back({"input_states_2", std::move(state2)});
        auto out = m.decoder_joint.run(in);
        state1 = std::move(in[3].value);
        state2 = std::move(in[4].value);
        if (!out) return out.error();
        Ort::Value* logits_v = out->find("outputs");
        if (!logits_v) return OnnxModelError::inference("Missing output: outputs");
        if (!out->find("output_states_1"))
          return OnnxModelError::inference("Missing output: output_states_1");
        if (!out->find("output_states_2"))
          return OnnxModelError::inference("Missing output: output_states_2");
        auto logits = read_f32(*logits_v, "outputs");
        if (!logits) return logits.error();
        const std::size_t count = std::min(logits->count, m.vocab_size);
        if (count == 0) return OnnxModelError::inference("the decoder joint gave no logits");
        // Among equal maxima the highest id wins.
        std::size_t k = 0;
        float best = logits->data[0];
        for (std::size_t i = 1; i < count; ++i)
          if (!(best > logits->data[i])) {
            best = logits->data[i];
            k = i;
          }
        if (std::int32_t(k) != m.blank_id) {
          state1 = std::move(*out->take("output_states_1"));
          state2 = std::move(*out->take("output_states_2"));
          tokens.push_back(k);
          token_frames.push_back(t);
          target = std::int32_t(k);
          if (++symbols >= kMaxSymbolsPerFrame) {
            ++t;
            symbols = 0;
          }
        } else {
          ++t;
          symbols = 0;
        }
      }
      ParakeetDecodeResult r;
      std::string raw;
      for (std::size_t i = 0; i < tokens.size(); ++i) {
        r.timestamps.push_back(float(token_frames[i]) * kFrameSeconds);
        r.tokens.push_back(m.vocabulary[tokens[i]]);
        raw += m.vocabulary[tokens[i]];
      }
      r.text = parakeet_clean_text(raw);
      results.push_back(std::move(r));
    }
    return results;
  });
}

OnnxResult<TranscriptionResult> parakeet_transcribe_text(ParakeetOnnxModel& m,
                                                         std::span<const float> samples) {
  std::vector<float> padded(kPadSamples + samples.size(), 0.f);
  std::copy(samples.begin(), samples.end(), padded.begin() + kPadSamples);
  const std::int64_t len = std::int64_t(padded.size());
  auto results = parakeet_transcribe(m, padded, std::span<const std::int64_t>(&len, 1));
  if (!results) return results.error();
  if (results->empty()) return OnnxModelError::inference("No transcription result returned");
  auto& r = results->front();
  auto segments = parakeet_sentences(r.tokens, r.timestamps);
  for (auto& s : segments) {
    s.start = std::max(s.start - 0.25f, 0.f);
    s.end = std::max(s.end - 0.25f, 0.f);
  }
  return TranscriptionResult{std::move(r.text), std::move(segments)};
}

}  // namespace pravik::onnx
