// The SQLite layer: statements report SQLite's own error, a binding that fails fails the step, bound
// text is data and never SQL, a transaction left without commit rolls back, and a migration that
// fails half-way leaves the file at its old version with none of its steps applied.
#include "base/sqlite.h"

#include <gtest/gtest.h>

#include <array>
#include <filesystem>

namespace pravik::sqlite {
namespace {
namespace fs = std::filesystem;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pravik-sqlite-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    auto db = Database::open(dir_ / "t.db");
    ASSERT_TRUE(db.ok()) << db.message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    db_ = Database();
    fs::remove_all(dir_);
  }
  std::int64_t count(const char* sql) {
    auto n = db_.query_int(sql);
    EXPECT_TRUE(n.ok()) << n.message();
    return n.value_or(-1);
  }

  fs::path dir_;
  Database db_;
};

TEST_F(SqliteTest, FailedStatementsCarrySqlitesMessage) {
  auto bad = db_.prepare("SELECT * FROM missing");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.message().find("no such table: missing"), std::string::npos) << bad.message();

  ASSERT_TRUE(db_.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)").ok());
  auto insert = db_.prepare("INSERT INTO t (id, name) VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  ASSERT_TRUE(insert->bind(1, 1).bind(2, "one").run().ok());
  insert->reset();
  // The same key again and a NULL name: each step fails with its constraint named.
  auto twice = insert->bind(1, 1).bind(2, "again").run();
  ASSERT_FALSE(twice.ok());
  EXPECT_NE(twice.message().find("UNIQUE"), std::string::npos) << twice.message();
  insert->reset();
  auto null_name = insert->bind(1, 2).bind(2, nullptr).run();
  ASSERT_FALSE(null_name.ok());
  EXPECT_NE(null_name.message().find("NOT NULL"), std::string::npos) << null_name.message();

  auto not_sql = db_.exec("THIS IS NOT SQL");
  EXPECT_FALSE(not_sql.ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 1);
}

