// The keep-in-Dock preference ("brindlewave-dock.json") and the rule that decides whether the
// application shows a Dock icon. Linux desktops have no Dock or activation policy, so the rule's
// outcome is only logged; the preference is kept so that the pages and other systems see the same.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "app/commands/registry.h"
#include "app/startup/dock_file.h"
#include "base/result.h"

namespace pravik::startup {

// (The file's reader is parse_keep_in_dock; a missing or unreadable file counts as keep.)

// Read once per process, then cached.
bool load_keep_in_dock();
// Writes {"keep":<keep>} in compact form, then updates the cache and the Dock icon.
Status set_keep_in_dock(bool keep);
Status set_keep_in_dock_in(const std::filesystem::path& folder, bool keep);

// Whether the Dock icon should show now: a main window up, an editor open, no usable tray, or keep.
bool dock_icon_wanted(bool main_up, bool editor_up, bool tray_unusable, bool keep);
void refresh_dock_icon();
// The process's --no-tray, told once by the setup hook.
void note_no_tray_flag(bool no_tray);
bool no_tray_flag();

// For tests: forget the cached value.
void reset_keep_in_dock_cache();

void register_dock_commands(commands::CommandRegistry& registry);

}  // namespace pravik::startup
