// The shell's key-value store service: one in-memory store per path, the delayed pretty-printed
// save, atomic replacement, reported failures and the flush at quit.
#include "shell/services/store/store.h"

#include <thread>

#include "app/settings/test_support.h"
#include "base/atomic_file.h"

namespace pravik::shell::store {
namespace {

using testing::DataFolderTest;
namespace fs = std::filesystem;

// The store learns its data folder as start-up tells it.
class KeyValueStore : public DataFolderTest {
 protected:
  void SetUp() override {
    DataFolderTest::SetUp();
    set_data_folder([] { return app_data_dir(); });
  }
  void TearDown() override {
    set_data_folder(nullptr);
    DataFolderTest::TearDown();
  }
};

bool wait_for(const std::function<bool()>& cond) {
  for (int i = 0; i < 200; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

TEST_F(KeyValueStore, RelativeNameLivesInTheDataFolderAndIsSharedPerPath) {
  auto a = get_store("prefs.json");
  auto b = get_store(data_ / "prefs.json");
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_EQ((*a)->path(), data_ / "prefs.json");
  (*a)->set("k", 1);
  EXPECT_EQ((*b)->get("k"), Json(1));
  EXPECT_FALSE((*a)->get("missing"));
}

TEST_F(KeyValueStore, RelativeNameNeedsTheDataFolderFromStartUp) {
  set_data_folder(nullptr);
  EXPECT_FALSE(get_store("prefs.json").ok());
  EXPECT_TRUE(get_store(data_ / "prefs.json").ok()) << "a full path needs no data folder";
}

TEST_F(KeyValueStore, ChangesAreSavedShortlyAfterAsPrettyJson) {
  auto s = get_store("prefs.json");
  ASSERT_TRUE(s.ok());
  (*s)->set("b", Json{{"x", 1}});
  (*s)->set("a", "text");
  EXPECT_TRUE((*s)->dirty());
  ASSERT_TRUE(wait_for([&] { return !(*s)->dirty(); }));
  EXPECT_EQ(testing::read_file(data_ / "prefs.json"),
            "{\n  \"a\": \"text\",\n  \"b\": {\n    \"x\": 1\n  }\n}");
  reset_for_tests();
  auto again = get_store("prefs.json");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)->get("a"), Json("text"));
}

TEST_F(KeyValueStore, FlushWritesPendingChangesAtOnce) {
  auto s = get_store("prefs.json");
  ASSERT_TRUE(s.ok());
  (*s)->set("k", true);
  ASSERT_TRUE(flush_all().ok());
  EXPECT_FALSE((*s)->dirty());
  EXPECT_NE(testing::read_file(data_ / "prefs.json").find("\"k\": true"), std::string::npos);
}

TEST_F(KeyValueStore, DamagedFileIsNotOpenedAndNotOverwritten) {
  for (const std::string content : {"[1, 2]", "{\"a\": ", "\"x\""}) {
    reset_for_tests();
    testing::write_file(data_ / "bad.json", content);
    auto s = get_store("bad.json");
    EXPECT_FALSE(s.ok()) << content;
    EXPECT_EQ(testing::read_file(data_ / "bad.json"), content);
  }
}

TEST_F(KeyValueStore, FailedSaveIsReportedAndRetriedByTheNextSave) {
  std::vector<std::string> reported;
  set_save_error_listener([&](const fs::path&, const std::string& e) { reported.push_back(e); });
  auto s = get_store("prefs.json");
  ASSERT_TRUE(s.ok());
  fs::create_directories(data_ / "prefs.json" / "x");  // the file's place is taken
  (*s)->set("k", 1);
  auto st = (*s)->save();
  EXPECT_FALSE(st.ok());
  EXPECT_FALSE((*s)->last_save_status().ok());
  EXPECT_TRUE((*s)->dirty());
  EXPECT_FALSE(reported.empty());
  fs::remove_all(data_ / "prefs.json");
  EXPECT_TRUE((*s)->save().ok());
  EXPECT_FALSE((*s)->dirty());
  EXPECT_NE(testing::read_file(data_ / "prefs.json").find("\"k\": 1"), std::string::npos);
  set_save_error_listener(nullptr);
}

TEST_F(KeyValueStore, AtomicWriteReplacesWholeAndKeepsThePermissions) {
  fs::create_directories(data_);
  const fs::path p = data_ / "f.txt";
  ASSERT_TRUE(write_file_atomically(p, "one", 0600).ok());
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(write_file_atomically(p, "two").ok());
  EXPECT_EQ(testing::read_file(p), "two");
  EXPECT_EQ(fs::status(p).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  int files = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(data_)) ++files;
  EXPECT_EQ(files, 1) << "no temporary file is left";
  EXPECT_FALSE(write_file_atomically(data_ / "no-such-folder" / "f.txt", "x").ok());
}

}  // namespace
}  // namespace pravik::shell::store
