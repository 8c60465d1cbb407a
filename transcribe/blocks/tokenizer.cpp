// Token ids to text and text to ids. Encoding cuts the text with the vocabulary's pre-tokenizer,
// then merges each piece on its own: the lowest-ranked adjacent pair first, the leftmost among
// equal ranks. Reading the GGUF keys lives in tokenizer_gguf.cpp, next to the tensor engine.
#include "blocks/tokenizer.h"

#include <queue>
#include <stdexcept>
#include <utility>

#include "blocks/block_log.h"
#include "blocks/unicode.h"

namespace transcribe::blocks {
namespace {

constexpr int kOk = 0;
constexpr int kInvalid = 1;
constexpr int kNotImplemented = 2;
constexpr int kModelError = 4;

int hex_value(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// Replaces every ill-formed UTF-8 subsequence with U+FFFD, so decoded text is always valid even
// when the ids end inside a character or a byte token stands alone.
std::string make_valid_utf8(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const size_t n = s.size();
  const auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  while (i < n) {
    const uint8_t b = at(i);
    size_t len = 0;
    uint8_t lo = 0x80, hi = 0xBF;
    if (b < 0x80)
      len = 1;
    else if (b >= 0xC2 && b <= 0xDF)
      len = 2;
    else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    size_t k = 1;
    for (; k < len && i + k < n; ++k) {
      const uint8_t c = at(i + k);
      const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (k == len) {
      out.append(s, i, len);
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += k;
  }
  return out;
}

struct Symbol {
  size_t start;
  size_t len;
  int prev;
  int next;
};

struct Candidate {
  int left;
  int right;
  std::string text;
  int32_t rank;
  size_t len;
};

struct CandidateOrder {
  bool operator()(const Candidate& a, const Candidate& b) const {
    // priority_queue puts the greatest first: invert so the lowest rank, then leftmost, wins.
    if (a.rank != b.rank) return a.rank > b.rank;
    return a.left > b.left;
  }
};

}  // namespace

void TextIndex::build(const std::vector<std::string>& texts) {
  size_t n = 16;
  while (n < 2 * texts.size()) n *= 2;
  slots_.assign(n, -1);
  for (size_t i = 0; i < texts.size(); ++i) {
    size_t at = std::hash<std::string_view>{}(texts[i]) & (n - 1);
    for (; slots_[at] >= 0; at = (at + 1) & (n - 1))
      if (texts[static_cast<size_t>(slots_[at])] == texts[i]) break;
    if (slots_[at] < 0) slots_[at] = static_cast<int32_t>(i);
  }
}

int32_t TextIndex::find(const std::vector<std::string>& texts, std::string_view text) const {
  if (slots_.empty()) return -1;
  const size_t n = slots_.size();
  for (size_t at = std::hash<std::string_view>{}(text) & (n - 1); slots_[at] >= 0; at = (at + 1) & (n - 1)) {
    const auto id = static_cast<size_t>(slots_[at]);
    if (id < texts.size() && texts[id] == text) return slots_[at];
  }
  return -1;
}

void Tokenizer::rebuild_vocab() {
  vocab.build(tokens);
}

int Tokenizer::assign(std::string model_name, const std::string* pre_name,
                      std::vector<std::string> token_texts, std::vector<float> token_scores,
                      std::vector<int32_t> types, const std::vector<std::string>* merge_rules) {
  TokenizerKind k;
  if (model_name == "bpe" || model_name == "unigram")
    k = TokenizerKind::unigram;
  else if (model_name == "gpt2")
    k = TokenizerKind::gpt2;
  else if (model_name == "char")
    k = TokenizerKind::raw_bytes;
  else
    return kNotImplemented;
  model = std::move(model_name);
  kind = k;
  pre = pre_name != nullptr ? *pre_name : std::string("qwen2");
  if (token_texts.empty()) return kModelError;
  if (!token_scores.empty() && token_scores.size() != token_texts.size()) return kModelError;
  if (!types.empty() && types.size() != token_texts.size()) return kModelError;
  tokens = std::move(token_texts);
  added_tokens.clear();
  rebuild_vocab();
  scores = std::move(token_scores);
  token_types = std::move(types);
  merges.clear();
  merge_ranks.clear();
  if (merge_rules != nullptr) {
    merges.reserve(merge_rules->size());
    for (size_t i = 0; i < merge_rules->size(); ++i) {
      const std::string& rule = (*merge_rules)[i];
      // A space in the first byte belongs to the left part.
      const size_t split = rule.size() > 1 ? rule.find(' ', 1) : std::string::npos;
      if (split == std::string::npos) {
        block_log(kBlockLogError, "tokenizer.load: merge %zu has no space separator: \"%s\"", i,
                  rule.c_str());
        return kModelError;
      }
      std::string key = rule.substr(0, split);
      key += '\x1F';
      key.append(rule, split + 1, std::string::npos);
      merges.push_back(std::move(key));
    }
    merge_ranks.build(merges);
  }
  return kOk;
}

int Tokenizer::set_raw_vocab(std::vector<std::string> raw_tokens, int32_t unknown, int32_t bos, int32_t eos,
                             int32_t blank) {
  if (raw_tokens.empty()) return kInvalid;
  tokens = std::move(raw_tokens);
  rebuild_vocab();
  kind = TokenizerKind::raw_bytes;
  model.clear();
  pre.clear();
  scores.clear();
  token_types.clear();
  merges.clear();
  merge_ranks.clear();
  added_tokens.clear();
  unknown_id = unknown;
  bos_id = bos;
  eos_id = eos;
  blank_id = blank;
  return kOk;
}

const std::string& Tokenizer::token_text(int32_t id) const {
  static const std::string empty;
  if (id < 0 || static_cast<size_t>(id) >= tokens.size()) return empty;
  return tokens[static_cast<size_t>(id)];
}

int32_t Tokenizer::token_id(std::string_view text) const {
  if (const int32_t id = vocab.find(tokens, text); id >= 0) return id;
  if (auto it = added_tokens.find(std::string(text)); it != added_tokens.end()) return it->second;
  return -1;
}

bool Tokenizer::is_control(int32_t id) const {
  return id >= 0 && static_cast<size_t>(id) < token_types.size() && token_types[static_cast<size_t>(id)] == 3;
}

void Tokenizer::add_token(std::string text, int32_t id) {
  added_tokens[std::move(text)] = id;
}

bool Tokenizer::can_encode() const {
  return (model == "gpt2" && !merges.empty()) || (kind == TokenizerKind::raw_bytes && !tokens.empty());
}

std::string Tokenizer::decode(const int32_t* ids, int count) const {
  std::string out;
  if (ids == nullptr || count <= 0) return out;
  for (int i = 0; i < count; ++i) {
    const int32_t id = ids[i];
    if (id < 0 || static_cast<size_t>(id) >= tokens.size()) continue;
    const std::string& text = tokens[static_cast<size_t>(id)];
    switch (kind) {
      case TokenizerKind::raw_bytes:
        out += text;
        break;
      case TokenizerKind::gpt2: {
        size_t pos = 0;
        while (pos < text.size()) {
          size_t len = static_cast<size_t>(unicode::utf8_sequence_length(static_cast<uint8_t>(text[pos])));
          if (len > text.size() - pos) len = text.size() - pos;
          const std::string_view ch(text.data() + pos, len);
          const int byte = unicode::unicode_to_byte(ch);
          if (byte >= 0)
            out += static_cast<char>(byte);
          else
            out.append(ch);
          pos += len;
        }
        break;
      }
      case TokenizerKind::unigram: {
        if (text.size() == 6 && text[0] == '<' && text[1] == '0' && text[2] == 'x' && text[5] == '>' &&
            hex_value(text[3]) >= 0 && hex_value(text[4]) >= 0) {
          out += static_cast<char>(hex_value(text[3]) * 16 + hex_value(text[4]));
          break;
        }
        for (size_t p = 0; p < text.size(); ++p) {
          if (p + 2 < text.size() && text.compare(p, 3, "\xE2\x96\x81") == 0) {
            out += ' ';
            p += 2;
          } else {
            out += text[p];
          }
        }
        break;
      }
    }
  }
  return make_valid_utf8(out);
}

int Tokenizer::encode(std::string_view text, std::vector<int32_t>& out) const {
  out.clear();
  if (kind == TokenizerKind::unigram) return kNotImplemented;
  if (kind == TokenizerKind::gpt2 && merges.empty()) {
    block_log(
        kBlockLogError,
        "tokenizer.encode: \"gpt2\" tokenizer loaded without tokenizer.ggml.merges; encode unavailable");
    return kModelError;
  }
  if (kind == TokenizerKind::raw_bytes && tokens.empty()) return kModelError;
  if (text.empty()) return kOk;

  const bool byte_level = kind == TokenizerKind::gpt2;
  std::vector<std::string> pieces;
  try {
    if (byte_level) {
      if (pre == "granite") {
        pieces = unicode::pretokenize_granite(text);
      } else if (pre == "gpt2") {
        pieces = unicode::pretokenize_gpt2(text);
      } else {
        if (!pre.empty() && pre != "qwen2")
          block_log(kBlockLogWarn,
                    "tokenizer.encode: unknown tokenizer.ggml.pre \"%s\"; falling back to qwen2",
                    pre.c_str());
        pieces = unicode::pretokenize_qwen2(text);
      }
    } else {
      if (!pre.empty() && pre != "gpt2") {
        block_log(kBlockLogError, "tokenizer.encode: pretokenizer \"%s\" not supported with raw-bytes vocab",
                  pre.c_str());
        return kInvalid;
      }
      pieces = unicode::pretokenize_raw(text);
    }
  } catch (const std::invalid_argument& e) {
    // A prompt with malformed UTF-8 is the caller's bad argument, not a library failure.
    block_log(kBlockLogError, "tokenizer.encode: %s", e.what());
    return kInvalid;
  }

  std::vector<Symbol> symbols;
  std::priority_queue<Candidate, std::vector<Candidate>, CandidateOrder> queue;
  for (const std::string& piece : pieces) {
    symbols.clear();
    queue = {};
    for (size_t pos = 0; pos < piece.size();) {
      size_t len = 1;
      if (byte_level) {
        len = static_cast<size_t>(unicode::utf8_sequence_length(static_cast<uint8_t>(piece[pos])));
        if (len > piece.size() - pos) len = piece.size() - pos;
      }
      const int idx = static_cast<int>(symbols.size());
      symbols.push_back({pos, len, idx - 1, -1});
      if (idx > 0) symbols[static_cast<size_t>(idx) - 1].next = idx;
      pos += len;
    }
    const auto try_queue = [&](int left, int right) {
      if (left < 0 || right < 0) return;
      const Symbol& a = symbols[static_cast<size_t>(left)];
      const Symbol& b = symbols[static_cast<size_t>(right)];
      const std::string_view ta(piece.data() + a.start, a.len);
      const std::string_view tb(piece.data() + b.start, b.len);
      std::string joined;
      int32_t rank = -1;
      if (byte_level) {
        std::string key;
        key.reserve(ta.size() + tb.size() + 1);
        key.append(ta).append(1, '\x1F').append(tb);
        rank = merge_ranks.find(merges, key);
        if (rank < 0) return;
      } else {
        rank = vocab.find(tokens, std::string(ta) + std::string(tb));
        if (rank < 0) return;
      }
      joined.append(ta).append(tb);
      queue.push({left, right, std::move(joined), rank, a.len + b.len});
    };
    for (size_t i = 1; i < symbols.size(); ++i) try_queue(static_cast<int>(i) - 1, static_cast<int>(i));
    while (!queue.empty()) {
      Candidate cand = queue.top();
      queue.pop();
      Symbol& left = symbols[static_cast<size_t>(cand.left)];
      Symbol& right = symbols[static_cast<size_t>(cand.right)];
      if (left.len == 0 || right.len == 0 || left.len + right.len != cand.len ||
          piece.compare(left.start, cand.len, cand.text) != 0)
        continue;
      left.len += right.len;
      right.len = 0;
      left.next = right.next;
      if (left.next >= 0) symbols[static_cast<size_t>(left.next)].prev = cand.left;
      try_queue(left.prev, cand.left);
      try_queue(cand.left, left.next);
    }
    for (int i = symbols.empty() ? -1 : 0; i >= 0; i = symbols[static_cast<size_t>(i)].next) {
      const Symbol& sym = symbols[static_cast<size_t>(i)];
      const std::string text_piece = piece.substr(sym.start, sym.len);
      if (const int32_t id = vocab.find(tokens, text_piece); id >= 0) {
        out.push_back(id);
        continue;
      }
      if (byte_level) {
        for (size_t pos = 0; pos < text_piece.size();) {
          size_t len =
              static_cast<size_t>(unicode::utf8_sequence_length(static_cast<uint8_t>(text_piece[pos])));
          if (len > text_piece.size() - pos) len = text_piece.size() - pos;
          const std::string ch = text_piece.substr(pos, len);
          const int32_t id = vocab.find(tokens, ch);
          if (id < 0) {
            block_log(kBlockLogError, "tokenizer.encode: byte-fallback piece not in vocab (\"%s\")",
                      ch.c_str());
            return kModelError;
          }
          out.push_back(id);
          pos += len;
        }
      } else {
        for (unsigned char byte : text_piece) {
          const int32_t id = vocab.find(tokens, std::string_view(reinterpret_cast<const char*>(&byte), 1));
          if (id < 0) {
            block_log(kBlockLogError, "tokenizer.encode: byte 0x%02X not in vocab", byte);
            return kModelError;
          }
          out.push_back(id);
        }
      }
    }
  }
  return kOk;
}

}  // namespace transcribe::blocks
