// Writing the settings: the stored file, errors reported instead of swallowed, one lock around every
// change, the kept copy taken after a burst of writes, and provider keys kept in the credential
// store without ever overwriting a key that could not be read.
#include <thread>

#include "app/settings/commands.h"
#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "support/small_disk.h"
#include "support/wait_until.h"
#include "test_support.h"

namespace pravik::settings {
namespace {

using nlohmann::json;
using testing::DataFolderTest;
namespace fs = std::filesystem;

class SettingsWriter : public DataFolderTest {};

TEST_F(SettingsWriter, WrittenRecordIsOnDiskAtOnceAndLoadsBack) {
  AppSettings s = load_settings();
  s.theme = Theme::dark;
  s.selected_microphone.reset();
  s.custom_words = {"one"};
  ASSERT_TRUE(write_settings(s).ok());
  const json disk = stored_on_disk();
  EXPECT_EQ(disk["theme"], "dark");
  EXPECT_TRUE(disk.contains("selected_microphone"));
  EXPECT_TRUE(disk["selected_microphone"].is_null());
  shell::store::reset_for_tests();  // as after a restart
  EXPECT_EQ(load_settings(), s);
}

TEST_F(SettingsWriter, WriteThatCannotReachTheDiskIsAnError) {
  (void)load_settings();
  // A folder in the file's place makes the final rename fail.
  fs::remove(store_file());
  fs::create_directories(store_file() / "blocker");
  AppSettings s = get_default_settings();
  s.theme = Theme::light;
  auto st = write_settings(s);
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("Couldn't save the settings"), std::string::npos);
  auto cmd = pravik::settings::change_theme_setting("dark");
  EXPECT_FALSE(cmd.ok());
  EXPECT_TRUE(logs_.any(log::Level::error, "Couldn't save the store"));
  // No temporary files are left behind.
  for (const auto& e : fs::directory_iterator(data_))
    EXPECT_EQ(e.path().filename().string().find(".tmp-"), std::string::npos) << e.path();
}

// A full disk: the change is refused with a sentence saying it was not kept, the session goes on
// with what the file holds (not with the change), the file stays whole, no temporary file is left,
// and once there is room the same change goes through.
TEST_F(SettingsWriter, AChangeAFullDiskRefusedIsNotKept) {
  pravik::testing::SmallDisk disk("1m");
  PRAVIK_NEED_SMALL_DISK(disk);
  ::setenv("XDG_DATA_HOME", (disk.path() / "xdg").c_str(), 1);
  shell::store::reset_for_tests();
  const fs::path data = *app_data_dir();
  const fs::path file = data / "settings_store.json";
  ASSERT_TRUE(change_theme_setting("dark").ok());
  // The kept copy is taken a moment after a write; let it land before the disk fills.
  ASSERT_TRUE(
      pravik::testing::wait_until([&] { return fs::exists(data / "settings_store.json.last-good"); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string before = testing::read_file(file);
  disk.fill();

  const struct {
    const char* what;
    std::function<Status()> change;
  } changes[] = {
      {"theme", [] { return change_theme_setting("light"); }},
      {"history limit",
       [] {
         auto r = update_settings([](AppSettings& s) {
           s.history_limit = 77;
           return Status{};
         });
         return r ? Status{} : Status(r.error());
       }},
      {"provider key", [] { return change_post_process_api_key_setting("openai", "sk-full-disk-abcdefgh"); }},
  };
  for (const auto& c : changes) {
    const Status st = c.change();
    ASSERT_FALSE(st.ok()) << c.what;
    EXPECT_NE(st.message().find("the change was not kept"), std::string::npos) << st.message();
    EXPECT_NE(st.message().find("No space left on device"), std::string::npos) << st.message();
  }
  const AppSettings now = load_settings();
  EXPECT_EQ(now.theme, Theme::dark);
  EXPECT_NE(now.history_limit, 77u);
  EXPECT_EQ(now.post_process_api_keys.count("openai") ? now.post_process_api_keys.at("openai") : "", "");
  EXPECT_EQ(secrets_->contents().count("openai"), 0u);
  EXPECT_EQ(testing::read_file(file), before);
  EXPECT_EQ(pravik::testing::leftovers(disk.path()), std::vector<std::string>{});

  // The next start reads the file as it was; with room the change is saved.
  shell::store::reset_for_tests();
  EXPECT_EQ(load_settings().theme, Theme::dark);
  disk.empty();
  ASSERT_TRUE(change_theme_setting("light").ok());
  shell::store::reset_for_tests();
  EXPECT_EQ(load_settings().theme, Theme::light);
  ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
}

TEST_F(SettingsWriter, InterleavedChangesAreNeverLost) {
  (void)load_settings();
  auto bump = [] {
    for (int i = 0; i < 40; ++i) {
      auto r = update_settings([](AppSettings& s) {
        ++s.history_limit;
        return Status{};
      });
      ASSERT_TRUE(r.ok()) << r.message();
    }
  };
  std::thread a(bump), b(bump);
  a.join();
  b.join();
  EXPECT_EQ(load_settings().history_limit, 5u + 80u);
}

TEST_F(SettingsWriter, KeeperCopiesTheFileAfterABurst) {
  set_keeper_delay(std::chrono::milliseconds(150));
  AppSettings s = load_settings();  // writes the defaults and starts a keeper
  s.history_limit = 11;
  ASSERT_TRUE(write_settings(s).ok());
  s.history_limit = 12;
  ASSERT_TRUE(write_settings(s).ok());
  const fs::path kept = data_ / "settings_store.json.last-good";
  // On a busy machine the two writes may fall into two bursts; the kept copy ends as the last one.
  EXPECT_TRUE(pravik::testing::wait_until(
      [&] { return fs::exists(kept) && testing::read_file(kept) == testing::read_file(store_file()); }));

  // A damaged file on disk when the keeper runs leaves the kept copy as it was.
  const std::string good = testing::read_file(kept);
  s.history_limit = 13;
  ASSERT_TRUE(write_settings(s).ok());
  testing::write_file(store_file(), "{\"settings\": {");
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(testing::read_file(kept), good);
  EXPECT_FALSE(fs::exists(data_ / "settings_store.json.last-good.new"));
}

TEST_F(SettingsWriter, ProviderKeysGoToTheCredentialStoreOnly) {
  ASSERT_TRUE(
      pravik::settings::change_post_process_api_key_setting("openai", "sk-test-abcdefghijklmnop").ok());
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-test-abcdefghijklmnop");
  EXPECT_EQ(testing::read_file(store_file()).find("sk-test"), std::string::npos);
  EXPECT_EQ(stored_on_disk()["post_process_api_keys"], json::object());
  reset_key_cache();
  EXPECT_EQ(load_settings().post_process_api_keys.at("openai"), "sk-test-abcdefghijklmnop");

  // Clearing a key removes its item.
  ASSERT_TRUE(pravik::settings::change_post_process_api_key_setting("openai", "").ok());
  EXPECT_EQ(secrets_->contents().count("openai"), 0u);
}

TEST_F(SettingsWriter, OnlyChangedKeysAreWrittenAndReadsAreCached) {
  secrets_->write("groq", "gsk-existing-key-1234567").ok();
  (void)load_settings();
  const int reads = secrets_->reads();
  const int writes = secrets_->writes();
  ASSERT_TRUE(pravik::settings::change_theme_setting("dark").ok());
  (void)load_settings();
  EXPECT_EQ(secrets_->reads(), reads) << "keys are read once per process";
  EXPECT_EQ(secrets_->writes(), writes) << "no key changed";
  ASSERT_TRUE(pravik::settings::change_post_process_api_key_setting("cerebras", "csk-new-key-abcdefgh").ok());
  EXPECT_EQ(secrets_->writes(), writes + 1);
  EXPECT_EQ(secrets_->contents().at("groq"), "gsk-existing-key-1234567");
}

TEST_F(SettingsWriter, KeysThatCouldNotBeReadAreNeverOverwritten) {
  secrets_->write("openai", "sk-real-key-0123456789").ok();
  secrets_->set_unavailable(true, false);  // a locked keyring
  const int reads_before = secrets_->reads();
  const AppSettings s = load_settings();
  EXPECT_EQ(s.post_process_api_keys.at("openai"), "");
  EXPECT_EQ(secrets_->reads(), reads_before + 1) << "one failed read, not one time-out per provider";
  ASSERT_TRUE(pravik::settings::change_theme_setting("light").ok());
  ASSERT_TRUE(pravik::settings::change_post_process_model_setting("openai", "gpt-x").ok());
  secrets_->set_unavailable(false, false);
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-real-key-0123456789");
  EXPECT_TRUE(logs_.any(log::Level::warn, "Couldn't read the API key of provider 'openai'"));
  EXPECT_EQ(logs_.all().find("sk-real"), std::string::npos);
}

TEST_F(SettingsWriter, KeyThatCannotBeStoredFailsTheCommandAndIsKeptInMemoryOnly) {
  (void)load_settings();
  secrets_->set_unavailable(false, true);
  auto st = pravik::settings::change_post_process_api_key_setting("openai", "sk-will-not-fit-anywhere");
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("system keyring"), std::string::npos);
  EXPECT_EQ(testing::read_file(store_file()).find("sk-will-not"), std::string::npos);
  // The key the user typed is not lost: it counts for this session and is saved with a later change.
  EXPECT_EQ(load_settings().post_process_api_keys.at("openai"), "sk-will-not-fit-anywhere");
  ASSERT_TRUE(pravik::settings::change_theme_setting("dark").ok())
      << "a key still waiting fails no other change";
  secrets_->set_unavailable(false, false);
  ASSERT_TRUE(pravik::settings::change_theme_setting("light").ok());
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-will-not-fit-anywhere");
  EXPECT_EQ(testing::read_file(store_file()).find("sk-will-not"), std::string::npos);
}

TEST_F(SettingsWriter, ClearKeyStaysInTheFileWhileTheKeyringCannotTakeIt) {
  json old = settings_to_value(get_default_settings());
  old["post_process_api_keys"] = {{"openai", "sk-old-clear-key-000000"}};
  put_stored(old);
  secrets_->set_unavailable(false, true);
  EXPECT_EQ(load_settings().post_process_api_keys.at("openai"), "sk-old-clear-key-000000");
  // Not lost: it waits in the file for the keyring.
  EXPECT_EQ(stored_on_disk()["post_process_api_keys"]["openai"], "sk-old-clear-key-000000");
  secrets_->set_unavailable(false, false);
  ASSERT_TRUE(pravik::settings::change_theme_setting("dark").ok());
  EXPECT_EQ(secrets_->contents().at("openai"), "sk-old-clear-key-000000");
  EXPECT_EQ(stored_on_disk()["post_process_api_keys"], json::object());
}

}  // namespace
}  // namespace pravik::settings
