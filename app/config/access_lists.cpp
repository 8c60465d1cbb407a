// The compiled-in access lists and how a call is judged against them. An application command is
// allowed when any grant whose window pattern ('*' matches any run of characters) fits the calling
// window's label lists it (or grants every command: the main window's); nothing else is. A service
// command is allowed only for a page of the program's own scheme (or, where a grant says so, a
// remote one) in a window or web view a grant names, and file and link arguments must also fall in
// the service's scope: a file path, once made canonical, inside the data or resources folder. The
// lists give the main window every command and every other window exactly what its page calls.
#include "app/config/access_lists.h"

#include <algorithm>
#include <system_error>

namespace pravik::config {

WindowPattern::WindowPattern(std::string text) : text_(std::move(text)) {
  std::string cur;
  for (char c : text_) {
    if (c == '*') {
      parts_.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts_.push_back(cur);
}

bool WindowPattern::matches(std::string_view s) const {
  if (parts_.size() == 1) return s == parts_[0];
  const std::string& first = parts_.front();
  const std::string& last = parts_.back();
  if (s.size() < first.size() + last.size()) return false;
  if (s.substr(0, first.size()) != first) return false;
  if (s.substr(s.size() - last.size()) != last) return false;
  std::size_t pos = first.size();
  const std::size_t end = s.size() - last.size();
  for (std::size_t i = 1; i + 1 < parts_.size(); ++i) {
    auto found = s.substr(0, end).find(parts_[i], pos);
    if (found == std::string_view::npos) return false;
    pos = found + parts_[i].size();
  }
  return pos <= end;
}

// ------------------------------------------------------------------------------------------------
// Application commands

namespace {

std::vector<AppGrant> build_app_grants() {
  // What every page sends as it starts.
  const std::vector<std::string> startup = {"get_app_settings", "capture_shortcuts"};
  auto with_startup = [&](std::vector<std::string> v) {
    v.insert(v.end(), startup.begin(), startup.end());
    return v;
  };
  const std::vector<std::string> recorder_page = {"video_window_ready", "story_marker_tool"};
  auto recorder = [&](std::vector<std::string> v) {
    v.insert(v.end(), recorder_page.begin(), recorder_page.end());
    return with_startup(std::move(v));
  };
  std::vector<AppGrant> g;
  g.push_back({"main", true, {}});
  g.push_back({"recording_overlay", false,
               with_startup({"pill_on_right",
                             "overlay_drag_started",
                             "overlay_drag_vertical",
                             "pill_menu",
                             "pill_wide",
                             "pill_card",
                             "cloud_state",
                             "minutes_from_pill",
                             "open_microphone_settings_from_pill",
                             "download_missing_model_from_pill",
                             "open_home_from_pill",
                             "open_speech_models",
                             "story_hover_zone",
                             "story_remove_shot",
                             "story_remove_text",
                             "story_previews_open",
                             "story_list_open",
                             "story_show_large",
                             "story_marker_tool",
                             "story_take_screenshot",
                             "pill_label_side",
                             "pill_label",
                             "finish_dictation",
                             "cancel_operation"})});
  g.push_back(
      {"annotation_editor_*", false,
       with_startup({"editor_image", "editor_ready", "editor_unkept", "editor_copy", "editor_save",
                     "editor_save_default", "editor_close", "backdrop_picture", "video_studio_wallpapers"})});
  g.push_back({"story_large", false, with_startup({"story_large_ready", "story_show_large"})});
  g.push_back({"story_ink", false, recorder({"story_ink_state", "story_ink_stroke", "story_ink_hidden"})});
  g.push_back({"video_bar", false,
               recorder({"video_bar_state", "video_bar_action", "video_bar_drag", "video_ink_toggle"})});
  g.push_back({"video_card", false,
               recorder({"video_card", "video_save_dir", "video_copy", "video_save", "video_save_as",
                         "video_delete", "video_undo_delete", "video_reveal", "video_studio_open",
                         "video_drag_out", "video_card_close", "recording_player_url"})});
  g.push_back({"video_outline", false, recorder({})});
  g.push_back({"video_countdown", false, recorder({})});
  g.push_back({"video_ink", false,
               recorder({"video_ink_state", "video_ink_stroke", "video_ink_mark", "video_ink_gone"})});
  g.push_back({"video_chooser_*", false,
               recorder({"video_chooser_data", "get_video_settings", "video_app_icons", "video_devices",
                         "set_video_option", "set_video_extra", "video_chooser_ready", "video_choose",
                         "video_choose_cancel", "onboarding_av_permission", "onboarding_open_permission"})});
  g.push_back({"video_studio", false,
               with_startup({"video_studio_data",
                             "video_studio_take_version",
                             "video_studio_preview",
                             "video_studio_preview_rect",
                             "video_studio_play",
                             "video_studio_pause",
                             "video_studio_seek",
                             "video_studio_save",
                             "video_studio_back_to_earlier",
                             "video_studio_export",
                             "video_studio_cancel_export",
                             "video_studio_copy_export",
                             "video_studio_reveal_export",
                             "video_studio_save_export_as",
                             "video_studio_fonts",
                             "video_save_dir",
                             "choose_video_save_dir",
                             "backdrop_picture",
                             "video_studio_wallpapers",
                             "video_studio_close"})});
  g.push_back(
      {"clipboard_panel", false,
       with_startup({"clipboard_window_ready", "clipboard_panel_data", "clipboard_paste",
                     "clipboard_set_pinned", "clipboard_delete", "clipboard_open", "clipboard_show_in_pravik",
                     "clipboard_edit", "get_history_entries", "clipboard_close"})});
  for (auto& grant : g) std::sort(grant.commands.begin(), grant.commands.end());
  return g;
}

struct CompiledAppGrant {
  WindowPattern pattern;
  const AppGrant* grant;
};

const std::vector<CompiledAppGrant>& compiled_app_grants() {
  static const std::vector<CompiledAppGrant> compiled = [] {
    std::vector<CompiledAppGrant> out;
    for (const auto& g : app_command_grants()) out.push_back({WindowPattern(g.pattern), &g});
    return out;
  }();
  return compiled;
}

}  // namespace

const std::vector<AppGrant>& app_command_grants() {
  static const std::vector<AppGrant> grants = build_app_grants();
  return grants;
}

bool app_command_allowed(std::string_view label, std::string_view command) {
  for (const auto& c : compiled_app_grants()) {
    if (!c.pattern.matches(label)) continue;
    if (c.grant->every_command) return true;
    if (std::binary_search(c.grant->commands.begin(), c.grant->commands.end(), command, std::less<>()))
      return true;
  }
  return false;
}

// ------------------------------------------------------------------------------------------------
// Service commands

namespace {

enum class Set {
  main_and_overlay,
  main_only,
  editors,
  capture_pages,
  main_overlay_editors,
  video_card,
  video_studio
};

std::vector<std::string> set_patterns(Set s) {
  switch (s) {
    case Set::main_and_overlay:
      return {"main", "recording_overlay"};
    case Set::main_only:
      return {"main"};
    case Set::editors:
      return {"annotation_editor_*", "video_studio"};
    case Set::capture_pages:
      return {"annotation_editor_*", "clipboard_panel", "story_ink", "story_large", "video_*"};
    case Set::main_overlay_editors:
      return {"annotation_editor_*", "main", "recording_overlay"};
    case Set::video_card:
      return {"video_card"};
    case Set::video_studio:
      return {"video_studio"};
  }
  return {};
}

struct ServiceRow {
  const char* service;
  std::vector<const char*> commands;
  std::vector<Set> grants;
};

std::vector<ServiceRow> service_rows() {
  using S = Set;
  std::vector<ServiceRow> rows = {
      {"app",
       {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
        "supports_multiple_windows", "version", "shell_version"},
       {S::main_and_overlay}},
      {"autostart", {"disable", "enable", "is_enabled"}, {S::main_only}},
      {"dialog", {"ask", "confirm", "message", "save"}, {S::main_and_overlay}},
      {"dialog", {"open"}, {S::main_and_overlay, S::editors}},
      {"event", {"emit", "emit_to"}, {S::main_and_overlay}},
      {"event", {"listen", "unlisten"}, {S::main_and_overlay, S::capture_pages}},
      {"fs",
       {"exists", "fstat", "lstat", "open", "read", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "seek", "stat", "read_dir", "unwatch", "watch"},
       {S::main_and_overlay}},
      {"global-shortcut",
       {"is_registered", "register", "unregister", "unregister_all"},
       {S::main_and_overlay}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, {S::main_and_overlay}},
      {"macos-permissions",
       {"check_accessibility_permission", "check_camera_permission", "check_full_disk_access_permission",
        "check_input_monitoring_permission", "check_microphone_permission",
        "check_screen_recording_permission", "request_accessibility_permission", "request_camera_permission",
        "request_full_disk_access_permission", "request_input_monitoring_permission",
        "request_microphone_permission", "request_screen_recording_permission"},
       {S::main_and_overlay}},
      {"menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {S::main_and_overlay}},
      {"opener", {"open_url", "reveal_item_in_dir"}, {S::main_and_overlay}},
      // The pages' language fallback asks for the system locale; without this grant it always fails.
      {"os", {"locale"}, {S::main_and_overlay}},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"},
       {S::main_and_overlay}},
      {"process", {"exit", "restart"}, {S::main_and_overlay}},
      {"resources", {"close"}, {S::main_and_overlay}},
      {"store",
       {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length", "load", "reload", "reset",
        "save", "set", "values"},
       {S::main_and_overlay}},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
        "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {S::main_and_overlay}},
      {"updater", {"check", "download", "download_and_install", "install"}, {S::main_and_overlay}},
      {"webview", {"get_all_webviews", "webview_position", "webview_size"}, {S::main_and_overlay}},
#ifndef NDEBUG
      // The inspector is a developer tool: debug builds only.
      {"webview", {"internal_toggle_devtools"}, {S::main_and_overlay}},
#endif
      {"window",
       {"activity_name",
        "available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
        "inner_position",
        "inner_size",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "scene_identifier",
        "theme",
        "title"},
       {S::main_and_overlay}},
      {"window", {"internal_toggle_maximize"}, {S::main_and_overlay, S::video_studio}},
      {"window", {"set_ignore_cursor_events"}, {S::main_overlay_editors}},
      {"window", {"start_dragging"}, {S::main_overlay_editors, S::video_card, S::video_studio}},
  };
  return rows;
}

Grant make_grant(Set s) {
  Grant g;
  auto patterns = set_patterns(s);
  std::sort(patterns.begin(), patterns.end());
  for (auto& p : patterns) g.windows.emplace_back(std::move(p));
  return g;
}

}  // namespace

ServiceAccessLists::ServiceAccessLists() {
  for (const auto& row : service_rows()) {
    for (const char* cmd : row.commands) {
      auto& grants = allowed_[std::string("plugin:") + row.service + "|" + cmd];
      for (Set s : row.grants) grants.push_back(make_grant(s));
    }
  }
  scopes_["fs"] = Scope{{"$RESOURCE", "$RESOURCE/**", "$APPDATA", "$APPDATA/**/*"}, {}};
  // Links open only over https or as mail; plain http and file links are refused.
  scopes_["opener"] = Scope{{"mailto:*", "https://*"}, {}};
}

const ServiceAccessLists& ServiceAccessLists::instance() {
  static const ServiceAccessLists lists;
  return lists;
}

std::vector<const Grant*> ServiceAccessLists::admit(std::string_view key, std::string_view window_label,
                                                    std::string_view webview_label, bool local_page) const {
  std::vector<const Grant*> out;
  auto it = allowed_.find(key);
  if (it == allowed_.end()) return out;
  for (const Grant& g : it->second) {
    if (g.local != local_page) continue;
    bool fits = std::any_of(g.webviews.begin(), g.webviews.end(),
                            [&](const WindowPattern& p) { return p.matches(webview_label); }) ||
                std::any_of(g.windows.begin(), g.windows.end(),
                            [&](const WindowPattern& p) { return p.matches(window_label); });
    if (fits) out.push_back(&g);
  }
  return out;
}

const Scope* ServiceAccessLists::global_scope(std::string_view service) const {
  auto it = scopes_.find(service);
  return it == scopes_.end() ? nullptr : &it->second;
}

std::string service_not_allowed_text(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

namespace {
bool within(const std::filesystem::path& p, const std::filesystem::path& root) {
  if (root.empty()) return false;
  std::error_code ec;
  auto r = std::filesystem::weakly_canonical(root, ec);
  if (ec) return false;
  auto rel = p.lexically_relative(r);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}
}  // namespace

bool fs_path_admitted(const std::filesystem::path& path, const std::filesystem::path& app_data_dir,
                      const std::filesystem::path& resource_dir) {
  if (!path.is_absolute()) return false;
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  return within(p, app_data_dir) || within(p, resource_dir);
}

bool opener_url_admitted(std::string_view url) {
  const Scope* scope = ServiceAccessLists::instance().global_scope("opener");
  if (!scope) return false;
  for (const auto& pattern : scope->allow) {
    if (WindowPattern(pattern).matches(url)) return true;
  }
  return false;
}

}  // namespace pravik::config
