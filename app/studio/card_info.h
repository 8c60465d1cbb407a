// The finished recording the card shows, as the pages are told it (the card's answers and the
// export's "video-studio-done"), with the member listing that writes and describes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/commands/event_records.h"

namespace pravik::studio {

struct CardInfo {
  static constexpr const char* kName = "CardInfo";
  static constexpr const char* kDoc = " The finished recording shown on the card.";
  std::string path;
  double seconds = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> saved_in, events;
  bool editable = false;
  std::optional<std::string> transcript, guide;
  std::optional<std::uint32_t> kept_days;
  bool operator==(const CardInfo&) const = default;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("path", r.path);
    io.req("seconds", r.seconds);
    io.req("bytes", r.bytes);
    io.req("saved_in", r.saved_in, " Set once saved: the folder it went to.");
    io.req("events", r.events, " The cursor-and-clicks sidecar the recorder wrote, when there is one.");
    io.req("editable", r.editable, " Edit makes sense for a raw recording, not for an exported copy.");
    io.req("transcript", r.transcript, " The transcript next to the file, once it has been written.");
    io.req("guide", r.guide, " The guide for agents (`X.agent/INDEX.md`), once it has been written.");
    io.req("kept_days", r.kept_days,
           " How many days it is kept unsaved, by the way it was made; `None` when\n it is saved or kept for "
           "good. Worked out as the card asks\n (`video_card`), so it follows the setting.");
  }
};

// The export's events to the editor: how far it is, and its card when it is done.
struct StudioExportProgress {
  static constexpr const char* kName = "StudioExportProgress";
  static constexpr const char* kDoc =
      " \"video-studio-progress\": how far the export is, 0 to 1; null when not known.";
  static constexpr bool kAlias = true;
  std::optional<double> value;
};

struct StudioExportDone {
  static constexpr const char* kName = "StudioExportDone";
  static constexpr const char* kDoc =
      " \"video-studio-done\": the export's card, or null when the editor moved to another recording.";
  static constexpr bool kAlias = true;
  std::optional<CardInfo> value;
};

}  // namespace pravik::studio
