// The story's side of a dictation: the hooks the dictation pipeline calls at its start, at the end of
// its recording, when it places its captures and files the story, and when it pastes; the clipboard
// form of story pictures; and the story's page commands.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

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

// One clipboard entry offering the first picture as image/png, every file as text/uri-list and the
// program's own target; "The clipboard refused the screenshots" when that cannot be written.
Status copy_screenshots_to_clipboard(const std::vector<std::filesystem::path>& pictures);

// The story screenshots of the last filed dictation (its folder and shot numbers), for the paste.
struct FinishedStory {
  std::filesystem::path folder;
  std::vector<uint32_t> shots;
};
std::optional<FinishedStory> finished_story();

void register_story_commands(commands::CommandRegistry& registry);

}  // namespace pravik::capture
