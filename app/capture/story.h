// The story of a dictation: the screenshots and copied texts taken while it records. They live in a
// process-wide session (one at a time, behind one lock) and in the session's folder
// "stories/_session-<id>" of the data folder; at the end of the dictation their markers
// "[Screenshot N]" and "[Copied text N]" are placed among the spoken words, the folder is filed as
// "stories/<recording name>" with a "story.md", and the paste puts the pictures between the words.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/event_records.h"
#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::capture {

struct StoryShot {
  uint32_t n = 0;
  uint64_t ms = 0;     // milliseconds of recorded sound when it was taken
  bool drawn = false;  // the marker's shot of what the user drew
};

struct StoryText {
  uint32_t id = 0;
  std::string text;
  uint64_t ms = 0;
};

struct StorySession {
  uint64_t id = 0;
  uint32_t practice_token = 0;  // the set-up's practice this dictation is (0: a real one)
  uint32_t next_shot = 1;
  uint32_t next_text = 1;
  std::vector<StoryShot> shots;
  std::vector<StoryText> texts;
};

// A word of the dictation with its timing, relative to the start of the recording.
struct TimedWord {
  std::string text;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};

// A marker to place and the moment its capture was taken.
struct Placeholder {
  std::string text;
  uint64_t ms = 0;
};

// One segment of a pasted story: words, or the picture of a shot.
struct StorySegment {
  std::string text;
  std::optional<std::filesystem::path> picture;
};

// Samples recorded in the current dictation (16 kHz); captures take their moment from it.
std::atomic<uint64_t>& recorded_sample_count();

// Opens a fresh session for a starting dictation (dropping any earlier one); gives its id.
uint64_t next_dictation_session(uint32_t practice_token = 0);
// Whether a session is open, and its id.
std::optional<uint64_t> story_session_open();
bool story_has_captures();
// Takes the session out (none open afterwards).
std::optional<StorySession> take_story_session();
// Runs `body` on the open session under the session lock; false when none is open.
bool with_story_session(const std::function<void(StorySession&)>& body);

std::string screenshot_marker(uint32_t n);
std::string copied_text_marker(uint32_t n);
// "07.png" / "07.thumb.png": shot numbers padded to two digits at least.
std::string shot_file_name(uint32_t n);
std::string shot_thumb_name(uint32_t n);

std::filesystem::path session_story_dir(const std::filesystem::path& data_dir, uint64_t session_id);
// The pill's "story-shot-added" payload for a shot of session `session_id`, kept in `folder`; `drawn`
// is sent only for the marker's shots.
commands::StoryShotAdded shot_added(const std::filesystem::path& folder, uint64_t session_id,
                                    const StoryShot& shot, std::optional<bool> drawn = std::nullopt);
commands::Json shot_added_payload(const std::filesystem::path& folder, uint64_t session_id,
                                  const StoryShot& shot, std::optional<bool> drawn = std::nullopt);
// "stories/<file name without .wav>"; none for a name that is not a bare file name.
std::optional<std::filesystem::path> story_dir(const std::filesystem::path& data_dir,
                                               const std::string& file_name);
// A name without "/", "\", "..", NUL, and not empty.
bool is_bare_file_name(const std::string& name);

// Adds a picture as the open session's next shot: moves it into the session folder as <nn>.png and
// writes its thumbnail. When `session_id` is not the open session's, the picture is deleted and
// none comes back. `drawn` marks the marker's shot.
std::optional<StoryShot> add_story_shot(const std::filesystem::path& data_dir, uint64_t session_id,
                                        uint64_t ms, const std::filesystem::path& picture,
                                        bool drawn = false);

// Told after each shot or copied text joined a session (outside the session lock), with the
// session as it now stands; the set-up's practice hears of its captures this way.
enum class CaptureAdded { screenshot, drawing, text };
void set_story_capture_listener(std::function<void(const StorySession&, CaptureAdded)> listener);
// Adds a copied text to the open session; none when no session is open.
std::optional<StoryText> add_story_text(const std::string& text, uint64_t ms);

// Word timings of the current dictation, kept for the placement.
void store_story_words(std::vector<TimedWord> words);
std::optional<std::vector<TimedWord>> take_story_words();
// Timings pass when no word goes back by more than 200 ms and the last lies at most 2 s past the end.
bool story_timings_usable(const std::vector<TimedWord>& words, uint64_t speech_ms);

std::vector<Placeholder> story_placeholders(const StorySession& session);
// Puts every placeholder after the word spoken when its capture was taken: by the word timings
// when given, else by the capture's share of the speech time.
std::string place_story_captures(const std::string& text, std::vector<Placeholder> placeholders,
                                 const std::optional<std::vector<TimedWord>>& timings, uint64_t speech_ms);
// Replaces each "[Copied text N]" by its text.
std::string resolve_copied_texts(const std::string& text, const std::vector<StoryText>& texts);
// Whether every marker of the story is still in the text.
bool story_placeholders_intact(const std::string& text, const std::vector<StoryShot>& shots,
                               const std::vector<StoryText>& texts);
// "story.md": the text with each screenshot marker linked to its picture.
Status write_story_md(const std::filesystem::path& folder, const std::string& text);
// The text cut at its screenshot markers whose pictures exist in `folder`.
std::vector<StorySegment> story_segments(const std::string& text, const std::filesystem::path& folder);

// The numbered pictures of a story folder ("1.png", "02.png", ...) by number, with the thumbnail
// when it exists (else the picture itself).
struct FolderShot {
  uint32_t n = 0;
  std::filesystem::path image;
  std::filesystem::path thumb;
};
std::vector<FolderShot> read_story_folder(const std::filesystem::path& folder);

// Removes the leftover "_session-<id>" folders of earlier runs.
void sweep_stories(const std::filesystem::path& data_dir);

// "copied-screenshots/Screenshot %Y-%m-%d at %H.%M.%S.png" (the first free name), after removing
// files there older than seven days; none when the folder cannot be made.
std::optional<std::filesystem::path> keep_copied_screenshot(const std::filesystem::path& data_dir);
// The next free "quick-captures/capture-<pid>-<n>.png"; none when the folder cannot be made.
std::optional<std::filesystem::path> new_capture_path(const std::filesystem::path& data_dir);

}  // namespace pravik::capture
