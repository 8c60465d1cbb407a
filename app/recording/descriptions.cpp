// The screen recording's page records (the session, the video settings, the device list and the
// ink's marks), described for the registry and the bindings generator.
#include "app/recording/descriptions.h"

#include "app/recording/bar_state.h"

namespace pravik::recording {

namespace t = commands::t;

void describe_recording_session_types(commands::TypeTable& types) {
  commands::NamedType target;
  target.key = {"Target", commands::type_hash("Target")};
  target.doc = " What to record. Coordinates are in points.";
  target.kind = commands::NamedType::Kind::enumeration;
  target.tag = "kind";
  target.variants = {{"screen", " A whole screen.", {{"display", t::u32(), false, ""}}},
                     {"area",
                      " A box on one screen, relative to that screen's top-left corner.",
                      {{"display", t::u32(), false, ""},
                       {"x", t::f64(), false, ""},
                       {"y", t::f64(), false, ""},
                       {"width", t::f64(), false, ""},
                       {"height", t::f64(), false, ""}}},
                     {"window", " One window, wherever it moves.", {{"id", t::u32(), false, ""}}}};
  types.define(target);
  types.define(commands::record_type("Display", " A screen, in global points.",
                                     {{"id", t::u32(), false, ""},
                                      {"x", t::f64(), false, ""},
                                      {"y", t::f64(), false, ""},
                                      {"width", t::f64(), false, ""},
                                      {"height", t::f64(), false, ""}}));
  types.define(commands::record_type("WindowInfo", " A window that can be recorded.",
                                     {{"id", t::u32(), false, ""},
                                      {"app", t::string(), false, ""},
                                      {"bundle", t::string(), false, ""},
                                      {"title", t::string(), false, ""},
                                      {"x", t::f64(), false, ""},
                                      {"y", t::f64(), false, ""},
                                      {"width", t::f64(), false, ""},
                                      {"height", t::f64(), false, ""}}));
  types.define(commands::record_type(
      "ChooserData",
      " What the chooser on `display` needs: its screen, the windows on it in\n the screen's own coordinates "
      "(front to back), whether the toolbar starts\n on it, and how much of its foot the dock or panel "
      "takes.",
      {{"display", t::named("Display"), false, ""},
       {"windows", t::list(t::named("WindowInfo")), false, ""},
       {"home", t::boolean(), false, " The pointer was on this screen when ⌘⇧5 was pressed."},
       {"foot", t::f64(), false, " Points at the foot of the screen under the dock or panel."}}));
  types.define(commands::describe_event_words<Phase>());
  types.define(commands::describe_event_record<BarWarning>());
  types.define(commands::describe_event_record<BarInk>());
  types.define(commands::describe_event_record<BarTakes>());
  types.define(commands::describe_event_record<BarState>());
  // The video settings, the device list and the ink's marks.

  types.define(commands::enum_type(
      "RecordingMode", " The way to record, chosen on the recording chooser (⌘⇧5).",
      {{"instant",
        " One video with the pointer and the picture of the user as seen on screen; no countdown; an "
        "unsaved one is deleted soon (after 1 day by default). The default."},
       {"studio",
        " The video plus a pointer-free copy and the camera filmed on its own, for the editor; a 3-2-1 "
        "countdown first; an unsaved one is deleted after 30 days by default."}}));
  auto opt = [](commands::TypeDesc d) { return t::nullable(std::move(d)); };
  auto pair = [] { return t::array(t::f64(), 2); };
  types.define(commands::record_type("VideoSettings", " The screen-recording preferences.",
                                     {{"mode", t::named("RecordingMode"), false, ""},
                                      {"source", t::string(), false, ""},
                                      {"instant_keep_days", opt(t::u32()), false, ""},
                                      {"studio_keep_days", opt(t::u32()), false, ""},
                                      {"transcribe", t::boolean(), false, ""},
                                      {"save_dir", opt(t::string()), false, ""},
                                      {"bar_position", opt(pair()), false, ""},
                                      {"system_sound", t::boolean(), false, ""},
                                      {"keys", t::boolean(), false, ""},
                                      {"camera", t::boolean(), false, ""},
                                      {"camera_device", opt(t::string()), false, ""},
                                      {"camera_width", opt(t::f64()), false, ""},
                                      {"camera_size", t::string(), false, ""},
                                      {"camera_shape", t::string(), false, ""},
                                      {"camera_spot", opt(pair()), false, ""},
                                      {"microphone", opt(t::string()), false, ""},
                                      {"mic_off", t::boolean(), false, ""},
                                      {"fps", t::u32(), false, ""},
                                      {"half_size", t::boolean(), false, ""}}));
  types.define(commands::record_type(
      "Device", " A microphone or a camera that can be recorded from.",
      {{"id", t::string(), false, " What the recorder is given to choose it."},
       {"name", t::string(), false, ""},
       {"usual", t::boolean(), false, " The one the system uses when none is chosen."}}));
  types.define(commands::record_type("Devices", " What can be recorded from besides the screen.",
                                     {{"microphones", t::list(t::named("Device")), false, ""},
                                      {"cameras", t::list(t::named("Device")), false, ""}}));
  types.define(commands::record_type("InkMark", " A finished stroke's box in the ink window's points.",
                                     {{"id", t::u32(), false, ""},
                                      {"x1", t::f64(), false, ""},
                                      {"y1", t::f64(), false, ""},
                                      {"x2", t::f64(), false, ""},
                                      {"y2", t::f64(), false, ""},
                                      {"drawn_ms", t::f64(), false, ""}}));
}

}  // namespace pravik::recording
