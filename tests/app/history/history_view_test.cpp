// The Dictation view in the real application on a virtual display: a data folder with a few saved
// dictations (one pinned, one whose audio is gone), the main window opened on the view, and the page
// must list them with their texts, play-ready audio and the pinned mark. The window is drawn to
// history-view.png in the build folder for a person to look at.
#include <cairo.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/audio/wav_writer.h"
#include "app/config/assets.h"
#include "app/history/history_manager.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

std::string click_row(const std::string& text) {
  return "[...document.querySelectorAll('.dict-row')].find(r => r.innerText.includes('" + text +
         "')).click(); true";
}
std::string menu_item_disabled(const std::string& label) {
  return "[...document.querySelectorAll('.dict-menu button')].some(b => b.innerText === '" + label +
         "' && b.disabled)";
}
std::string click_menu_item(const std::string& label) {
  return "[...document.querySelectorAll('.dict-menu button')].find(b => b.innerText === '" + label +
         "').click(); true";
}

// Saved dictations whose text holds "quarterly" (the one the test deletes); -1 when unreadable.
int quarterly_rows(const fs::path& data) {
  sqlite3* db = nullptr;
  int count = -1;
  if (sqlite3_open((data / "history.db").c_str(), &db) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT COUNT(*) FROM transcription_history WHERE transcription_text LIKE "
                           "'%quarterly%'",
                           -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW)
      count = sqlite3_column_int(st, 0);
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return count;
}

void seed(const fs::path& data) {
  pravik::history::HistoryOptions options;
  options.data_dir = data;
  options.emit = [](const pravik::history::HistoryUpdatePayload&) -> pravik::Status { return {}; };
  // Saved over the last days, a few hours apart, so the view has days to group.
  auto clock = std::make_shared<std::int64_t>(std::time(nullptr) - 3 * 86400);
  options.now = [clock] { return *clock; };
  options.load_settings = [] {
    pravik::settings::AppSettings s;
    s.recording_retention_period = pravik::settings::RecordingRetentionPeriod::never;
    return s;
  };
  auto m = pravik::history::HistoryManager::create(options);
  ASSERT_TRUE(m.ok()) << m.message();
  const fs::path sample = fs::path(PRAVIK_SOURCE_DIR) / "resources/samples/sample-en.wav";
  const char* texts[] = {
      "Remind me to send the quarterly numbers to Priya before the Thursday meeting.",
      "best county very cut ache town",
      "Draft a reply saying thanks for the invitation and that I can join from two until four.",
      "The audio of this one was cleared by the retention rule.",
  };
  for (int i = 0; i < 4; ++i) {
    *clock += i == 2 ? 86400 + 5400 : 4000;
    const std::string name = "vakro-" + std::to_string(*clock) + ".wav";
    fs::copy_file(sample, (*m)->recordings_dir() / name);
    auto e = (*m)->save_history_entry(name, texts[i], false);
    ASSERT_TRUE(e.ok()) << e.message();
    if (i == 1) {
      ASSERT_TRUE((*m)->toggle_history_entry_saved(e->id).ok());
    }
    if (i == 3) fs::remove((*m)->recordings_dir() / name);
  }
  // One the engine heard nothing in.
  *clock += 600;
  const std::string silent = "vakro-" + std::to_string(*clock) + ".wav";
  fs::copy_file(sample, (*m)->recordings_dir() / silent);
  ASSERT_TRUE((*m)->save_history_entry(silent, "", false).ok());
  // The newest, saved today.
  *clock = std::time(nullptr);
  const std::string name = "vakro-" + std::to_string(*clock) + ".wav";
  fs::copy_file(sample, (*m)->recordings_dir() / name);
  ASSERT_TRUE(
      (*m)->save_history_entry(name, "Pick up the dry cleaning on the way home tonight.", false).ok());
}

using pravik::testing::private_home;

}  // namespace

TEST(HistoryView, AnEmptyHistoryShowsHowToStart) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("history-view-empty");
  private_home(home);
  const fs::path shot = fs::path(PRAVIK_BINARY_DIR) / "history-view-empty.png";
  int status = pravik::testing::run_main_window(
      "dictation",
      [shot](pravik::shell::Shell* shell) {
        bool shown = wait_for(shell,
                              "document.body.innerText.includes('Your dictations will live here') && "
                              "document.body.innerText.includes('and speak') && "
                              "document.querySelectorAll('.dict-keys kbd').length > 0");
        snapshot(shell, shot);
        return shown ? 42 : 45;
      },
      std::chrono::seconds(90));
  EXPECT_EQ(status, 42)
      << "45: the empty state or its keys are missing; 44: the page never came up; -1: hung";
}

