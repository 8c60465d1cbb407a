// The one table of terminal window classes, as the emulators set them (both halves of WM_CLASS
// where they differ, and the Wayland app ids).
#include "platform/front_app/terminals.h"

namespace pravik::platform::front_app {
namespace {

struct Terminal {
  std::string_view window_class;
  TerminalPaste paste;
};

constexpr TerminalPaste kClip = TerminalPaste::ctrl_shift_v;
constexpr TerminalPaste kPrimary = TerminalPaste::shift_insert;

constexpr Terminal kTerminals[] = {
    {"xterm", kPrimary},
    {"XTerm", kPrimary},
    {"UXTerm", kPrimary},
    {"URxvt", kPrimary},
    {"urxvt", kPrimary},
    {"Alacritty", kClip},
    {"alacritty", kClip},
    {"kitty", kClip},
    {"foot", kClip},
    {"footclient", kClip},
    {"org.wezfurlong.wezterm", kClip},
    {"com.mitchellh.ghostty", kClip},
    {"Gnome-terminal", kClip},
    {"gnome-terminal-server", kClip},
    {"org.gnome.Console", kClip},
    {"kgx", kClip},
    {"org.gnome.Ptyxis", kClip},
    {"konsole", kClip},
    {"Konsole", kClip},
    {"Xfce4-terminal", kClip},
    {"xfce4-terminal", kClip},
    {"Tilix", kClip},
    {"tilix", kClip},
    {"Terminator", kClip},
    {"terminator", kClip},
    {"Mate-terminal", kClip},
    {"mate-terminal", kClip},
    {"Lxterminal", kClip},
    {"lxterminal", kClip},
    {"qterminal", kClip},
    {"QTerminal", kClip},
    {"st-256color", kClip},
    {"St", kClip},
    {"Termite", kClip},
    {"Hyper", kClip},
    {"dev.warp.Warp", kClip},
    {"Tabby", kClip},
    {"Rio", kClip},
    {"rio", kClip},
    {"Wezterm", kClip},
};

}  // namespace

std::optional<TerminalPaste> terminal_paste_key(std::string_view window_class) {
  for (const auto& t : kTerminals)
    if (t.window_class == window_class) return t.paste;
  return std::nullopt;
}

std::optional<TerminalPaste> terminal_paste_key(std::string_view name, std::string_view klass) {
  if (auto k = terminal_paste_key(klass)) return k;
  return terminal_paste_key(name);
}

bool is_terminal_class(std::string_view window_class) {
  return terminal_paste_key(window_class).has_value();
}

}  // namespace pravik::platform::front_app
