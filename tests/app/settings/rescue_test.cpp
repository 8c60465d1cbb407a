// Rescue of damaged stores at launch: kept copies put back over damaged JSON stores, set-aside names
// that never replace one another, the notices, the history database rescue and the count of what a
// retention rule would delete. A store nested too deep or no regular file counts as damaged, and the
// settings are copied only once they have loaded.
#include <sqlite3.h>
#include <sys/stat.h>

#include <set>

#include "app/settings/defaults.h"
#include "app/settings/file_moves.h"
#include "app/settings/history_rescue.h"
#include "app/settings/settings_rescue.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using testing::DataFolderTest;
namespace fs = std::filesystem;

class StoreRescue : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    (void)take_settings_rescue_notice();
    (void)take_history_rescue_notice();
    fs::create_directories(data_);
  }
  std::vector<std::string> names_starting(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(data_)) {
      const std::string n = e.path().filename().string();
      if (n.rfind(prefix, 0) == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(StoreRescue, HoldsJsonObjectAcceptsOnlyOneObject) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {testing::fixture("whitespace_store.json"), true},
      {testing::fixture("array_store.json"), false},
      {testing::fixture("trailing_garbage_store.json"), false},
      {testing::fixture("truncated_store.json"), false},
      {"null", false},
      {"\"text\"", false},
      {"{}", true},
      {"", false},
      // Nested as deep as a page's call may be, and one level deeper: readers copy such values
      // recursively, so a file nested 300,000 deep crashed every start.
      {"{\"a\":" + std::string(127, '[') + std::string(127, ']') + "}", true},
      {"{\"a\":" + std::string(128, '[') + std::string(128, ']') + "}", false},
      {"{\"a\":" + std::string(300000, '[') + std::string(300000, ']') + "}", false},
  };
  for (const auto& [content, expected] : cases) {
    testing::write_file(data_ / "x.json", content);
    EXPECT_EQ(holds_json_object(data_ / "x.json"), expected) << content.substr(0, 80);
  }
  EXPECT_FALSE(holds_json_object(data_ / "missing.json"));
  // A FIFO is no store: it is refused at once, not read (which would wait for a writer for ever).
  ASSERT_EQ(::mkfifo((data_ / "fifo.json").c_str(), 0600), 0);
  EXPECT_FALSE(holds_json_object(data_ / "fifo.json"));
  EXPECT_FALSE(holds_json_object("/dev/zero"));
}

struct RescueCase {
  const char* name;
  const char* store;     // which guarded store
  std::string content;   // its damaged or sound content; "" leaves it absent
  std::string kept;      // the kept copy's content; "" for none
  bool expect_aside;     // the store was set aside
  bool expect_restored;  // the kept copy was put back
  bool expect_notice;
};

TEST_F(StoreRescue, DamagedStoresAreSetAsideAndTheirKeptCopyPutBack) {
  const std::string good = R"({"settings": {"theme": "dark"}})";
  const std::vector<RescueCase> cases = {
      {"missing settings store", "settings_store.json", "", "", false, false, false},
      {"sound settings store", "settings_store.json", testing::fixture("whitespace_store.json"), "", false,
       false, false},
      {"settings store holding an array, with a kept copy", "settings_store.json", "[]", good, true, true,
       true},
      {"truncated settings store without a kept copy", "settings_store.json",
       testing::fixture("truncated_store.json"), "", true, false, true},
      {"trailing garbage with a damaged kept copy", "settings_store.json",
       testing::fixture("trailing_garbage_store.json"), "{", true, false, true},
      {"damaged shortcuts store", "shortcuts.json", "{\"quick_text\": ", R"({"quick_text": ""})", true, true,
       false},
      {"damaged video store", "brindlewave-video.json", "nonsense", "", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(data_)) fs::remove_all(e.path());
    (void)take_settings_rescue_notice();
    const fs::path store = data_ / c.store;
    const fs::path kept = data_ / (std::string(c.store) + ".last-good");
    if (!c.content.empty()) testing::write_file(store, c.content);
    if (!c.kept.empty()) testing::write_file(kept, c.kept);

    rescue_damaged_stores_in(data_);

    const auto aside = names_starting(std::string(c.store) + ".unreadable-");
    ASSERT_EQ(aside.size(), c.expect_aside ? 1u : 0u);
    if (c.expect_aside) {
      EXPECT_EQ(testing::read_file(data_ / aside[0]), c.content);
    }
    if (c.expect_restored) {
      EXPECT_EQ(testing::read_file(store), c.kept);
    } else if (c.expect_aside) {
      EXPECT_FALSE(fs::exists(store));
    }
    if (!c.kept.empty()) {
      EXPECT_EQ(testing::read_file(kept), c.kept) << "the kept copy itself is left alone";
    }
    if (!c.expect_aside && !c.content.empty()) {
      // The settings are copied only once they have loaded; the other stores at once.
      if (std::string(c.store) == kGuardedStores[0]) {
        EXPECT_FALSE(fs::exists(kept)) << "the settings were copied before they loaded";
      } else {
        EXPECT_EQ(testing::read_file(kept), c.content) << "a sound store is kept";
      }
    }

    auto notice = settings_rescue_take_notice();
    if (c.expect_notice) {
      ASSERT_TRUE(notice.is_object());
      EXPECT_EQ(notice.begin().key(), "restored");
      EXPECT_EQ(notice["restored"], c.expect_restored);
      EXPECT_EQ(notice["kept"], aside[0]);
      EXPECT_TRUE(settings_rescue_take_notice().is_null()) << "a notice is delivered once";
    } else {
      EXPECT_TRUE(notice.is_null());
    }
  }
}

