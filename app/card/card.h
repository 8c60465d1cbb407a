// The finished-recording card: the one card record of the process (`current_card`), the steps that
// show and close it, finishing a take (side files, then the card or the editor), the delete that
// waits 5 seconds for an undo, the copy with the watcher that keeps the clipboard in step with the
// front application, saving, revealing and dragging out. Desktop work (windows, clipboard, dialogs,
// D-Bus) is reached through `CardDesktop`; the transcript and guide writers through `GuideHooks`.
// Both are set by start-up, and tests put stand-ins in.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/studio/state.h"
#include "base/result.h"

namespace pravik::card {

namespace fs = std::filesystem;

using CardInfo = studio::CardInfo;

inline constexpr const char* kCardLabel = "video_card";
inline constexpr double kCardWidth = 404;
inline constexpr double kCardHeight = 389;

// The card as one JSON object, every key present, in the record's order.
std::string serialize_card(const CardInfo& card);

// --- What the transcript and guide side offers ------------------------------------------------

struct GuideHooks {
  // Extracts the recording's sound into `sound` (16 kHz mono WAV).
  std::function<Status(const fs::path& video, const fs::path& sound)> write_transcript;
  std::function<Status(const fs::path& video, const std::optional<fs::path>& events,
                       const std::optional<fs::path>& picture)>
      write_agent_guide;
  // Starts transcript and guide on a worker when the settings ask for it; returns at once.
  std::function<void(const fs::path& recording)> transcribe_recording_later;
  std::function<fs::path(const fs::path& recording)> guide_dir;
  std::function<void(const fs::path& recording, std::chrono::seconds limit)> wait_for_guide_writer;
  // Moves the guide folder along with a saved recording and rewrites its paths; answers "INDEX.md"
  // where the guide now is, none when the recording had no guide.
  std::function<std::optional<fs::path>(const fs::path& old_recording, const fs::path& new_recording,
                                        const std::optional<fs::path>& old_transcript,
                                        const std::optional<fs::path>& new_transcript)>
      write_guide_index;
};
void set_guide_hooks(GuideHooks hooks);
GuideHooks guide_hooks();
// The guide folder through the hooks, else the store's own rule.
fs::path card_guide_dir(const fs::path& recording);

// --- What the card asks of the desktop ----------------------------------------------------------

enum class Sound { copied, error };

// The front application as the window manager names it: both halves of its WM_CLASS.
struct AppClass {
  std::string name, klass;
};

struct DragRequest {
  fs::path recording;
  std::optional<fs::path> guide;
  std::optional<fs::path> picture;
};

struct CardDesktop {
  // Main-thread steps, each waited for at most 5 seconds by its caller.
  std::function<void(std::optional<std::uint32_t> fallback_display)> place_card;
  std::function<void()> hide_card;
  std::function<void()> step_card_back;
  // The clipboard: called on the main thread (the copy and the watcher post there).
  std::function<std::optional<AppClass>()> front_app;
  std::function<Status(const fs::path& file, const std::string& text)> put_on_clipboard;
  std::function<std::int64_t()> change_count;
  // Marks the latest clipboard change as this program's own, so the history does not file it.
  std::function<void()> mark_own_change;
  // Runs a job on the main thread and waits at most `limit`; false when it did not run in time.
  std::function<bool(std::function<void()> job, std::chrono::milliseconds limit)> on_main;
  // Save as: the chosen file, none when cancelled, or an error.
  std::function<Result<std::optional<fs::path>>(const std::string& suggested,
                                                const std::optional<fs::path>& folder)>
      save_dialog;
  // Save as, around the dialog: the application in front before it (none when it is this one), this
  // application brought to the front for it (a main-thread step), and the front handed back afterwards.
  std::function<std::optional<std::int32_t>()> front_app_pid;
  std::function<void()> come_to_front;
  std::function<void(std::int32_t pid)> give_front_back;
  std::function<Status(const fs::path& path)> reveal;
  std::function<Status(const DragRequest& request)> start_drag;
  std::function<void(Sound)> sound;
  std::function<void(std::uint32_t seconds)> count_recording;
  std::function<void()> count_copy;
  // One still picture of `video` written into `folder`.
  std::function<std::optional<fs::path>(const fs::path& video, const fs::path& folder)> frame_picture;
  // The recording editor, for a Studio take and the card's Edit.
  std::function<Status(const std::string& recording, const std::optional<std::string>& events)> open_editor;
  // The first display of the chooser's last listing.
  std::function<std::optional<std::uint32_t>()> fallback_display;
  // The application data folder and the folder Save uses.
  std::function<Result<fs::path>()> data_dir;
  std::function<std::optional<fs::path>()> save_dir;
  std::function<std::optional<std::uint32_t>(bool instant)> keep_days;
  // Consumed once per take: whether it was made the Instant way, and whether the camera was filmed in it.
  std::function<bool()> take_instant;
  std::function<bool()> take_camera_in_picture;
  std::function<std::optional<std::string>()> take_camera_place;  // the bubble's place as JSON
};
void set_card_desktop(CardDesktop desktop);
CardDesktop card_desktop();

// --- The card record ----------------------------------------------------------------------------

std::optional<CardInfo> current_card();
// Puts a card in the slot, makes its picture and shows the window (waits at most 5 seconds).
void show_video_card(CardInfo card);
// Hides the card window and empties the slot.
void close_video_card();
// The card with its keep days worked out, for `video_card`; none without a card.
std::optional<CardInfo> card_for_page();
Result<std::string> card_file_name();
// The picture of the card's recording for the drag (recording, picture), when one was made.
std::optional<std::pair<fs::path, fs::path>> card_picture();
// Whether a file name ends in ".mp4" (any case); a name whose only dot starts it has no extension.
bool has_mp4_extension(const fs::path& path);

// What the guide side sets on the card once written, only while the card shows that recording.
bool set_card_transcript(const fs::path& recording, const fs::path& transcript);
bool set_card_guide(const fs::path& recording, const fs::path& index);

// --- Finishing a take ----------------------------------------------------------------------------

inline constexpr const char* kInstantText =
    "Recorded the Instant way: one video, with the pointer and the picture of the person recording in it "
    "as they were on screen. No copy without the pointer, no camera on its own. Kept as long as unsaved "
    "Instant recordings are.\n";

std::optional<fs::path> events_file_path(const fs::path& recording);
void finish_take(const fs::path& recording, std::uint64_t bytes, double seconds);

// --- Delete with undo -------------------------------------------------------------------------------

void video_delete(std::chrono::milliseconds wait = std::chrono::seconds(5));
bool video_undo_delete();
void delete_recording_files(const CardInfo& card);
// Carries out every waiting delete now (at exit).
void finish_pending_deletes();

// --- Copy --------------------------------------------------------------------------------------------

// Whether a WM_CLASS half names a terminal emulator (exact, case-sensitive).
bool is_terminal_app(const std::string& wm_class);
bool is_terminal(const std::optional<AppClass>& app);
Status video_copy();
// Main thread.
Status copy_recording_to_clipboard(const fs::path& recording, const std::optional<fs::path>& guide,
                                   const std::string& text);
void watch_copied_recording(std::chrono::milliseconds every = std::chrono::milliseconds(150));
// Main thread: "keep" (true) or "stop" (false).
bool recheck_copied_recording();
bool copy_watcher_running();
// The text a copy carries when the recording has a guide.
std::string guide_text(const fs::path& recording, const fs::path& index);

// --- Save, reveal, drag, edit ------------------------------------------------------------------------

Result<CardInfo> save_card_recording(const fs::path& destination, bool may_replace);
Result<CardInfo> video_save();
Result<std::optional<CardInfo>> video_save_as();
Status video_reveal();
Status video_drag_out();
Status open_card_in_editor();

// The folder card pictures go in: made once per process with mode 0700 under the runtime folder.
Result<fs::path> private_picture_dir();

}  // namespace pravik::card
