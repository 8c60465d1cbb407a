// The clipboard manager: files what the watcher saw (pictures into "clips", rows into the store),
// files dictations, answers the panel's list, pastes and copies clips back through the desktop,
// and prunes by the settings. One `ClipboardService` lives for the process (managed state); the
// desktop side (linux_desktop.h: the GTK watcher, the clipboard writes, the paste panel) fills the
// `ClipboardDesktop` hooks, and tests fill them with fakes.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/clipboard/clip_types.h"
#include "app/clipboard/payload.h"
#include "app/clipboard/store.h"
#include "app/settings/types.h"
#include "base/result.h"

namespace pravik::clipboard {

// The application that held the keyboard when something was copied.
struct SourceApp {
  std::string id;    // its identifier (the window class on X11)
  std::string name;  // what the user calls it
};

// What the manager asks of the desktop; unset hooks answer "not available".
struct ClipboardDesktop {
  // Puts the clip on the clipboard (plain: its text only); on the main thread.
  std::function<Status(const Clip& clip, bool plain)> put_on_clipboard;
  // Gives the front back to the application behind the panel and sends the paste keys: false when
  // a clip asked for later took this one's place on the clipboard, and nothing was sent.
  std::function<Result<bool>()> paste_into_front;
  std::function<Status(const std::filesystem::path& path)> open_path;
  std::function<Status(const std::string& url)> open_url;
  // Writes a 64-pixel PNG of the application's icon; false when it has none.
  std::function<bool(const std::string& app_id, const std::filesystem::path& out)> app_icon_png;
  // The words in a picture (empty when none were read or there is no reader).
  std::function<std::string(const std::filesystem::path& png)> recognize_text;
  // PNG bytes and a thumbnail of a picture in any format the toolkit reads.
  std::function<Result<std::pair<std::string, std::string>>(const std::string& bytes)> png_and_thumbnail;
  // Draws a video's first frame as "frame*.png" into the (empty) folder and answers its path; none
  // when it could not be drawn.
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& video,
                                                     const std::filesystem::path& folder)>
      video_first_frame;
  // Hides the paste panel and gives the keyboard back to the application behind it.
  std::function<void()> hide_panel;
  std::function<void()> panel_ready;
  // Shows the main window at a route ("dictation" with a history id as `item`).
  std::function<void(const std::string& route, const std::optional<std::string>& item)> show_in_main;
  // Opens a copy of a picture in the screenshot editor.
  std::function<Status(const std::filesystem::path& png)> edit_picture;
  // "clip-added" to every window.
  std::function<void()> clip_added;
  std::function<std::int64_t()> now;
  // Usage: the panel pasted a clip.
  std::function<void()> clip_pasted;
};

// The title of a copied picture ("Image · 1280 × 800"; "Image" when its size cannot be read).
std::string image_title(std::string_view png);

class ClipboardService {
 public:
  ClipboardService(std::filesystem::path data_dir, ClipboardDesktop desktop);

  const ClipStore& store() const { return store_; }
  const std::filesystem::path& data_dir() const { return data_dir_; }
  ClipboardDesktop desktop() const;
  void set_desktop(ClipboardDesktop desktop);

  ClipboardSettings settings() const;
  Status set_settings(const ClipboardSettings& s);
  bool paused() const { return paused_.load(); }
  void set_paused(bool paused) { paused_.store(paused); }
  // Watching is on and not paused.
  bool recording() const;

  // Files what the watcher captured; nothing filed (an ignored application, paused, off) is not
  // an error. Runs off the main thread.
  Result<std::optional<Clip>> file_capture(const Captured& captured, const std::optional<SourceApp>& source);
  // A dictated text, filed once per paste as a dictation clip.
  void file_dictation_clip(const std::string& text);

  Result<PanelData> panel_data(const std::string& query, std::optional<ClipKind> kind,
                               std::optional<std::int64_t> limit);

  Status paste(std::int64_t id, bool plain);
  Status copy(std::int64_t id);
  Status open(std::int64_t id);
  // Pastes the n-th newest clip (1..9).
  Status paste_slot(std::int64_t n);

  Result<std::int64_t> sweep_once();

  // A picture of the history's own folder for the pages: `name` is a bare file name of "clips" or
  // "icons/<bare name>"; anything else is refused. Answers the file for the shell to stream (it is
  // never read here: the pages ask from the main thread) and its type.
  Result<std::pair<std::filesystem::path, std::string>> clip_file(std::string_view name) const;

 private:
  Result<Clip> clip_or_gone(std::int64_t id) const;
  void attach_first_frame(NewClip& n, const std::filesystem::path& video, const ClipboardDesktop& d) const;
  std::filesystem::path icon_path(const std::string& app_id) const;

  std::filesystem::path data_dir_;
  ClipStore store_;
  mutable std::mutex mutex_;
  ClipboardDesktop desktop_;
  ClipboardSettings settings_;
  std::set<std::string> icons_missing_;
  std::atomic<bool> paused_{false};
};

void install_clipboard_service(std::shared_ptr<ClipboardService> service);
std::shared_ptr<ClipboardService> clipboard_service();

// The shortcut rows of this application's own keys: the quick captures, `video_record`, the paste
// panel and "clipboard_slot_1".."clipboard_slot_9" (the `clipboard_slots` chord, "+" and the digit),
// each with its current keys; switched-off keys are left out.
std::vector<std::pair<std::string, settings::ShortcutBinding>> extra_bindings();
// Registers the paste-panel and paste-slot keys on the active keyboard backend, and again after a
// capture-key change (failures are logged).
void register_clipboard_keys();

}  // namespace pravik::clipboard
