// Putting a finished text into the application in front. `paste` reads the paste settings and runs
// one of six methods: the three key chords (through the reliable clipboard transaction, or the
// timed legacy paste when that cannot start), typing the text, an external program, or nothing;
// then the auto-submit key, the copy to the clipboard and the filing in the clipboard history.
// The user's clipboard, every target of it, is put back after a paste known to have arrived; one
// the desktop cannot vouch for leaves the text on the clipboard too. A paste that could not reach
// the front application is reported as a failure and leaves the text on the clipboard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/paste/desktop.h"
#include "app/settings/app_settings.h"
#include "base/result.h"

namespace pravik::paste {

// What the paste uses around it; installed at start-up (the clipboard layer of the desktop, the
// main-thread poster of the shell, the clipboard history's filing). Unset slots do nothing.
struct PasteEnvironment {
  std::shared_ptr<DesktopClipboard> clipboard;
  std::function<void(std::function<void()>)> run_on_main;
  std::function<bool()> clipboard_history_enabled;
  std::function<void(const std::string& text)> file_dictation_clip;
  // Waits of the legacy paste and the chords. On the main thread the clipboard must still be served
  // meanwhile, so the desktop keeps its event loop running here; unset: the thread sleeps.
  std::function<void(std::chrono::milliseconds)> wait;
  // Runs the main loop until `done` gives true or the deadline passes, when called on the main
  // thread; false on any other thread, which then waits by itself. `wake` makes it look at `done`
  // again, for news that comes from another thread. Unset: the paste waits by itself.
  std::function<bool(const std::function<bool()>& done, std::chrono::steady_clock::time_point deadline)>
      serve_until;
  std::function<void()> wake;
  // Run before the keys of a paste are sent: makes sure the keys reach the user's window and not
  // one of the program's own (unset: nothing to do).
  std::function<void()> before_keys;
  // The window in front cannot read this program's clipboard (a compositor that serves the
  // clipboard only from the window with the keyboard): the chords type the text instead, and a text
  // that could not be sent is never said to wait on the clipboard.
  bool clipboard_unseen_by_front = false;
  // The desktop's word that a pasted text arrived. Without it (or where it cannot tell) a chord
  // paste is not known to have arrived: the text stays on the clipboard and the user is told.
  std::shared_ptr<ArrivalWatcher> arrival;
};
void set_paste_environment(PasteEnvironment env);
PasteEnvironment paste_environment();

// The key-input simulator state: absent until the simulator was created; used under its mutex,
// one key sequence at a time.
void set_key_simulator(std::shared_ptr<KeySimulator> simulator);
bool has_key_simulator();

// The clipboard change count after this program's latest own write; the clipboard history files
// only changes above it.
std::atomic<int64_t>& last_own_change_count();

// The largest clipboard kept whole across a paste.
inline constexpr std::size_t kMaxSnapshotBytes = 134'217'728;

// Pastes with the current settings (loaded once), or with the given ones. The default chord
// (Ctrl+V) follows the window in front: a terminal gets its own paste key, the xterm family the
// text on the primary selection and Shift+Insert. A chord paste that nothing read within the
// confirmation limit fails and leaves the text on the clipboard. Call on the main thread: the
// paste works GTK's clipboard.
Status paste(std::string text);
Status paste(std::string text, const settings::AppSettings& settings);

// Key sequences; the caller holds the simulator. A chord that fails part-way releases every
// modifier it pressed before it returns the error.
Status send_cmd_v(KeySimulator& keys);
Status send_cmd_shift_v(KeySimulator& keys);
Status send_shift_insert(KeySimulator& keys);
Status send_auto_submit_key(KeySimulator& keys, settings::AutoSubmitKey key);
Status type_text_direct(KeySimulator& keys, const std::string& text);
// Sends the paste chord of the settings' paste method (Ctrl+V for the methods without a chord) with
// the held simulator; for pastes whose clipboard the caller has set already.
Status send_paste_keys();
// The wait between the chord's key and the release of its modifiers (100 ms; tests shorten it).
void set_chord_hold(std::chrono::milliseconds hold);
// How long a chord paste waits for the front application to read the text (3 s).
void set_paste_confirm_limit(std::chrono::milliseconds limit);

// The text without C0 and C1 control characters, but for line feed and tab (CR LF and a lone CR
// become a line feed), so that no text a paste is given can press control keys.
std::string drop_control_characters(std::string_view text);

// Runs the program with the text as its one argument, no shell; the standard streams go to the
// null device. Only an absolute path to an executable regular file that only its owner can write
// is run.
Status run_external_script(const std::string& path, const std::string& text);

// The dictation shortcut's keys went down or up, as its key backend (the key library or the
// desktop's global shortcuts) reports them; callable from any thread. A paste sends no key while
// they are down: inside the shortcut's grab the keys would reach no window.
void note_shortcut_keys(bool down);
// How long a paste waits for the user to let go of the keys (1.5 s; tests shorten it). Modifiers
// still held then are let go for the paste and pressed again after it; when keys stay down
// nonetheless, nothing is sent and the text is left on the clipboard.
void set_key_release_bound(std::chrono::milliseconds bound);
// Whether a failed paste left the text on the clipboard for the user to paste by hand, and with
// which keys ("Ctrl+V", "Ctrl+Shift+V", "Shift+Insert").
std::optional<std::string> left_on_clipboard(const Status& paste_result);

// Whether the latest paste of this thread went out but is not known to have arrived (the desktop
// could not tell): it succeeded, and the text was left on the clipboard too instead of the user's
// clipboard being put back. False after every other paste.
bool latest_paste_unconfirmed();
// How long a chord paste waits, after the text was read, for the word that it arrived (1.5 s).
void set_arrival_wait(std::chrono::milliseconds wait);

// Whether a reliable paste has not been finished yet.
bool paste_in_flight();
// Waits until the reliable paste in flight (if any) has finished; for tests and for quitting.
void finish_pending_paste();

}  // namespace pravik::paste
