// The history's record of one dictation, with the member listing that writes it for the pages
// and describes it for their bindings; on its own so the descriptions need no SQLite.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/event_records.h"

namespace pravik::history {

struct HistoryEntry {
  static constexpr const char* kTypeName = "HistoryEntry";
  static constexpr const char* kName = kTypeName;
  static constexpr const char* kDoc =
      "One dictation of the history, with the name of its WAV file in the recordings folder.";
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t timestamp = 0;
  bool saved = false;
  std::string title;
  std::string transcription_text;
  std::optional<std::string> post_processed_text;
  std::optional<std::string> post_process_prompt;
  bool post_process_requested = false;

  friend bool operator==(const HistoryEntry&, const HistoryEntry&) = default;

  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("id", r.id);
    io.req("file_name", r.file_name, "Bare name of the dictation's WAV file.");
    io.req("timestamp", r.timestamp, "When it was saved, in seconds since the Unix epoch.");
    io.req("saved", r.saved, "Kept by the user: the retention rule never removes it.");
    io.req("title", r.title);
    io.req("transcription_text", r.transcription_text, "The transcript as the speech engine gave it.");
    io.req("post_processed_text", r.post_processed_text, "The text after the language-model tidy.");
    io.req("post_process_prompt", r.post_process_prompt, "The prompt the tidy used.");
    io.req("post_process_requested", r.post_process_requested,
           "The dictation was started with the tidy asked for.");
  }
};

}  // namespace pravik::history
