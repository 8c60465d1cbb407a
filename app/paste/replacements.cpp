// Word replacements on RE2: one case-insensitive pattern per rule, matches kept longest first, then
// rebuilt into the output with the spacing and capitals a deletion calls for.
#include "app/paste/replacements.h"

#include <re2/re2.h>

#include <algorithm>

#include "app/paste/custom_words.h"
#include "app/paste/unicode.h"
#include "app/settings/settings.h"

namespace pravik::paste {
namespace {

// RE2's \s is ASCII only; a phrase's words may be parted by any Unicode white space.
constexpr const char* kSpaceRun =
    "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
    "\\x{3000}]+";

const re2::RE2& unspaced_script_pattern() {
  static const re2::RE2 pattern(
      "^[\\p{Han}\\p{Hiragana}\\p{Katakana}\\p{Hangul}\\p{Thai}\\p{Lao}\\p{Khmer}\\p{Myanmar}\\p{Tibetan}]$");
  return pattern;
}

// The scalar value that starts at byte `at`, and its length in bytes.
std::pair<char32_t, std::size_t> char_at(std::string_view s, std::size_t at) {
  std::size_t len = 1;
  while (at + len < s.size() && (static_cast<unsigned char>(s[at + len]) & 0xC0) == 0x80 && len < 4) ++len;
  std::u32string d = uni::decode(s.substr(at, len));
  return {d.empty() ? U'\uFFFD' : d[0], len};
}

// The scalar value that ends right before byte `at`.
char32_t char_before(std::string_view s, std::size_t at) {
  std::size_t b = at - 1;
  while (b > 0 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) --b;
  return char_at(s, b).first;
}

bool has_word_boundaries(std::string_view text, std::size_t start, std::size_t end) {
  if (start > 0 && is_word_char(char_before(text, start))) return false;
  if (end < text.size() && is_word_char(char_at(text, end).first)) return false;
  return true;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t';
}

void trim_blanks(std::string& out) {
  while (!out.empty() && is_blank(out.back())) out.pop_back();
}

struct Builder {
  std::string out;
  bool capitalize = false;

