// The request options of the speech service and the language tables they are checked against.
#include "app/cloud/options.h"

#include <cstdint>

#include "app/cloud/env.h"
#include "app/paste/unicode.h"
#include "base/text_file.h"
#include "base/utf8.h"

namespace pravik::cloud {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> words;
  std::u32string current;
  for (char32_t c : decode_utf8(text)) {
    if (paste::uni::is_space(c)) {
      if (!current.empty()) words.push_back(encode_utf8(current)), current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) words.push_back(encode_utf8(current));
  return words;
}

std::vector<std::string> split_spaces(const char* text) {
  std::vector<std::string> out;
  std::string cur;
  for (const char* p = text; *p; ++p) {
    if (*p == ' ') {
      if (!cur.empty()) out.push_back(cur), cur.clear();
    } else {
      cur += *p;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

}  // namespace

const std::vector<std::string>& cloud_languages() {
  static const std::vector<std::string> table = split_spaces(
      "ab ady af af-ZA ak sq am ar ar-AE ar-SA ar-QA ar-KW ar-SY ar-LB ar-PS ar-JO ar-EG ar-SD ar-TD ar-MA "
      "ar-DZ ar-TN ar-IQ ar-IR hy as as-IN az eu be bn brx bs bg ca ckb zh-HK zh zh-CN zh-Hans zh-TW zh-Hant "
      "hr cs cs-CZ da da-DK dv nl mhr en en-US en-AU en-GB en-IN en-NZ et fi nl-BE fr fr-CA gl ka ka-GE de "
      "de-CH el gu gu-IN ha he hi hu is is-IS id it ja kbd kab kln kn ks kk kk-KZ rw kok ko ko-KR ky lv lt "
      "lg luo mk ms ml mr mn ne kmr no ps ps-AF fa pl pt pt-BR pt-PT pa pa-IN ro ru sr sd si sk sl es es-419 "
      "sw sv sv-SE tl dav ta te th th-TH tn tr tr-TR uk ur ug uz uz-UZ ve vi cy yo zu");
  return table;
}

const std::vector<std::string>& hint_languages() {
  static const std::vector<std::string> table = split_spaces(
      "af ar be bn bs bg ca zh-HK zh zh-CN zh-Hans hr cs da nl en en-US en-GB en-AU en-NZ en-IN en-CA et fi "
      "nl-BE fr gl de el gu he hi hu id it ja kn ko lv lt mk ms mr no fa pl pt ro ru sr sk sl es sv tl ta "
      "te th tr uk vi xh zu");
  return table;
}

Query listen_query(const CloudOptions& o) {
  Query q{{"model", "nova-3"},
          {"smart_format", "true"},
          {"mip_opt_out", "true"},
          {"redact_usage", "true"},
          {"language", o.language}};
  if (o.language == "multi")
    for (const auto& h : o.hints) q.emplace_back("language_hint", h);
  if (o.filler_words) q.emplace_back("filler_words", "true");
  for (const auto& k : o.keyterms) q.emplace_back("keyterm", k);
  return q;
}

Query stream_query(const CloudOptions& o) {
  Query q = listen_query(o);
  q.emplace_back("encoding", "linear16");
  q.emplace_back("sample_rate", "16000");
  q.emplace_back("channels", "1");
  q.emplace_back("interim_results", "false");
  q.emplace_back("endpointing", "false");
  return q;
}

std::string form_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
        c == '.' || c == '_') {
      out += char(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string encode_query(const Query& query) {
  std::string out;
  for (const auto& [k, v] : query) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::string normalize_language_tag(std::string_view tag) {
  std::string t = trim_ascii_space(tag);
  for (char& c : t)
    if (c == '_') c = '-';
  std::string primary = t, rest;
  bool has_rest = false;
  if (auto dash = t.find('-'); dash != std::string::npos) {
    primary = t.substr(0, dash);
    rest = t.substr(dash + 1);
    has_rest = true;
  }
  primary = ascii_lower(primary);
  if (primary == "nb" || primary == "nn") primary = "no";
  if (primary == "iw") primary = "he";
  if (primary == "in") primary = "id";
  if (primary == "fil") primary = "tl";
  if (primary == "yue") return "zh-HK";
  return has_rest ? primary + "-" + rest : primary;
}

std::optional<std::string> find_language(std::string_view code, const std::vector<std::string>& table) {
  std::string c(code);
  for (;;) {
    for (const auto& entry : table)
      if (iequals(entry, c)) return entry;
    auto dash = c.rfind('-');
    if (dash == std::string::npos) return std::nullopt;
    c.resize(dash);
  }
}

LanguageChoice resolve_cloud_language(const std::string& selected,
                                      const std::vector<std::string>& preferred) {
  using K = LanguageChoice::Kind;
  if (selected == "auto") {
    if (preferred.empty()) return {K::Multi, {}};
    std::vector<std::string> seen, hints;
    std::optional<std::string> single;
    for (const auto& entry : preferred) {
      const std::string n = normalize_language_tag(entry);
      auto a = find_language(n, cloud_languages());
      auto b = find_language(n, hint_languages());
      if (!a && !b) continue;
      const std::string s = a ? *a : *b;
      std::string key = iequals(s, "zh-HK") ? "yue" : ascii_lower(s.substr(0, s.find('-')));
      if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
      seen.push_back(key);
      if (b) hints.push_back(*b);
      if (!single && a) single = a;
    }
    if (hints.size() < 2 && single) return {K::Single, {*single}};
    return {K::Multi, hints};
  }
  if (auto a = find_language(normalize_language_tag(selected), cloud_languages())) return {K::Single, {*a}};
  return {K::NotInCloud, {}};
}

std::vector<std::string> select_keyterms(const std::vector<std::string>& custom_words) {
  std::vector<std::string> out;
  uint64_t total = 0;
  for (const auto& raw : custom_words) {
    std::string term;
    {
      // Trimmed at Unicode white space at both ends.
      std::u32string chars = decode_utf8(raw);
      std::size_t b = 0, e = chars.size();
      while (b < e && paste::uni::is_space(chars[b])) ++b;
      while (e > b && paste::uni::is_space(chars[e - 1])) --e;
      term = encode_utf8(std::u32string_view(chars).substr(b, e - b));
    }
    if (term.empty()) continue;
    uint64_t cost = 1;
    for (const auto& word : split_words(term)) {
      uint64_t c = 0, a = 0;
      for (char32_t ch : decode_utf8(word)) {
        ++c;
        if (ch < 0x80) ++a;
      }
      cost += (c - a) + (a + 2) / 3;
    }
    total += cost;
    if (total > 450) break;
    out.push_back(term);
  }
  return out;
}

std::optional<CloudOptions> options_without_refused(const CloudOptions& options, const ProblemKind& refusal,
                                                    std::string_view label) {
  if (refusal.kind == ProblemKindTag::tooManyKeyterms && !options.keyterms.empty()) {
    log::error(kBatch, "{} refused {} key terms; sending again without them", label, options.keyterms.size());
    CloudOptions next = options;
    next.keyterms.clear();
    return next;
  }
  if (refusal.kind == ProblemKindTag::badOption && !options.hints.empty()) {
    log::error(kBatch, "{} refused an option ({}) with language hints {}; sending again without them", label,
               refusal.display(), quoted_list(options.hints));
    CloudOptions next = options;
    next.hints.clear();
    return next;
  }
  return std::nullopt;
}

std::optional<std::string> downloaded_selected_model() {
  auto env = cloud_env();
  const auto s = current_settings();
  if (s.selected_model.empty() || !env->model_info) return std::nullopt;
  auto info = env->model_info(s.selected_model);
  if (!info || !info->is_downloaded) return std::nullopt;
  return info->name;
}

std::optional<CloudOptions> dictation_cloud_options() {
  auto env = cloud_env();
  const auto s = current_settings();
  std::vector<std::string> preferred;
  if (s.selected_language == "auto" && env->preferred_languages) preferred = env->preferred_languages();
  LanguageChoice choice = resolve_cloud_language(s.selected_language, preferred);
  if (choice.kind == LanguageChoice::Kind::NotInCloud) {
    if (downloaded_selected_model()) return std::nullopt;
    choice = {LanguageChoice::Kind::Multi, {}};
  }
  CloudOptions o;
  o.keyterms = select_keyterms(current_settings().custom_words);
  if (choice.kind == LanguageChoice::Kind::Single) {
    o.language = choice.codes.front();
  } else {
    o.language = "multi";
    o.hints = choice.codes;
  }
  o.filler_words = false;
  return o;
}

}  // namespace pravik::cloud
