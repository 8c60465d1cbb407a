// Streaming Moonshine: model files, loading, the chunked inference and detokenising.
#include "onnx/moonshine/streaming.h"

#include <fmt/format.h>

#include <cmath>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "onnx/decode/greedy.h"
#include "onnx/decode/tokens.h"
#include "onnx/json.h"

namespace pravik::onnx {

namespace {

constexpr std::size_t kChunk = 1280;
constexpr std::size_t kSampleBuffer = 79;
constexpr std::size_t kConvWidth = 4;
constexpr std::int64_t kLeftContextPerDepth = 16;
constexpr float kTokensPerSecond = 6.5f;

bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

struct StreamState {
  std::vector<float> sample_buffer = std::vector<float>(kSampleBuffer, 0.f);
  std::int64_t sample_len = 0;
  std::vector<float> conv1, conv2;
  std::int64_t frame_count = 0;
  std::vector<float> features, memory, k_self, v_self, k_cross, v_cross;
  std::int64_t pos_offset = 0;
  std::int64_t total_frames = 0, encoded_frames = 0, memory_frames = 0, self_len = 0, cross_len = 0;
  bool cross_valid = false;
};

// The first `n` values of an output, or an error naming it when it holds fewer.
OnnxResult<TensorData<float>> values_f32(NamedValues& out, std::string_view name, std::size_t n) {
  Ort::Value* v = out.find(name);
  if (!v) return OnnxModelError::inference(fmt::format("Missing output: {}", name));
  auto t = read_f32(*v, name);
  if (!t) return t.error();
  if (t->count < n)
    return OnnxModelError::inference(
        fmt::format("output {} holds {} values, {} are needed", name, t->count, n));
  return t;
}

OnnxResult<std::int64_t> first_i64(NamedValues& out, std::string_view name) {
  Ort::Value* v = out.find(name);
  if (!v) return OnnxModelError::inference(fmt::format("Missing output: {}", name));
  auto t = read_i64(*v, name);
  if (!t) return t.error();
  if (t->count < 1) return OnnxModelError::inference(fmt::format("output {} holds no value", name));
  return t->data[0];
}

std::size_t product(std::initializer_list<std::int64_t> dims) {
  std::size_t n = 1;
  for (auto d : dims) n *= std::size_t(std::max<std::int64_t>(d, 0));
  return n;
}

OnnxStatus compute_cross_kv(MoonshineStreamingOnnxModel& m, StreamState& s) {
  const auto& c = m.config;
  if (s.memory_frames == 0) return OnnxModelError::inference("Memory is empty, cannot compute cross K/V");
  std::vector<NamedInput> in;
  in.push_back({"memory", tensor_view(std::span<float>(s.memory),
                                      std::vector<std::int64_t>{1, s.memory_frames, c.decoder_dim})});
  auto out = m.cross_kv.run(in);
  if (!out) return out.error();
  Ort::Value* k = out->find("k_cross");
  if (!k) return OnnxModelError::inference("Missing output: k_cross");
  if (!out->find("v_cross")) return OnnxModelError::inference("Missing output: v_cross");
  auto kd = read_f32(*k, "k_cross");
  if (!kd) return kd.error();
  if (kd->shape.size() < 4) return OnnxModelError::inference("output k_cross has fewer than four dimensions");
  s.cross_len = kd->shape[3];
  const std::size_t n = product({c.depth, c.nheads, s.cross_len, c.head_dim});
  auto k_values = values_f32(*out, "k_cross", n);
  if (!k_values) return k_values.error();
  auto v_values = values_f32(*out, "v_cross", n);
  if (!v_values) return v_values.error();
  s.k_cross.assign(k_values->data, k_values->data + n);
  s.v_cross.assign(v_values->data, v_values->data + n);
  s.cross_valid = true;
  return Unit{};
}

}  // namespace

OnnxResult<MoonshineStreamingConfig> parse_streaming_config_text(std::string_view text) {
  auto json = parse_json_text(text);
  if (!json) return json.error();
  MoonshineStreamingConfig c;
  if (json->is_object()) {
    auto get = [&](const char* key, std::int64_t& field) {
      auto it = json->find(key);
      if (it == json->end()) return;
      if (it->is_number_integer() && !it->is_number_unsigned()) {
        field = it->get<std::int64_t>();
      } else if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(INT64_MAX)) {
        field = std::int64_t(it->get<std::uint64_t>());
      }
    };
    get("max_seq_len", c.max_seq_len);
    get("encoder_dim", c.encoder_dim);
    get("decoder_dim", c.decoder_dim);
    get("depth", c.depth);
    get("nheads", c.nheads);
    get("head_dim", c.head_dim);
    get("vocab_size", c.vocab_size);
    get("bos_id", c.bos_id);
    get("eos_id", c.eos_id);
    get("frame_len", c.frame_len);
    get("total_lookahead", c.total_lookahead);
    get("d_model_frontend", c.d_model_frontend);
    get("c1", c.c1);
    get("c2", c.c2);
  }
  if (c.max_seq_len == 0) c.max_seq_len = 448;
  return c;
}

