// Canary loading (its own vocabulary format), prompt, greedy decoding and text.
#include "onnx/canary/canary.h"

#include <fmt/format.h>

#include "base/log.h"
#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"

namespace pravik::onnx {

namespace {

std::string ids_text(const std::vector<std::int64_t>& ids) {
  std::string s = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) s += (i ? ", " : "") + std::to_string(ids[i]);
  return s + "]";
}

OnnxStatus require_inputs(const OnnxSession& s, std::initializer_list<std::string_view> names) {
  for (auto n : names)
    if (!s.input(n)) return OnnxModelError::inference(fmt::format("Missing input: {}", n));
  return Unit{};
}

}  // namespace

OnnxResult<CanaryVocabulary> parse_canary_vocab(std::string_view text) {
  CanaryVocabulary v;
  std::size_t line_no = 0, start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    ++line_no;
    start = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    line = trim_unicode(line);
    if (line.empty()) continue;
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos)
      return OnnxModelError::config(fmt::format("Invalid vocab line {}: missing space separator", line_no));
    const std::string token(line.substr(0, sp));
    std::string_view id_text = line.substr(sp + 1);
    std::int64_t id = 0;
    std::string_view digits = id_text;
    bool neg = false;
    if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
      neg = digits[0] == '-';
      digits.remove_prefix(1);
    }
    bool ok = !digits.empty();
    std::uint64_t u = 0;
    for (char c : digits) {
      if (c < '0' || c > '9' || u > (std::uint64_t(INT64_MAX) + 1 - std::uint64_t(c - '0')) / 10) {
        ok = false;
        break;
      }
      u = u * 10 + std::uint64_t(c - '0');
    }
    if (ok && (neg ? u > std::uint64_t(INT64_MAX) + 1 : u > std::uint64_t(INT64_MAX))) ok = false;
    if (!ok) {
      const char* reason =
          digits.empty() ? "cannot parse integer from empty string" : "invalid digit found in string";
      return OnnxModelError::config(fmt::format("Invalid token ID on line {}: {}", line_no, reason));
    }
    id = neg ? std::int64_t(0 - u) : std::int64_t(u);
    if (auto old = v.id_to_text.find(id); old != v.id_to_text.end()) v.text_to_id.erase(old->second);
    if (auto old = v.text_to_id.find(token); old != v.text_to_id.end()) v.id_to_text.erase(old->second);
    v.id_to_text[id] = token;
    v.text_to_id[token] = id;
  }
  auto eos = v.text_to_id.find("<|endoftext|>");
  if (eos == v.text_to_id.end())
    return OnnxModelError::config("Vocabulary missing required <|endoftext|> token");
  v.eos_id = eos->second;
  return v;
}

OnnxResult<CanaryOnnxModel> canary_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<CanaryOnnxModel> {
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return OnnxModelError::model_not_found(folder);
    const auto start = std::chrono::steady_clock::now();
    const fs::path pre_path = folder / "nemo128.onnx";
    log::info(kCanaryTarget, "Loading Canary preprocessor from {}", pre_path.string());
    auto pre = create_onnx_session(pre_path);
    if (!pre) return pre.error();
    const fs::path enc_path = model_file_name(folder, "encoder-model", Quantization::Int8);
    log::info(kCanaryTarget, "Loading Canary encoder from {}", enc_path.string());
    auto enc = create_onnx_session(enc_path);
    if (!enc) return enc.error();
    const fs::path dec_path = model_file_name(folder, "decoder-model", Quantization::Int8);
    log::info(kCanaryTarget, "Loading Canary decoder from {}", dec_path.string());
    auto dec = create_onnx_session(dec_path);
    if (!dec) return dec.error();
    const fs::path vocab_path = folder / "vocab.txt";
    auto text = read_text_file(vocab_path);
    if (!text) return OnnxModelError::config("Failed to read vocab file: " + text.error().display());
    auto vocab = parse_canary_vocab(*text);
    if (!vocab) return vocab.error();
    const std::size_t count = vocab->text_to_id.size();
    log::info(kCanaryVocabTarget, "Loaded vocabulary with {} tokens from {}", count, vocab_path.string());
    if (auto st = require_inputs(*pre, {"waveforms", "waveforms_lens"}); !st) return st.error();
    if (auto st = require_inputs(*enc, {"audio_signal", "length"}); !st) return st.error();
    if (auto st = require_inputs(*dec, {"input_ids", "encoder_embeddings", "encoder_mask"}); !st)
      return st.error();
    if (const ValueInfo* logits = dec->output("logits"); !logits) {
      return OnnxModelError::inference("Canary decoder has no 'logits' output");
    } else if (logits->is_tensor && logits->shape.size() == 3 && logits->shape[2] > 0) {
      for (auto& [id, t] : vocab->id_to_text)
        if (id < 0 || id >= logits->shape[2])
          return OnnxModelError::inference(fmt::format(
              "vocab.txt names token id {}, but the decoder scores only {} tokens", id, logits->shape[2]));
    }
    CanaryOnnxModel m{std::move(*pre), std::move(*enc), std::move(*dec), std::move(*vocab),
                      count > 9999 ? CanaryVariant::V2 : CanaryVariant::Flash};
    log::info(kCanaryTarget, "Canary model loaded in {} (variant: {}, vocab: {} tokens)",
              duration_text(std::chrono::steady_clock::now() - start),
              m.variant == CanaryVariant::V2 ? "V2" : "Flash", count);
    return m;
  });
}

