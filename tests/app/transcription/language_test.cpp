// Language intent, run language and output-language evidence, as tables of codes.
#include "app/transcription/language.h"

#include <gtest/gtest.h>

namespace pravik::transcription {
namespace {

using L = std::vector<std::string>;

TEST(LanguageIntent, MapsTheSettingOntoTheModel) {
  struct Case {
    std::string intent;
    L model;
    bool can_detect;
    std::string expected;
  };
  const Case cases[] = {
      {"en", {}, false, "en"},
      {"de-CH", {"en", "de", "fr"}, false, "de"},
      {"fil", {"en", "tl"}, false, "tl"},
      {"no", {"nb"}, false, "nb"},
      {"pt_BR", {"en", "pt"}, false, "pt"},
      {"zh-Hant", {"zh", "en"}, false, "zh-Hant"},
      {"zh-Hans", {"en"}, false, "en"},
      {"fr", {"en-US", "de"}, false, "en-US"},
      {"fr", {"en-US", "de"}, true, "auto"},
      {"auto", {"zh-Hans", "ja"}, false, "zh"},
      {"auto", {"ja", "ko"}, false, "ja"},
      {"auto", {"en", "de"}, true, "auto"},
      {"EN", {"en"}, false, "en"},  // case matters: no match, falls back to English
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_language_intent(c.intent, c.model, c.can_detect), c.expected) << c.intent;
  }
}

TEST(RunLanguage, UsesExactMembershipAndTranslatesToEnglish) {
  auto zh = resolve_run_language(false, "zh-Hant", {"zh", "en"}, true);
  EXPECT_EQ(zh.language, "zh");
  EXPECT_FALSE(zh.translate);
  EXPECT_FALSE(resolve_run_language(false, "de-CH", {"de"}, true).language.has_value());
  EXPECT_FALSE(resolve_run_language(false, "auto", {"de"}, true).language.has_value());

  auto de = resolve_run_language(true, "de", {"de", "en"}, true);
  EXPECT_TRUE(de.translate);
  EXPECT_EQ(de.target_language, "en");
  auto en = resolve_run_language(true, "en", {"de", "en"}, true);
  EXPECT_FALSE(en.translate);
  EXPECT_FALSE(en.target_language.has_value());
  EXPECT_FALSE(resolve_run_language(true, "de", {"de"}, false).translate);
  EXPECT_TRUE(resolve_run_language(true, "auto", {"de"}, true).translate);  // no language is not English
}

TEST(OutputEvidence, SaysWhatIsKnownAboutTheText) {
  using K = OutputLanguageEvidence::Kind;
  struct Case {
    std::string intent;
    std::optional<std::string> requested;
    L model;
    bool translated;
    OutputLanguageEvidence expected;
  };
  const Case cases[] = {
      {"de", std::string("de"), {"de"}, true, {K::TranslatedToEnglish, ""}},
      {"en", std::string("auto"), {"ja"}, false, {K::ModelConstrained, "ja"}},
      {"en", std::nullopt, {"en", "de"}, false, {K::Unknown, ""}},
      {"en", std::string(""), {}, false, {K::Unknown, ""}},
      {"en-GB", std::string("en"), {"en"}, false, {K::UserSelected, "en"}},
      {"fil", std::string("tl"), {"tl"}, false, {K::UserSelected, "tl"}},
      {"auto", std::string("en"), {"en"}, false, {K::ModelConstrained, "en"}},
      {"de", std::string("en"), {"en"}, false, {K::ModelConstrained, "en"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(output_language_evidence(c.intent, c.requested, c.model, c.translated), c.expected)
        << c.intent << " -> " << c.expected.debug_text();
  }
  EXPECT_EQ((OutputLanguageEvidence{K::UserSelected, "en"}).debug_text(), "UserSelected(\"en\")");
}

}  // namespace
}  // namespace pravik::transcription