OnnxResult<MoonshineStreamingConfig> read_streaming_config(const fs::path& folder) {
  const fs::path path = folder / "streaming_config.json";
  if (!file_exists(path)) return OnnxModelError::model_not_found(path);
  auto text = read_text_file(path);
  if (!text) return text.error();
  return parse_streaming_config_text(*text);
}

OnnxResult<OnnxSession> load_streaming_component(const fs::path& folder, std::string_view base,
                                                 StreamingQuant q, std::size_t threads) {
  std::vector<std::string> names;
  const std::string b(base);
  if (q == StreamingQuant::None) {
    names = {b + ".zod", b + ".onnx"};
  } else {
    const char* w = q == StreamingQuant::Fp16 ? "fp16" : q == StreamingQuant::Int8 ? "int8" : "int4";
    names = {b + "." + w + ".zod", b + ".zod", b + "." + w + ".onnx", b + ".onnx"};
  }
  for (auto& n : names) {
    const fs::path p = folder / n;
    if (!file_exists(p)) continue;
    log::info(kStreamingTarget, "Loading streaming model component: {}", p.string());
    return create_onnx_session(p, threads ? std::optional<std::size_t>(threads) : std::nullopt);
  }
  return OnnxModelError::model_not_found(folder / names.front());
}

OnnxResult<std::vector<std::string>> parse_tokenizer_bin(std::string_view d) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < d.size()) {
    std::size_t len = static_cast<unsigned char>(d[i]);
    std::size_t at = i + 1;
    if (len >= 0x80) {
      if (at >= d.size()) break;
      len = (len - 0x80) + 128 * static_cast<unsigned char>(d[at]);
      ++at;
    }
    if (len > d.size() - at) break;
    tokens.emplace_back(d.substr(at, len));
    i = at + len;
  }
  if (tokens.empty()) return OnnxModelError::config("No tokens found in tokenizer.bin");
  return tokens;
}

