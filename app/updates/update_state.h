// What the window is told of updates ("update-state" and the update_state answer), with the member
// listings that write it and describe it for the page bindings.
#pragma once

#include <optional>
#include <string>

#include "app/commands/event_records.h"

namespace pravik::updates {

struct ReadyInfo {
  static constexpr const char* kName = "ReadyInfo";
  static constexpr const char* kDoc = " A downloaded update that waits for a restart.";
  std::string version;
  std::string notes;
  std::optional<std::string> picture;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("version", r.version);
    io.req("notes", r.notes, " The release notes, as plain text; empty when none.");
    io.req("picture", r.picture, " The notes' picture as a file here.");
  }
};

struct UpdateState {
  static constexpr const char* kName = "UpdateState";
  static constexpr const char* kDoc = " What the window shows of updates.";
  std::optional<ReadyInfo> ready;
  bool installing = false;
  std::optional<std::string> unavailable;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("ready", r.ready);
    io.req("installing", r.installing);
    io.req("unavailable", r.unavailable,
           " Why this build cannot update itself, in one sentence; null when it can.");
  }
};

}  // namespace pravik::updates