  void append_piece(std::string_view piece) {
    if (piece.empty()) return;
    if (!capitalize) {
      out += piece;
      for (char32_t c : uni::decode(piece))
        if (!uni::is_space(c)) {
          capitalize = false;
          break;
        }
      return;
    }
    std::u32string p = uni::decode(piece);
    std::size_t i = 0;
    while (i < p.size() && uni::is_space(p[i])) ++i;
    out += uni::encode(p.substr(0, i));
    if (i == p.size()) return;
    char32_t c = p[i];
    if (uni::is_lower(c) && ends_sentence(out))
      out += uni::encode(uni::to_upper(c));
    else
      uni::append(out, c);
    out += uni::encode(p.substr(i + 1));
    capitalize = false;
  }
};

}  // namespace

bool is_word_char(char32_t c) {
  std::string one;
  uni::append(one, c);
  if (re2::RE2::FullMatch(one, unspaced_script_pattern())) return false;
  return uni::is_alnum(c) || c == '_';
}

bool ends_sentence(std::string_view text) {
  std::size_t e = text.size();
  while (e > 0 && is_blank(text[e - 1])) --e;
  if (e == 0) return true;
  char c = text[e - 1];
  return c == '.' || c == '!' || c == '?' || c == '\n';
}

std::vector<CompiledRule> compile_replacement_rules(const settings::WordReplacements& rules) {
  std::vector<CompiledRule> out;
  for (const auto& r : rules) {
    auto words = uni::split_space(uni::decode(r.heard));
    if (words.empty()) continue;
    std::string pattern;
    for (std::size_t i = 0; i < words.size(); ++i) {
      if (i) pattern += kSpaceRun;
      pattern += re2::RE2::QuoteMeta(uni::encode(words[i]));
    }
    re2::RE2::Options options;
    options.set_case_sensitive(false);
    options.set_log_errors(false);
    auto re = std::make_shared<re2::RE2>(pattern, options);
    if (!re->ok()) continue;
    out.push_back({std::move(re), r.write});
  }
  return out;
}

std::vector<RuleMatch> find_rule_matches(const CompiledRule& rule, std::size_t index, std::string_view text) {
  std::vector<RuleMatch> out;
  std::size_t p = 0;
  re2::StringPiece input(text.data(), text.size());
  while (p <= text.size()) {
    re2::StringPiece m;
    if (!rule.pattern->Match(input, p, text.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    std::size_t start = std::size_t(m.data() - text.data());
    std::size_t end = start + m.size();
    if (m.size() > 0 && has_word_boundaries(text, start, end)) {
      out.push_back({start, end, index});
      p = end;
    } else {
      if (start >= text.size()) break;
      p = start + char_at(text, start).second;
    }
  }
  return out;
}

std::string apply_word_replacements(std::string_view text, const settings::AppSettings& settings,
                                    bool correct_words) {
  auto rules = compile_replacement_rules(settings.word_replacements);
  std::vector<RuleMatch> all;
  for (std::size_t i = 0; i < rules.size(); ++i) {
    auto m = find_rule_matches(rules[i], i, text);
    all.insert(all.end(), m.begin(), m.end());
  }
  std::sort(all.begin(), all.end(), [](const RuleMatch& a, const RuleMatch& b) {
    std::size_t la = a.end - a.start, lb = b.end - b.start;
    if (la != lb) return la > lb;
    if (a.start != b.start) return a.start < b.start;
    return a.rule < b.rule;
  });
  std::vector<RuleMatch> kept;
  for (const auto& m : all) {
    bool overlaps = std::any_of(kept.begin(), kept.end(),
                                [&](const RuleMatch& k) { return m.start < k.end && k.start < m.end; });
    if (!overlaps) kept.push_back(m);
  }
  std::sort(kept.begin(), kept.end(),
            [](const RuleMatch& a, const RuleMatch& b) { return a.start < b.start; });

  if (kept.empty())
    return correct_words
               ? correct_custom_words(text, settings.custom_words, settings.word_correction_threshold)
               : std::string(text);

  Builder b;
  b.out.reserve(text.size());
  std::size_t last = 0;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const RuleMatch& m = kept[k];
    if (last < m.start)
      b.append_piece(correct_gap(text.substr(last, m.start - last), correct_words, settings));
    const std::string& write = rules[m.rule].write;
    last = m.end;
    if (!write.empty()) {
      b.append_piece(write);
      continue;
    }
    // Deleting: the span runs to the next kept match.
    std::size_t next = k + 1 < kept.size() ? kept[k + 1].start : text.size();
    std::string_view span = text.substr(m.end, next - m.end);
    if (ends_sentence(b.out)) {
      for (char32_t c : uni::decode(text.substr(m.start, m.end - m.start))) {
        if (uni::is_alphabetic(c)) {
          if (uni::is_upper(c)) b.capitalize = true;
          break;
        }
      }
      std::size_t i = 0;
      while (i < span.size() && std::string_view("!,.:;?").find(span[i]) != std::string_view::npos) ++i;
      std::size_t after_marks = i;
      while (i < span.size() && is_blank(span[i])) ++i;
      last = m.end + i;
      bool rest_blank = std::all_of(span.begin() + long(after_marks), span.end(), is_blank);
      if ((rest_blank && next == text.size()) || (i < span.size() && span[i] == '\n')) trim_blanks(b.out);
    } else {
      std::string_view rest = text.substr(m.end);
      bool rest_blank = std::all_of(rest.begin(), rest.end(), is_blank);
      std::size_t sp = 0;
      while (sp < span.size() && is_blank(span[sp])) ++sp;
      bool line_feed_follows = sp < span.size() && span[sp] == '\n';
      char c = span.empty() ? '\0' : span[0];
      if ((c != '\0' && std::string_view(":;.!?,").find(c) != std::string_view::npos) || rest_blank ||
          line_feed_follows) {
        trim_blanks(b.out);
        if (!b.out.empty() && b.out.back() == ',') b.out.pop_back();
        if (rest_blank || line_feed_follows) last = m.end + sp;
      } else if (!b.out.empty() && b.out.back() == ' ') {
        last = m.end + sp;
      }
    }
  }
  if (last < text.size()) b.append_piece(correct_gap(text.substr(last), correct_words, settings));
  return b.out;
}

settings::WordReplacements clean_word_replacements(const settings::WordReplacements& rules) {
  settings::WordReplacements out;
  std::vector<std::string> seen;
  for (const auto& r : rules) {
    std::string h;
    for (const auto& w : uni::split_space(uni::decode(r.heard))) {
      if (!h.empty()) h += ' ';
      h += uni::encode(w);
    }
    if (h.empty()) continue;
    std::string folded = uni::encode(uni::lower(uni::decode(h)));
    if (std::find(seen.begin(), seen.end(), folded) != seen.end()) continue;
    seen.push_back(folded);
    out.push_back({h, uni::trim_text(r.write)});
  }
  return out;
}

Status update_word_replacements(const settings::WordReplacements& replacements) {
  auto cleaned = clean_word_replacements(replacements);
  auto r = settings::update_settings([&](settings::AppSettings& s) -> Status {
    s.word_replacements = cleaned;
    return {};
  });
  if (!r.ok()) return r.error();
  return {};
}

}  // namespace pravik::paste
