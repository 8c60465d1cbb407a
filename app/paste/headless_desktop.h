// A desktop without a display for tests: a clipboard with targets and promises (and a primary
// selection), and a front application that records the keys it receives and, on its paste chord,
// reads the clipboard's text as a real application would: a terminal only on Ctrl+Shift+V, the
// xterm family only the primary selection on Shift+Insert. Failures can be switched on key by key.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app/paste/desktop.h"

namespace pravik::paste {

class HeadlessClipboard : public DesktopClipboard {
 public:
  Result<ClipboardSnapshot> snapshot(std::size_t max_bytes) override;
  Status restore(const ClipboardSnapshot& snapshot) override;
  Result<std::string> read_text() override;
  Result<ClipboardImage> read_image() override;
  Status write_text(const std::string& text) override;
  Status write_image(const ClipboardImage& image) override;
  Status clear() override;
  int64_t change_count() override;
  Result<int64_t> publish_promise(const std::string& text, const std::vector<std::string>& markers,
                                  PromiseEvents events) override;
  Result<std::string> read_primary_text() override;
  Status publish_primary(const std::string& text, std::function<void()> on_read) override;
  Status restore_primary(const std::string& text) override;

  // Another application copies (takes the clipboard over).
  void copy_from_other_app(std::vector<ClipboardItem> items);
  // Another application reads the text target, as a paste does; marks it a read of the promise.
  std::string read_as_other_app();
  // Another application reads the primary selection (the xterm family's Shift+Insert).
  std::string read_primary_as_other_app();
  // Another application selects text.
  void select_in_other_app(const std::string& text);
  std::string primary();
  std::vector<ClipboardItem> items();
  bool fail_writes = false;

 private:
  void take_over(std::vector<ClipboardItem> items);
  std::mutex m_;
  std::vector<ClipboardItem> items_;
  std::string promised_;
  bool promise_ = false;
  PromiseEvents events_;
  int64_t changes_ = 0;
  std::string primary_;
  bool primary_ours_ = false;
  std::function<void()> primary_read_;
};

class HeadlessKeyboard : public KeySimulator {
 public:
  explicit HeadlessKeyboard(HeadlessClipboard* clipboard) : clipboard_(clipboard) {}
  Status press(Key key) override;
  Status release(Key key) override;
  Status type_text(const std::string& text) override;
  Status can_type(const std::string& text) override;

  std::optional<HeldKeys> held_keys() override;

  // The user holds these keys from now (a modifier, or none: the shortcut's key, whose grab keeps
  // every key from the windows), each let go of after its time.
  struct UserKey {
    std::optional<Key> key;
    std::chrono::milliseconds let_go_after{0};
  };
  void user_holds(std::vector<UserKey> keys);
  // The user's keys down now (the times are not kept).
  std::vector<UserKey> user_held();
  // Keys clicked and text typed while some key of the user's was down: the window got another
  // chord, or, in a shortcut's grab, nothing.
  int keys_sent_while_user_held();

  std::vector<std::string> events();  // "+control", "-v", "type:..."
  std::string received();             // what reached the front application
  std::set<Key> held();
  std::optional<WindowClass> focused_class() override;
  std::set<Key> failing;             // keys whose press fails
  bool reads_on_paste = true;        // the front application reads the clipboard on its chord
  std::optional<WindowClass> front;  // the front application's window class (none: a text field)
  bool reports_held_keys = true;     // false: the desktop does not say which keys are down
  bool user_keys_stick = false;      // the user's keys are on a real keyboard: a synthetic release fails
  bool refuses_text = false;         // the desktop types no text (a character its keyboard lacks)
  bool tells_insertions = true;      // the front application reports what a paste inserted
  bool ascii_only = false;           // the desktop's keyboard types only ASCII (and refuses the rest)
  bool checks_first = true;          // ... and says so when asked before typing
  // Where the front application reports what a paste inserted (none: nowhere).
  void tell_insertions(std::function<void(const std::string&)> to);

 private:
  HeadlessClipboard* clipboard_;
  std::mutex m_;
  std::vector<std::string> events_;
  std::string received_;
  std::set<Key> held_;  // pressed by the paste
  void let_go_due_locked();
  Status in_layout(const std::string& text) const;
  bool extra_keys_locked();
  std::vector<std::pair<std::optional<Key>, std::chrono::steady_clock::time_point>> user_;
  std::set<Key> down_;  // every key down, as the display server sees it
  int sent_while_held_ = 0;
  std::function<void(const std::string&)> insertions_;
};

// The headless desktop's word that a paste arrived: the front application's report of the text it
// inserted. Unavailable, it stands for a desktop without an accessibility bus.
class HeadlessArrival : public ArrivalWatcher {
 public:
  explicit HeadlessArrival(HeadlessKeyboard* keys) : keys_(keys) {}
  Result<std::unique_ptr<Watch>> watch(const std::string& text, std::function<void()> arrived) override;
  bool available = true;

 private:
  HeadlessKeyboard* keys_;
};

}  // namespace pravik::paste