TEST_F(StoreRescue, SetAsideNeverReplacesAnEarlierFileOfTheSameSecond) {
  testing::write_file(data_ / "settings_store.json", "[1]");
  rescue_damaged_stores_in(data_);
  testing::write_file(data_ / "settings_store.json", "[2]");
  rescue_damaged_stores_in(data_);
  testing::write_file(data_ / "settings_store.json", "[3]");
  rescue_damaged_stores_in(data_);
  const auto aside = names_starting("settings_store.json.unreadable-");
  ASSERT_EQ(aside.size(), 3u);
  std::set<std::string> contents;
  for (const auto& n : aside) contents.insert(testing::read_file(data_ / n));
  EXPECT_EQ(contents, (std::set<std::string>{"[1]", "[2]", "[3]"}));
}

TEST_F(StoreRescue, SetAsideSettingsThatMayHoldKeysAreWarnedAbout) {
  testing::write_file(data_ / "settings_store.json",
                      R"({"settings": {"post_process_api_keys": { "openai": "sk-x" }, )");
  rescue_damaged_stores_in(data_);
  EXPECT_TRUE(logs_.any(log::Level::warn, "may hold provider API keys in clear text"));
  logs_.clear();
  testing::write_file(data_ / "settings_store.json", R"({"settings": {"post_process_api_keys": {}, )");
  rescue_damaged_stores_in(data_);
  EXPECT_FALSE(logs_.any(log::Level::warn, "may hold provider API keys"));
}

TEST_F(StoreRescue, SoundStoreWhoseCopyCannotBeKeptStaysInPlace) {
  testing::write_file(data_ / "shortcuts.json", R"({"quick_text": ""})");
  // A non-empty folder where the kept copy goes: the rename over it fails.
  fs::create_directories(data_ / "shortcuts.json.last-good" / "x");
  rescue_damaged_stores_in(data_);
  EXPECT_EQ(testing::read_file(data_ / "shortcuts.json"), R"({"quick_text": ""})");
  EXPECT_TRUE(settings_rescue_take_notice().is_null());
  EXPECT_TRUE(logs_.any(log::Level::warn, "Couldn't keep a copy of shortcuts.json: "));
  EXPECT_FALSE(fs::exists(data_ / "shortcuts.json.last-good.new"));
}

// The settings store's kept copy is taken once the settings have loaded, and only from a sound file.
TEST_F(StoreRescue, SettingsAreCopiedOnlyOnceTheyHaveLoaded) {
  testing::write_file(data_ / "settings_store.json", R"({"settings": {"theme": "dark"}})");
  rescue_damaged_stores_in(data_);
  EXPECT_FALSE(fs::exists(data_ / "settings_store.json.last-good"));
  (void)settings::load_settings();
  keep_settings_copy();
  auto kept =
      nlohmann::json::parse(testing::read_file(data_ / "settings_store.json.last-good"), nullptr, false);
  ASSERT_TRUE(kept.is_object());
  EXPECT_EQ(kept["settings"]["theme"], "dark");
}

TEST_F(StoreRescue, SettingsStartFromTheDefaultsAfterAnUnrestoredRescue) {
  testing::write_file(data_ / "settings_store.json", testing::fixture("truncated_store.json"));
  rescue_damaged_stores_in(data_);
  EXPECT_EQ(settings::load_settings(), settings::get_default_settings());
}

// ---- history ----------------------------------------------------------------------------------------

void make_history(const fs::path& path, const std::vector<std::pair<int64_t, int>>& rows) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db, "CREATE TABLE transcription_history (id INTEGER PRIMARY KEY, timestamp INTEGER, saved INTEGER)",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  for (const auto& [ts, saved] : rows) {
    const std::string sql = "INSERT INTO transcription_history (timestamp, saved) VALUES (" +
                            std::to_string(ts) + ", " + std::to_string(saved) + ")";
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  }
  sqlite3_close(db);
}

