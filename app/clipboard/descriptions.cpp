// Field lists of the clipboard history's page records, in the order the records are serialised.
#include "app/clipboard/descriptions.h"

namespace pravik::clipboard {

using commands::NamedType;
using commands::RecordField;
namespace t = commands::t;

void describe_clipboard_types(commands::TypeTable& types) {
  const auto record = commands::record_type;
  NamedType kind;
  kind.key = {"ClipKind", commands::type_hash("ClipKind")};
  kind.doc = "What a clip is; the panel's tabs.";
  kind.kind = NamedType::Kind::enumeration;
  for (const char* v : {"text", "link", "code", "color", "image", "files", "video", "dictation"})
    kind.variants.push_back({v, "", {}});
  types.define(std::move(kind));
  types.reference("ClipKind");
  types.define(record(
      "Clip", "One clip of the clipboard history as the panel sees it.",
      {{"id", t::i64(), false, ""},
       {"kind", t::named("ClipKind"), false, ""},
       {"text", t::string(), false,
        "The whole text; for a picture the words found in it; for files their names, one a line."},
       {"preview", t::string(), false, "A one-line summary for the card, already shortened."},
       {"sourceApp", t::nullable(t::string()), false, "The application it was copied from."},
       {"sourceName", t::nullable(t::string()), false, "That application's name."},
       {"copiedAt", t::i64(), false, "Unix seconds."},
       {"pinned", t::boolean(), false, "Pinned clips are never swept."},
       {"pasteCount", t::i64(), false, ""},
       {"imagePath", t::nullable(t::string()), false, "For a picture the PNG on disk."},
       {"thumbPath", t::nullable(t::string()), false, "A small PNG for the row."},
       {"filePaths", t::list(t::string()), false, "For files the paths in order; for a video the video."},
       {"sizeBytes", t::i64(), false, "Bytes on disk, 0 for text."},
       {"agentGuide", t::boolean(), false, "A video with a guide for agents beside it."},
       {"fileMissing", t::boolean(), false, "A video that is no longer where it was copied from."}}));
  types.reference("Clip");
  types.define(record("PanelData", "What the paste panel needs to draw itself.",
                      {{"clips", t::list(t::named("Clip")), false, "Newest first, pinned ones first of all."},
                       {"kindCounts", t::map(t::i64()), false, "Clips of each kind that match the search."},
                       {"total", t::i64(), false, ""},
                       {"bytes", t::i64(), false, ""},
                       {"paused", t::boolean(), false, ""},
                       {"keepDays", t::i64(), false, ""},
                       {"appIcons", t::map(t::string()), false, "Application to a PNG of its icon."}}));
  types.define(
      record("ClipboardSettings", "The clipboard history's settings.",
             {{"enabled", t::boolean(), false, "Watching is on; off records nothing."},
              {"keepDays", t::i64(), false, "Days a clip is kept; pinned clips are exempt."},
              {"maxItems", t::i64(), false, "The most clips kept, whatever their age."},
              {"ignoredApps", t::list(t::string()), false, "Applications whose copies are not recorded."}}));
}

}  // namespace pravik::clipboard
