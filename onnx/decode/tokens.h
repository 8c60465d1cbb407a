// Readers of the plain-text token files of the ONNX families: the vocabulary list ("text id" per
// line, indexed by id, blank found by its text) and the token map (id last on the line, optional
// Base64 layer), plus the inversion of a vocabulary and the names of a graph's inputs or outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "onnx/session.h"

namespace pravik::onnx {

inline constexpr std::string_view kTokensTarget = "onnx_models::decode::tokens";

// Ids above this are refused: a list that long could not be a real vocabulary, and sizing it by a
// crafted id would exhaust memory.
inline constexpr std::uint64_t kMaxTokenId = 4'000'000;

struct Vocabulary {
  std::vector<std::string> texts;  // "▁" already replaced by a space
  std::optional<std::uint64_t> blank_id;
};

// The parsers work on text so that they can be fuzzed and tested without files.
OnnxResult<Vocabulary> parse_vocab_text(std::string_view text);
OnnxResult<Vocabulary> load_vocab_file(const fs::path& path);
std::unordered_map<std::int64_t, std::string> parse_token_text(std::string_view text);
OnnxResult<std::unordered_map<std::int64_t, std::string>> load_token_file(const fs::path& path);
void decode_base64_tokens(std::unordered_map<std::int64_t, std::string>& tokens);
std::unordered_map<std::string, std::size_t> invert_vocab(std::span<const std::string> texts,
                                                          std::size_t first);
std::vector<std::string> collect_io_names(std::span<const ValueInfo> infos);

// Shared text helpers.
std::string replace_all(std::string s, std::string_view from, std::string_view to);
std::string_view trim_unicode(std::string_view s);
bool is_unicode_space(char32_t c);
// Letters, digits, marks and the underscore, as a Unicode-aware \w.
bool is_word_char(char32_t c);
bool valid_utf8(std::string_view s);
// Bytes to text, every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
OnnxResult<std::string> read_text_file(const fs::path& path);

}  // namespace pravik::onnx
