// The token-file readers. Malformed lines are skipped, never fatal: only an unreadable file or an
// absurd id fails.
#include "onnx/decode/tokens.h"

#include <fmt/format.h>
#include <locale.h>

#include <cstring>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "base/log.h"
#include "base/utf8.h"

namespace pravik::onnx {

namespace {

constexpr std::string_view kWordMark = "\xE2\x96\x81";  // U+2581

// Length of the Unicode space that ends (or starts) s, or 0.
std::size_t trailing_space(std::string_view s) {
  if (s.empty()) return 0;
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto d = decode_utf8(s.substr(s.size() - n));
    if (d.size() == 1 && d[0] != 0xFFFD && is_unicode_space(d[0])) return n;
  }
  return 0;
}
std::size_t leading_space(std::string_view s) {
  if (s.empty()) return 0;
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
    auto d = decode_utf8(s.substr(0, n));
    if (d.size() == 1 && d[0] != 0xFFFD && is_unicode_space(d[0])) return n;
  }
  return 0;
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!out.empty() && out.back().empty() && !text.empty() && text.back() == '\n') out.pop_back();
  return out;
}

std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = std::uint64_t(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::int64_t> parse_i64(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  auto u = parse_u64(s);
  if (!u || (!s.empty() && s[0] == '+')) return std::nullopt;
  if (neg) {
    if (*u > std::uint64_t(INT64_MAX) + 1) return std::nullopt;
    return std::int64_t(0 - *u);
  }
  if (*u > std::uint64_t(INT64_MAX)) return std::nullopt;
  return std::int64_t(*u);
}

int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with required, canonical padding.
std::optional<std::string> decode_base64(std::string_view s) {
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s[i + k];
      if (c == '=') {
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
      } else {
        if (pad) return std::nullopt;
        v[k] = b64_value(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    const std::uint32_t n = std::uint32_t(v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3]);
    if (pad == 2 && (v[1] & 0x0F)) return std::nullopt;
    if (pad == 1 && (v[2] & 0x03)) return std::nullopt;
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(char(n & 0xFF));
  }
  return out;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_word_char(char32_t c) {
  if (c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (c < 0x80) return false;
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8) return iswalnum_l(wint_t(c), utf8) != 0 || (c >= 0x0300 && c <= 0x036F);
  return !is_unicode_space(c);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  if (from.empty()) return s;
  std::string out;
  std::size_t pos = 0;
  while (true) {
    std::size_t hit = s.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(s, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(s, pos, std::string::npos);
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  while (std::size_t n = leading_space(s)) s.remove_prefix(n);
  while (std::size_t n = trailing_space(s)) s.remove_suffix(n);
  return s;
}

bool valid_utf8(std::string_view s) {
  return encode_utf8(decode_utf8(s)) == s;
}

std::string lossy_utf8(std::string_view bytes) {
  return encode_utf8(decode_utf8(bytes));
}

OnnxResult<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return OnnxModelError::io(fmt::format("cannot open {}: {}", path.string(), std::strerror(errno)));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return OnnxModelError::io(fmt::format("cannot read {}", path.string()));
  std::string text = ss.str();
  if (!valid_utf8(text)) return OnnxModelError::io("stream did not contain valid UTF-8");
  return text;
}

OnnxResult<Vocabulary> parse_vocab_text(std::string_view text) {
  std::vector<std::pair<std::string_view, std::uint64_t>> kept;
  Vocabulary v;
  std::uint64_t largest = 0;
  for (std::string_view line : lines_of(text)) {
    while (std::size_t n = trailing_space(line)) line.remove_suffix(n);
    const std::size_t sp = line.find(' ');
    if (sp == std::string_view::npos) continue;
    std::string_view rest = line.substr(sp + 1);
    std::string_view id_text = rest.substr(0, rest.find(' '));
    auto id = parse_u64(id_text);
    if (!id) continue;
    if (*id > kMaxTokenId)
      return OnnxModelError::config(
          fmt::format("token id {} is beyond the largest accepted id {}", *id, kMaxTokenId));
    std::string_view piece = line.substr(0, sp);
    if (piece == "<blk>") v.blank_id = *id;
    kept.emplace_back(piece, *id);
    largest = std::max(largest, *id);
  }
  v.texts.assign(largest + 1, std::string());
  for (auto& [piece, id] : kept) v.texts[id] = replace_all(std::string(piece), kWordMark, " ");
  return v;
}

OnnxResult<Vocabulary> load_vocab_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return text.error();
  auto v = parse_vocab_text(*text);
  if (v) log::info(kTokensTarget, "Loaded {} vocab tokens from {}", v->texts.size(), path.string());
  return v;
}

std::unordered_map<std::int64_t, std::string> parse_token_text(std::string_view text) {
  std::unordered_map<std::int64_t, std::string> map;
  for (std::string_view line : lines_of(text)) {
    line = trim_unicode(line);
    if (line.empty()) continue;
    // The last white-space character (ASCII or Unicode) before the id.
    std::size_t cut = std::string_view::npos, cut_len = 0;
    for (std::size_t i = line.size(); i-- > 0;) {
      const std::size_t n = trailing_space(line.substr(0, i + 1));
      if (n) {
        cut = i + 1 - n;
        cut_len = n;
        break;
      }
    }
    if (cut == std::string_view::npos) continue;
    auto id = parse_i64(line.substr(cut + cut_len));
    if (!id) continue;
    map[*id] = std::string(line.substr(0, cut));
  }
  return map;
}

OnnxResult<std::unordered_map<std::int64_t, std::string>> load_token_file(const fs::path& path) {
  auto text = read_text_file(path);
  if (!text) return text.error();
  auto map = parse_token_text(*text);
  log::info(kTokensTarget, "Loaded {} tokens from {}", map.size(), path.string());
  return map;
}

void decode_base64_tokens(std::unordered_map<std::int64_t, std::string>& tokens) {
  for (auto& [id, text] : tokens) {
    auto d = decode_base64(text);
    if (d && valid_utf8(*d)) text = std::move(*d);
  }
}

std::unordered_map<std::string, std::size_t> invert_vocab(std::span<const std::string> texts,
                                                          std::size_t first) {
  std::unordered_map<std::string, std::size_t> m;
  for (std::size_t i = 0; i < texts.size(); ++i)
    if (!texts[i].empty()) m[texts[i]] = first + i;
  return m;
}

std::vector<std::string> collect_io_names(std::span<const ValueInfo> infos) {
  std::vector<std::string> out;
  for (auto& i : infos) out.push_back(i.name);
  return out;
}

}  // namespace pravik::onnx
