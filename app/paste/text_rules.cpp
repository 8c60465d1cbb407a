// The text rules of a transcript, in their fixed order, and the language facilities they use:
// CLD2 for language evidence and OpenCC for Chinese script conversion.
#include "app/paste/text_rules.h"

#include <cld2/internal/lang_script.h>
#include <cld2/public/compact_lang_det.h>
#include <opencc/opencc.h>
#include <re2/re2.h>

#include <algorithm>
#include <set>
#include <utility>

#include "app/paste/replacements.h"
#include "app/paste/unicode.h"
#include "base/log.h"

namespace pravik::paste {
namespace {

constexpr auto kTranscriptionLog = log::app_target<"managers::transcription">;

const std::vector<std::u32string>& builtin_fillers() {
  static const std::vector<std::u32string> list{U"uh",  U"uhm", U"umm", U"uhh", U"uhhh", U"ehh", U"ehm",
                                                U"ahm", U"hmm", U"hm",  U"mmm", U"хм",   U"ммм"};
  return list;
}

std::vector<std::u32string> language_extras(std::string_view code) {
  std::string_view prefix = code.substr(0, code.find_first_of("-_"));
  if (prefix == "en") return {U"um", U"ah", U"eh", U"er", U"erm"};
  if (prefix == "de") return {U"äh", U"ähm"};
  if (prefix == "fr") return {U"euh"};
  return {};
}

// ISO 639-3 codes of the languages CLD2 knows under a two-letter code.
constexpr std::pair<const char*, const char*> kIso3To1[] = {
    {"eng", "en"}, {"deu", "de"}, {"ger", "de"}, {"fra", "fr"}, {"fre", "fr"}, {"spa", "es"}, {"ita", "it"},
    {"por", "pt"}, {"nld", "nl"}, {"dut", "nl"}, {"rus", "ru"}, {"ukr", "uk"}, {"pol", "pl"}, {"ces", "cs"},
    {"cze", "cs"}, {"slk", "sk"}, {"slv", "sl"}, {"hrv", "hr"}, {"srp", "sr"}, {"bul", "bg"}, {"ron", "ro"},
    {"rum", "ro"}, {"hun", "hu"}, {"fin", "fi"}, {"swe", "sv"}, {"nor", "no"}, {"nob", "no"}, {"dan", "da"},
    {"isl", "is"}, {"ell", "el"}, {"gre", "el"}, {"tur", "tr"}, {"ara", "ar"}, {"heb", "iw"}, {"fas", "fa"},
    {"per", "fa"}, {"hin", "hi"}, {"ben", "bn"}, {"urd", "ur"}, {"tam", "ta"}, {"tel", "te"}, {"mar", "mr"},
    {"guj", "gu"}, {"kan", "kn"}, {"mal", "ml"}, {"pan", "pa"}, {"tha", "th"}, {"vie", "vi"}, {"ind", "id"},
    {"msa", "ms"}, {"may", "ms"}, {"tgl", "tl"}, {"jpn", "ja"}, {"kor", "ko"}, {"zho", "zh"}, {"chi", "zh"},
    {"cmn", "zh"}, {"cat", "ca"}, {"eus", "eu"}, {"baq", "eu"}, {"glg", "gl"}, {"lit", "lt"}, {"lav", "lv"},
    {"est", "et"}, {"kat", "ka"}, {"geo", "ka"}, {"hye", "hy"}, {"arm", "hy"}, {"aze", "az"}, {"kaz", "kk"},
    {"uzb", "uz"}, {"afr", "af"}, {"swa", "sw"}, {"cym", "cy"}, {"wel", "cy"}, {"gle", "ga"}, {"mkd", "mk"},
    {"mac", "mk"}, {"bel", "be"}, {"sqi", "sq"}, {"alb", "sq"}, {"mlt", "mt"}, {"nep", "ne"}, {"sin", "si"},
    {"khm", "km"}, {"lao", "lo"}, {"mya", "my"}, {"bur", "my"}, {"mon", "mn"}, {"yid", "yi"}, {"lat", "la"},
};

std::optional<CLD2::Language> identifier_language(std::string_view code) {
  std::string c = uni::trim_text(code);
  c = c.substr(0, c.find_first_of("-_"));
  for (auto& ch : c)
    if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
  std::string two;
  if (c.size() == 2) {
    two = c;
  } else if (c.size() == 3) {
    for (const auto& [three, one] : kIso3To1)
      if (c == three) two = one;
  }
  if (two.empty()) return std::nullopt;
  if (two == "he") two = "iw";
  if (two == "zh") return CLD2::CHINESE;  // Mandarin
  CLD2::Language lang = CLD2::GetLanguageFromName(two.c_str());
  if (lang == CLD2::UNKNOWN_LANGUAGE || std::string_view(CLD2::LanguageCode(lang)) != two)
    return std::nullopt;
  return lang;
}

std::optional<std::string> iso1_code(CLD2::Language lang) {
  if (lang == CLD2::CHINESE || lang == CLD2::CHINESE_T) return "zh";
  std::string code = CLD2::LanguageCode(lang);
  if (code == "iw") return "he";
  if (code.size() != 2) return std::nullopt;
  return code;
}

bool is_filler_char(char32_t c) {
  return uni::is_alnum(c) || c == '\'' || c == '-' || c == 0x2019;
}

bool same_folded(char32_t a, char32_t b) {
  return a == b || uni::to_lower(a) == uni::to_lower(b);
}

bool ends_with_stop(const std::u32string& out) {
  if (out.empty()) return true;
  char32_t c = out.back();
  return c == '\n' || c == '.' || c == '!' || c == '?';
}

void trim_out(std::u32string& out, bool commas) {
  while (!out.empty() && ((uni::is_space(out.back()) && out.back() != '\n') || (commas && out.back() == ',')))
    out.pop_back();
}

std::string single_spaced(std::string_view text) {
  static const re2::RE2 multi_space_pattern(
      "[\\t\\n\\x{0B}\\f\\r \\x{85}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}\\x{202F}\\x{205F}"
      "\\x{3000}]{2,}");
  std::string s(text);
  re2::RE2::GlobalReplace(&s, multi_space_pattern, " ");
  return uni::trim_text(s);
}

}  // namespace

std::optional<std::string> detect_language(std::string_view text, const std::vector<std::string>& allowlist) {
  std::set<CLD2::Language> allowed;
  for (const auto& code : allowlist)
    if (auto l = identifier_language(code)) allowed.insert(*l);
  if (!allowlist.empty() && allowed.empty()) return std::nullopt;
  // CLD2 reads only valid UTF-8.
  std::string valid = uni::encode(uni::decode(text));
  CLD2::Language top[3];
  int percent[3];
  int bytes = 0;
  bool reliable = false;
  CLD2::ExtDetectLanguageSummary(valid.data(), int(valid.size()), true, top, percent, &bytes, &reliable);
  if (!reliable) return std::nullopt;
  for (CLD2::Language lang : top) {
    if (lang == CLD2::UNKNOWN_LANGUAGE) continue;
    CLD2::Language base = lang == CLD2::CHINESE_T ? CLD2::CHINESE : lang;
    if (!allowed.empty() && !allowed.count(base)) continue;
    return iso1_code(base);
  }
  return std::nullopt;
}

std::optional<FillerList> filler_words_for(const settings::AppSettings& settings, std::string_view text,
                                           const LanguageHint& language,
                                           const std::vector<std::string>& allowlist) {
  if (settings.custom_filler_words) {
    FillerList list{{}, true};
    for (const auto& f : *settings.custom_filler_words) {
      std::u32string decoded = uni::decode(f);
      std::u32string t(uni::trim(decoded));
      if (!t.empty()) list.words.push_back(std::move(t));
    }
    if (list.words.empty()) return std::nullopt;
    return list;
  }
  FillerList list{builtin_fillers(), false};
  std::optional<std::string> code;
  switch (language.kind) {
    case LanguageHint::Kind::code:
      code = language.code;
      break;
    case LanguageHint::Kind::none:
      code = "en";
      break;
    case LanguageHint::Kind::detect:
      code = detect_language(text, allowlist);
      if (code) log::debug(kTranscriptionLog, "Text-based language detection resolved '{}'", *code);
      break;
  }
  if (code)
    for (auto& e : language_extras(*code)) list.words.push_back(std::move(e));
  return list;
}

std::string remove_filler_words(std::string_view text, const FillerList& fillers) {
  const std::u32string c = uni::decode(text);
  const std::size_t n = c.size();
  std::u32string out;
  bool pending = false, capitalize = false;
  auto matches = [&](std::size_t i, const std::u32string& f) {
    std::size_t k = f.size();
    if (k == 0 || i + k > n) return false;
    if (!same_folded(c[i], f[0])) return false;
    for (std::size_t x = 1; x < k; ++x)
      if (fillers.fold_all ? !same_folded(c[i + x], f[x]) : c[i + x] != f[x]) return false;
    return i + k == n || !is_filler_char(c[i + k]);
  };
  auto skip_spaces = [&](std::size_t j) {
    while (j < n && uni::is_space(c[j]) && c[j] != '\n') ++j;
    return j;
  };
  std::size_t i = 0;
  while (i < n) {
    bool word_start = i == 0 || !is_filler_char(c[i - 1]);
    const std::u32string* taken = nullptr;
    if (word_start)
      for (const auto& f : fillers.words)
        if (matches(i, f)) {
          taken = &f;
          break;
        }
    if (taken) {
      trim_out(out, false);
      if (!pending) capitalize = uni::is_upper(c[i]) && ends_with_stop(out);
      std::size_t j = skip_spaces(i + taken->size());
      if (j < n && (c[j] == ',' || c[j] == 0x2026)) {
        ++j;
      } else if (j + 2 < n && c[j] == '.' && c[j + 1] == '.' && c[j + 2] == '.') {
        j += 3;
      }
      j = skip_spaces(j);
      if (j >= n) {
        trim_out(out, true);
        return uni::encode(out);
      }
      pending = true;
      i = j;
      continue;
    }
    char32_t ch = c[i];
    if (!pending) {
      out += ch;
      ++i;
      continue;
    }
    auto close = [&] {
      trim_out(out, true);
      out += ch;
      pending = capitalize = false;
    };
    if (uni::is_space(ch) && ch != '\n') {
      // stays pending
    } else if (ch == '\n') {
      out += ch;
      pending = capitalize = false;
    } else if (ch == '.' || ch == ',' || ch == '!' || ch == '?') {
      if (!ends_with_stop(out)) close();
    } else if (ch == ')' || ch == ':' || ch == ';' || ch == ']' || ch == '}' || ch == 0x2019 ||
               ch == 0x201D || ch == 0x2026 || (ch == '"' && (i + 1 == n || !uni::is_alnum(c[i + 1])))) {
      close();
    } else {
      bool no_space = out.empty();
      if (!no_space) {
        char32_t last = out.back();
        if (last == '\n' || last == '(' || last == '[' || last == '{' || last == 0x2018 || last == 0x201C)
          no_space = true;
        else if (last == '"' && (out.size() == 1 || uni::is_space(out[out.size() - 2])))
          no_space = true;
      }
      if (!no_space) out += U' ';
      if (capitalize)
        out += uni::to_upper(ch);
      else
        out += ch;
      pending = capitalize = false;
    }
    ++i;
  }
  if (pending) trim_out(out, true);
  return uni::encode(out);
}

std::string collapse_repeated_words(std::string_view text) {
  auto words = uni::split_space(uni::decode(text));
  if (words.empty()) return std::string(text);
  std::vector<std::u32string> out;
  std::size_t i = 0;
  while (i < words.size()) {
    std::u32string w = uni::lower(words[i]);
    if (!std::all_of(w.begin(), w.end(), uni::is_alphabetic)) {
      out.push_back(words[i]);
      ++i;
      continue;
    }
    std::size_t r = 1;
    while (i + r < words.size() && uni::lower(words[i + r]) == w) ++r;
    out.push_back(words[i]);
    i += r >= 3 ? r : 1;
  }
  std::u32string joined;
  for (std::size_t k = 0; k < out.size(); ++k) {
    if (k) joined += U' ';
    joined += out[k];
  }
  return uni::encode(joined);
}

std::string apply_text_rules(std::string_view text, const settings::AppSettings& settings,
                             bool skip_correction, const LanguageHint& language,
                             const std::vector<std::string>& allowlist) {
  bool correct = !settings.custom_words.empty() && !skip_correction;
  std::string s = apply_word_replacements(text, settings, correct);
  if (settings.filler_word_removal_enabled) {
    if (auto fillers = filler_words_for(settings, s, language, allowlist))
      s = remove_filler_words(s, *fillers);
  }
  s = collapse_repeated_words(s);
  return single_spaced(s);
}

std::string convert_chinese_script(std::string_view text, std::string_view language) {
  constexpr auto target = log::app_target<"managers::transcription">;
  if (language != "zh-Hans" && language != "zh-Hant") {
    log::debug(target, "effective language is not Simplified or Traditional Chinese; skipping conversion");
    return std::string(text);
  }
  log::debug(target, "Starting the Chinese variant conversion for {}.", language);
  const char* scheme = language == "zh-Hans" ? "tw2sp.json" : "s2tw.json";
  opencc_t od = opencc_open(scheme);
  if (od == reinterpret_cast<opencc_t>(-1)) {
    log::error(target,
               "Failed to initialize the Chinese converter: {}. Falling back to original transcription.",
               opencc_error());
    return std::string(text);
  }
  std::string in(text);
  char* converted = opencc_convert_utf8(od, in.data(), in.size());
  std::string out = converted ? std::string(converted) : in;
  if (converted) opencc_convert_utf8_free(converted);
  opencc_close(od);
  log::debug(target, "The Chinese variant conversion completed ({} bytes in, {} bytes out).", in.size(),
             out.size());
  return out;
}

}  // namespace pravik::paste
