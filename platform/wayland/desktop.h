// The Wayland desktop layer, on a client connection of its own: the clipboard through the
// data-control protocol (every MIME type of the selection, offers of our own, a promise that says
// when the text is read and when the selection is taken over) and synthetic keys through the
// virtual-keyboard protocol, with a keymap of its own that holds every character it types; which
// application has the keyboard through the foreign-toplevel protocol. All three protocols are
// optional: a compositor that lacks one says so, and the caller falls back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::wayland {

// Whether the compositor of WAYLAND_DISPLAY (or the named one) announces the global `interface`
// (such as "zwlr_layer_shell_v1"), asked on a short connection of its own; false when none answers.
bool compositor_offers(const std::string& interface, const char* display_name = nullptr);

struct MimeItem {
  std::string mime;
  std::string data;
};

class Desktop {
 public:
  // Connects to the compositor of WAYLAND_DISPLAY (or the named one).
  static Result<std::shared_ptr<Desktop>> connect(const char* display_name = nullptr);
  virtual ~Desktop() = default;

  virtual bool has_clipboard() const = 0;
  virtual bool has_keyboard() const = 0;

  // Clipboard (data-control). Reading stops once more than max_bytes were read.
  virtual Result<std::vector<MimeItem>> read_all(std::size_t max_bytes) = 0;
  virtual Result<std::string> read_text() = 0;
  virtual Status offer(const std::vector<MimeItem>& items) = 0;
  virtual Status write_text(const std::string& text) = 0;
  virtual Status clear() = 0;
  virtual int64_t changes() const = 0;
  virtual Status promise(const std::string& text, const std::vector<std::string>& markers,
                         std::function<void(const std::string&)> on_read, std::function<void()> on_lost) = 0;
  // Called on the connection's own thread each time another program sets the selection (never
  // for a selection of this connection, nor for a cleared one); an empty function stops the calls.
  // Read the selection from another thread: reading waits for this one.
  virtual void watch_selection(std::function<void()> on_foreign_change) = 0;

  // Keys (virtual keyboard), by X keysym. The compositor may give a new keyboard a layout of its
  // own, and typing a text brings a keymap of that text's characters: ensure_chord_keymap sends the
  // keymap of the chord keys again when needed and says whether it did, so the caller can give the
  // receiving application a moment to take it in before the keys.
  virtual Result<bool> ensure_chord_keymap() = 0;
  virtual Status press(uint32_t keysym) = 0;
  virtual Status release(uint32_t keysym) = 0;
  virtual Status type_text(const std::string& utf8) = 0;

  // The application id of the window that has the keyboard (foreign-toplevel): empty when no
  // window has it (a panel or nothing), none when the compositor does not tell.
  virtual std::optional<std::string> focused_app_id() const = 0;
};

}  // namespace pravik::wayland
