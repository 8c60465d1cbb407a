// The output check of the guarded tidy: a word-level longest-common-subsequence diff whose hunks
// must each pass the self-correction, number, negation and shape tests. Also the on-device call.
#include "app/paste/cleanup.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "app/paste/custom_words.h"
#include "app/paste/on_device.h"
#include "app/paste/unicode.h"
#include "base/log.h"

namespace pravik::paste {
namespace {

constexpr auto kLog = log::app_target<"brindlewave::words::cleanup">;

const std::set<std::string>& negation_words() {
  static const std::set<std::string> s{
      "no",     "not",    "never", "none",    "nothing", "nobody",  "neither",  "nor",    "cannot", "dont",
      "doesnt", "didnt",  "cant",  "couldnt", "wont",    "wouldnt", "shouldnt", "isnt",   "arent",  "wasnt",
      "werent", "havent", "hasnt", "hadnt",   "mustnt",  "neednt",  "aint",     "nowhere"};
  return s;
}
const std::set<std::string>& hesitation_words() {
  static const std::set<std::string> s{"um", "uh", "er", "ah", "mm", "erm", "hmm"};
  return s;
}
const std::set<std::string>& discourse_markers() {
  static const std::set<std::string> s{"so", "ok", "well", "okay"};
  return s;
}
const std::set<std::string>& before_like() {
  static const std::set<std::string> s{"would", "id",     "wed",     "youd",  "theyd",  "hed",    "shed",
                                       "to",    "dont",   "doesnt",  "didnt", "look",   "looks",  "looked",
                                       "sound", "sounds", "sounded", "seem",  "seems",  "seemed", "was",
                                       "were",  "is",     "am",      "are",   "be",     "been",   "im",
                                       "hes",   "shes",   "its",     "thats", "theyre", "youre"};
  return s;
}
const std::set<std::string>& before_you_know() {
  static const std::set<std::string> s{"do",   "if",   "as",   "did",  "how",
                                       "dont", "what", "when", "once", "didnt"};
  return s;
}
constexpr std::pair<const char*, const char*> kSignalPairs[] = {
    {"no", "wait"}, {"wait", "no"}, {"actually", "no"}, {"i", "mean"}, {"or", "rather"}, {"scratch", "that"}};

bool is_word_alnum(char32_t c) {
  if (c < 0x80) return uni::is_ascii_alnum(c);
  return (c >= 0xAA && uni::is_alphabetic(c)) || (c >= 0xB2 && uni::is_numeric(c));
}

constexpr char32_t kCjkNumerals[] = {0x3007, 0x4E00, 0x4E8C, 0x4E09, 0x56DB, 0x4E94, 0x516D,
                                     0x4E03, 0x516B, 0x4E5D, 0x5341, 0x767E, 0x5343, 0x4E07,
                                     0x842C, 0x4EBF, 0x5104, 0x5146, 0x4E24, 0x5169, 0x96F6};

bool is_number_char(char32_t c) {
  if (c >= '0' && c <= '9') return true;
  if (c >= 0xB2 && uni::is_numeric(c)) return true;
  return std::find(std::begin(kCjkNumerals), std::end(kCjkNumerals), c) != std::end(kCjkNumerals);
}

std::u32string number_chars(const std::string& word) {
  std::u32string out;
  for (char32_t c : uni::decode(word))
    if (is_number_char(c)) out += c;
  return out;
}

struct Hunk {
  std::size_t d0, d1, a0, a1;
};

bool is_filler_at(const std::vector<std::string>& w, std::size_t k, const Hunk& h) {
  const std::string& word = w[k];
  if (word == "you") {
    bool next_in = k + 1 < h.d1 && w[k + 1] == "know";
    return next_in && (k == 0 || !before_you_know().count(w[k - 1]));
  }
  if (word == "know") {
    bool prev_in = k > 0 && k - 1 >= h.d0 && w[k - 1] == "you";
    return prev_in && (k == 1 || !before_you_know().count(w[k - 2]));
  }
  if (word == "like") return k == 0 || !before_like().count(w[k - 1]);
  return hesitation_words().count(word) > 0;
}

bool hunk_passes(const std::vector<std::string>& dw, const std::vector<std::string>& aw, const Hunk& h) {
  const std::size_t D = h.d1 - h.d0, I = h.a1 - h.a0;
  // Self-correction.
  if (D >= 2) {
    bool signal = false, pair_near_end = false;
    for (std::size_t m = 1; m < D; ++m) {
      const std::string& a = dw[h.d0 + m];
      if (a == "sorry") signal = true;
      if (m + 1 <= D - 1) {
        for (const auto& [p, q] : kSignalPairs)
          if (a == p && dw[h.d0 + m + 1] == q) {
            signal = true;
            if (m + 4 >= D && m + 2 <= D) pair_near_end = true;
          }
      }
    }
    if (signal) {
      if (I != 0) return false;
      if (D <= 8) return true;
      if (D <= 16) return pair_near_end;
      return false;
    }
  }
  // Numbers.
  std::size_t removed_num = 0, inserted_num = 0;
  std::u32string removed_digits, inserted_digits;
  for (std::size_t k = h.d0; k < h.d1; ++k) {
    auto n = number_chars(dw[k]);
    if (!n.empty()) ++removed_num;
    removed_digits += n;
  }
  for (std::size_t k = h.a0; k < h.a1; ++k) {
    auto n = number_chars(aw[k]);
    if (!n.empty()) ++inserted_num;
    inserted_digits += n;
  }
  if (removed_num != inserted_num || removed_digits != inserted_digits) return false;
  // Negations.
  std::size_t removed_neg = 0, inserted_neg = 0;
  for (std::size_t k = h.d0; k < h.d1; ++k) removed_neg += negation_words().count(dw[k]);
  for (std::size_t k = h.a0; k < h.a1; ++k) inserted_neg += negation_words().count(aw[k]);
  if (removed_neg != inserted_neg) return false;
  // Shape.
  if (D == 0) return I == 1 && uni::decode(aw[h.a0]).size() < 4;
  if (I == 0) {
    for (std::size_t k = h.d0; k < h.d1; ++k) {
      if (k > 0 && dw[k] == dw[k - 1]) continue;
      if (is_filler_at(dw, k, h)) continue;
      if (discourse_markers().count(dw[k])) {
        bool opening = true;
        for (std::size_t b = 0; b < k; ++b)
          if (!hesitation_words().count(dw[b]) && !discourse_markers().count(dw[b])) opening = false;
        if (opening) continue;
      }
      return false;
    }
    return true;
  }
  std::string r, a;
  for (std::size_t k = h.d0; k < h.d1; ++k)
    if (!is_filler_at(dw, k, h)) r += dw[k];
  for (std::size_t k = h.a0; k < h.a1; ++k) a += aw[k];
  if (r.empty()) return false;
  std::u32string ur = uni::decode(r), ua = uni::decode(a);
  double longest = double(std::max(ur.size(), ua.size()));
  double similarity = 1.0 - double(levenshtein(ur, ua)) / longest;
  return similarity >= 0.6;
}

std::optional<std::string> reject() {
  log::warn(kLog, "AI cleanup kept the dictation: the answer changed too much");
  return std::nullopt;
}

void remove_all(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

bool starts(std::string_view s, std::string_view p) {
  return s.substr(0, p.size()) == p;
}
bool ends(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> out;
  std::u32string piece;
  bool any = false;
  auto flush = [&] {
    if (any && !piece.empty()) out.push_back(uni::encode(piece));
    piece.clear();
    any = false;
  };
  for (char32_t c : uni::decode(text)) {
    if (is_word_alnum(c)) {
      piece += uni::to_lower(c);
      any = true;
    } else if (c == '\'' || c == 0x2019) {
      any = true;
    } else {
      flush();
    }
  }
  flush();
  return out;
}

namespace {

std::string_view trim_ascii(std::string_view text) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  size_t b = 0, e = text.size();
  while (b < e && space(text[b])) ++b;
  while (e > b && space(text[e - 1])) --e;
  return text.substr(b, e - b);
}

}  // namespace

std::string strip_think_block(std::string_view text) {
  constexpr std::string_view open = "<think>", close = "</think>";
  const std::string_view t = trim_ascii(text);
  if (t.size() >= open.size() && t.substr(0, open.size()) == open) {
    if (auto at = t.find(close, open.size()); at != std::string_view::npos)
      return std::string(trim_ascii(t.substr(at + close.size())));
  }
  return std::string(text);
}

std::string strip_invisible_chars(std::string_view text) {
  // U+200B..U+200D are E2 80 8B..8D; U+FEFF is EF BB BF. Each one is taken off the end of the copy
  // as soon as it is complete there, so stray bytes around a removed one cannot join into another
  // (the answer is outside input and need not be valid UTF-8).
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    out += ch;
    const size_t n = out.size();
    if (n < 3) continue;
    const auto a = static_cast<unsigned char>(out[n - 3]), b = static_cast<unsigned char>(out[n - 2]),
               c = static_cast<unsigned char>(out[n - 1]);
    if ((a == 0xE2 && b == 0x80 && c >= 0x8B && c <= 0x8D) || (a == 0xEF && b == 0xBB && c == 0xBF))
      out.resize(n - 3);
  }
  return out;
}

std::string cleanup_user_message(std::string_view dictation) {
  return "<transcript>\n" + std::string(dictation) + "\n</transcript>";
}

uint32_t on_device_time_limit_ms(std::string_view dictation) {
  std::size_t chars = uni::decode(dictation).size();
  return uint32_t(2000 + 5 * std::min<std::size_t>(chars, 1600));
}

std::optional<std::string> verify_cleanup_output(std::string_view dictation, std::string_view answer_in) {
  std::string answer(answer_in);
  remove_all(answer, "<transcript>");
  remove_all(answer, "</transcript>");
  answer = uni::trim_text(answer);

  std::string d = uni::trim_text(dictation);
  bool dictation_quoted = (d.size() >= 2 && d.front() == '"' && d.back() == '"') ||
                          (d.size() >= 3 && starts(d, "\u201C") && ends(d, "\u201D")) ||
                          (starts(d, "\u2018") && ends(d, "\u2019") && d.size() >= 6);
  if (!dictation_quoted) {
    auto inside = [&](std::size_t open, std::size_t close) {
      return uni::trim_text(std::string_view(answer).substr(open, answer.size() - open - close));
    };
    if (answer.size() >= 2 && answer.front() == '"' && answer.back() == '"') {
      if (auto in = inside(1, 1); !in.empty()) answer = in;
    } else if (starts(answer, "\u201C") && answer.size() >= 6 && ends(answer, "\u201D")) {
      if (auto in = inside(3, 3); !in.empty()) answer = in;
    } else if (starts(answer, "\u2018") && answer.size() >= 6 && ends(answer, "\u2019")) {
      if (auto in = inside(3, 3); !in.empty()) answer = in;
    }
  }
  if (answer.empty()) return reject();
  std::size_t dictation_chars = uni::decode(dictation).size();
  if (uni::decode(answer).size() > dictation_chars * 3 / 2 + 16) return reject();

  auto dw = split_words(dictation);
  auto aw = split_words(answer);
  if (dw.size() > kMaxCheckedWords || aw.size() > kMaxCheckedWords) return reject();

  const std::size_t n = dw.size(), m = aw.size();
  std::vector<uint16_t> lcs((n + 1) * (m + 1), 0);
  auto cell = [&](std::size_t i, std::size_t j) -> uint16_t& { return lcs[i * (m + 1) + j]; };
  for (std::size_t i = n; i-- > 0;)
    for (std::size_t j = m; j-- > 0;)
      cell(i, j) =
          dw[i] == aw[j] ? uint16_t(cell(i + 1, j + 1) + 1) : std::max(cell(i + 1, j), cell(i, j + 1));

  std::vector<Hunk> hunks;
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && dw[i] == aw[j]) {
      ++i;
      ++j;
      continue;
    }
    Hunk h{i, i, j, j};
    while (!(i < n && j < m && dw[i] == aw[j]) && (i < n || j < m)) {
      if (j >= m)
        ++i;
      else if (i >= n)
        ++j;
      else if (cell(i + 1, j) < cell(i, j + 1))
        ++j;
      else
        ++i;
    }
    h.d1 = i;
    h.a1 = j;
    hunks.push_back(h);
  }
  for (const auto& h : hunks)
    if (!hunk_passes(dw, aw, h)) return reject();
  return answer;
}

Result<std::string> cleanup_with_apple_intelligence(const std::string& system_prompt, const std::string& text,
                                                    uint32_t word_cap, uint32_t timeout_ms, bool plain_text) {
  if (auto at = system_prompt.find('\0'); at != std::string::npos)
    return make_error("nul byte found in provided data at position: " + std::to_string(at));
  if (auto at = text.find('\0'); at != std::string::npos)
    return make_error("nul byte found in provided data at position: " + std::to_string(at));
  // The bridge blocks for up to the time limit, and the caller waits for it either way.
  auto work = [&]() -> Result<std::string> {
    AppleLLMResponse* r = process_text_with_system_prompt_apple(
        system_prompt.c_str(), text.c_str(), int32_t(word_cap), int32_t(timeout_ms), plain_text ? 1 : 0);
    if (!r) return make_error("Null response from Apple LLM");
    Result<std::string> out =
        r->success == 1 ? Result<std::string>(r->response ? uni::encode(uni::decode(r->response)) : "")
                        : Result<std::string>(make_error(r->error ? uni::encode(uni::decode(r->error))
                                                                  : std::string("Unknown error")));
    free_apple_llm_response(r);
    return out;
  };
  return work();
}

}  // namespace pravik::paste
