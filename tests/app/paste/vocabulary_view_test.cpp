// The Vocabulary view in the real application on a virtual display: a custom word and a
// replacement rule added through the page must land in the settings file as the text rules read
// them, an edit and a removal too, a duplicate word is refused in words, and a change made
// elsewhere shows on "settings-changed". Screenshots go to the build folder.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/config/assets.h"
#include "app/history/history_manager.h"
#include "app/settings/commands.h"
#include "support/ci_skip.h"
#include "support/main_window.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::type_into;
using pravik::testing::wait_for;

nlohmann::json stored(const fs::path& data) {
  std::ifstream in(data / "settings_store.json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains("settings") ? j["settings"] : nlohmann::json::object();
}

std::string click(const std::string& scope, const std::string& label) {
  return "[...document.querySelectorAll('" + scope + " button')].find(b => b.innerText.trim() === '" + label +
         "' || b.getAttribute('aria-label') === '" + label + "').click(); true";
}

// Three recent dictations in which the speech model wrote "kubernetis" for a custom word.
void seed_history(const fs::path& data) {
  pravik::history::HistoryOptions options;
  options.data_dir = data;
  options.emit = [](const pravik::history::HistoryUpdatePayload&) -> pravik::Status { return {}; };
  options.load_settings = [] { return pravik::settings::AppSettings{}; };
  auto m = pravik::history::HistoryManager::create(options);
  ASSERT_TRUE(m.ok()) << m.message();
  const char* texts[] = {"We moved the service to kubernetis last week.",
                         "The kubernetis cluster needs more memory.", "Ask Priya about kubernetis upgrades."};
  int n = 0;
  for (const char* text : texts) {
    const std::string name = "vakro-" + std::to_string(std::time(nullptr) - 100 + n++) + ".wav";
    std::ofstream((*m)->recordings_dir() / name) << "";
    ASSERT_TRUE((*m)->save_history_entry(name, text, false).ok());
  }
}

}  // namespace