OnnxResult<std::vector<std::int64_t>> canary_build_prompt(const CanaryVocabulary& v,
                                                          const std::string& source,
                                                          const std::string& target, bool pnc, bool itn) {
  const std::string texts[] = {
      "<|startofcontext|>",          "<|startoftranscript|>", "<|emo:undefined|>",
      "<|" + source + "|>",          "<|" + target + "|>",    pnc ? "<|pnc|>" : "<|nopnc|>",
      itn ? "<|itn|>" : "<|noitn|>", "<|notimestamp|>",       "<|nodiarize|>"};
  std::vector<std::int64_t> ids;
  for (auto& t : texts) {
    auto it = v.text_to_id.find(t);
    if (it == v.text_to_id.end()) return OnnxModelError::config("Prompt token not found in vocabulary: " + t);
    ids.push_back(it->second);
  }
  log::debug(kCanaryVocabTarget, "Built prompt ({} tokens): {}", ids.size(), ids_text(ids));
  return ids;
}

OnnxResult<std::string> canary_decode(OnnxSession& decoder, Ort::Value& embeddings, Ort::Value& mask,
                                      std::vector<std::int64_t> tokens, const CanaryVocabulary& v,
                                      std::size_t max_steps) {
  const ValueInfo* mems = decoder.input("decoder_mems");
  if (!mems) return OnnxModelError::inference("Decoder model missing 'decoder_mems' input");
  if (!mems->is_tensor)
    return OnnxModelError::inference("decoder_mems input is not a tensor: " + mems->debug());
  if (mems->shape.size() != 4)
    return OnnxModelError::inference(fmt::format("Expected 4D decoder_mems, got {}D", mems->shape.size()));
  const std::int64_t layers = mems->shape[0], hidden = mems->shape[3];
  if (layers < 1 || hidden < 1)
    return OnnxModelError::inference(fmt::format(
        "decoder_mems has dynamic num_layers ({}) or hidden_dim ({}); expected fixed", layers, hidden));
  log::debug(kCanaryDecoderTarget, "Decoder cache dimensions: num_layers={}, hidden_dim={}", layers, hidden);
  Ort::Value cache = tensor_f32({}, {layers, 1, 0, hidden});
  const std::size_t prompt_len = tokens.size();
  const std::size_t steps = max_steps > prompt_len ? max_steps - prompt_len : 0;
  log::debug(kCanaryDecoderTarget, "Starting autoregressive decode with {} prompt tokens, max_steps={}",
             prompt_len, steps);
  GreedyState greedy{std::size_t(v.eos_id), 8};
  for (std::size_t k = 0; k < steps; ++k) {
    std::vector<NamedInput> in;
    if (k == 0) {
      in.push_back({"input_ids", tensor_i64(tokens, {1, std::int64_t(tokens.size())})});
    } else {
      in.push_back({"input_ids", tensor_i64({tokens.back()}, {1, 1})});
    }
    in.push_back({"encoder_embeddings", std::move(embeddings)});
    in.push_back({"encoder_mask", std::move(mask)});
    in.push_back({"decoder_mems", std::move(cache)});
    auto out = decoder.run(in);
    embeddings = std::move(in[1].value);
    mask = std::move(in[2].value);
    cache = std::move(in[3].value);
    if (!out) return out.error();
    Ort::Value* lv = out->find("logits");
    if (!lv) return OnnxModelError::inference("Failed to extract logits: missing output logits");
    auto logits = read_f32(*lv, "logits");
    if (!logits) return OnnxModelError::inference("Failed to extract logits: " + logits.error().text);
    if (logits->shape.size() != 3 || logits->shape[1] < 1 || logits->shape[2] < 1)
      return OnnxModelError::inference("Failed to extract logits: shape " + shape_text(logits->shape));
    const std::size_t V = std::size_t(logits->shape[2]);
    auto choice = greedy_step(greedy, {logits->data + std::size_t(logits->shape[1] - 1) * V, V});
    if (!choice.go_on) {
      log::debug(kCanaryDecoderTarget, "Decode stopped at step {}", k);
      break;
    }
    log::debug(kCanaryDecoderTarget, "Step {}: predicted token ID {}", k, choice.token);
    tokens.push_back(std::int64_t(choice.token));
    auto next = out->take("decoder_hidden_states");
    if (!next) return OnnxModelError::inference("Missing decoder_hidden_states output");
    cache = std::move(*next);
  }
  std::string text;
  for (std::int64_t id : tokens) {
    auto it = v.id_to_text.find(id);
    if (it == v.id_to_text.end()) continue;
    const std::string& t = it->second;
    if (t.size() > 1 && t.rfind("<|", 0) == 0) continue;
    text += replace_all(t, "\xE2\x96\x81", " ");
  }
  return std::string(trim_unicode(text));
}

