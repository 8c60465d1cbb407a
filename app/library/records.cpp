// The JSON forms of the library's records, every key written in table order and absent values as
// null, and their typed descriptions for the bindings generator (see records.h).
#include "app/library/records.h"

#include <cmath>

namespace pravik::library {

using nlohmann::ordered_json;

namespace {

template <class T>
ordered_json or_null(const std::optional<T>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

ordered_json seconds_json(double s) {
  return std::isfinite(s) ? ordered_json(s) : ordered_json(nullptr);
}

}  // namespace

ordered_json to_json(const ExportItem& e) {
  ordered_json o;
  o["path"] = e.path;
  o["isGif"] = e.is_gif;
  o["madeAtMs"] = e.made_at_ms;
  o["seconds"] = seconds_json(e.seconds);
  o["width"] = e.width;
  o["height"] = e.height;
  o["bytes"] = e.bytes;
  o["savedIn"] = or_null(e.saved_in);
  o["keptUntilMs"] = or_null(e.kept_until_ms);
  o["transcript"] = or_null(e.transcript);
  o["hasEdit"] = e.has_edit;
  return o;
}

ordered_json to_json(const RecordingItem& r) {
  ordered_json o;
  o["path"] = r.path;
  o["name"] = r.name;
  o["namedByDate"] = r.named_by_date;
  o["recordedAtMs"] = r.recorded_at_ms;
  o["seconds"] = seconds_json(r.seconds);
  o["width"] = r.width;
  o["height"] = r.height;
  o["bytes"] = r.bytes;
  o["editedCopy"] = r.edited_copy;
  o["savedIn"] = or_null(r.saved_in);
  o["keptUntilMs"] = or_null(r.kept_until_ms);
  o["transcript"] = or_null(r.transcript);
  o["canTranscribe"] = r.can_transcribe;
  o["picture"] = or_null(r.picture);
  ordered_json exports = ordered_json::array();
  for (const auto& e : r.exports) exports.push_back(to_json(e));
  o["exports"] = std::move(exports);
  return o;
}

ordered_json to_json(const RecordingsList& l) {
  ordered_json o;
  o["supported"] = l.supported;
  o["saveDir"] = or_null(l.save_dir);
  o["transcribes"] = l.transcribes;
  ordered_json items = ordered_json::array();
  for (const auto& r : l.items) items.push_back(to_json(r));
  o["items"] = std::move(items);
  return o;
}

ordered_json to_json(const Screenshot& s) {
  ordered_json o;
  o["path"] = s.path;
  o["thumb"] = s.thumb;
  o["capturedAtMs"] = s.captured_at_ms;
  o["width"] = s.width;
  o["height"] = s.height;
  o["sizeBytes"] = s.size_bytes;
  o["clipId"] = or_null(s.clip_id);
  o["clipPath"] = or_null(s.clip_path);
  o["pinned"] = s.pinned;
  o["sourceName"] = or_null(s.source_name);
  o["text"] = s.text;
  if (s.dictation) {
    ordered_json d;
    d["entryId"] = s.dictation->entry_id;
    d["n"] = s.dictation->n;
    d["text"] = s.dictation->text;
    o["dictation"] = std::move(d);
  } else {
    o["dictation"] = nullptr;
  }
  return o;
}

ordered_json screenshots_json(const std::vector<Screenshot>& list) {
  ordered_json a = ordered_json::array();
  for (const auto& s : list) a.push_back(to_json(s));
  return a;
}

void describe_library_types(commands::TypeTable& types) {
  namespace t = commands::t;
  auto opt = [](commands::TypeDesc d) { return t::nullable(std::move(d)); };
  types.define(commands::record_type(
      "RecordingItem", "One recording, as the page lists it.",
      {{"path", t::string(), false, "The video file. This is the recording's identity."},
       {"name", t::string(), false, "The file's name, without its ending."},
       {"namedByDate", t::boolean(), false,
        "The name is only the one Pravik gave it (`Recording-2026-…`), which\nsays nothing the date does "
        "not. The page shows the time instead."},
       {"recordedAtMs", t::i64(), false,
        "When it was recorded, in Unix milliseconds: from the name when Pravik\nnamed it, otherwise the "
        "file's own date."},
       {"seconds", t::f64(), false, "How long it is, as the file says."},
       {"width", t::u32(), false, "The picture's size in pixels; 0 when the file does not say."},
       {"height", t::u32(), false, ""},
       {"bytes", t::u64(), false, ""},
       {"editedCopy", t::boolean(), false,
        "A copy exported from the editor, not a raw recording. The editor\nopens the raw one."},
       {"savedIn", opt(t::string()), false,
        "The folder it was saved to. `None` while it lies in the app's own\nfolder, where it is deleted "
        "after a while."},
       {"keptUntilMs", opt(t::i64()), false,
        "When the sweep will delete it, in Unix milliseconds. `None` once it\nis saved, or when recordings "
        "are kept for ever."},
       {"transcript", opt(t::string()), false,
        "What was said, as the transcript file has it: a line per sentence,\neach stamped `[m:ss.s]`. "
        "`None` when there is no transcript."},
       {"canTranscribe", t::boolean(), false,
        "A transcript can be made for it now (`recording_transcribe`)."},
       {"picture", opt(t::string()), false,
        "A picture of its first frame, when its guide for agents has one."},
       {"exports", t::list(t::named("ExportItem")), false, "What was exported from it, newest first."}}));
  types.define(commands::record_type(
      "ExportItem", "A styled copy exported from a recording, listed inside it.",
      {{"path", t::string(), false, "The exported file."},
       {"isGif", t::boolean(), false, ""},
       {"madeAtMs", t::i64(), false, "When the export was written, in Unix milliseconds."},
       {"seconds", t::f64(), false, ""},
       {"width", t::u32(), false, ""},
       {"height", t::u32(), false, ""},
       {"bytes", t::u64(), false, ""},
       {"savedIn", opt(t::string()), false,
        "The folder it was saved to; `None` while it is in the app's own."},
       {"keptUntilMs", opt(t::i64()), false,
        "When the sweep will delete it; `None` once saved or kept for ever."},
       {"transcript", opt(t::string()), false, "What is said in it, on its own timings. A GIF has none."},
       {"hasEdit", t::boolean(), false, "The edit that made it was kept, so it can be edited from."}}));
  types.define(commands::record_type(
      "RecordingsList", "Everything the page needs when it opens or refreshes.",
      {{"supported", t::boolean(), false,
        "Recording works on this computer (the screen recorder is installed)."},
       {"saveDir", opt(t::string()), false, "Where Save puts a recording."},
       {"transcribes", t::boolean(), false, "New recordings get a transcript (Settings)."},
       {"items", t::list(t::named("RecordingItem")), false, ""}}));
  types.define(commands::record_type(
      "SaidWith", "The dictation a screenshot was taken during.",
      {{"entryId", t::i64(), false, "The history entry, as the Dictation page selects it."},
       {"n", t::u32(), false, "Which of the dictation's screenshots it is: its \"[Screenshot n]\" marker."},
       {"text", t::string(), false, "What was said, markers included."}}));
  types.define(commands::record_type(
      "Screenshot", "One screenshot, from a dictation or the clipboard history.",
      {{"path", t::string(), false, "The picture's file; what the record is known by."},
       {"thumb", t::string(), false, "A small copy for the grid, or the picture itself."},
       {"capturedAtMs", t::i64(), false, "When the file was written, in Unix milliseconds."},
       {"width", t::u32(), false, ""},
       {"height", t::u32(), false, ""},
       {"sizeBytes", t::i64(), false, ""},
       {"clipId", opt(t::i64()), false, "Its clip in the clipboard history, which pins and deletes it."},
       {"clipPath", opt(t::string()), false,
        "The clipboard history's own file, when `path` is a dictation's."},
       {"pinned", t::boolean(), false, ""},
       {"sourceName", opt(t::string()), false, "The application in front when it was copied."},
       {"text", t::string(), false, "The words read out of the picture when it was copied."},
       {"dictation", opt(t::named("SaidWith")), false, ""}}));
}

}  // namespace pravik::library
