// Transcripts and model answers are outside text: the text rules, the custom-word correction, the
// replacement rules and the output check must take any bytes without crashing or reading out of
// bounds. The input is split at the first NUL into a transcript and a second text, which serves as
// a replacement rule, a custom word and the model's answer.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/paste/cleanup.h"
#include "app/paste/custom_words.h"
#include "app/paste/mishearings.h"
#include "app/paste/replacements.h"
#include "app/paste/text_rules.h"
#include "base/log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    pravik::log::clear_sinks();
    pravik::log::add_sink([](pravik::log::Level, std::string_view) { return false; },
                          [](const pravik::log::Record&) {});
    return true;
  }();
  (void)quiet;
  std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t cut = in.find('\0');
  std::string text = in.substr(0, cut);
  std::string other = cut == std::string::npos ? std::string("open ai") : in.substr(cut + 1);
  if (text.size() > 4096 || other.size() > 4096) return 0;

  pravik::settings::AppSettings s;
  s.custom_words = {other, "OpenAI", "R&D"};
  s.word_replacements = {{other, "x"}, {"um", ""}, {"you know", ""}};
  (void)pravik::paste::apply_text_rules(text, s, false, pravik::paste::LanguageHint::of("en"), {});
  (void)pravik::paste::apply_text_rules(text, s, false, pravik::paste::LanguageHint::detect(), {"en", "de"});
  s.custom_filler_words = std::vector<std::string>{other};
  (void)pravik::paste::apply_text_rules(text, s, true, pravik::paste::LanguageHint::unknown(), {});
  (void)pravik::paste::verify_cleanup_output(text, other);
  (void)pravik::paste::strip_think_block(text);
  (void)pravik::paste::similarity_score(text.substr(0, 64), other.substr(0, 64));
  (void)pravik::paste::normalize_phrase(text);
  return 0;
}
