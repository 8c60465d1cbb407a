// The clipboard manager on a Linux desktop: the watcher on the GTK clipboard (the "owner-change"
// signal, XFixes underneath), the source application from the active window's WM_CLASS and its
// desktop entry, clipboard writes of clips and recordings, the paste panel window (keep-above, on
// every workspace, no taskbar entry; it takes the keyboard while shown and gives it back), its
// placement on the pointer's monitor, application icons through the icon theme, and text
// recognition with tesseract. Everything that touches GTK runs on the main thread.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "app/clipboard/service.h"
#include "base/result.h"

namespace pravik::clipboard {

inline constexpr const char* kPanelLabel = "clipboard_panel";
inline constexpr const char* kPanelPage = "/src/brindlewave/clipboard/index.html";

// Opens the store, runs the sweep once, installs the service with the desktop hooks and starts the
// watcher (on the main thread) and the sweep thread. Failures are logged.
void start_clipboard_history(const std::filesystem::path& data_dir);

// The desktop hooks of this session, for a service made elsewhere (tests).
ClipboardDesktop linux_clipboard_desktop(const std::filesystem::path& data_dir);
// Starts watching the clipboard for `service`; main thread.
void start_clipboard_watcher(std::shared_ptr<ClipboardService> service);

// The paste panel: made on first use; none when there is no shell or it cannot be made.
bool build_paste_panel();
// Hides the panel when it shows; otherwise places it on the pointer's screen and shows it with the
// keyboard. From any thread: the work runs on the main thread, waited for at most 5 seconds.
void toggle_paste_panel();
// Hides the panel and gives the keyboard back to the application that had it.
void hide_paste_panel();
bool paste_panel_visible();
// Pastes the n-th newest clip, from the shortcut thread.
void paste_clip_slot(unsigned n);

// Puts a recording on the clipboard as a video clip pastes: the file for programs that take files,
// with the recording's agent text for those that take text. Main thread.
Status recording_paste_payload(const std::filesystem::path& recording);

// Writes a PNG of at most 64 pixels of the application's icon; false when none is found.
bool app_icon_png(const std::string& app_id, const std::filesystem::path& out);

// The words in a picture for the quick captures, read with one tesseract engine that the warm-up
// loads and every capture shares (one at a time); empty when nothing was read or there is no
// English data.
std::string recognize_text(const std::filesystem::path& image);
// The same for the clipboard history's filing worker, with an engine of that thread's own so that
// filing a large picture never holds up a capture.
std::string recognize_copied_text(const std::filesystem::path& image);
// Files a picture this program put on the clipboard itself (a screenshot, an annotated picture):
// the watcher does not hear the program's own writes. Nothing while the history is off or paused.
void file_own_picture(const std::filesystem::path& png);

}  // namespace pravik::clipboard
