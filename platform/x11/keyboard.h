// Synthetic keys on X11 through the XTest extension, on a display connection of its own: key
// presses by keysym, text typed character by character (a character the keyboard layout lacks is
// bound for a moment to a spare key code), the front window as the window manager names it
// (_NET_ACTIVE_WINDOW), and the class of the window the keys go to.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::x11 {

class XTestKeyboard {
 public:
  // Fails when there is no X display or it lacks the XTest extension.
  static Result<std::unique_ptr<XTestKeyboard>> open(const char* display_name = nullptr);
  ~XTestKeyboard();

  Status press(unsigned long keysym);
  Status release(unsigned long keysym);
  // `wait` lets the caller keep its event loop running during the pauses the temporary key
  // bindings need (the receiving application reads the changed layout then); unset: sleep.
  Status type_text(const std::string& utf8, const std::function<void(int ms)>& wait = {});
  // "title (class)" of the active window, or "" when the window manager does not say.
  std::string active_window();
  // The keysym (of the key's first level) of every key the keyboard holds down now, whichever
  // device holds it; none when the server does not answer.
  std::optional<std::vector<unsigned long>> held_keysyms();
  // WM_CLASS (instance name, class) of the window that has the keyboard focus, found on it or the
  // nearest ancestor that carries one; none when the focus is on no client window.
  std::optional<std::pair<std::string, std::string>> focused_class();

 private:
  explicit XTestKeyboard(void* display) : display_(display) {}
  Status key(unsigned long keysym, bool down);
  void* display_;  // ::Display*
};

// The keysym that types a Unicode character; 0 for a control character (C0, DEL, C1), which types
// nothing but a tab. Line breaks are the caller's to send as keys.
unsigned long keysym_for(char32_t c);

}  // namespace pravik::x11
