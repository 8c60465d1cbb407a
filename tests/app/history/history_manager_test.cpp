// The history on real database files: the schema and its migrations from older files, reading rows,
// titles, saving, paging, the retention rules, the saved mark, deletion and names that try to leave
// the recordings folder.
#include "app/history/history_manager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "app/history/history_support.h"
#include "app/settings/history_rescue.h"

namespace pravik::testing {
namespace {

using history::HistoryEntry;
using P = settings::RecordingRetentionPeriod;

TEST_F(HistoryTest, AFreshFolderGetsTheTableAtTheLatestVersion) {
  EXPECT_TRUE(fs::is_directory(dir_.path() / "recordings"));
  EXPECT_EQ(sql_int(db(), "PRAGMA user_version"), 4);
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM pragma_table_info('transcription_history')"), 9);
  // Opening again changes nothing.
  ASSERT_TRUE(make().ok());
  EXPECT_EQ(sql_int(db(), "PRAGMA user_version"), 4);
}

// Files of older builds: (legacy rows, user_version before) -> columns after, or refused.
TEST(HistorySchema, OlderFilesAreMigratedAndNewerOnesRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> setup;
    bool ok;
  };
  const std::string v1 =
      "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL, "
      "timestamp INTEGER NOT NULL, saved BOOLEAN NOT NULL DEFAULT 0, title TEXT NOT NULL, transcription_text "
      "TEXT NOT NULL)";
  const std::string v2 = "ALTER TABLE transcription_history ADD COLUMN post_processed_text TEXT";
  const std::string v3 = "ALTER TABLE transcription_history ADD COLUMN post_process_prompt TEXT";
  const std::string legacy = "CREATE TABLE _sqlx_migrations (version INTEGER, success BOOLEAN)";
  const std::vector<Case> cases = {
      {"legacy bookkeeping of versions 1 and 2",
       {v1, v2, legacy, "INSERT INTO _sqlx_migrations VALUES (1, 1), (2, 1)",
        "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
        "('vakro-1.wav', 1, 't', 'kept')"},
       true},
      {"legacy table but user_version already 3",
       {v1, v2, v3, legacy, "INSERT INTO _sqlx_migrations VALUES (1, 1), (2, 1)", "PRAGMA user_version = 3"},
       true},
      {"legacy rows that all failed start from 0",
       {legacy, "INSERT INTO _sqlx_migrations VALUES (1, 0)"},
       true},
      {"a newer build's file", {"PRAGMA user_version = 5"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir("history-schema");
    for (const auto& s : c.setup) sql(dir.path() / "history.db", s);
    history::HistoryOptions options;
    options.data_dir = dir.path();
    options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
    auto m = history::HistoryManager::create(options);
    const fs::path db = dir.path() / "history.db";
    if (!c.ok) {
      ASSERT_FALSE(m.ok());
      EXPECT_NE(m.message().find("migration number 5 is too high"), std::string::npos) << m.message();
      EXPECT_EQ(sql_int(db, "PRAGMA user_version"), 5);
      continue;
    }
    ASSERT_TRUE(m.ok()) << m.message();
    EXPECT_EQ(sql_int(db, "PRAGMA user_version"), 4);
    EXPECT_EQ(sql_int(db, "SELECT COUNT(*) FROM pragma_table_info('transcription_history')"), 9);
    EXPECT_GE(sql_int(db, "SELECT COUNT(*) FROM _sqlx_migrations"), 1) << "the old bookkeeping stays";
    if (std::string(c.name).find("1 and 2") != std::string::npos) {
      EXPECT_EQ(sql_int(db, "SELECT COUNT(*) FROM transcription_history WHERE transcription_text = 'kept'"),
                1);
    }
  }
}

TEST_F(HistoryTest, RowsReadByNameWithLooseBooleansAndNulls) {
  sql(db(),
      "INSERT INTO transcription_history (file_name, timestamp, saved, title, transcription_text, "
      "post_process_requested) VALUES ('vakro-9.wav', 9, 2, 'T', 'text', 0)");
  auto e = history_->get_history_entry(sql_int(db(), "SELECT MAX(id) FROM transcription_history"));
  ASSERT_TRUE(e.ok()) << e.message();
  ASSERT_TRUE(e->has_value());
  EXPECT_TRUE((*e)->saved);
  EXPECT_FALSE((*e)->post_processed_text.has_value());
  EXPECT_EQ(
      history::to_json(**e).dump(),
      R"({"id":1,"file_name":"vakro-9.wav","timestamp":9,"saved":true,"title":"T","transcription_text":"text",)"
      R"("post_processed_text":null,"post_process_prompt":null,"post_process_requested":false})");

  sql(db(), "UPDATE transcription_history SET saved = 'yes'");
  EXPECT_FALSE(history_->get_history_entry(1).ok()) << "a boolean that is not an integer is an error";
  sql(db(), "UPDATE transcription_history SET saved = 0, transcription_text = CAST(X'C328' AS TEXT)");
  EXPECT_FALSE(history_->get_history_entry(1).ok()) << "text that is not UTF-8 is an error";

  auto none = history_->get_history_entry(42);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST(HistoryTitle, EnglishWithPaddedDayAndHour) {
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(history::history_title(1'767'625'620), "January  5, 2026 -  3:07PM");
  EXPECT_EQ(history::history_title(1'767'571'200), "January  5, 2026 - 12:00AM");
  EXPECT_EQ(history::history_title(1'767'614'400 + 43'199), "January  5, 2026 - 11:59PM");
  if (old)
    ::setenv("TZ", saved.c_str(), 1);
  else
    ::unsetenv("TZ");
  ::tzset();
}

TEST_F(HistoryTest, SavingStoresTheRowAnnouncesItAndNeverReusesIds) {
  HistoryEntry a = dictate("first words", true);
  EXPECT_EQ(a.id, 1);
  EXPECT_FALSE(a.saved);
  EXPECT_TRUE(a.post_process_requested);
  EXPECT_EQ(a.timestamp, now_.load());
  ASSERT_EQ(announced_.actions(), std::vector<std::string>{"added"});
  EXPECT_EQ(announced_.payloads[0]["entry"]["transcription_text"], "first words");
  EXPECT_EQ(announced_.payloads[0].begin().key(), "action");

  HistoryEntry b = dictate("second");
  ASSERT_TRUE(history_->delete_history_entry(b.id).ok());
  HistoryEntry c = dictate("third");
  EXPECT_EQ(c.id, 3) << "a deleted newest id is not given again";

  auto stored = history_->get_history_entry(a.id);
  ASSERT_TRUE(stored.ok() && stored->has_value());
  EXPECT_EQ(**stored, a);
}

TEST_F(HistoryTest, SavingRefusesANameThatIsNotABareFileName) {
  auto e = history_->save_history_entry("../escape.wav", "text", false);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM transcription_history"), 0);
  EXPECT_TRUE(announced_.actions().empty());
}

// Paging: (entries, cursor, limit) -> (count, first id, has_more).
TEST_F(HistoryTest, PagesWalkTheIdsBackwards) {
  sql(db(),
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 250) "
      "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) "
      "SELECT 'vakro-' || i || '.wav', i, 't', 'words ' || i FROM n");
  struct Case {
    std::optional<std::int64_t> cursor;
    std::optional<std::uint64_t> limit;
    std::size_t count;
    std::int64_t first;
    bool more;
  };
  const Case cases[] = {
      {std::nullopt, 100, 100, 250, true},
      {151, 100, 100, 150, true},
      {51, 100, 50, 50, false},
      {101, 100, 100, 100, false},
      {std::nullopt, 500, 100, 250, true},
      {std::nullopt, 0, 0, 0, true},
      {3, std::nullopt, 250, 250, false},
      {std::nullopt, std::nullopt, 250, 250, false},
      {1, 40, 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cursor " << c.cursor.value_or(-1) << " limit "
                                      << (c.limit ? std::to_string(*c.limit) : "none"));
    auto page = history_->list_history_page(c.cursor, c.limit);
    ASSERT_TRUE(page.ok()) << page.message();
    EXPECT_EQ(page->entries.size(), c.count);
    if (!page->entries.empty()) {
      EXPECT_EQ(page->entries.front().id, c.first);
    }
    EXPECT_EQ(page->has_more, c.more);
    for (std::size_t i = 1; i < page->entries.size(); ++i)
      EXPECT_GT(page->entries[i - 1].id, page->entries[i].id);
  }
}

TEST_F(HistoryTest, PreserveLimitKeepsTheNewestUnsavedAndEverySavedEntry) {
  std::vector<HistoryEntry> all;
  for (int i = 0; i < 14; ++i) {
    now_ += 10;
    all.push_back(dictate("entry " + std::to_string(i)));
  }
  // The two oldest are kept by the user.
  ASSERT_TRUE(history_->toggle_history_entry_saved(all[0].id).ok());
  ASSERT_TRUE(history_->toggle_history_entry_saved(all[1].id).ok());
  set_rule(P::preserve_limit, 10);
  ASSERT_TRUE(history_->cleanup_old_entries().ok());
  for (std::size_t i = 0; i < all.size(); ++i) {
    const bool kept = i < 2 || i >= 4;
    auto e = history_->get_history_entry(all[i].id);
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(e->has_value(), kept) << "entry " << i;
    EXPECT_EQ(fs::exists(wav(all[i].file_name)), kept) << "entry " << i;
  }
}

TEST_F(HistoryTest, ALimitOfZeroKeepsTheDictationJustSaved) {
  set_rule(P::preserve_limit, 0);
  HistoryEntry a = dictate("one");
  EXPECT_TRUE(history_->get_history_entry(a.id)->has_value());
  EXPECT_TRUE(fs::exists(wav(a.file_name)));
  now_ += 5;
  HistoryEntry b = dictate("two");
  EXPECT_FALSE(history_->get_history_entry(a.id)->has_value()) << "the older one goes at the next save";
  EXPECT_FALSE(fs::exists(wav(a.file_name)));
  EXPECT_TRUE(history_->get_history_entry(b.id)->has_value());
  EXPECT_TRUE(fs::exists(wav(b.file_name)));
  EXPECT_EQ(announced_.actions(), (std::vector<std::string>{"added", "added"}));
}

// Age rules: (rule, age in seconds) -> kept.
TEST_F(HistoryTest, AgeRulesRemoveOnlyWhatIsStrictlyOlderThanTheCutoff) {
  struct Case {
    P rule;
    std::int64_t age;
    bool kept;
  };
  const Case cases[] = {
      {P::days3, 259200, true},    {P::days3, 259201, false},   {P::weeks2, 1209600, true},
      {P::weeks2, 1209601, false}, {P::months3, 7776000, true}, {P::months3, 7776001, false},
      {P::never, 999999999, true}, {P::days3, 0, true},
  };
  const std::int64_t start = now_.load();
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "rule " << int(c.rule) << " age " << c.age);
    set_rule(P::never);
    now_ = start;
    HistoryEntry e = dictate("aging");
    now_ = start + c.age;
    set_rule(c.rule, 0);
    ASSERT_TRUE(history_->cleanup_old_entries().ok());
    EXPECT_EQ(history_->get_history_entry(e.id)->has_value(), c.kept);
    EXPECT_EQ(fs::exists(wav(e.file_name)), c.kept);
    ASSERT_TRUE(history_->delete_history_entry(e.id).ok());
  }
}

TEST_F(HistoryTest, TheSweepRemovesRowsWhoseFileIsGoneAndSparesFilesStillNamed) {
  HistoryEntry gone = dictate("file already gone");
  fs::remove(wav(gone.file_name));
  now_ += 1;
  HistoryEntry shared = dictate("shares a file");
  // A second, newer row naming the same file: removing the old row must not take its audio.
  sql(db(), "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES ('" +
                shared.file_name + "', " + std::to_string(now_.load() + 100) + ", 't', 'newer')");
  auto removed = history_->delete_history_entries({{gone.id, gone.file_name}, {shared.id, shared.file_name}});
  ASSERT_TRUE(removed.ok()) << removed.message();
  EXPECT_EQ(*removed, 0u);
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM transcription_history"), 1);
  EXPECT_TRUE(fs::exists(wav(shared.file_name)));
}

TEST_F(HistoryTest, AFailedSweepStillKeepsAndAnnouncesTheSavedEntry) {
  dictate("older");
  sql(db(),
      "CREATE TRIGGER no_delete BEFORE DELETE ON transcription_history BEGIN SELECT RAISE(ABORT, 'locked by "
      "test'); END");
  set_rule(P::preserve_limit, 0);
  now_ += 1;
  auto path = audio::save_recording_wav(dir_.path() / "recordings", now_.load(), std::vector<float>(16, 0.f));
  ASSERT_TRUE(path.ok());
  auto e = history_->save_history_entry(path->filename().string(), "newer", false);
  ASSERT_TRUE(e.ok()) << e.message();
  EXPECT_TRUE(history_->get_history_entry(e->id)->has_value());
  EXPECT_EQ(announced_.actions(), (std::vector<std::string>{"added", "added"}));
  EXPECT_EQ(history_->cleanup_old_entries().message(), "locked by test");
}

TEST_F(HistoryTest, TogglingFlipsTheMarkOrSaysTheRowIsMissing) {
  HistoryEntry e = dictate("keep me");
  ASSERT_TRUE(history_->toggle_history_entry_saved(e.id).ok());
  EXPECT_TRUE((*history_->get_history_entry(e.id))->saved);
  ASSERT_TRUE(history_->toggle_history_entry_saved(e.id).ok());
  EXPECT_FALSE((*history_->get_history_entry(e.id))->saved);
  EXPECT_EQ(history_->toggle_history_entry_saved(999).message(), "Query returned no rows");
  EXPECT_EQ(announced_.actions(), (std::vector<std::string>{"added", "toggled", "toggled"}));
  EXPECT_EQ(announced_.payloads[1].dump(), R"({"action":"toggled","id":1})");
}

TEST_F(HistoryTest, DeletingRemovesRowAndAudioAndToleratesWhatIsGone) {
  HistoryEntry e = dictate("delete me");
  ASSERT_TRUE(history_->delete_history_entry(e.id).ok());
  EXPECT_FALSE(history_->get_history_entry(e.id)->has_value());
  EXPECT_FALSE(fs::exists(wav(e.file_name)));
  EXPECT_EQ(announced_.payloads.back().dump(), R"({"action":"deleted","id":1})");

  HistoryEntry f = dictate("audio already gone");
  fs::remove(wav(f.file_name));
  ASSERT_TRUE(history_->delete_history_entry(f.id).ok());
  EXPECT_FALSE(history_->get_history_entry(f.id)->has_value());

  const std::size_t before = announced_.payloads.size();
  EXPECT_TRUE(history_->delete_history_entry(12345).ok()) << "deleting what is not there is not an error";
  EXPECT_EQ(announced_.payloads.size(), before) << "nothing was deleted, so nothing is announced";
}

TEST_F(HistoryTest, UpdatingTextsReplacesBothTidyColumnsAndKeepsTheRest) {
  HistoryEntry e = dictate("old words", true);
  auto tidied = history_->update_history_transcription(e.id, "new words", "New words.", "Fix it");
  ASSERT_TRUE(tidied.ok());
  EXPECT_EQ(tidied->post_processed_text, "New words.");
  auto plain = history_->update_history_transcription(e.id, "plain", std::nullopt, std::nullopt);
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->post_processed_text.has_value());
  EXPECT_FALSE(plain->post_process_prompt.has_value());
  EXPECT_EQ(plain->title, e.title);
  EXPECT_EQ(plain->timestamp, e.timestamp);
  EXPECT_EQ(plain->file_name, e.file_name);
  EXPECT_EQ(announced_.actions(), (std::vector<std::string>{"added", "updated", "updated"}));
  EXPECT_EQ(announced_.payloads.back()["entry"]["transcription_text"], "plain");
  EXPECT_EQ(history_->update_history_transcription(77, "x", std::nullopt, std::nullopt).message(),
            "History entry 77 not found");
}

// Names the pages send for a recording: accepted inside the folder, refused with a sentence otherwise.
TEST_F(HistoryTest, AudioPathsStayInsideTheRecordingsFolder) {
  TempDir outside("history-outside");
  std::ofstream(outside.path() / "secret.wav") << "not yours";
  fs::create_symlink(outside.path() / "secret.wav", wav("link-out.wav"));
  std::ofstream(wav("vakro-5.wav")) << "x";
  fs::create_symlink(wav("vakro-5.wav"), wav("link-in.wav"));
  struct Case {
    std::string name;
    bool ok;
  };
  const Case cases[] = {
      {"vakro-5.wav", true},
      {"vakro-404.wav", true},
      {"link-in.wav", true},
      {"../history.db", false},
      {"..", false},
      {".", false},
      {"", false},
      {"sub/vakro-1.wav", false},
      {"/etc/passwd", false},
      {std::string("a\0b", 3), false},
      {"link-out.wav", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = history_->get_audio_file_path(c.name);
    EXPECT_EQ(path.ok(), c.ok) << (path.ok() ? *path : path.message());
    if (path.ok()) {
      EXPECT_EQ(fs::path(*path), wav(c.name));
    } else {
      EXPECT_NE(path.message().find("dictation audio folder"), std::string::npos) << path.message();
    }
  }
}

TEST_F(HistoryTest, DeletingARowWithABadFileNameTouchesNothingOutside) {
  TempDir outside("history-outside");
  const fs::path victim = outside.path() / "victim.wav";
  std::ofstream(victim) << "keep";
  const std::string rel = fs::relative(victim, dir_.path() / "recordings").string();
  sql(db(), "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES ('" +
                rel + "', 1, 't', 'x')");
  fs::create_symlink(victim, wav("vakro-7.wav"));
  sql(db(),
      "INSERT INTO transcription_history (file_name, timestamp, title, transcription_text) VALUES "
      "('vakro-7.wav', 2, 't', 'x')");
  ASSERT_TRUE(history_->delete_history_entry(1).ok());
  ASSERT_TRUE(history_->delete_history_entry(2).ok());
  EXPECT_EQ(sql_int(db(), "SELECT COUNT(*) FROM transcription_history"), 0);
  EXPECT_TRUE(fs::exists(victim)) << "neither the escaping name nor the link reached the file";
  EXPECT_FALSE(fs::exists(fs::symlink_status(wav("vakro-7.wav")))) << "the link itself is removed";
}

TEST_F(HistoryTest, ConnectionsUseTheWriteAheadLog) {
  auto db = history::open_history_db(this->db());
  ASSERT_TRUE(db.ok());
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  ASSERT_EQ(sqlite3_prepare_v2(db->get(), "PRAGMA secure_delete", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(s, 0), 1);
  sqlite3_finalize(s);
}

}  // namespace
}  // namespace pravik::testing

namespace pravik::testing {
namespace {

// A file that is not a database fails the way the start-up rescue recognises; the rescue sets it
// aside and the manager starts over on a new, empty file.
TEST(HistoryRescue, ADamagedFileIsSetAsideAndANewHistoryStarted) {
  TempDir dir("history-rescue");
  std::ofstream(dir.path() / "history.db") << std::string(4096, 'x');
  history::HistoryOptions options;
  options.data_dir = dir.path();
  options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
  auto create = [&] { return history::HistoryManager::create(options); };
  auto first = create();
  ASSERT_FALSE(first.ok());
  EXPECT_TRUE(settings::is_damaged_database_error(first.error())) << first.message();
  auto rescued = settings::rescue_history<std::shared_ptr<history::HistoryManager>>(
      first.error(), std::function<Result<std::shared_ptr<history::HistoryManager>>()>(create), dir.path());
  ASSERT_TRUE(rescued.ok()) << rescued.message();
  EXPECT_EQ(sql_int(dir.path() / "history.db", "PRAGMA user_version"), 4);
  int aside = 0;
  for (const auto& f : fs::directory_iterator(dir.path()))
    if (f.path().filename().string().rfind("history.db.unreadable-", 0) == 0) ++aside;
  EXPECT_EQ(aside, 1);
  (void)settings::take_history_rescue_notice();
}

}  // namespace
}  // namespace pravik::testing
