// What the paste needs of the desktop: the clipboard (with every target of its owner, for
// snapshots, and a lazily served promise that says when the text was read) and a key-input
// simulator (key presses by role, and text entry). The X11 and Wayland layers are adapted to these
// interfaces in linux_desktop.cpp; tests use the headless desktop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::paste {

struct ClipboardItem {
  std::string target;  // the name the owner offers it under ("UTF8_STRING", "image/png", ...)
  std::string type;    // the data's own type name (often the same)
  int format = 8;
  std::string data;
  bool operator==(const ClipboardItem&) const = default;
};

// Every target the clipboard's owner offered, with its data, in the owner's order.
struct ClipboardSnapshot {
  std::vector<ClipboardItem> items;
  std::size_t bytes() const {
    std::size_t n = 0;
    for (const auto& i : items) n += i.data.size();
    return n;
  }
};

struct ClipboardImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

// Told from the clipboard owner's side while a promise is published.
struct PromiseEvents {
  std::function<void(const std::string& target)> on_read;
  std::function<void()> on_ownership_lost;
};

class DesktopClipboard {
 public:
  virtual ~DesktopClipboard() = default;
  // Every target with its data; an error when the clipboard cannot be read at all.
  virtual Result<ClipboardSnapshot> snapshot(std::size_t max_bytes) = 0;
  virtual Status restore(const ClipboardSnapshot& snapshot) = 0;
  virtual Result<std::string> read_text() = 0;  // empty when there is no text
  virtual Result<ClipboardImage> read_image() = 0;
  virtual Status write_text(const std::string& text) = 0;
  virtual Status write_image(const ClipboardImage& image) = 0;
  virtual Status clear() = 0;
  // Grows with every change of the clipboard this program knows of (its own writes and lost
  // ownership).
  virtual int64_t change_count() = 0;
  // Offers `text` under the plain-text targets and `markers` (answered with empty data); the events
  // come on the thread that serves the clipboard. Gives the change count after publishing.
  virtual Result<int64_t> publish_promise(const std::string& text, const std::vector<std::string>& markers,
                                          PromiseEvents events) = 0;

  // The primary selection (X11's selected text, which the xterm family pastes on Shift+Insert).
  // Writing it leaves the clipboard's change count alone. A desktop without one refuses.
  virtual Result<std::string> read_primary_text() { return make_error("there is no primary selection"); }
  // Serves `text` as the primary selection; on_read is told of every request for it.
  virtual Status publish_primary(const std::string& /*text*/, std::function<void()> /*on_read*/) {
    return make_error("there is no primary selection");
  }
  // Puts `text` back as the primary selection (empty: none), unless another program took it meanwhile.
  virtual Status restore_primary(const std::string& /*text*/) {
    return make_error("there is no primary selection");
  }
};

// Keys by role. The right-hand modifiers and Alt are only let go and pressed again for a paste
// (the user may hold them); the chords use the left-hand ones.
enum class Key {
  control,
  shift,
  super,
  enter,
  insert,
  v,
  alt,
  control_right,
  shift_right,
  alt_right,
  super_right
};

// The keys down on the keyboard now: the modifiers by role, and whether any other key is down
// (the key of a shortcut: while it is held the shortcut's grab keeps every key from the windows).
struct HeldKeys {
  std::vector<Key> modifiers;
  bool other = false;
  bool none() const { return modifiers.empty() && !other; }
};

// The two halves of an X11 WM_CLASS (instance name and class), or a Wayland app id in `klass`.
struct WindowClass {
  std::string name, klass;
};

// Proof that a pasted text arrived: the desktop's word that a program inserted it (its
// accessibility events). Where the desktop cannot tell, a paste is not known to have arrived.
class ArrivalWatcher {
 public:
  class Watch {
   public:
    virtual ~Watch() = default;
  };
  virtual ~ArrivalWatcher() = default;
  // Listens for `text` inserted by another program until the watch is dropped; `arrived` may be
  // called once, on any thread. An error when the desktop cannot tell (no accessibility bus).
  virtual Result<std::unique_ptr<Watch>> watch(const std::string& text, std::function<void()> arrived) = 0;
};

class KeySimulator {
 public:
  virtual ~KeySimulator() = default;
  virtual Status press(Key key) = 0;
  virtual Status release(Key key) = 0;
  // Types the text as it is, characters outside the keyboard layout included.
  virtual Status type_text(const std::string& text) = 0;
  // Whether the whole text can be typed, asked before any of it is (a desktop whose keyboard types
  // only some characters refuses the rest).
  virtual Status can_type(const std::string& /*text*/) { return {}; }
  // The window that will receive the keys, for the log ("" when unknown).
  virtual std::string front_window() { return {}; }
  // The class of the window that has the keyboard focus now; none when the desktop does not say.
  virtual std::optional<WindowClass> focused_class() { return std::nullopt; }
  // The keys the keyboard holds down now, the user's included; none when the desktop does not say
  // (the paste then knows only what the shortcut's backend reported).
  virtual std::optional<HeldKeys> held_keys() { return std::nullopt; }
};

}  // namespace pravik::paste