OnnxResult<TranscriptionResult> canary_transcribe(CanaryOnnxModel& m, std::span<const float> samples,
                                                  const TranscribeOptions& o) {
  return guarded([&]() -> OnnxResult<TranscriptionResult> {
    const auto start = std::chrono::steady_clock::now();
    const bool automatic = !o.language || *o.language == "auto";
    const std::string source = automatic ? "en" : *o.language;
    const std::string target = automatic || o.translate ? "en" : *o.language;
    const bool itn = m.variant == CanaryVariant::V2;
    const std::int64_t n = std::int64_t(samples.size());
    log::debug(kCanaryTarget, "Preprocessor input: waveforms shape [1, {}]", n);
    std::vector<NamedInput> pre_in;
    pre_in.push_back({"waveforms", tensor_f32(samples, {1, n})});
    pre_in.push_back({"waveforms_lens", tensor_i64({n}, {1})});
    auto t0 = std::chrono::steady_clock::now();
    auto pre = m.preprocessor.run(pre_in);
    if (!pre) return pre.error();
    auto features = pre->take("features");
    if (!features) return OnnxModelError::inference("Missing features output");
    auto features_lens = pre->take("features_lens");
    if (!features_lens) return OnnxModelError::inference("Missing features_lens output");
    log::debug(kCanaryTarget, "Preprocessor output: features shape {} ({})",
               shape_text(features->GetTensorTypeAndShapeInfo().GetShape()),
               duration_text(std::chrono::steady_clock::now() - t0));
    std::vector<NamedInput> enc_in;
    enc_in.push_back({"audio_signal", std::move(*features)});
    enc_in.push_back({"length", std::move(*features_lens)});
    t0 = std::chrono::steady_clock::now();
    auto enc = m.encoder.run(enc_in);
    if (!enc) return enc.error();
    auto emb = enc->take("encoder_embeddings");
    if (!emb) return OnnxModelError::inference("Missing encoder_embeddings output");
    auto mask = enc->take("encoder_mask");
    if (!mask) return OnnxModelError::inference("Missing encoder_mask output");
    log::debug(kCanaryTarget, "Encoder output: embeddings shape {}, mask shape {} ({})",
               shape_text(emb->GetTensorTypeAndShapeInfo().GetShape()),
               shape_text(mask->GetTensorTypeAndShapeInfo().GetShape()),
               duration_text(std::chrono::steady_clock::now() - t0));
    auto prompt = canary_build_prompt(m.vocabulary, source, target, true, itn);
    if (!prompt) return prompt.error();
    log::debug(kCanaryTarget, "Prompt tokens ({}): {}", prompt->size(), ids_text(*prompt));
    t0 = std::chrono::steady_clock::now();
    auto text = canary_decode(m.decoder, *emb, *mask, std::move(*prompt), m.vocabulary, 1024);
    if (!text) return text.error();
    log::debug(kCanaryTarget, "Decoding completed in {}",
               duration_text(std::chrono::steady_clock::now() - t0));
    log::info(kCanaryTarget, "Transcription completed in {}: \"{}\"",
              duration_text(std::chrono::steady_clock::now() - start), *text);
    return TranscriptionResult{std::move(*text), std::nullopt};
  });
}

}  // namespace pravik::onnx