// A stand-in for the history manager: opens the database and checks that it is one.
Result<std::string> open_history(const fs::path& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open(path.c_str(), &db);
  if (rc == SQLITE_OK) rc = sqlite3_exec(db, "CREATE TABLE IF NOT EXISTS t (x)", nullptr, nullptr, nullptr);
  std::string msg = sqlite3_errmsg(db);
  sqlite3_close(db);
  if (rc != SQLITE_OK) return make_error("Failed to open history.db: " + msg);
  return path.string();
}

TEST_F(StoreRescue, DamagedHistoryIsSetAsideWithItsSideFilesAndANewOneStarted) {
  const fs::path db = data_ / "history.db";
  testing::write_file(db, "this is not a database, just text long enough to be read as a header......");
  auto first = open_history(db);
  testing::write_file(data_ / "history.db-wal", "wal");
  ASSERT_FALSE(first.ok());
  ASSERT_TRUE(is_damaged_database_error(first.error())) << first.message();

  auto rescued = rescue_history<std::string>(
      first.error(), [&] { return open_history(db); }, data_);
  ASSERT_TRUE(rescued.ok()) << rescued.message();
  auto notice = history_rescue_take_notice();
  ASSERT_TRUE(notice.is_string());
  const std::string aside = notice.get<std::string>();
  EXPECT_TRUE(aside.starts_with("history.db.unreadable-"));
  EXPECT_TRUE(fs::exists(data_ / aside));
  EXPECT_EQ(testing::read_file(data_ / (aside + "-wal")), "wal");
  EXPECT_FALSE(fs::exists(data_ / (aside + "-shm")));
  EXPECT_TRUE(history_rescue_take_notice().is_null());
  EXPECT_TRUE(open_history(db).ok());
}

TEST_F(StoreRescue, HistoryRescueThatCannotOpenANewDatabasePutsEverythingBack) {
  const fs::path db = data_ / "history.db";
  testing::write_file(db, "garbage");
  testing::write_file(data_ / "history.db-shm", "shm");
  const Error first{"Failed to open history.db: file is not a database"};
  auto r = rescue_history<std::string>(
      first, [] { return Result<std::string>(make_error("disk full")); }, data_);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), first.message);
  EXPECT_EQ(testing::read_file(db), "garbage");
  EXPECT_EQ(testing::read_file(data_ / "history.db-shm"), "shm");
  EXPECT_TRUE(names_starting("history.db.unreadable-").empty());
  EXPECT_TRUE(history_rescue_take_notice().is_null());

  // An error that is not about a damaged file is handed back untouched.
  auto other = rescue_history<std::string>(
      Error{"permission denied"}, [] { return Result<std::string>("x"); }, data_);
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.message(), "permission denied");
}

TEST_F(StoreRescue, PutBackRunsLastMoveFirstAndGoesOnAfterAFailure) {
  testing::write_file(data_ / "a.aside", "a");
  testing::write_file(data_ / "c.aside", "c");
  put_back_moved_files(
      {{data_ / "a", data_ / "a.aside"}, {data_ / "b", data_ / "b.aside"}, {data_ / "c", data_ / "c.aside"}});
  EXPECT_EQ(testing::read_file(data_ / "a"), "a");
  EXPECT_EQ(testing::read_file(data_ / "c"), "c");
  EXPECT_TRUE(logs_.any(log::Level::error, "Couldn't put "));
}

TEST_F(StoreRescue, WouldDeleteCountsUnsavedRowsByRule) {
  const int64_t now = 1'800'000'000;
  const int64_t day = 86400;
  make_history(data_ / "history.db", {{now - 4 * day, 0},
                                      {now - 4 * day, 1},
                                      {now - 2 * day, 0},
                                      {now - 20 * day, 0},
                                      {now - 100 * day, 0},
                                      {now, 0},
                                      {now, 0},
                                      {now, 0}});
  struct Case {
    const char* period;
    uint32_t limit;
    uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"days3", 0, 3},          {"weeks2", 0, 2},         {"months3", 0, 1}, {"preserve_limit", 5, 2},
      {"preserve_limit", 7, 0}, {"preserve_limit", 0, 7}, {"never", 0, 0},   {"forever", 0, 0},
  };
  for (const auto& c : cases) {
    auto r = history_would_delete_in(data_ / "history.db", c.period, c.limit, now);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.expected) << c.period << " " << c.limit;
  }
  auto missing = history_would_delete_in(data_ / "none.db", "days3", 0, now);
  EXPECT_FALSE(missing.ok());
  testing::write_file(data_ / "empty.db", "");
  auto no_table = history_would_delete_in(data_ / "empty.db", "days3", 0, now);
  EXPECT_FALSE(no_table.ok());
  EXPECT_NE(no_table.message().find("no such table"), std::string::npos);
}

}  // namespace
}  // namespace pravik::settings
