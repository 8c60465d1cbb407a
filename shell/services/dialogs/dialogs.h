// Native dialogs on GTK: questions (ask, confirm, message) and the open and save file choosers.
// They run on the main thread and return when the user has answered. The save chooser asks before
// it replaces an existing file.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/core/services.h"

namespace pravik::shell::dialogs {

struct Filter {
  std::string name;
  std::vector<std::string> extensions;  // without the dot
};

enum class Kind { info, warning, error };

// True for the yes/OK button. Needs a display.
Result<bool> ask(const std::string& title, const std::string& message, Kind kind, const std::string& yes,
                 const std::string& no);
Status message(const std::string& title, const std::string& message, Kind kind);
// Nothing when the user cancels.
Result<std::optional<std::vector<std::filesystem::path>>> open_files(const std::string& title, bool multiple,
                                                                     bool directory,
                                                                     const std::vector<Filter>& filters);
Result<std::optional<std::filesystem::path>> save_file(const std::string& title,
                                                       const std::optional<std::filesystem::path>& suggested,
                                                       const std::vector<Filter>& filters);

// The save chooser for native code off the main thread (the card, the library): it is shown on
// the main thread over the window labelled `parent` (none when empty or not shown) while the
// caller waits. A start folder that is not a folder is left out.
struct SaveRequest {
  std::string title;
  std::string parent;
  std::vector<Filter> filters;
  std::string proposed_name;
  std::optional<std::filesystem::path> start_folder;
};
// The chosen file; none when cancelled; an error when the chosen place is not a file on this
// computer, or "channel closed" when the main loop can no longer answer.
Result<std::optional<std::filesystem::path>> ask_save_path(const SaveRequest& request);

// The folder chooser for native code off the main thread (where recordings are saved), shown and
// answered like the save chooser; it may make a new folder. `accept` labels the button that
// chooses, in the desktop's words ("_Select"); without it GTK's own ("_Open") is shown.
struct FolderRequest {
  std::string title;
  std::string accept;
  std::optional<std::filesystem::path> start_folder;
};
// The chosen folder; none when closed without a choice or answered by answer_open_folder_choosers;
// "channel closed" when the main loop can no longer answer.
Result<std::optional<std::filesystem::path>> ask_folder(const FolderRequest& request);
// Answers every folder chooser still on screen as closed without a choice. The program calls it as
// it quits: a task still waiting for one would hold the program open after its windows are gone.
void answer_open_folder_choosers();

// "plugin:dialog|ask", "|confirm", "|message", "|open", "|save".
void register_service(ServiceRegistry& services, const ServiceEnv& env);

}  // namespace pravik::shell::dialogs
