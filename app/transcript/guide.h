// The guide for agents beside every recording: a folder ("<name>.agent") whose "INDEX.md" the
// recorder program's guide writer fills with a timeline of the recording in words and pictures. The
// guide job writes a stand-in page while the writer works, runs the transcript first when asked,
// feeds the writer the transcript's path, reads its verdict, writes a failure page when it fails, and
// tells the card how the transcript and the guide went. Other features wait on `guides_under_way`
// before they move or delete a recording.
#pragma once

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/commands/page_events.h"
#include "base/result.h"

namespace pravik::transcript {

namespace fs = std::filesystem;

inline constexpr const char* kCardLabel = "video_card";
inline constexpr const char* kStillWritingHeading = "# This guide is still being written";

// What the guide job needs of the finished-recording card, set by start-up.
struct GuideCardHooks {
  // The card's length in seconds when the card shows this recording.
  std::function<std::optional<double>(const std::string& video)> card_seconds;
  // When the card shows `video`, sets the fields that are given (under the card's lock).
  std::function<void(const std::string& video, std::optional<std::string> transcript,
                     std::optional<std::string> guide)>
      card_update;
  // "video-transcript" or "video-guide" to the card window; nothing when it is not open.
  std::function<void(const commands::PageEvent& event)> card_event;
  // "video-studio-words" to the editor window.
  std::function<void()> studio_words_changed;
  // The local time now, for the stand-in page.
  std::function<std::time_t()> now;
  // How long the guide writer may take before it is ended.
  std::chrono::seconds writer_limit{3600};
  // The transcript step (default: write_transcript).
  std::function<Result<fs::path>(const fs::path& recording)> write_transcript;
};
void set_guide_card_hooks(GuideCardHooks hooks);

// "<recording without extension>.agent" ("<name>.gif.agent" for a GIF).
fs::path guide_dir(const fs::path& recording);

// The guide job; runs on the caller's thread until the writer has ended.
void write_agent_guide(const fs::path& recording, bool transcribe);

// Writes the page as ".INDEX.md.part" in the guide folder (made when missing), then renames it to
// "INDEX.md".
Status write_guide_page(const fs::path& recording, const std::string& page);

// The stand-in page while the writer works, and the page when it failed.
std::string still_writing_page(const fs::path& recording, std::time_t start, std::time_t deadline);
std::string could_not_page(const fs::path& recording, const std::string& reason,
                           const std::optional<fs::path>& recorder);

// A text as one word for a POSIX shell: single quotes, with each ' written as '\''.
std::string shell_quote(const std::string& text);

// The writer's verdict from its standard output: the guide page's path or the reason it failed.
Result<fs::path> read_writer_answer(const std::string& output, const fs::path& recording);

// Returns once no guide job is under way for the recording, or after the time-out.
void wait_for_guide_writer(const fs::path& recording, std::chrono::seconds limit);
// How many guide jobs for the recording are under way (for tests and the library).
std::size_t guides_under_way_count(const fs::path& recording);

// Moves a guide folder with its recording and rewrites the paths in its page; answers the page's
// path, or none when the recording had no guide.
std::optional<std::string> write_guide_index(
    const fs::path& old_recording, const fs::path& new_recording,
    const std::optional<std::pair<std::string, std::string>>& extra = {});

}  // namespace pravik::transcript