TEST(HistoryView, TheMainWindowListsTheSavedDictations) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("history-view");
  const fs::path data = private_home(home);
  seed(data);
  // The shown settings keep every dictation: the default rule would sweep the oldest at start.
  pravik::testing::write_settings(data,
                                  {{"recording_retention_period", "never"}, {"onboarding_completed", true}});

  const fs::path shot = fs::path(PRAVIK_BINARY_DIR) / "history-view.png";
  fs::remove(shot);
  int status = pravik::testing::run_main_window(
      "dictation",
      [shot, data](pravik::shell::Shell* shell) -> int {
        // The list is up once every row is drawn and the audio of the selected one is ready.
        const std::string probe =
            "(() => { const rows = document.querySelectorAll('.dict-row'); "
            "return JSON.stringify({rows: rows.length, text: document.body.innerText, "
            "pinned: document.querySelectorAll('.dict-pin-mark').length, "
            "wave: document.querySelectorAll('.dict-wave span').length}); })()";
        nlohmann::json seen;
        for (int i = 0; i < 200; ++i) {
          auto answer = ask_page(shell, probe);
          auto outer = nlohmann::json::parse(answer, nullptr, false);
          if (outer.is_string()) seen = nlohmann::json::parse(outer.get<std::string>(), nullptr, false);
          if (seen.is_object() && seen.value("rows", 0) == 6 && seen.value("wave", 0) == 40) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        snapshot(shell, shot);
        if (!seen.is_object() || seen.value("rows", 0) != 6) return 45;
        const std::string text = seen.value("text", "");
        for (const char* want :
             {"Pick up the dry cleaning", "quarterly numbers", "best county very cut", "Today", "Pinned"}) {
          if (text.find(want) == std::string::npos) return 46;
        }
        if (seen.value("pinned", 0) != 1 || seen.value("wave", 0) != 40) return 47;

        // A dictation without text says so and offers to transcribe it again.
        (void)ask_page(shell, click_row("Could not be transcribed"));
        if (!wait_for(shell,
                      "document.querySelector('.dict-untranscribed')?.innerText.includes('Transcribe "
                      "again') && document.querySelectorAll('.dict-wave span').length === 40"))
          return 54;
        snapshot(shell, shot.parent_path() / "history-view-untranscribed.png");

        // Transcribing again runs the shipped demo model over the stored audio and shows its text.
        (void)ask_page(shell, click_row("best county"));
        (void)ask_page(shell, "document.querySelector('.dict-more-button').click(); true");
        (void)ask_page(shell, click_menu_item("Transcribe again"));
        if (!wait_for(shell,
                      "document.querySelector('.dict-text')?.innerText.trim() === 'best country every "
                      "cut take town'")) {
          std::fprintf(stderr, "detail: %s\n",
                       ask_page(shell, "document.querySelector('.dict-detail')?.innerText").c_str());
          return 53;
        }

        // A dictation whose audio was swept says so, and cannot be transcribed again.
        (void)ask_page(shell, click_row("cleared by"));
        if (!wait_for(shell, "document.querySelector('.dict-notice')?.innerText.includes('no longer kept')"))
          return 48;
        (void)ask_page(shell, "document.querySelector('.dict-more-button').click(); true");
        if (!wait_for(shell, menu_item_disabled("Transcribe again"))) return 49;
        snapshot(shell, shot.parent_path() / "history-view-menu.png");
        (void)ask_page(shell, "window.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); true");

        // Searching marks the match and leaves only the dictation that has it.
        (void)ask_page(shell,
                       "const i = document.querySelector('.dict-search'); Object.getOwnPropertyDescriptor("
                       "HTMLInputElement.prototype, 'value').set.call(i, 'QUARTERLY'); i.dispatchEvent(new "
                       "Event('input', {bubbles: true})); true");
        if (!wait_for(shell,
                      "document.querySelectorAll('.dict-row').length === 1 && "
                      "document.querySelector('.dict-row mark')?.innerText === 'quarterly'"))
          return 50;
        snapshot(shell, shot.parent_path() / "history-view-search.png");

        // Deleting through the menu and its confirmation takes the row away.
        (void)ask_page(shell, "document.querySelector('.dict-more-button').click(); true");
        (void)ask_page(shell, click_menu_item("Delete…"));
        if (!wait_for(shell, "!!document.querySelector('.dict-dialog')")) return 51;
        snapshot(shell, shot.parent_path() / "history-view-delete.png");
        (void)ask_page(shell, "document.querySelector('.dict-dialog button.danger').click(); true");
        if (!wait_for(shell,
                      "document.querySelectorAll('.dict-row').length === 0 && "
                      "document.body.innerText.includes('Nothing matches')"))
          return 52;
        // The page drops the row as soon as it is asked to, before the command has run: the
        // database is checked once the delete has had its time, while the program still runs.
        for (int i = 0; i < 100 && quarterly_rows(data) != 0; ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return 42;
      },
      std::chrono::seconds(90));
  EXPECT_EQ(status, 42)
      << "44: the page never came up; 45: the rows never came; 46: a text is missing; 47: the "
         "pinned mark or the audio is missing; -1: hung";
  EXPECT_TRUE(fs::exists(shot));
  EXPECT_EQ(quarterly_rows(data), 0) << "the deleted dictation is gone from the database";
}
