// The recording session's page records, described for the registry and the bindings generator.
#include "app/recording/descriptions.h"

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
  commands::NamedType warning;
  warning.key = {"BarWarning", commands::type_hash("BarWarning")};
  warning.doc = " What threatens the recording, the most pressing first.";
  warning.kind = commands::NamedType::Kind::enumeration;
  warning.tag = "kind";
  warning.variants = {{"restarting", "", {}},
                      {"recovered", "", {{"missing", t::f64(), false, ""}}},
                      {"micSilent", "", {}},
                      {"lowDisk", "", {}},
                      {"started", "", {}}};
  types.define(warning);
  types.define(commands::record_type("BarInk", " The pen on the bar.",
                                     {{"can", t::boolean(), false, ""},
                                      {"on", t::boolean(), false, ""},
                                      {"hold", t::boolean(), false, ""},
                                      {"explain", t::boolean(), false, ""},
                                      {"shots", t::u32(), false, ""},
                                      {"thumbs", t::list(t::string()), false, ""}}));
  types.define(
      commands::record_type("BarTakes", " The takes that could be thrown away, while paused.",
                            {{"count", t::u32(), false, ""}, {"last_seconds", t::f64(), false, ""}}));
  types.define(commands::record_type("BarState", " What the control bar shows.",
                                     {{"phase", t::string(), false, ""},
                                      {"elapsed_ms", t::u64(), false, ""},
                                      {"warning", t::nullable(t::named("BarWarning")), false, ""},
                                      {"ink", t::named("BarInk"), false, ""},
                                      {"takes", t::named("BarTakes"), false, ""},
                                      {"resuming", t::boolean(), false, ""},
                                      {"escaping", t::boolean(), false, ""}}));
}

}  // namespace pravik::recording