TEST_F(SqliteTest, BoundValuesRoundTripAsData) {
  ASSERT_TRUE(db_.exec("CREATE TABLE v (i INTEGER, r REAL, t TEXT, o TEXT, b BLOB)").ok());
  const std::string hostile = "x'); DROP TABLE v; --\n\xC3\xA9";
  const std::string with_nul("a\0b", 3);
  auto insert = db_.prepare("INSERT INTO v VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(insert.ok());
  const unsigned char bytes[] = {0, 1, 255};
  ASSERT_TRUE(insert->bind(1, std::int64_t{1} << 40)
                  .bind(2, 0.5)
                  .bind(3, hostile)
                  .bind(4, std::optional<std::string>())
                  .bind_blob(5, bytes, sizeof bytes)
                  .run()
                  .ok());
  insert->reset();
  ASSERT_TRUE(insert->bind(1, -1)
                  .bind(2, 0.0)
                  .bind(3, with_nul)
                  .bind(4, std::optional<std::string>(""))
                  .bind_blob(5, nullptr, 0)
                  .run()
                  .ok());

  auto read = db_.prepare("SELECT i, r, t, o, b FROM v ORDER BY rowid");
  ASSERT_TRUE(read.ok());
  auto row = read->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(read->int64(0), std::int64_t{1} << 40);
  EXPECT_DOUBLE_EQ(read->real(1), 0.5);
  EXPECT_EQ(read->text(2), hostile);
  EXPECT_TRUE(read->is_null(3));
  EXPECT_EQ(read->optional_text(3), std::nullopt);
  EXPECT_EQ(read->blob(4), (std::vector<unsigned char>{0, 1, 255}));
  row = read->step();
  ASSERT_TRUE(row.ok() && *row);
  EXPECT_EQ(read->text(2), with_nul) << "text is read by its length, not up to a NUL";
  EXPECT_EQ(read->optional_text(3), std::optional<std::string>(""));
  EXPECT_EQ(read->column_type(4), SQLITE_BLOB) << "an empty blob stays a blob";
  row = read->step();
  ASSERT_TRUE(row.ok());
  EXPECT_FALSE(*row);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'v'"), 1);
}

TEST_F(SqliteTest, AFailedBindingFailsTheStepInsteadOfWritingNull) {
  ASSERT_TRUE(db_.exec("CREATE TABLE t (a TEXT, b TEXT)").ok());
  auto insert = db_.prepare("INSERT INTO t VALUES (?1, ?2)");
  ASSERT_TRUE(insert.ok());
  // Index 3 does not exist: the row must not go in with b left NULL, and the error names the range.
  auto wrong = insert->bind(1, "a").bind(3, "lost").bind(2, "b").run();
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.message().find("range"), std::string::npos) << wrong.message();
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);
  // A reset forgets the failure: the statement runs again with good bindings.
  insert->reset();
  ASSERT_TRUE(insert->bind(1, "a").bind(2, "b").run().ok());
  EXPECT_EQ(count("SELECT COUNT(*) FROM t WHERE b = 'b'"), 1);
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  ASSERT_TRUE(db_.exec("CREATE TABLE t (x INTEGER)").ok());
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx.ok()) << tx.message();
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 0);
  {
    auto tx = Transaction::begin(db_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db_.exec("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
    EXPECT_FALSE(tx->commit().ok()) << "a second commit has nothing to end";
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM t"), 1);
  // A transaction cannot open inside another.
  auto outer = Transaction::begin(db_);
  ASSERT_TRUE(outer.ok());
  EXPECT_FALSE(Transaction::begin(db_).ok());
}

TEST_F(SqliteTest, MigrationsRunOnceAndAFailedStepLeavesTheFileAsItWas) {
  constexpr std::array<const char*, 2> first = {
      "CREATE TABLE a (x INTEGER);",
      "ALTER TABLE a ADD COLUMN y TEXT;",
  };
  auto m = migrate(db_, first, "test database");
  ASSERT_TRUE(m.ok()) << m.message();
  EXPECT_EQ(m->before, 0);
  EXPECT_EQ(m->after, 2);
  m = migrate(db_, first, "test database");
  ASSERT_TRUE(m.ok()) << "the steps that ran are not run again: " << m.message();
  EXPECT_EQ(m->before, 2);
  EXPECT_EQ(m->after, 2);

  // Step 3 works, step 4 fails: neither stays, and the version stays at 2.
  constexpr std::array<const char*, 4> broken = {
      first[0],
      first[1],
      "CREATE TABLE b (z INTEGER);",
      "ALTER TABLE missing ADD COLUMN w TEXT;",
  };
  auto failed = migrate(db_, broken, "test database");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("no such table"), std::string::npos) << failed.message();
  EXPECT_EQ(count("PRAGMA user_version"), 2);
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'b'"), 0);
  EXPECT_TRUE(Transaction::begin(db_).ok()) << "no transaction is left open";
}

TEST_F(SqliteTest, AVersionFromANewerBuildIsRefused) {
  ASSERT_TRUE(db_.exec("PRAGMA user_version = 9").ok());
  constexpr std::array<const char*, 1> steps = {"CREATE TABLE a (x INTEGER);"};
  auto m = migrate(db_, steps, "test database");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.message(),
            "The test database's migration number 9 is too high: this build knows migrations up to 1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM sqlite_master WHERE name = 'a'"), 0);
}

TEST(SqliteOpen, AMissingFileOpenedReadOnlyIsAnError) {
  auto db = Database::open(fs::temp_directory_path() / "pravik-no-such-dir" / "x.db", SQLITE_OPEN_READONLY);
  ASSERT_FALSE(db.ok());
  EXPECT_NE(db.message().find("unable to open"), std::string::npos) << db.message();
}

}  // namespace
}  // namespace pravik::sqlite
