// Streaming Moonshine: five graphs (frontend, encoder, adapter, cross_kv, decoder_kv) driven through
// a running state chunk by chunk, a "streaming_config.json" geometry and a "tokenizer.bin" vocabulary.
#pragma once

#include "onnx/family.h"

namespace pravik::onnx {

inline constexpr std::string_view kStreamingTarget = "onnx_models::onnx::moonshine::streaming";

struct MoonshineStreamingConfig {
  std::int64_t max_seq_len = 448;
  std::int64_t encoder_dim = 0;
  std::int64_t decoder_dim = 0;
  std::int64_t depth = 0;
  std::int64_t nheads = 0;
  std::int64_t head_dim = 0;
  std::int64_t vocab_size = 0;
  std::int64_t bos_id = 0;
  std::int64_t eos_id = 0;
  std::int64_t frame_len = 0;
  std::int64_t total_lookahead = 0;
  std::int64_t d_model_frontend = 0;
  std::int64_t c1 = 0;
  std::int64_t c2 = 0;
};

struct MoonshineStreamingOnnxModel {
  OnnxSession frontend;
  OnnxSession encoder;
  OnnxSession adapter;
  OnnxSession cross_kv;
  OnnxSession decoder_kv;
  std::vector<std::string> tokens;  // raw bytes
  MoonshineStreamingConfig config;
};

enum class StreamingQuant { None, Fp16, Int8, Int4 };

OnnxResult<MoonshineStreamingConfig> parse_streaming_config_text(std::string_view text);
OnnxResult<MoonshineStreamingConfig> read_streaming_config(const fs::path& folder);
OnnxResult<OnnxSession> load_streaming_component(const fs::path& folder, std::string_view base,
                                                 StreamingQuant q, std::size_t threads);
OnnxResult<std::vector<std::string>> parse_tokenizer_bin(std::string_view bytes);
OnnxResult<std::vector<std::string>> load_tokenizer_bin(const fs::path& folder);
OnnxResult<MoonshineStreamingOnnxModel> moonshine_streaming_load(const fs::path& folder);
std::string moonshine_streaming_detokenize(const std::vector<std::string>& tokens,
                                           std::span<const std::int64_t> ids);
OnnxResult<std::vector<std::int64_t>> moonshine_stream_process(MoonshineStreamingOnnxModel& m,
                                                               std::span<const float> samples);
OnnxResult<TranscriptionResult> moonshine_streaming_transcribe_text(MoonshineStreamingOnnxModel& m,
                                                                    std::span<const float> samples);

}  // namespace pravik::onnx
