// Shared set-up of the settings tests: a fresh data folder per test (XDG_DATA_HOME pointed into a
// temporary folder), an in-memory credential store, and a log sink that keeps every record.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "app/config/app_dirs.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "base/log.h"
#include "platform/secrets/secrets.h"
#include "shell/services/store/store.h"

namespace pravik::testing {

namespace fs = std::filesystem;

inline void write_file(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

inline std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fixture(const std::string& name) {
  return read_file(fs::path(PRAVIK_SOURCE_DIR) / "tests/fixtures/settings" / name);
}

struct LogRecord {
  log::Level level;
  std::string target;
  std::string message;
};

class LogCapture {
 public:
  LogCapture() {
    id_ = log::add_sink(nullptr, [this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      records_.push_back({r.level, std::string(r.target), std::string(r.message)});
    });
  }
  ~LogCapture() { log::remove_sink(id_); }
  int count(const std::string& needle) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& r : records_)
      if (r.message.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool any(log::Level level, const std::string& needle) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
      if (r.level == level && r.message.find(needle) != std::string::npos) return true;
    return false;
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    std::string s;
    for (const auto& r : records_) s += r.target + ": " + r.message + "\n";
    return s;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    records_.clear();
  }

 private:
  int id_;
  mutable std::mutex mutex_;
  std::vector<LogRecord> records_;
};

// One data folder per test; the store service and the key cache start empty.
class DataFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("pravik-settings-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    fs::create_directories(root_);
    ::setenv("XDG_DATA_HOME", (root_ / "xdg").c_str(), 1);
    ::setenv("HOME", root_.c_str(), 1);
    shell::store::reset_for_tests();
    secrets_ = std::make_shared<secrets::MemorySecretStore>();
    settings::set_secret_store(secrets_);
    settings::set_keeper_delay(std::chrono::milliseconds(50));
    settings::clear_hooks();
    data_ = *app_data_dir();
  }
  void TearDown() override {
    // Let keeper threads of this test finish before the folder goes.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    shell::store::reset_for_tests();
    settings::clear_hooks();
    std::error_code ec;
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
    // On a busy machine a keeper thread can wake after the wait above and make the data folder
    // again for its kept copy; it runs once per burst, so a few more looks find it.
    for (int i = 0; i < 10; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (fs::exists(root_, ec)) fs::remove_all(root_, ec);
    }
  }

  fs::path store_file() const { return data_ / "settings_store.json"; }

  // Writes a store file holding {"settings": value} and forgets any in-memory store.
  void put_stored(const nlohmann::json& value) {
    write_file(store_file(), nlohmann::json{{"settings", value}}.dump(2));
    shell::store::reset_for_tests();
  }

  nlohmann::json stored_on_disk() const {
    auto j = nlohmann::json::parse(read_file(store_file()), nullptr, false);
    if (j.is_discarded() || !j.contains("settings")) return nullptr;
    return j["settings"];
  }

  fs::path root_;
  fs::path data_;
  std::shared_ptr<secrets::MemorySecretStore> secrets_;
  LogCapture logs_;
};

}  // namespace pravik::testing
