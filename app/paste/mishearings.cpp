// The mishearing analysis: tokens of the last 90 days of dictations (at most 2000) scored against
// the custom words, tallied per dictation, filtered by the replacement rules and the turn-downs.
#include "app/paste/mishearings.h"

#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <unordered_set>

#include "app/config/app_dirs.h"
#include "app/paste/custom_words.h"
#include "app/paste/unicode.h"
#include "app/settings/settings.h"
#include "base/log.h"
#include "base/sqlite.h"

// The gzip stream of the English word list, linked in by the build.
extern "C" const unsigned char pravik_english_words_gz[];
extern "C" const unsigned char pravik_english_words_gz_end[];

namespace pravik::paste {
namespace {

constexpr auto kLog = log::app_target<"brindlewave::words::mishearings">;
constexpr int64_t kLookBackSeconds = 7'776'000;
constexpr int kMaxDictations = 2000;
constexpr double kMatchBelow = 0.18;
constexpr std::size_t kMinLetters = 3;
constexpr std::size_t kMaxCandidateChars = 50;
constexpr uint32_t kMinDictations = 3;
constexpr std::size_t kContextWords = 5;
constexpr std::size_t kMaxSuggestions = 5;

struct WordList {
  std::unordered_set<std::string> words;
  bool loaded = false;
};

const WordList& english_words() {
  static const WordList list = [] {
    WordList out;
    z_stream zs{};
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
      log::error(kLog, "Couldn't read the English word list: the decompressor could not start");
      return out;
    }
    zs.next_in = const_cast<Bytef*>(pravik_english_words_gz);
    zs.avail_in = uInt(pravik_english_words_gz_end - pravik_english_words_gz);
    std::string text;
    char buf[65536];
    int rc = Z_OK;
    while (rc == Z_OK) {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof(buf);
      rc = inflate(&zs, Z_NO_FLUSH);
      text.append(buf, sizeof(buf) - zs.avail_out);
    }
    std::string message = zs.msg ? zs.msg : "the stream is damaged";
    inflateEnd(&zs);
    if (rc != Z_STREAM_END) {
      log::error(kLog, "Couldn't read the English word list: {}", message);
      return out;
    }
    if (uni::encode(uni::decode(text)) != text) {
      log::error(kLog, "Couldn't read the English word list: it is not valid UTF-8");
      return out;
    }
    std::size_t at = 0;
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(at, end - at);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out.words.insert(std::move(line));
      at = end + 1;
    }
    out.loaded = true;
    return out;
  }();
  return list;
}