OnnxResult<std::vector<std::string>> load_tokenizer_bin(const fs::path& folder) {
  const fs::path path = folder / "tokenizer.bin";
  if (!file_exists(path)) return OnnxModelError::model_not_found(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return OnnxModelError::io(fmt::format("cannot open {}", path.string()));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return OnnxModelError::io(fmt::format("cannot read {}", path.string()));
  return parse_tokenizer_bin(ss.str());
}

OnnxResult<MoonshineStreamingOnnxModel> moonshine_streaming_load(const fs::path& folder) {
  return guarded([&]() -> OnnxResult<MoonshineStreamingOnnxModel> {
    auto config = read_streaming_config(folder);
    if (!config) return config.error();
    if (config->depth == 0 || config->decoder_dim == 0 || config->vocab_size == 0)
      return OnnxModelError::config(
          "Invalid streaming config: depth, decoder_dim, and vocab_size must be > 0");
    // Negative sizes would wrap when the state is sized from them.
    for (auto v : {config->depth, config->decoder_dim, config->vocab_size, config->encoder_dim,
                   config->nheads, config->head_dim, config->d_model_frontend, config->c1})
      if (v < 0) return OnnxModelError::config("Invalid streaming config: sizes must not be negative");
    if (config->depth > 4096 || config->nheads > 4096 || config->head_dim > 65536 ||
        config->encoder_dim > 1 << 20 || config->decoder_dim > 1 << 20 || config->vocab_size > 1 << 24 ||
        config->d_model_frontend > 1 << 20 || config->c1 > 1 << 20)
      return OnnxModelError::config("Invalid streaming config: a size is beyond any real model");
    auto frontend = load_streaming_component(folder, "frontend", StreamingQuant::None, 0);
    if (!frontend) return frontend.error();
    auto encoder = load_streaming_component(folder, "encoder", StreamingQuant::None, 0);
    if (!encoder) return encoder.error();
    auto adapter = load_streaming_component(folder, "adapter", StreamingQuant::None, 0);
    if (!adapter) return adapter.error();
    auto cross = load_streaming_component(folder, "cross_kv", StreamingQuant::None, 0);
    if (!cross) return cross.error();
    auto decoder = load_streaming_component(folder, "decoder_kv", StreamingQuant::None, 0);
    if (!decoder) return decoder.error();
    auto tokens = load_tokenizer_bin(folder);
    if (!tokens) return tokens.error();
    const std::pair<OnnxSession*, std::vector<const char*>> wanted[] = {
        {&*frontend,
         {"audio_chunk", "sample_buffer", "sample_len", "conv1_buffer", "conv2_buffer", "frame_count"}},
        {&*encoder, {"features"}},
        {&*adapter, {"encoded", "pos_offset"}},
        {&*cross, {"memory"}},
        {&*decoder, {"token", "k_self", "v_self", "out_k_cross", "out_v_cross"}}};
    for (auto& [s, names] : wanted)
      for (const char* n : names)
        if (!s->input(n)) return OnnxModelError::inference(fmt::format("Missing input: {}", n));
    if (const ValueInfo* l = decoder->output("logits");
        l && l->is_tensor && !l->shape.empty() && l->shape.back() > 0 && l->shape.back() < config->vocab_size)
      return OnnxModelError::inference(fmt::format("the decoder scores {} tokens, but vocab_size is {}",
                                                   l->shape.back(), config->vocab_size));
    MoonshineStreamingOnnxModel m{std::move(*frontend),
                                  std::move(*encoder),
                                  std::move(*adapter),
                                  std::move(*cross),
                                  std::move(*decoder),
                                  std::move(*tokens),
                                  *config};
    log::info(kStreamingTarget, "Loaded streaming model from {}", folder.string());
    return m;
  });
}

std::string moonshine_streaming_detokenize(const std::vector<std::string>& tokens,
                                           std::span<const std::int64_t> ids) {
  std::string bytes;
  for (std::int64_t id : ids) {
    if (id < 0 || std::size_t(id) >= tokens.size()) continue;
    const std::string& t = tokens[std::size_t(id)];
    if (t.empty()) continue;
    if (t.size() >= 3 && t.front() == '<' && t.back() == '>') continue;
    bytes += t;
  }
  return std::string(trim_unicode(replace_all(lossy_utf8(bytes), "\xE2\x96\x81", " ")));
}

OnnxResult<std::vector<std::int64_t>> moonshine_stream_process(MoonshineStreamingOnnxModel& m,
                                                               std::span<const float> samples) {
  return guarded([&]() -> OnnxResult<std::vector<std::int64_t>> {
    const auto& c = m.config;
    StreamState s;
    s.conv1.assign(std::size_t(c.d_model_frontend) * kConvWidth, 0.f);
    s.conv2.assign(std::size_t(c.c1) * kConvWidth, 0.f);
    for (std::size_t at = 0; at < samples.size(); at += kChunk) {
      std::vector<float> chunk(samples.begin() + std::ptrdiff_t(at),
                               samples.begin() + std::ptrdiff_t(std::min(samples.size(), at + kChunk)));
      std::vector<NamedInput> in;
      in.push_back({"audio_chunk", tensor_view(std::span<float>(chunk),
                                               std::vector<std::int64_t>{1, std::int64_t(chunk.size())})});
      in.push_back({"sample_buffer", tensor_f32(s.sample_buffer, {1, std::int64_t(kSampleBuffer)})});
      in.push_back({"sample_len", tensor_i64({s.sample_len}, {1})});
      in.push_back({"conv1_buffer", tensor_f32(s.conv1, {1, c.d_model_frontend, std::int64_t(kConvWidth)})});
      in.push_back({"conv2_buffer", tensor_f32(s.conv2, {1, c.c1, std::int64_t(kConvWidth)})});
      in.push_back({"frame_count", tensor_i64({s.frame_count}, {1})});
      auto out = m.frontend.run(in);
      if (!out) return out.error();
      Ort::Value* fv = out->find("features");
      if (!fv) return OnnxModelError::inference("Missing output: features");
      auto f = read_f32(*fv, "features");
      if (!f) return f.error();
      const std::int64_t fresh = f->shape.size() >= 2 ? f->shape[1] : 0;
      if (fresh > 0) {
        if (f->shape.size() < 3)
          return OnnxModelError::inference("output features has fewer than three dimensions");
        if (f->shape[2] != c.encoder_dim)
          return OnnxModelError::inference(
              fmt::format("features are {} wide, but encoder_dim is {}", f->shape[2], c.encoder_dim));
        const std::size_t n = std::size_t(fresh) * std::size_t(f->shape[2]);
        if (f->count < n) return OnnxModelError::inference("output features holds too few values");
        s.features.insert(s.features.end(), f->data, f->data + n);
        s.total_frames += fresh;
      }
      auto sb = values_f32(*out, "sample_buffer_out", kSampleBuffer);
      if (!sb) return sb.error();
      s.sample_buffer.assign(sb->data, sb->data + kSampleBuffer);
      auto sl = first_i64(*out, "sample_len_out");
      if (!sl) return sl.error();
      s.sample_len = *sl;
      for (auto [name, buffer] :
           {std::pair{"conv1_buffer_out", &s.conv1}, std::pair{"conv2_buffer_out", &s.conv2}}) {
        auto v = values_f32(*out, name, 0);
        if (!v) return v.error();
        const std::size_t want = buffer->size();
        const std::size_t have = std::min(want, v->count);
        std::copy_n(v->data, have, buffer->begin());
        std::fill(buffer->begin() + std::ptrdiff_t(have), buffer->end(), 0.f);
      }
      auto fc = first_i64(*out, "frame_count_out");
      if (!fc) return fc.error();
      s.frame_count = *fc;
    }

    if (s.total_frames > s.encoded_frames) {
      const std::int64_t fresh = s.total_frames - s.encoded_frames;
      const std::int64_t start = std::max<std::int64_t>(0, s.encoded_frames - kLeftContextPerDepth * c.depth);
      const std::int64_t W = s.total_frames - start;
      std::vector<NamedInput> in;
      in.push_back(
          {"features", tensor_view(std::span<float>(s.features.data() + std::size_t(start * c.encoder_dim),
                                                    std::size_t(W * c.encoder_dim)),
                                   std::vector<std::int64_t>{1, W, c.encoder_dim})});
      auto out = m.encoder.run(in);
      if (!out) return out.error();
      Ort::Value* ev = out->find("encoded");
      if (!ev) return OnnxModelError::inference("Missing output: encoded");
      auto e = read_f32(*ev, "encoded");
      if (!e) return e.error();
      const std::int64_t offset = s.encoded_frames - start;
      const std::int64_t total = e->shape.size() >= 2 ? e->shape[1] : 0;
      if (offset + fresh > total)
        return OnnxModelError::inference(fmt::format(
            "Encoder window misaligned: start={}, new_frames={}, total={}", offset, fresh, total));
      if (e->shape.size() < 3 || e->shape[2] != c.encoder_dim ||
          e->count < std::size_t(total * c.encoder_dim))
        return OnnxModelError::inference(fmt::format("encoded has shape {}, expected [1, {}, {}]",
                                                     shape_text(e->shape), total, c.encoder_dim));
      std::vector<float> fresh_frames(e->data + std::size_t(offset * c.encoder_dim),
                                      e->data + std::size_t((offset + fresh) * c.encoder_dim));
      std::vector<NamedInput> ain;
      ain.push_back({"encoded", tensor_view(std::span<float>(fresh_frames),
                                            std::vector<std::int64_t>{1, fresh, c.encoder_dim})});
      ain.push_back({"pos_offset", tensor_i64({s.pos_offset}, {1})});
      auto aout = m.adapter.run(ain);
      if (!aout) return aout.error();
      if (!aout->find("memory")) return OnnxModelError::inference("Missing output: memory");
      auto mem = values_f32(*aout, "memory", std::size_t(fresh * c.decoder_dim));
      if (!mem) return mem.error();
      s.memory.insert(s.memory.end(), mem->data, mem->data + std::size_t(fresh * c.decoder_dim));
      s.memory_frames += fresh;
      s.cross_valid = false;
      s.encoded_frames = s.total_frames;
      s.pos_offset += fresh;
    }

    std::vector<std::int64_t> result;
    if (s.memory_frames == 0) return result;
    if (auto st = compute_cross_kv(m, s); !st) return st.error();
    const std::int64_t budget = std::int64_t(std::ceil(float(samples.size()) / 16000.f * kTokensPerSecond));
    const std::int64_t max_tokens = std::min(c.max_seq_len, budget);
    std::int64_t token = c.bos_id;
    GreedyState greedy{std::size_t(c.eos_id), 8};
    for (std::int64_t i = 0; i < max_tokens; ++i) {
      if (!s.cross_valid)
        if (auto st = compute_cross_kv(m, s); !st) return st.error();
      const std::size_t self_n = product({c.depth, c.nheads, s.self_len, c.head_dim});
      s.k_self.resize(self_n, 0.f);
      s.v_self.resize(self_n, 0.f);
      const std::vector<std::int64_t> self_shape{c.depth, 1, c.nheads, s.self_len, c.head_dim};
      const std::vector<std::int64_t> cross_shape{c.depth, 1, c.nheads, s.cross_len, c.head_dim};
      std::vector<NamedInput> in;
      in.push_back({"token", tensor_i64({token}, {1, 1})});
      in.push_back({"k_self", tensor_view(std::span<float>(s.k_self), self_shape)});
      in.push_back({"v_self", tensor_view(std::span<float>(s.v_self), self_shape)});
      in.push_back({"out_k_cross", tensor_view(std::span<float>(s.k_cross), cross_shape)});
      in.push_back({"out_v_cross", tensor_view(std::span<float>(s.v_cross), cross_shape)});
      auto out = m.decoder_kv.run(in);
      if (!out) return out.error();
      Ort::Value* kv = out->find("out_k_self");
      if (!kv) return OnnxModelError::inference("Missing output: out_k_self");
      if (!out->find("out_v_self")) return OnnxModelError::inference("Missing output: out_v_self");
      auto kd = read_f32(*kv, "out_k_self");
      if (!kd) return kd.error();
      if (kd->shape.size() < 4)
        return OnnxModelError::inference("output out_k_self has fewer than four dimensions");
      const std::int64_t new_len = kd->shape[3];
      const std::size_t n = product({c.depth, c.nheads, new_len, c.head_dim});
      auto kvals = values_f32(*out, "out_k_self", n);
      if (!kvals) return kvals.error();
      auto vvals = values_f32(*out, "out_v_self", n);
      if (!vvals) return vvals.error();
      if (!out->find("logits")) return OnnxModelError::inference("Missing output: logits");
      auto logits = values_f32(*out, "logits", std::size_t(c.vocab_size));
      if (!logits) return logits.error();
      s.self_len = new_len;
      s.k_self.assign(kvals->data, kvals->data + n);
      s.v_self.assign(vvals->data, vvals->data + n);
      auto choice = greedy_step(greedy, {logits->data, std::size_t(c.vocab_size)});
      if (!choice.go_on) break;
      result.push_back(std::int64_t(choice.token));
      token = std::int64_t(choice.token);
    }
    return result;
  });
}

OnnxResult<TranscriptionResult> moonshine_streaming_transcribe_text(MoonshineStreamingOnnxModel& m,
                                                                    std::span<const float> samples) {
  auto ids = moonshine_stream_process(m, samples);
  if (!ids) return ids.error();
  return TranscriptionResult{moonshine_streaming_detokenize(m.tokens, *ids), std::nullopt};
}

}  // namespace pravik::onnx
