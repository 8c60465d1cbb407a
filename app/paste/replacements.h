// The user's replacement rules (heard -> write) applied to a transcript: whole words, any letter
// case, any white space between the words of a phrase, the longest match winning; a deletion takes
// its dangling punctuation along and hands a sentence's capital to the next word. The stretches no
// rule touched go through the custom-word correction.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/app_settings.h"
#include "base/result.h"

namespace re2 {
class RE2;
}

namespace pravik::paste {

struct CompiledRule {
  std::shared_ptr<re2::RE2> pattern;
  std::string write;
};

struct RuleMatch {
  std::size_t start = 0, end = 0;  // byte offsets
  std::size_t rule = 0;
};

std::vector<CompiledRule> compile_replacement_rules(const settings::WordReplacements& rules);
std::vector<RuleMatch> find_rule_matches(const CompiledRule& rule, std::size_t index, std::string_view text);
bool is_word_char(char32_t c);
bool ends_sentence(std::string_view text);

std::string apply_word_replacements(std::string_view text, const settings::AppSettings& settings,
                                    bool correct_words);

// The list as the Vocabulary page stores it: phrases with single spaces, writes trimmed, blank
// phrases dropped, and of phrases that differ only in case or spacing the first kept.
settings::WordReplacements clean_word_replacements(const settings::WordReplacements& rules);
// The page command: stores the cleaned list in the settings.
Status update_word_replacements(const settings::WordReplacements& replacements);

}  // namespace pravik::paste