// A token's normal form: a lower-case ASCII word, or nothing.
std::optional<std::string> token_form(const std::u32string& token) {
  std::size_t b = 0, e = token.size();
  while (b < e && !uni::is_alnum(token[b])) ++b;
  while (e > b && !uni::is_alnum(token[e - 1])) --e;
  std::string out;
  for (std::size_t i = b; i < e; ++i) {
    char32_t c = token[i];
    if (c == '\'' || c == 0x2019) continue;
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return std::nullopt;
    out += char(c >= 'A' && c <= 'Z' ? c + 32 : c);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<double> best_match_score(const std::string& candidate, const std::string& custom_word) {
  if (candidate.empty() || candidate.size() > kMaxCandidateChars) return std::nullopt;
  if (!std::all_of(candidate.begin(), candidate.end(),
                   [](char c) { return uni::is_ascii_alnum(char32_t(c)); }))
    return std::nullopt;
  std::optional<double> best;
  for (const auto& f : match_forms(custom_word, 0))
    if (auto s = similarity_score(candidate, f.form); s && (!best || *s < *best)) best = s;
  return best;
}

struct Best {
  std::string word;
  double score = 0;
};

std::optional<Best> best_custom_word(const std::string& candidate,
                                     const std::vector<std::string>& custom_words) {
  std::optional<Best> best;
  for (const auto& w : custom_words) {
    auto s = best_match_score(candidate, w);
    if (s && *s < kMatchBelow && (!best || *s < best->score)) best = Best{w, *s};
  }
  return best;
}

struct Finding {
  std::string word, heard;
  std::size_t position = 0, span = 1;
};

std::string example_text(const std::vector<std::u32string>& tokens, std::size_t p, std::size_t s) {
  std::size_t n = tokens.size();
  std::size_t from = p >= kContextWords ? p - kContextWords : 0;
  std::size_t to = std::min(p + s + kContextWords, n);
  std::string out = p > kContextWords ? "\u2026" : "";
  for (std::size_t i = from; i < to; ++i) {
    if (i > from) out += ' ';
    out += uni::encode(tokens[i]);
  }
  if (p + s + kContextWords < n) out += "\u2026";
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Mishearing& m) {
  j = nlohmann::json{{"word", m.word}, {"heard", m.heard}, {"times", m.times}, {"example", m.example}};
}

std::string normalize_phrase(std::string_view text) {
  std::string out;
  for (const auto& w : uni::split_space(uni::decode(text))) {
    if (!out.empty()) out += ' ';
    out += uni::lower_text(uni::encode(w));
  }
  return out;
}

bool english_word_list_loaded() {
  return english_words().loaded;
}

bool is_english_word(const std::string& word) {
  const auto& list = english_words();
  return list.words.empty() || list.words.count(word) > 0;
}

Result<std::vector<Mishearing>> find_mishearings_in(const std::filesystem::path& database,
                                                    const settings::AppSettings& settings, int64_t now) {
  if (!english_word_list_loaded())
    log::warn(kLog, "The English word list is missing, so no mishearing can be told from an English word.");
  std::vector<std::string> texts;
  std::error_code ec;
  if (std::filesystem::status(database, ec).type() != std::filesystem::file_type::not_found && !ec) {
    auto db = sqlite::Database::open(database, SQLITE_OPEN_READONLY);
    if (!db) return db.error();
    (void)db->busy_timeout(5000);
    auto st = db->prepare(
        "SELECT transcription_text FROM transcription_history\n"
        "             WHERE timestamp >= ?1 ORDER BY timestamp DESC LIMIT ?2");
    if (!st) return st.error();
    st->bind(1, now - kLookBackSeconds).bind(2, kMaxDictations);
    for (auto row = st->step(); row && *row; row = st->step())
      if (st->column_type(0) == SQLITE_TEXT) texts.push_back(st->text(0));
  }

  std::set<std::string> custom_set;
  for (const auto& w : settings.custom_words) custom_set.insert(normalize_word(w));
  std::set<std::string> replacement_set;
  for (const auto& r : settings.word_replacements) replacement_set.insert(normalize_phrase(r.heard));
  std::set<std::pair<std::string, std::string>> dismissed;
  for (const auto& r : settings.dismissed_mishearings)
    dismissed.insert({normalize_word(r.write), normalize_phrase(r.heard)});

  struct Tally {
    uint32_t count = 0;
    std::string example;
  };
  std::map<std::pair<std::string, std::string>, Tally> tallies;
  std::vector<std::pair<std::string, std::string>> first_met;

  for (const auto& text : texts) {
    auto tokens = uni::split_space(uni::decode(text));
    std::vector<std::optional<std::string>> forms;
    for (const auto& t : tokens) forms.push_back(token_form(t));
    std::vector<Finding> findings;
    auto add = [&](Finding f) {
      for (const auto& g : findings)
        if (g.word == f.word && g.heard == f.heard) return;
      findings.push_back(std::move(f));
    };
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      if (!forms[i]) continue;
      const std::string& t = *forms[i];
      if (auto w = best_custom_word(t, settings.custom_words);
          w && t.size() >= kMinLetters && !custom_set.count(t) && !is_english_word(t))
        add({w->word, t, i, 1});
      if (i + 1 >= tokens.size() || !forms[i + 1]) continue;
      const std::string& u = *forms[i + 1];
      if (!uni::is_alnum(tokens[i].back())) continue;
      if (custom_set.count(t) || custom_set.count(u)) continue;
      if (is_english_word(t) && is_english_word(u)) continue;
      std::string joined = t + u;
      if (joined.size() < kMinLetters || custom_set.count(joined) || is_english_word(joined)) continue;
      auto w = best_custom_word(joined, settings.custom_words);
      if (!w) continue;
      auto st = best_match_score(t, w->word), su = best_match_score(u, w->word);
      if ((st && *st < kMatchBelow && *st <= w->score) || (su && *su < kMatchBelow && *su <= w->score))
        continue;
      add({w->word, t + " " + u, i, 2});
    }
    for (const auto& f : findings) {
      auto key = std::make_pair(f.word, f.heard);
      auto [it, fresh] = tallies.try_emplace(key);
      if (fresh) {
        it->second.example = example_text(tokens, f.position, f.span);
        first_met.push_back(key);
      }
      ++it->second.count;
    }
  }

  std::vector<Mishearing> out;
  for (const auto& key : first_met) {
    const Tally& t = tallies[key];
    if (t.count < kMinDictations || replacement_set.count(key.second)) continue;
    if (dismissed.count({normalize_word(key.first), key.second})) continue;
    out.push_back({key.first, key.second, t.count, t.example});
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Mishearing& a, const Mishearing& b) { return a.times > b.times; });
  if (out.size() > kMaxSuggestions) out.resize(kMaxSuggestions);
  return out;
}

Result<std::vector<Mishearing>> vocabulary_mishearings() {
  auto settings = settings::load_settings();
  auto dir = app_data_dir();
  if (!dir.ok()) return dir.error();
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return find_mishearings_in(*dir / "history.db", settings, int64_t(now.count()));
}

Status dismiss_mishearing(const std::string& word, const std::string& heard) {
  std::string h = normalize_phrase(heard);
  std::string w = normalize_word(word);
  auto r = settings::update_settings([&](settings::AppSettings& s) -> Status {
    for (const auto& d : s.dismissed_mishearings)
      if (normalize_word(d.write) == w && normalize_phrase(d.heard) == h)
        return make_error("already dismissed");
    if (h.empty()) return make_error("blank");
    s.dismissed_mishearings.push_back({h, uni::trim_text(word)});
    return {};
  });
  // A pair already turned down, or a blank one, stores nothing and still succeeds.
  if (!r.ok() && r.message() != "already dismissed" && r.message() != "blank") return r.error();
  return {};
}

}  // namespace pravik::paste
