// Mishearing suggestions over a real history database written by the test.
#include "app/paste/mishearings.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/temp_dir.h"

namespace pravik::paste {
namespace {

constexpr int64_t kNow = 1'800'000'000;

class Mishearings : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(sqlite3_open(db_path().c_str(), &db_), SQLITE_OK);
    exec(
        "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, timestamp INTEGER, transcription_text "
        "TEXT)");
  }
  void TearDown() override { sqlite3_close(db_); }
  std::filesystem::path db_path() const { return dir_.path() / "history.db"; }
  void exec(const std::string& sql) {
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
  }
  void add(const std::string& text, int64_t age = 10) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db_,
                       "INSERT INTO transcription_history (timestamp, transcription_text) VALUES (?1, ?2)",
                       -1, &st, nullptr);
    sqlite3_bind_int64(st, 1, kNow - age);
    sqlite3_bind_text(st, 2, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_finalize(st);
  }
  testing::TempDir dir_{"mishearings"};
  sqlite3* db_ = nullptr;
};

TEST_F(Mishearings, SuggestsPairsFoundInThreeDictations) {
  settings::AppSettings s;
  s.custom_words = {"Kubernetes"};
  add("we deploy on kubernetis today", 30);
  add("Kubernetis, again", 20);
  ASSERT_TRUE(english_word_list_loaded());
  EXPECT_TRUE(find_mishearings_in(db_path(), s, kNow)->empty());
  add("the kubernetis cluster kubernetis kubernetis");
  auto found = find_mishearings_in(db_path(), s, kNow);
  ASSERT_TRUE(found.ok());
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0],
            (Mishearing{"Kubernetes", "kubernetis", 3, "the kubernetis cluster kubernetis kubernetis"}));
}

TEST_F(Mishearings, RespectsTheCutOffEnglishWordsReplacementsAndTurnDowns) {
  settings::AppSettings s;
  s.custom_words = {"Kubernetes", "Anthropic"};
  for (int i = 0; i < 3; ++i) add("on kubernetis and anthropik and ok");
  add("kubernetis", 7'776'000);  // exactly at the cut-off: read
  add("anthropik", 7'776'001);   // a second older: not read
  auto found = find_mishearings_in(db_path(), s, kNow);
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].heard, "kubernetis");
  EXPECT_EQ((*found)[0].times, 4u);
  EXPECT_EQ((*found)[1].times, 3u);
  s.word_replacements = {{"  Kubernetis ", "Kubernetes"}};
  s.dismissed_mishearings = {{"anthropik", "anthropic !"}};
  EXPECT_TRUE(find_mishearings_in(db_path(), s, kNow)->empty());
}

TEST_F(Mishearings, JoinsTwoWordsOnlyWithoutPunctuationBetween) {
  settings::AppSettings s;
  s.custom_words = {"Grafana"};
  for (int i = 0; i < 3; ++i) add("open graf anna now one two three four five six");
  add("graf, anna");
  add("graf, anna");
  add("graf, anna");
  auto found = find_mishearings_in(db_path(), s, kNow);
  ASSERT_EQ(found->size(), 1u);
  EXPECT_EQ((*found)[0].heard, "graf anna");
  EXPECT_EQ((*found)[0].times, 3u);
  EXPECT_EQ((*found)[0].example, "open graf anna now one two three four\u2026");
}

TEST_F(Mishearings, MissingDatabaseGivesNoSuggestions) {
  settings::AppSettings s;
  s.custom_words = {"Kubernetes"};
  auto found = find_mishearings_in(dir_.path() / "none.db", s, kNow);
  ASSERT_TRUE(found.ok());
  EXPECT_TRUE(found->empty());
  EXPECT_EQ(normalize_phrase("  Foo   BAR "), "foo bar");
  EXPECT_TRUE(is_english_word("dont"));
  EXPECT_FALSE(is_english_word("kubernetis"));
}

}  // namespace
}  // namespace pravik::paste
