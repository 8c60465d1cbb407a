// Shared set-up of the history tests: a real history in a temporary data folder, with the retention
// settings and the clock in the test's hands and every announced change recorded.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/audio/wav_writer.h"
#include "app/history/history_manager.h"
#include "support/temp_dir.h"

namespace pravik::testing {

namespace fs = std::filesystem;

struct Announced {
  std::mutex mutex;
  std::vector<nlohmann::ordered_json> payloads;
  std::vector<std::string> actions() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& p : payloads) out.push_back(p["action"]);
    return out;
  }
};

// Runs one statement on the file directly (outside the manager), failing the test on an error.
inline void sql(const fs::path& db_path, const std::string& statement) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  char* err = nullptr;
  int rc = sqlite3_exec(db, statement.c_str(), nullptr, nullptr, &err);
  std::string msg = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << statement << ": " << msg;
}

inline std::int64_t sql_int(const fs::path& db_path, const std::string& query) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* s = nullptr;
  std::int64_t v = -1;
  if (sqlite3_prepare_v2(db, query.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    v = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

class HistoryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_.recording_retention_period = settings::RecordingRetentionPeriod::never;
    settings_.history_limit = 5;
    auto made = make();
    ASSERT_TRUE(made.ok()) << made.message();
    history_ = *made;
  }

  Result<std::shared_ptr<history::HistoryManager>> make() {
    history::HistoryOptions options;
    options.data_dir = dir_.path();
    options.load_settings = [this] {
      std::lock_guard lock(settings_mutex_);
      return settings_;
    };
    options.emit = [this](const history::HistoryUpdatePayload& p) -> Status {
      std::lock_guard lock(announced_.mutex);
      announced_.payloads.push_back(history::to_json(p));
      return {};
    };
    options.now = [this] { return now_.load(); };
    return history::HistoryManager::create(std::move(options));
  }

  void set_rule(settings::RecordingRetentionPeriod period, std::uint64_t limit = 5) {
    std::lock_guard lock(settings_mutex_);
    settings_.recording_retention_period = period;
    settings_.history_limit = limit;
  }

  fs::path db() const { return dir_.path() / "history.db"; }
  fs::path wav(const std::string& name) const { return dir_.path() / "recordings" / name; }

  // A dictation as the pipeline leaves it: its WAV file, then its row.
  history::HistoryEntry dictate(const std::string& text, bool tidy = false) {
    auto path =
        audio::save_recording_wav(dir_.path() / "recordings", now_.load(), std::vector<float>(160, 0.1f));
    EXPECT_TRUE(path.ok()) << path.message();
    auto e = history_->save_history_entry(path->filename().string(), text, tidy);
    EXPECT_TRUE(e.ok()) << e.message();
    return e.ok() ? *e : history::HistoryEntry{};
  }

  TempDir dir_{"history"};
  std::mutex settings_mutex_;
  settings::AppSettings settings_;
  std::atomic<std::int64_t> now_{1'767'625'620};  // 2026-01-05 15:07 UTC
  Announced announced_;
  std::shared_ptr<history::HistoryManager> history_;
};

}  // namespace pravik::testing
