// GigaAM loading and transcription.
#include "onnx/gigaam/gigaam.h"

#include <fmt/format.h>

#include "base/log.h"
#include "onnx/decode/greedy.h"

namespace pravik::onnx {

FbankConfig gigaam_features() {
  FbankConfig c;
  c.f_max = 8000.f;
  c.n_mels = 64;
  c.frame_length = 320;
  c.hop = 160;
  c.sample_rate = 16000;
  c.f_min = 0;
  c.hann = true;
  c.snip_edges = false;
  c.normalized = true;
  return c;
}

OnnxResult<GigaamOnnxModel> gigaam_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<GigaamOnnxModel> {
    const fs::path model = model_file_name(folder, "model", Quantization::Int8);
    const fs::path vocab_path = folder / "vocab.txt";
    std::error_code ec;
    if (!fs::exists(model, ec)) return OnnxModelError::model_not_found(model);
    if (!fs::exists(vocab_path, ec)) return OnnxModelError::model_not_found(vocab_path);
    log::info(kGigaamTarget, "Loading GigaAM model from {}", model.string());
    auto session = create_onnx_session(model);
    if (!session) return session.error();
    auto vocab = load_vocab_file(vocab_path);
    if (!vocab) return vocab.error();
    for (auto name : {"features", "feature_lengths"})
      if (!session->input(name)) return OnnxModelError::inference(fmt::format("Missing input: {}", name));
    if (session->outputs().empty()) return OnnxModelError::inference("the GigaAM graph declares no output");
    const std::int64_t blank =
        vocab->blank_id ? std::int64_t(*vocab->blank_id) : std::int64_t(vocab->texts.size());
    // Scores over fewer classes than the vocabulary mean another model's graph.
    const ValueInfo& out = session->outputs().front();
    if (out.is_tensor && out.shape.size() == 3 && out.shape[2] > 0 &&
        std::size_t(out.shape[2]) < vocab->texts.size())
      return OnnxModelError::inference(fmt::format(
          "the graph scores {} classes, fewer than the {} of vocab.txt", out.shape[2], vocab->texts.size()));
    GigaamOnnxModel m{std::move(*session), std::move(vocab->texts), gigaam_features(), blank};
    log::info(kGigaamTarget, "Loaded vocabulary with {} tokens, blank_idx={}", m.vocabulary.size(),
              m.blank_id);
    return m;
  });
}

OnnxResult<TranscriptionResult> gigaam_transcribe(GigaamOnnxModel& m, std::span<const float> samples) {
  return guarded([&]() -> OnnxResult<TranscriptionResult> {
    if (samples.size() < m.features.frame_length) return TranscriptionResult{};
    Matrix f = compute_fbank(samples, m.features);
    log::debug(kGigaamTarget, "Mel spectrogram shape: [{}, {}]", f.rows, f.cols);
    std::vector<float> transposed(f.rows * f.cols);
    for (std::size_t t = 0; t < f.rows; ++t)
      for (std::size_t c = 0; c < f.cols; ++c) transposed[c * f.rows + t] = f.data[t * f.cols + c];
    const std::vector<std::int64_t> shape{1, std::int64_t(f.cols), std::int64_t(f.rows)}, len_shape{1};
    std::int64_t length = std::int64_t(f.rows);
    std::vector<NamedInput> in;
    in.push_back({"features", tensor_view(std::span<float>(transposed), shape)});
    in.push_back({"feature_lengths", tensor_view(std::span<std::int64_t>(&length, 1), len_shape)});
    auto out = m.session.run(in);
    if (!out) return out.error();
    const std::string& name = m.session.outputs().front().name;
    Ort::Value* v = out->find(name);
    if (!v) return OnnxModelError::inference(fmt::format("Missing output: {}", name));
    auto lp = read_f32(*v, name);
    if (!lp) return lp.error();
    if (lp->shape.size() != 3)
      return OnnxModelError::inference(
          fmt::format("ShapeError/IncompatibleShape: expected 3 dimensions, got {}", shape_text(lp->shape)));
    log::debug(kGigaamTarget, "Log probs shape: {}", shape_text(lp->shape));
    if (lp->shape[0] < 1 || lp->shape[2] < 1) return TranscriptionResult{};
    CtcScores s{lp->data, std::size_t(lp->shape[1]), std::size_t(lp->shape[2]), std::size_t(lp->shape[2])};
    auto decoded = ctc_greedy_decode(s, s.frames, std::size_t(m.blank_id));
    std::vector<std::string> pieces;
    for (std::size_t id : decoded.ids) {
      if (id >= m.vocabulary.size()) continue;
      if (m.vocabulary[id] == "<unk>") continue;
      pieces.push_back(m.vocabulary[id]);
    }
    return TranscriptionResult{sentencepiece_decode(pieces), std::nullopt};
  });
}

}  // namespace pravik::onnx
