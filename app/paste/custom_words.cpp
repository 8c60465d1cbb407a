// Custom-word correction by windows of up to three words, compared on their letters and digits.
// Also the Levenshtein and Soundex measures behind similarity_score.
#include "app/paste/custom_words.h"

#include <algorithm>

#include "app/paste/unicode.h"

namespace pravik::paste {
namespace {

constexpr std::size_t kMaxWindow = 3;
constexpr std::size_t kMaxWindowChars = 50;

bool all_ascii_alnum(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return uni::is_ascii_alnum(char32_t(c)); });
}

bool all_ascii_alpha(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

std::string normalize_word(std::string_view text) {
  std::u32string out;
  for (char32_t c : uni::decode(text))
    if (uni::is_alnum(c)) out += uni::to_lower(c);
  return uni::encode(out);
}

std::pair<std::string, std::string> split_affixes(std::string_view word) {
  std::u32string w = uni::decode(word);
  std::size_t b = 0;
  while (b < w.size() && !uni::is_alnum(w[b])) ++b;
  if (b == w.size()) return {std::string(word), std::string(word)};
  std::size_t e = w.size();
  while (e > b && !uni::is_alnum(w[e - 1])) --e;
  return {uni::encode(w.substr(0, b)), uni::encode(w.substr(e))};
}

std::vector<MatchForm> match_forms(std::string_view custom_word, std::size_t index) {
  std::vector<MatchForm> forms;
  std::string f1 = normalize_word(custom_word);
  if (!f1.empty() && all_ascii_alnum(f1)) forms.push_back({f1, index});
  if (custom_word.find('&') != std::string_view::npos) {
    std::string spelled;
    for (char c : custom_word) {
      if (c == '&')
        spelled += " and ";
      else
        spelled += c;
    }
    std::string f2 = normalize_word(spelled);
    if (!f2.empty() && all_ascii_alnum(f2) && f2 != f1) forms.push_back({f2, index});
  }
  return forms;
}

std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diag = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      std::size_t up = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string soundex(std::string_view word) {
  if (word.empty()) return {};
  // Entries: the first letter, then one digit or marker per following letter.
  std::vector<char> entries{word[0]};
  for (std::size_t i = 1; i < word.size(); ++i) {
    char c = word[i];
    char d = '0';
    switch (c) {
      case 'b':
      case 'f':
      case 'p':
      case 'v':
        d = '1';
        break;
      case 'c':
      case 'g':
      case 'j':
      case 'k':
      case 'q':
      case 's':
      case 'x':
      case 'z':
        d = '2';
        break;
      case 'd':
      case 't':
        d = '3';
        break;
      case 'l':
        d = '4';
        break;
      case 'm':
      case 'n':
        d = '5';
        break;
      case 'r':
        d = '6';
        break;
      case 'h':
      case 'w':
        d = '-';
        break;
      default:
        d = '0';
        break;
    }
    entries.push_back(d);
  }
  std::vector<char> kept;
  for (std::size_t i = 0; i < entries.size(); ++i)
    if (i == 0 || entries[i] != '-') kept.push_back(entries[i]);
  std::vector<char> runs;
  for (std::size_t i = 0; i < kept.size(); ++i)
    if (i == 0 || kept[i] != kept[i - 1]) runs.push_back(kept[i]);
  std::string code;
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (i == 0 || runs[i] != '0') code += runs[i];
  code.resize(4, '0');
  return code;
}

std::optional<double> similarity_score(std::string_view a, std::string_view b) {
  std::u32string ua = uni::decode(a), ub = uni::decode(b);
  std::size_t na = ua.size(), nb = ub.size();
  std::size_t m = std::max(na, nb);
  std::size_t d = na > nb ? na - nb : nb - na;
  if (double(d) > std::max(double(m) / 4.0, 2.0)) return std::nullopt;
  double score = m == 0 ? 1.0 : double(levenshtein(ua, ub)) / double(m);
  if (!a.empty() && all_ascii_alpha(a) && !b.empty() && all_ascii_alpha(b)) {
    std::string la(a), lb(b);
    for (auto& c : la) c = char(std::tolower(static_cast<unsigned char>(c)));
    for (auto& c : lb) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (soundex(la) == soundex(lb)) score *= 0.3;
  }
  return score;
}

std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold) {
  if (custom_words.empty()) return std::string(text);
  std::vector<MatchForm> candidates;
  for (std::size_t i = 0; i < custom_words.size(); ++i)
    for (auto& f : match_forms(custom_words[i], i)) candidates.push_back(std::move(f));

  std::vector<std::string> words;
  for (auto& w : uni::split_space(uni::decode(text))) words.push_back(uni::encode(w));

  std::vector<std::string> out;
  std::size_t j = 0;
  while (j < words.size()) {
    const MatchForm* match = nullptr;
    std::size_t size = 0;
    for (std::size_t n = kMaxWindow; n >= 1 && !match; --n) {
      if (words.size() - j < n) continue;
      bool broken = false;
      for (std::size_t k = 0; k + 1 < n; ++k)
        if (!split_affixes(words[j + k]).second.empty()) broken = true;
      if (broken) continue;
      std::string joined;
      for (std::size_t k = 0; k < n; ++k) joined += normalize_word(words[j + k]);
      if (joined.empty() || !all_ascii_alnum(joined) || joined.size() > kMaxWindowChars || candidates.empty())
        continue;
      // An equal form scores 0, and a match must score strictly below the threshold.
      if (!(threshold > 0.0)) continue;
      for (const auto& c : candidates) {
        if (c.form == joined) {
          match = &c;
          size = n;
          break;
        }
      }
    }
    if (!match) {
      out.push_back(words[j]);
      ++j;
      continue;
    }
    const std::string& word = custom_words[match->index];
    std::u32string first = uni::decode(words[j]);
    bool all_upper = !first.empty() && std::all_of(first.begin(), first.end(), uni::is_upper);
    std::string written;
    if (all_upper) {
      written = uni::encode(uni::upper(uni::decode(word)));
    } else if (!first.empty() && uni::is_upper(first[0])) {
      std::u32string w = uni::decode(word);
      if (!w.empty()) {
        std::u32string up = uni::to_upper(w[0]);
        w = std::u32string(1, up.empty() ? w[0] : up[0]) + w.substr(1);
      }
      written = uni::encode(w);
    } else {
      written = word;
    }
    out.push_back(split_affixes(words[j]).first + written + split_affixes(words[j + size - 1]).second);
    j += size;
  }
  std::string joined;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) joined += ' ';
    joined += out[i];
  }
  return joined;
}

std::string correct_gap(std::string_view gap, bool correct, const settings::AppSettings& settings) {
  std::u32string g = uni::decode(gap);
  std::size_t b = 0, e = g.size();
  while (b < e && uni::is_space(g[b])) ++b;
  while (e > b && uni::is_space(g[e - 1])) --e;
  if (b == e) return std::string(gap);
  std::string core = uni::encode(g.substr(b, e - b));
  std::string body =
      correct ? correct_custom_words(core, settings.custom_words, settings.word_correction_threshold) : core;
  return uni::encode(g.substr(0, b)) + body + uni::encode(g.substr(e));
}

}  // namespace pravik::paste
