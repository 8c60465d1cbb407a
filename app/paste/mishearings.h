// Suggested replacement rules: words (or pairs of words) of recent dictations that are not English
// words but come very close to a custom word, found in at least three dictations. Reads the history
// database read-only; turned-down suggestions are kept in the settings.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::paste {

struct Mishearing {
  static constexpr const char* kTypeName = "Mishearing";
  std::string word;
  std::string heard;
  uint32_t times = 0;
  std::string example;
  bool operator==(const Mishearing&) const = default;
};
void to_json(nlohmann::json& j, const Mishearing& m);

// Lower-cased words joined by single spaces.
std::string normalize_phrase(std::string_view text);
bool is_english_word(const std::string& word);
// Whether the compiled-in English word list could be read (an empty list makes every word English).
bool english_word_list_loaded();

// The analysis over the given database file and settings, at the given Unix time.
Result<std::vector<Mishearing>> find_mishearings_in(const std::filesystem::path& database,
                                                    const settings::AppSettings& settings, int64_t now);
// The page command: the settings and "history.db" of the data folder.
Result<std::vector<Mishearing>> vocabulary_mishearings();
Status dismiss_mishearing(const std::string& word, const std::string& heard);

}  // namespace pravik::paste
