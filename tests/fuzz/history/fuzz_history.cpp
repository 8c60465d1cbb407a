// History files from a crash, a disk fault or an older build. The bytes are the whole "history.db":
// opening it (migrations and the old bookkeeping included), paging, reading, marking, replacing
// texts and the retention sweep must answer or fail with a message, never crash, and never touch a
// file outside the recordings folder.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/history/history_manager.h"
#include "base/log.h"
#include "fuzz_input.h"

namespace fs = std::filesystem;
using namespace pravik;

namespace {

fs::path g_data;

void set_up() {
  g_data = fuzz_scratch_folder("history");
  fs::create_directories(g_data / "recordings");
  // Files the rows may name: the sweep may remove these, and nothing outside the folder.
  std::ofstream(g_data / "outside.wav") << "must stay";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (g_data.empty()) set_up();
  std::error_code ec;
  for (const char* side : {"history.db", "history.db-wal", "history.db-shm", "history.db-journal"})
    fs::remove(g_data / side, ec);
  {
    std::ofstream out(g_data / "history.db", std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  std::ofstream(g_data / "recordings" / "vakro-1.wav") << "x";

  history::HistoryOptions options;
  options.data_dir = g_data;
  options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
  options.now = [] { return std::int64_t(1'800'000'000); };
  options.load_settings = [] {
    settings::AppSettings s;
    s.recording_retention_period = settings::RecordingRetentionPeriod::preserve_limit;
    s.history_limit = 1;
    return s;
  };
  auto m = history::HistoryManager::create(options);
  if (m) {
    auto page = (*m)->list_history_page(std::nullopt, 100);
    std::int64_t id = page && !page->entries.empty() ? page->entries.front().id : 1;
    (void)(*m)->list_history_page(id, 3);
    (void)(*m)->get_history_entry(id);
    (void)(*m)->toggle_history_entry_saved(id);
    (void)(*m)->update_history_transcription(id, "text", std::nullopt, "prompt");
    (void)(*m)->cleanup_old_entries();
    (void)(*m)->delete_history_entry(id);
  }
  if (!fs::exists(g_data / "outside.wav")) std::abort();
  return 0;
}
