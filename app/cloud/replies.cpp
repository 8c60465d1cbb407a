// Reading the speech service's replies and joining the stream's final results.
#include "app/cloud/replies.h"

#include <algorithm>
#include <cmath>

#include "app/cloud/json_read.h"
#include "app/paste/unicode.h"
#include "base/utf8.h"

namespace pravik::cloud {
namespace {

namespace jr = json_read;
namespace uni = paste::uni;

std::string trim_unicode(std::string_view text) {
  return uni::trim_text(text);
}

Word read_word(const nlohmann::json& j) {
  jr::object(j, "a word");
  Word w;
  const auto* word = jr::member(j, "word");
  if (!word) jr::missing("word");
  w.word = jr::text(*word, "word");
  const auto* start = jr::member(j, "start");
  if (!start) jr::missing("start");
  w.start = jr::number(*start, "start");
  const auto* end = jr::member(j, "end");
  if (!end) jr::missing("end");
  w.end = jr::number(*end, "end");
  if (const auto* l = jr::member(j, "language"); l && !l->is_null()) w.language = jr::text(*l, "language");
  if (const auto* p = jr::member(j, "punctuated_word"); p && !p->is_null())
    w.punctuated_word = jr::text(*p, "punctuated_word");
  return w;
}

Alternative read_alternative(const nlohmann::json& j) {
  jr::object(j, "an alternative");
  Alternative a;
  if (const auto* t = jr::member(j, "transcript")) a.transcript = jr::text(*t, "transcript");
  if (const auto* ws = jr::member(j, "words")) {
    if (!ws->is_array()) throw jr::Failure{"invalid type for `words`: expected a list"};
    for (const auto& w : *ws) a.words.push_back(read_word(w));
  }
  if (const auto* ls = jr::member(j, "languages")) {
    if (!ls->is_array()) throw jr::Failure{"invalid type for `languages`: expected a list"};
    for (const auto& l : *ls) a.languages.push_back(jr::text(l, "languages"));
  }
  return a;
}

std::vector<Alternative> read_alternatives(const nlohmann::json& channel) {
  std::vector<Alternative> out;
  if (const auto* alts = jr::member(channel, "alternatives")) {
    if (!alts->is_array()) throw jr::Failure{"invalid type for `alternatives`: expected a list"};
    for (const auto& a : *alts) out.push_back(read_alternative(a));
  }
  return out;
}

uint64_t to_ms(double seconds) {
  if (std::isnan(seconds)) return 0;
  const double v = std::max(seconds, 0.0) * 1000.0;
  if (v >= 1.8446744073709552e19) return UINT64_MAX;
  return static_cast<uint64_t>(std::round(v));
}

bool is_continuation(const std::string& word) {
  static const char* words[] = {
      "about",   "afterward", "afterwards", "also",       "although",  "and",      "anymore",    "as",
      "at",      "but",       "by",         "either",     "etcetera",  "for",      "from",       "herself",
      "himself", "in",        "instead",    "into",       "itself",    "myself",   "neither",    "nor",
      "of",      "on",        "onto",       "or",         "ourselves", "than",     "themselves", "though",
      "to",      "together",  "too",        "whatsoever", "with",      "yourself", "yourselves"};
  return std::binary_search(std::begin(words), std::end(words), word, [](const auto& a, const auto& b) {
    return std::string_view(a) < std::string_view(b);
  });
}

void lower_first(std::string& text) {
  std::u32string chars = uni::decode(text);
  if (chars.empty()) return;
  std::u32string lowered = uni::to_lower(chars[0]);
  chars.replace(0, 1, lowered);
  text = uni::encode(chars);
}

}  // namespace

CloudTranscript transcript_from_alternative(const Alternative& alt,
                                            const std::optional<std::string>& detected) {
  CloudTranscript t;
  std::vector<std::pair<std::string, int>> tally;
  for (const auto& w : alt.words) {
    if (!w.language) continue;
    auto it = std::find_if(tally.begin(), tally.end(), [&](const auto& e) { return e.first == *w.language; });
    if (it == tally.end())
      tally.emplace_back(*w.language, 1);
    else
      ++it->second;
  }
  std::optional<std::string> word_language;
  int best = 0;
  for (const auto& [lang, n] : tally)
    if (n > best) best = n, word_language = lang;
  if (word_language)
    t.language = word_language;
  else if (!alt.languages.empty())
    t.language = alt.languages.front();
  else
    t.language = detected;
  for (const auto& w : alt.words) {
    TimedWord tw;
    tw.text = trim_unicode(w.punctuated_word ? *w.punctuated_word : w.word);
    tw.start_ms = to_ms(w.start);
    const uint64_t end = to_ms(w.end);
    if (end > tw.start_ms) tw.end_ms = end;
    t.words.push_back(std::move(tw));
  }
  t.text = trim_unicode(alt.transcript);
  return t;
}

std::variant<CloudTranscript, ProblemKind> parse_batch_reply(const std::string& body) {
  try {
    const auto j = jr::parse(body);
    const auto* results = jr::member(j, "results");
    if (!results) jr::missing("results");
    jr::object(*results, "`results`");
    const nlohmann::json* first_channel = nullptr;
    if (const auto* channels = jr::member(*results, "channels")) {
      if (!channels->is_array()) throw jr::Failure{"invalid type for `channels`: expected a list"};
      // Every channel must read, though only the first counts.
      for (const auto& c : *channels) {
        jr::object(c, "a channel");
        (void)read_alternatives(c);
        if (const auto* d = jr::member(c, "detected_language"); d && !d->is_null())
          (void)jr::text(*d, "detected_language");
      }
      if (!channels->empty()) first_channel = &channels->front();
    }
    if (!first_channel) return CloudTranscript{};
    std::optional<std::string> detected;
    if (const auto* d = jr::member(*first_channel, "detected_language"); d && !d->is_null())
      detected = jr::text(*d, "detected_language");
    auto alts = read_alternatives(*first_channel);
    if (alts.empty()) {
      CloudTranscript t;
      t.language = detected;
      return t;
    }
    return transcript_from_alternative(alts.front(), detected);
  } catch (const jr::Failure& f) {
    return ProblemKind::unexpected_answer("unreadable reply: " + f.message);
  }
}

void mend_false_sentence_end(std::string& p, Word* w, std::string& t, Word* f) {
  if (p.empty() || p.back() != '.') return;
  if (p.size() > 1 && p[p.size() - 2] == '.') return;
  std::string_view first = t;
  if (auto stop = first.find_first_of(".!?"); stop != std::string_view::npos)
    first = first.substr(0, stop + 1);
  auto words = uni::split_space(uni::decode(first));
  if (words.empty() || words.size() > 3) return;
  std::u32string head = words.front();
  std::size_t b = 0, e = head.size();
  while (b < e && !uni::is_alnum(head[b])) ++b;
  while (e > b && !uni::is_alnum(head[e - 1])) --e;
  const std::string key = uni::encode(uni::lower(std::u32string_view(head).substr(b, e - b)));
  if (!is_continuation(key)) return;
  p.pop_back();
  if (w && w->punctuated_word && !w->punctuated_word->empty() && w->punctuated_word->back() == '.')
    w->punctuated_word->pop_back();
  lower_first(t);
  if (f && f->punctuated_word) lower_first(*f->punctuated_word);
}

LiveAnswer apply_live_message(const std::string& text, HeardSoFar& heard) {
  LiveAnswer answer;
  std::string type;
  bool is_final = false;
  std::optional<std::vector<Alternative>> alternatives;
  try {
    const auto j = jr::parse(text);
    jr::object(j, "the message");
    if (const auto* t = jr::member(j, "type")) type = jr::text(*t, "type");
    if (const auto* f = jr::member(j, "is_final")) is_final = jr::boolean(*f, "is_final");
    if (const auto* c = jr::member(j, "channel"); c && !c->is_null()) {
      jr::object(*c, "`channel`");
      alternatives = read_alternatives(*c);
    }
    if (const auto* r = jr::member(j, "request_id"); r && !r->is_null())
      answer.request_id = jr::text(*r, "request_id");
    if (const auto* d = jr::member(j, "duration"); d && !d->is_null())
      answer.duration = jr::number(*d, "duration");
    if (const auto* d = jr::member(j, "description"); d && !d->is_null())
      answer.text = jr::text(*d, "description");
  } catch (const jr::Failure& f) {
    return LiveAnswer{LiveAnswer::Kind::unreadable, f.message, std::nullopt, std::nullopt};
  }
  if (type == "Error") {
    answer.kind = LiveAnswer::Kind::error;
    return answer;
  }
  if (type == "Metadata") {
    answer.kind = LiveAnswer::Kind::closing;
    answer.text.clear();
    return answer;
  }
  answer = LiveAnswer{};
  if (type != "Results" || !is_final || !alternatives || alternatives->empty()) return answer;
  Alternative alt = std::move(alternatives->front());
  std::string t = trim_unicode(alt.transcript);
  if (!heard.pieces.empty())
    mend_false_sentence_end(heard.pieces.back(), heard.words.empty() ? nullptr : &heard.words.back(), t,
                            alt.words.empty() ? nullptr : &alt.words.front());
  if (!t.empty()) heard.pieces.push_back(t);
  for (auto& w : alt.words) heard.words.push_back(std::move(w));
  for (auto& l : alt.languages)
    if (std::find(heard.languages.begin(), heard.languages.end(), l) == heard.languages.end())
      heard.languages.push_back(l);
  return answer;
}

CloudTranscript heard_transcript(const HeardSoFar& heard) {
  Alternative alt;
  for (std::size_t i = 0; i < heard.pieces.size(); ++i) {
    if (i) alt.transcript += ' ';
    alt.transcript += heard.pieces[i];
  }
  alt.words = heard.words;
  alt.languages = heard.languages;
  return transcript_from_alternative(alt, std::nullopt);
}

}  // namespace pravik::cloud
