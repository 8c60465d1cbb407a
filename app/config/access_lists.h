// Which window may call what. Two lists, both compiled in and fixed for the run, both deny by
// default: the application's own commands per window label (the dispatcher checks every call), and
// the shell's service commands ("plugin:<service>|<command>") per window set, with the file and
// link scopes of the file-system and opener services.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace pravik::config {

// "*" stands for any run of characters (including none); everything else for itself.
class WindowPattern {
 public:
  explicit WindowPattern(std::string text);
  bool matches(std::string_view label) const;
  const std::string& text() const { return text_; }

 private:
  std::string text_;
  std::vector<std::string> parts_;  // the text split at "*", compiled once
};

// --- The application's own commands

// True when a page of the window `label` may call the application command `command`.
bool app_command_allowed(std::string_view label, std::string_view command);

// The commands granted to one window pattern, for tests and the report of a refusal.
struct AppGrant {
  std::string pattern;
  bool every_command = false;
  std::vector<std::string> commands;
};
const std::vector<AppGrant>& app_command_grants();

// --- The shell's service commands

struct Grant {
  bool local = true;                    // serves the application's own pages only
  std::vector<WindowPattern> windows;   // in byte order of their text
  std::vector<WindowPattern> webviews;  // empty in this program
};

struct Scope {
  std::vector<std::string> allow;  // wildcard patterns ("path" for fs, "url" for opener)
  std::vector<std::string> deny;
};

class ServiceAccessLists {
 public:
  static const ServiceAccessLists& instance();

  // The grants that admit the call, in stored order; empty means refused.
  std::vector<const Grant*> admit(std::string_view key, std::string_view window_label,
                                  std::string_view webview_label, bool local_page) const;
  bool allowed(std::string_view key, std::string_view window_label, bool local_page = true) const {
    return !admit(key, window_label, window_label, local_page).empty();
  }
  const Scope* global_scope(std::string_view service) const;
  const std::map<std::string, std::vector<Grant>, std::less<>>& allowed_list() const { return allowed_; }

 private:
  ServiceAccessLists();
  std::map<std::string, std::vector<Grant>, std::less<>> allowed_;
  std::map<std::string, Scope, std::less<>> scopes_;
};

// "Command plugin:fs|read_file not allowed by ACL"
std::string service_not_allowed_text(std::string_view key);

// Scope checks of the two scoped services. Paths are compared after making them absolute and
// resolving "..", symbolic links and "." so a path cannot climb out of an admitted folder.
bool fs_path_admitted(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                      const std::filesystem::path& resource_dir);
bool opener_url_admitted(std::string_view url);

}  // namespace pravik::config
