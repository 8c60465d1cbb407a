// Correction of the user's custom words: stretches of a transcript that spell a custom word in
// pieces, in other letter case or with stray punctuation (open ai, Chat GPT, r and d) are rewritten
// as the user wrote the word. Also the word scores the mishearing suggestions compare with.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/settings/app_settings.h"

namespace pravik::paste {

struct MatchForm {
  std::string form;  // ASCII letters and digits, lower case, never empty
  std::size_t index = 0;
  bool operator==(const MatchForm&) const = default;
};

// The letters and digits of a text, lower-cased: "R&D!" gives "rd".
std::string normalize_word(std::string_view text);
// The leading and trailing runs of characters that are neither letters nor digits.
std::pair<std::string, std::string> split_affixes(std::string_view word);
std::vector<MatchForm> match_forms(std::string_view custom_word, std::size_t index);
// Lower is closer, 0 for equal texts; nothing when the lengths are too far apart.
std::optional<double> similarity_score(std::string_view a, std::string_view b);
std::string soundex(std::string_view word);
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);

std::string correct_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                                 double threshold);
// Keeps the white space at both ends of the stretch and corrects what lies between.
std::string correct_gap(std::string_view gap, bool correct, const settings::AppSettings& settings);

}  // namespace pravik::paste
