// Copy last transcript (see last_transcript.h): the newest completed history entry's text, its tidied
// text when it has one, through the clipboard writer it is given; an empty text is not copied.
#include "app/tray/last_transcript.h"

#include "app/history/history_manager.h"
#include "base/log.h"
#include "base/text_file.h"

namespace pravik::tray {
namespace {
constexpr std::string_view kTarget = log::app_target<"tray">;
}

void copy_last_transcript(const history::HistoryManager* history,
                          const std::function<Status(const std::string&)>& write_clipboard) {
  if (!history) {
    log::error(kTarget, "Failed to fetch last completed transcription entry: the history is not available");
    return;
  }
  auto latest = history->latest_completed_entry();
  if (!latest) {
    log::error(kTarget, "Failed to fetch last completed transcription entry: {}", latest.message());
    return;
  }
  if (!*latest) {
    log::warn(kTarget, "No completed transcription history entries available for tray copy.");
    return;
  }
  const history::HistoryEntry& entry = **latest;
  const std::string& text = entry.post_processed_text && !entry.post_processed_text->empty()
                                ? *entry.post_processed_text
                                : entry.transcription_text;
  if (trim_ascii_space(text).empty()) {
    log::warn(kTarget, "Last completed transcription is empty; skipping tray copy.");
    return;
  }
  if (Status s = write_clipboard(text); !s) {
    log::error(kTarget, "Failed to copy last transcript to clipboard: {}", s.message());
    return;
  }
  log::info(kTarget, "Copied last transcript to clipboard via tray.");
}

}  // namespace pravik::tray
