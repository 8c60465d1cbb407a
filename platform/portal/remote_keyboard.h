// Keys into the window that has the keyboard, through a RemoteDesktop session of the desktop portal
// (keyboard only). The session is started on first use: the desktop asks the user once, in its own
// dialog. Where the portal can keep that approval (version 2 and later), the restore token it gives
// is kept in a private file and offered next time, so later sessions ask nothing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/portal/portal.h"

namespace pravik::portal {

// What the portal offers for keys, told before any session is made.
struct RemoteKeyboardOffer {
  bool available = false;
  uint32_t version = 0;         // of the RemoteDesktop interface; 0 when not offered
  bool keeps_approval = false;  // version 2 and later keep the user's approval across sessions
  std::string why;              // for the user when unavailable
};
RemoteKeyboardOffer remote_keyboard_offer(Portal& portal);

class RemoteKeyboard {
 public:
  struct Options {
    std::filesystem::path token_file;  // where the restore token is kept (empty: not kept)
    // How long the desktop's dialog may wait for the user.
    std::chrono::milliseconds approval_limit{std::chrono::minutes(2)};
    Pump pump;                        // runs while a request waits
    std::function<void()> on_asking;  // told when a session is started that may ask the user
  };
  RemoteKeyboard(std::shared_ptr<Portal> portal, Options options);
  ~RemoteKeyboard();

  // Starts the session when there is none (or the desktop closed it). An error when the user
  // refused or the portal failed; the next call tries again.
  Status ensure_session();
  // A key by X keysym, pressed (true) or released.
  Status keysym(uint32_t keysym, bool pressed);
  // Taps each key (pressed, then released) in order, each key's calls sent the moment the ones
  // before have been answered. The portal may swap calls that travel together, so a tap's release
  // goes with the next tap's press only where either order types the same: a key of the layout's
  // first level (a lowercase letter, a space) followed by a character of another key. A refusal
  // stops the text there and is returned.
  Status tap_all(const std::vector<uint32_t>& keysyms);
  bool has_session();
  // Whether the start of the current session may have shown the desktop's dialog (no kept approval
  // was offered): the dialog may still hold the keyboard a moment after it answered.
  bool asked_at_start();

 private:
  Status start_session();

  std::shared_ptr<Portal> portal_;
  Options options_;
  std::recursive_mutex m_;
  std::string session_;
  bool starting_ = false;  // a start waits for the user; the pump may come back here meanwhile
  bool asked_ = false;
};

}  // namespace pravik::portal
