// Reads the tokenizer.ggml.* keys of an open GGUF file into a Tokenizer, checking each key's type
// before reading it; the order of the checks decides which status a broken file gets.
#include <gguf.h>

#include <string>
#include <vector>

#include "blocks/tokenizer.h"

namespace transcribe::blocks {
namespace {

constexpr int kInvalid = 1;
constexpr int kNotImplemented = 2;
constexpr int kModelError = 4;

bool is_string_array(const gguf_context* ctx, int64_t key) {
  return gguf_get_kv_type(ctx, key) == GGUF_TYPE_ARRAY && gguf_get_arr_type(ctx, key) == GGUF_TYPE_STRING;
}

std::vector<std::string> read_strings(const gguf_context* ctx, int64_t key) {
  const size_t n = gguf_get_arr_n(ctx, key);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const char* s = gguf_get_arr_str(ctx, key, i);
    out.emplace_back(s != nullptr ? s : "");
  }
  return out;
}

// Absent: true with `id` unchanged. Present as uint32 or int32: true with the value. Else false.
bool read_optional_id(const gguf_context* ctx, const char* name, int32_t& id) {
  const int64_t key = gguf_find_key(ctx, name);
  if (key < 0) return true;
  switch (gguf_get_kv_type(ctx, key)) {
    case GGUF_TYPE_UINT32:
      id = static_cast<int32_t>(gguf_get_val_u32(ctx, key));
      return true;
    case GGUF_TYPE_INT32:
      id = gguf_get_val_i32(ctx, key);
      return true;
    default:
      return false;
  }
}

}  // namespace

int Tokenizer::load(const gguf_context* ctx) {
  if (ctx == nullptr) return kInvalid;

  const int64_t model_key = gguf_find_key(ctx, "tokenizer.ggml.model");
  if (model_key < 0 || gguf_get_kv_type(ctx, model_key) != GGUF_TYPE_STRING) return kModelError;
  std::string model_name = gguf_get_val_str(ctx, model_key);
  if (model_name != "bpe" && model_name != "unigram" && model_name != "gpt2" && model_name != "char")
    return kNotImplemented;

  std::string pre_name = "qwen2";
  const int64_t pre_key = gguf_find_key(ctx, "tokenizer.ggml.pre");
  if (pre_key >= 0) {
    if (gguf_get_kv_type(ctx, pre_key) != GGUF_TYPE_STRING) return kModelError;
    pre_name = gguf_get_val_str(ctx, pre_key);
  }

  const int64_t tokens_key = gguf_find_key(ctx, "tokenizer.ggml.tokens");
  if (tokens_key < 0 || !is_string_array(ctx, tokens_key) || gguf_get_arr_n(ctx, tokens_key) == 0)
    return kModelError;
  const size_t n_tokens = gguf_get_arr_n(ctx, tokens_key);

  std::vector<float> token_scores;
  const int64_t scores_key = gguf_find_key(ctx, "tokenizer.ggml.scores");
  if (scores_key >= 0) {
    if (gguf_get_kv_type(ctx, scores_key) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(ctx, scores_key) != GGUF_TYPE_FLOAT32 ||
        gguf_get_arr_n(ctx, scores_key) != n_tokens)
      return kModelError;
    const float* data = static_cast<const float*>(gguf_get_arr_data(ctx, scores_key));
    if (data == nullptr) return kModelError;
    token_scores.assign(data, data + n_tokens);
  }

  std::vector<int32_t> types;
  const int64_t types_key = gguf_find_key(ctx, "tokenizer.ggml.token_type");
  if (types_key >= 0) {
    if (gguf_get_kv_type(ctx, types_key) != GGUF_TYPE_ARRAY ||
        gguf_get_arr_type(ctx, types_key) != GGUF_TYPE_INT32 || gguf_get_arr_n(ctx, types_key) != n_tokens)
      return kModelError;
    const int32_t* data = static_cast<const int32_t*>(gguf_get_arr_data(ctx, types_key));
    if (data == nullptr) return kModelError;
    types.assign(data, data + n_tokens);
  }

  std::vector<std::string> rules;
  bool have_rules = false;
  const int64_t merges_key = gguf_find_key(ctx, "tokenizer.ggml.merges");
  if (merges_key >= 0) {
    if (!is_string_array(ctx, merges_key)) return kModelError;
    rules = read_strings(ctx, merges_key);
    have_rules = true;
  }

  const int status = assign(std::move(model_name), &pre_name, read_strings(ctx, tokens_key),
                            std::move(token_scores), std::move(types), have_rules ? &rules : nullptr);
  if (status != 0) return status;

  if (!read_optional_id(ctx, "tokenizer.ggml.unknown_token_id", unknown_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.bos_token_id", bos_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.eos_token_id", eos_id) ||
      !read_optional_id(ctx, "tokenizer.ggml.blank_token_id", blank_id))
    return kModelError;
  return 0;
}

}  // namespace transcribe::blocks
