// The first-run set-up's native side: its progress in "setup-state" and the step to come back to
// after a restart in "setup-replay-step", the set-up marks that other subsystems read (set-up open,
// set-up layout, the practice the page armed), the main window's compact set-up layout, the
// permission answers of this system, the practice dictation's empty ending, and the set-up page's
// commands. Other subsystems are reached through SetupHooks, which start-up fills.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/event_records.h"
#include "app/commands/registry.h"
#include "base/result.h"

namespace pravik::setup {

// ---- the two files (a data folder of none: reads count as absent, writes do nothing)

// True while the set-up is still needed: the file reads and is not "ended"; without a readable
// file, exactly when the set-up was not completed by the settings.
bool setup_needed(const std::optional<std::filesystem::path>& dir, bool onboarding_completed);
// True only when the file reads "ended" (trimmed).
bool setup_has_ended(const std::optional<std::filesystem::path>& dir);
// Makes "setup-state" hold exactly the word; leaves the file alone when it already does.
void write_setup_state(const std::optional<std::filesystem::path>& dir, std::string_view word);
void write_replay_step(const std::optional<std::filesystem::path>& dir, std::string_view step);
// Hands the replay step out once: reads, deletes, trims; empty or missing gives none.
std::optional<std::string> take_replay_step(const std::optional<std::filesystem::path>& dir);

// ---- process-wide marks

std::atomic<bool>& setup_open();
std::atomic<bool>& setup_layout();

// ---- the main window's layout

struct LayoutRect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Layout {
  bool maximisable = true;
  bool has_monitor = true;
  double width = 0, height = 0;          // the content size given to the window
  double min_width = 0, min_height = 0;  // the minimum content size
  double x = 0, y = 0;                   // the frame's top-left corner (with a monitor only)
  friend bool operator==(const Layout&, const Layout&) = default;
};
// The layout for set-up mode or normal mode on a work area (none: no monitor), with a title bar of
// this height in points.
Layout compute_layout(bool setup_mode, const std::optional<LayoutRect>& work_area, double title_bar);

// ---- answers

// Physical memory in whole GiB, rounded down; none when it does not fit 32 bits.
std::optional<uint32_t> memory_gib(uint64_t bytes);
// "off" (no marker keys), "hold" (a dictation binding of modifiers only) or "pen".
std::string drawing_mode(bool marker_keys, bool modifier_only_binding);

// "allowed" when the device exists, "off" when it does not.
std::string device_permission_word(bool device_exists);
// The settings place for a permission kind; "Unknown permission" for any other kind.
Result<std::string> permission_pane(std::string_view kind);

// ---- practice

// Reports that the practice dictation `token` ended without words: clears the awaited token,
// and sends [token, ""] only while that practice is still armed and the page listens.
void emit_onboarding_dictation(uint32_t token, std::atomic<uint32_t>& awaited,
                               const std::atomic<uint32_t>& armed, const std::function<bool()>& page_listens,
                               const std::function<void(const commands::PracticeDictation&)>& emit);

// What the set-up needs of the rest of the application; an empty slot does without.
struct SetupHooks {
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<bool()> onboarding_completed;
  std::function<void(uint32_t token, bool cloud)> arm_practice;
  std::function<void()> mark_usage_setup_ended;
  std::function<void()> forget_finished_setup_download;
  std::function<void()> drop_practice_story;
  std::function<bool()> main_window_focused;
  std::function<bool()> marker_keys;
  std::function<bool()> modifier_only_binding;
  std::function<bool()> microphone_exists;
  std::function<bool()> camera_exists;
  std::function<nlohmann::json()> setup_model;
  std::function<void()> restart;
  // Puts a screenshot file on the clipboard (none: "No screenshot to copy" stays the answer).
  std::function<Status(const std::filesystem::path&)> copy_screenshot;
  std::function<void(bool ok)> play_copy_sound;
  // Opens a settings place of this system (a program path and its argument list).
  std::function<Status(const std::string& kind)> open_settings_place;
  // Pastes the words of practice `token` where the keyboard is (the practice field), the way
  // every dictation is pasted.
  std::function<Status(uint32_t token)> paste_practice;
};
void set_hooks(SetupHooks hooks);

// The latest practice screenshot the quick capture took while the set-up was in front.
void set_setup_screenshot(std::optional<std::filesystem::path> path);

// True when the set-up is open and this program holds the focus: a capture now is practice.
bool is_frontmost_app();

void register_setup_commands(commands::CommandRegistry& r);

}  // namespace pravik::setup
