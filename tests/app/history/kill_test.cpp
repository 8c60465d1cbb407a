// A child process saves dictations as fast as it can (WAV file, then row, then the retention sweep)
// and is killed at a random moment; the file it leaves must be intact, hold every entry the child
// reported as saved (unless retention removed it), and name no WAV file that is missing.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <set>
#include <thread>

#include "app/history/history_support.h"

namespace pravik::testing {
namespace {

using P = settings::RecordingRetentionPeriod;

// Saves in a loop and writes each saved id to `out`; never returns.
[[noreturn]] void save_forever(const fs::path& data, P rule, int out) {
  history::HistoryOptions options;
  options.data_dir = data;
  options.load_settings = [rule] {
    settings::AppSettings s;
    s.recording_retention_period = rule;
    s.history_limit = 3;
    return s;
  };
  options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
  auto m = history::HistoryManager::create(options);
  if (!m) ::_exit(3);
  for (std::int64_t t = 1'800'000'000;; ++t) {
    auto path = audio::save_recording_wav(data / "recordings", t, std::vector<float>(800, 0.25f));
    if (!path) ::_exit(4);
    auto e = (*m)->save_history_entry(path->filename().string(), "words " + std::to_string(t), false);
    if (!e) ::_exit(5);
    if (::write(out, &e->id, sizeof e->id) != sizeof e->id) ::_exit(6);
  }
}

std::string integrity(const fs::path& db_path) {
  sqlite3* db = nullptr;
  sqlite3_open(db_path.c_str(), &db);
  sqlite3_stmt* s = nullptr;
  std::string v = "no answer";
  if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &s, nullptr) == SQLITE_OK &&
      sqlite3_step(s) == SQLITE_ROW)
    v = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  sqlite3_close(db);
  return v;
}

TEST(HistoryKill, AKilledSaverLosesNoCommittedEntryAndLeavesNoRowWithoutItsAudio) {
  std::mt19937 rng(std::random_device{}());
  for (P rule : {P::never, P::preserve_limit}) {
    for (int round = 0; round < 4; ++round) {
      SCOPED_TRACE(::testing::Message() << "rule " << int(rule) << " round " << round);
      TempDir dir("history-kill");
      int fds[2];
      ASSERT_EQ(::pipe(fds), 0);
      pid_t pid = ::fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        ::close(fds[0]);
        save_forever(dir.path(), rule, fds[1]);
      }
      ::close(fds[1]);
      // Wait for a few saves, then strike at a random moment within the next ones.
      std::vector<std::int64_t> reported;
      std::int64_t id = 0;
      while (reported.size() < 5 && ::read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 30000));
      ::kill(pid, SIGKILL);
      int status = 0;
      ::waitpid(pid, &status, 0);
      while (::read(fds[0], &id, sizeof id) == sizeof id) reported.push_back(id);
      ::close(fds[0]);
      ASSERT_TRUE(WIFSIGNALED(status)) << "the child ended by itself with " << WEXITSTATUS(status);
      ASSERT_GE(reported.size(), 5u);

      const fs::path db = dir.path() / "history.db";
      EXPECT_EQ(integrity(db), "ok");
      // Reopening (as the next start does) works and sees every reported entry.
      history::HistoryOptions options;
      options.data_dir = dir.path();
      options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
      options.load_settings = [] {
        settings::AppSettings s;
        s.recording_retention_period = P::never;
        return s;
      };
      auto m = history::HistoryManager::create(options);
      ASSERT_TRUE(m.ok()) << m.message();
      auto all = (*m)->list_history_page(std::nullopt, std::nullopt);
      ASSERT_TRUE(all.ok()) << all.message();
      std::set<std::int64_t> present;
      for (const auto& e : all->entries) {
        present.insert(e.id);
        EXPECT_TRUE(fs::exists(dir.path() / "recordings" / e.file_name))
            << "row " << e.id << " lost its audio";
      }
      if (rule == P::never) {
        for (auto r : reported) EXPECT_TRUE(present.count(r)) << "saved entry " << r << " is gone";
      } else {
        // The newest reported entry is never removed by its own sweep.
        EXPECT_TRUE(present.count(reported.back()));
        EXPECT_LE(all->entries.size(), 5u);
      }
    }
  }
}

}  // namespace
}  // namespace pravik::testing
