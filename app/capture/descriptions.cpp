// The capture pages' records described for the registry and the bindings generator, in a library of
// their own so that the generator builds without the capture's desktop.
#include "app/capture/descriptions.h"

#include "app/capture/large.h"

namespace pravik::capture {

void describe_capture_types(commands::TypeTable& types) {
  namespace t = commands::t;
  types.define(commands::record_type(
      "EditorImage", " The screenshot an annotation editor shows.",
      {{"path", t::string(), false, " The picture's file; the page loads it through \"/capture-files/\"."},
       {"scale", t::f64(), false, " Screen pixels per point: the picture shows at pixels / scale."},
       {"story", t::boolean(), false, " Copy adds the picture to the dictation it was taken in."}}));
  types.define(commands::describe_event_record<LargeShot>());
  types.define(commands::enum_type("LabelSide", " Which side of the pill a tool's label is on.",
                                   {{"above", ""}, {"below", ""}}));
  types.define(commands::enum_type("MarkerTool", " The tool in hand while a dictation records.",
                                   {{"pointer", ""}, {"marker", ""}}));
  types.define(
      commands::record_type("StoryShot", " One screenshot of a finished dictation, as the history shows it.",
                            {{"n", t::u32(), false, " Its number in the dictation."},
                             {"image", t::string(), false, " The picture's file."},
                             {"thumb", t::string(), false,
                              " Its small picture's file, or the picture itself when none was made."}}));
}

}  // namespace pravik::capture
