// The vocabulary of every speech family that emits text: token ids to text and, for families that
// build text prompts, text to ids by byte-pair merging. Filled from a GGUF file's tokenizer keys
// (load) or, for the single-file Whisper format, from a raw-byte vocabulary (set_raw_vocab).
// After loading it is only read, so its operations may run on several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct gguf_context;

namespace transcribe::blocks {

enum class TokenizerKind : uint8_t {
  unigram = 0,    // "bpe", "unigram": U+2581 stands for a space, <0xHH> for one byte
  gpt2 = 1,       // byte-level alphabet
  raw_bytes = 2,  // "char" and the single-file Whisper format: the bytes themselves
};

// Ids of texts held in a vector elsewhere, found by their text: an open-addressed table of ids, at
// most half full, that reads the texts from the vector it indexes. A map of copies held every text
// twice (a Whisper vocabulary and its merges took about 7 MB so, against 2.5 MB now).
class TextIndex {
 public:
  // Indexes texts; of equal texts the first is found.
  void build(const std::vector<std::string>& texts);
  // The id of text in the texts last built from, or -1.
  int32_t find(const std::vector<std::string>& texts, std::string_view text) const;
  void clear() { slots_.clear(); }

 private:
  std::vector<int32_t> slots_;  // -1 where empty
};

struct Tokenizer {
  std::string model;
  std::string pre = "qwen2";
  TokenizerKind kind = TokenizerKind::unigram;
  std::vector<std::string> tokens;
  std::vector<float> scores;
  std::vector<int32_t> token_types;  // type 3: control token
  TextIndex vocab;                   // over tokens
  std::unordered_map<std::string, int32_t> added_tokens;
  std::vector<std::string> merges;  // by rank: left + '\x1F' + right
  TextIndex merge_ranks;            // over merges
  int32_t unknown_id = -1;
  int32_t bos_id = -1;
  int32_t eos_id = -1;
  int32_t blank_id = -1;

  // Statuses: 0 ok, 1 invalid argument, 2 not implemented, 4 model-file error.
  int load(const gguf_context* ctx);
  int set_raw_vocab(std::vector<std::string> raw_tokens, int32_t unknown, int32_t bos, int32_t eos,
                    int32_t blank);

  const std::string& token_text(int32_t id) const;
  int32_t token_id(std::string_view text) const;
  bool is_control(int32_t id) const;
  void add_token(std::string text, int32_t id);
  bool can_encode() const;

  // Never fails: what cannot be mapped is copied.
  std::string decode(const int32_t* ids, int count) const;
  // Clears `out`, then appends the ids of `text`. Malformed UTF-8 answers 1.
  int encode(std::string_view text, std::vector<int32_t>& out) const;

  // Fills the tokenizer from already-read metadata, as load() does after reading the file; used by
  // load() and by readers that hold the keys in another form. Steps and statuses are load()'s from
  // the model string on.
  int assign(std::string model_name, const std::string* pre_name, std::vector<std::string> token_texts,
             std::vector<float> token_scores, std::vector<int32_t> types,
             const std::vector<std::string>* merge_rules);

 private:
  void rebuild_vocab();
};

}  // namespace transcribe::blocks
