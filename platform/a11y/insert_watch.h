// Text that other programs insert into their fields, as their accessibility events tell it. A watch
// registers with the accessibility bus's registry for the "text inserted" event, so that toolkits
// which send events only while someone listens send them, and deregisters when it ends. It only
// listens: accessibility is never switched on for the desktop, and programs that send no events
// (many terminals, browsers with accessibility off) are not heard.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace pravik::a11y {

// Whether the pieces one program inserted, in order, hold `text`. Runs of white space count as one
// space and the ends are trimmed (a field or a terminal may turn a line break into a space). A
// short text must come whole (in one piece or in several that follow each other); of a long one the
// start and, after it, the end are enough.
class InsertMatcher {
 public:
  explicit InsertMatcher(std::string_view text);
  // Adds a piece; true once the text has been seen (and from then on).
  bool add(std::string_view piece);

 private:
  std::string want_, head_, tail_;
  std::string seen_;  // the latest pieces, cut to what a match can still use
  bool head_seen_ = false, done_ = false;
};

// The normalised form the matcher compares (white space collapsed, ends trimmed).
std::string squeeze_space(std::string_view text);

class InsertListener {
 public:
  // One watch; dropping it deregisters and stops listening.
  class Watch {
   public:
    virtual ~Watch() = default;
  };

  // The accessibility bus whose address org.a11y.Bus on the session bus gives; an error when the
  // session has none (no session bus, or nobody serves the accessibility bus).
  static Result<std::shared_ptr<InsertListener>> connect(std::chrono::milliseconds limit);
  ~InsertListener();
  InsertListener(const InsertListener&) = delete;
  InsertListener& operator=(const InsertListener&) = delete;

  // Listens for `text` inserted by another program; an insertion by this one or a program it
  // started (its web views' processes) counts only when `own_in_front` (the paste went into one
  // of this program's windows: elsewhere its own pages may show the same text). `seen` is called
  // once, on a thread of the listener. Returns once the registry has the registration, so a
  // program that acts after that sends its events; an error when the bus or its registry does not
  // answer within `limit`.
  Result<std::unique_ptr<Watch>> watch(const std::string& text, std::function<void()> seen,
                                       std::chrono::milliseconds limit, bool own_in_front = false);
  // Whether the connection to the bus still holds (a closed one is made again by connect).
  bool connected() const;

  struct State;

 private:
  explicit InsertListener(GDBusConnection* bus);
  GDBusConnection* bus_ = nullptr;
  std::shared_ptr<State> state_;
  guint filter_ = 0;
};

}  // namespace pravik::a11y