TEST(VocabularyView, WordsAndReplacementsAddedInThePageReachTheSettingsFile) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("vocabulary-view");
  const fs::path data = pravik::testing::private_home(home);
  std::ofstream(data / "settings_store.json")
      << R"({"settings": {"onboarding_completed": true, "custom_words": ["Priya"],
             "word_replacements": [{"heard": "open a i", "write": "OpenAI"}]}})";
  seed_history(data);
  const fs::path shots = fs::path(PRAVIK_BINARY_DIR);

  int status = pravik::testing::run_main_window("vocabulary", [&](pravik::shell::Shell* shell) {
    if (!wait_for(shell,
                  "document.querySelector('.voc-chip')?.innerText.includes('Priya') && "
                  "document.querySelector('.voc-rule')?.innerText.includes('OpenAI')"))
      return pravik::testing::page_failure(shell, 45);

    (void)ask_page(shell, type_into("input[aria-label=\"New word\"]", "  Kubernetes "));
    (void)ask_page(shell, click("[data-group=words]", "Add"));
    if (!wait_for(
            shell,
            "[...document.querySelectorAll('.voc-chip')].some(c => c.innerText.includes('Kubernetes'))"))
      return pravik::testing::page_failure(shell, 46);
    auto s = stored(data);
    if (s.value("custom_words", nlohmann::json::array()) != nlohmann::json({"Priya", "Kubernetes"}))
      return pravik::testing::page_failure(shell, 47);

    // The same word in other letters is refused with a reason, and nothing is sent.
    (void)ask_page(shell, type_into("input[aria-label=\"New word\"]", "kubernetes"));
    (void)ask_page(shell, click("[data-group=words]", "Add"));
    if (!wait_for(
            shell,
            "document.querySelector('[data-group=words] .voc-field-error')?.innerText.includes('already')"))
      return pravik::testing::page_failure(shell, 48);

    (void)ask_page(shell, type_into("[data-group=rules] input[aria-label=\"When it hears\"]", "gonna   go"));
    (void)ask_page(shell,
                   type_into("[data-group=rules] input[aria-label=\"Write instead\"]", " going to go "));
    (void)ask_page(shell, click("[data-group=rules] .voc-rule-form", "Add"));
    if (!wait_for(
            shell,
            "[...document.querySelectorAll('.voc-rule')].some(r => r.innerText.includes('going to go'))"))
      return pravik::testing::page_failure(shell, 49);
    s = stored(data);
    const nlohmann::json want = nlohmann::json::parse(
        R"([{"heard": "open a i", "write": "OpenAI"}, {"heard": "gonna go", "write": "going to go"}])");
    if (s.value("word_replacements", nlohmann::json::array()) != want)
      return pravik::testing::page_failure(shell, 50);
    snapshot(shell, shots / "vocabulary-view.png");

    // An edit to drop the words altogether.
    (void)ask_page(shell,
                   "[...document.querySelectorAll('.voc-rule')].find(r => r.innerText.includes('open a i'))"
                   ".querySelector('button').click(); true");
    if (!wait_for(shell, "!!document.querySelector('.voc-rule.voc-editing')"))
      return pravik::testing::page_failure(shell, 51);
    (void)ask_page(shell, type_into(".voc-rule.voc-editing input[aria-label=\"Write instead\"]", ""));
    snapshot(shell, shots / "vocabulary-view-edit.png");
    (void)ask_page(shell, click(".voc-rule.voc-editing", "Save"));
    if (!wait_for(shell,
                  "!document.querySelector('.voc-rule.voc-editing') && "
                  "[...document.querySelectorAll('.voc-write.voc-dropped')].length === 1"))
      return pravik::testing::page_failure(shell, 52);
    s = stored(data);
    if (s["word_replacements"][0] != nlohmann::json::parse(R"({"heard": "open a i", "write": ""})"))
      return pravik::testing::page_failure(shell, 53);

    // A removal and the filler switch.
    (void)ask_page(shell, click("[data-group=words]", "Remove Priya"));
    (void)ask_page(shell, "document.querySelector('[role=switch]').click(); true");
    if (!wait_for(shell,
                  "document.querySelector('[role=switch]').getAttribute('aria-checked') === 'false' && "
                  "![...document.querySelectorAll('.voc-chip')].some(c => c.innerText.includes('Priya'))"))
      return pravik::testing::page_failure(shell, 54);
    s = stored(data);
    if (s.value("custom_words", nlohmann::json::array()) != nlohmann::json({"Kubernetes"}) ||
        s.value("filler_word_removal_enabled", true))
      return pravik::testing::page_failure(shell, 55);

    // A change made elsewhere shows on the next "settings-changed", whichever setting it names.
    if (!pravik::settings::update_custom_words({"Kubernetes", "Zanzibar"}).ok() ||
        !pravik::settings::change_start_hidden_setting(false).ok())
      return pravik::testing::page_failure(shell, 56);
    if (!wait_for(shell,
                  "[...document.querySelectorAll('.voc-chip')].some(c => c.innerText.includes('Zanzibar'))"))
      return pravik::testing::page_failure(shell, 57);
    // The dictations suggest a rule for the new word; taking it stores the rule and ends the offer.
    if (!wait_for(shell,
                  "document.querySelector('[data-group=suggestions]')?.innerText.includes('kubernetis')"))
      return pravik::testing::page_failure(shell, 58);
    snapshot(shell, shots / "vocabulary-view-after.png");
    (void)ask_page(shell, click("[data-group=suggestions]", "Add rule"));
    if (!wait_for(
            shell,
            "!document.querySelector('[data-group=suggestions]') && "
            "[...document.querySelectorAll('.voc-rule')].some(r => r.innerText.includes('kubernetis'))"))
      return pravik::testing::page_failure(shell, 59);
    s = stored(data);
    if (s["word_replacements"].back() !=
        nlohmann::json::parse(R"({"heard": "kubernetis", "write": "Kubernetes"})"))
      return pravik::testing::page_failure(shell, 60);
    return 42;
  });
  EXPECT_EQ(status, 42)
      << "44: the page never came up; 45: the stored vocabulary is not shown; 46-50: adding "
         "failed; 51-53: editing failed; 54-55: removing or the switch failed; 56-57: a change "
         "made elsewhere did not show; 58-60: the suggestion was not offered or taken; -1: hung";
}
