// The story's side of a dictation: the hooks the dictation pipeline calls at its start, at the end of
// its recording, when it places its captures and files the story, and when it pastes; the clipboard
// form of story pictures; and the story's page commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/story.h"
#include "app/commands/registry.h"
#include "app/dictation/services.h"
#include "base/result.h"

namespace pravik::capture {

// The program's own clipboard target of a picture with its file: the file's path.
inline constexpr const char* kPictureFileTarget = "application/x-pravik-picture-file";

// Whether the dictation's microphone still records (the removals refuse once it stopped).
void set_recording_check(std::function<bool()> is_recording);

// The newest text the clipboard history filed (its id grows with every clip); while a dictation
// records, each new one joins its story ("story-text-added").
struct CopiedText {
  int64_t id = 0;
  std::string text;
};
void set_copy_source(std::function<std::optional<CopiedText>()> newest_text);

void fill_story_hooks(dictation::DictationServices& services);

// The set-up's practice token of a dictation that starts now (0: a real dictation). A practice
// dictation's captures are reported to the set-up's page ("onboarding-added").
void set_practice_source(std::function<uint32_t()> current_practice);

// The captures of a session as the set-up's page reads them: {"kind": "screenshot", "n", "image",
// "thumb", "drawn"} and {"kind": "text", "id", "text"}, in the order taken.
nlohmann::json practice_captures(const StorySession& session, const std::filesystem::path& folder);

// The words and captures of a finished practice dictation, as the set-up's page shows them: the
// text with the captures placed among the words, and its pieces in order ({"kind": "words",
// "text"}, then the capture pieces above where their markers stand).
struct PracticeStory {
  std::string text;
  nlohmann::json pieces;
};
// Whether a page may load this picture: a shot or thumbnail of the open dictation's story, or of
// the last practice dictation's kept pictures.
bool story_shows_picture(const std::string& path);

// Splits a placed text at its markers into pieces.
nlohmann::json practice_pieces(const std::string& placed, const StorySession& session,
                               const std::filesystem::path& folder);
// Takes the practice dictation's session out, places its captures among the words, and keeps its
// pictures in "stories/_session-practice" (replaced by the next practice, swept at the next
// launch) so that the page can still show them. None when the session held no captures.
std::optional<PracticeStory> take_practice_story(const std::string& text, uint64_t sample_count);

// One clipboard entry offering the first picture as image/png, every file as text/uri-list and the
// program's own target; "The clipboard refused the screenshots" when that cannot be written.
Status copy_screenshots_to_clipboard(const std::vector<std::filesystem::path>& pictures);
// Told of every single picture this program put on the clipboard (on the main thread): the
// clipboard history never hears the program's own writes, so it files them through this.
void set_picture_copy_listener(std::function<void(const std::filesystem::path& png)> listener);

// The story screenshots of the last filed dictation (its folder and shot numbers), for the paste.
struct FinishedStory {
  std::filesystem::path folder;
  std::vector<uint32_t> shots;
};
std::optional<FinishedStory> finished_story();

void register_story_commands(commands::CommandRegistry& registry);

}  // namespace pravik::capture
