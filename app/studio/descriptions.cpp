// The editor's page records, described on their own so that the bindings generator builds without
// the editor's desktop.
#include "app/studio/descriptions.h"

#include "app/studio/card_info.h"

namespace pravik::studio {

namespace t = commands::t;

namespace {

commands::RecordField field(const char* name, commands::TypeDesc type, std::string doc = "") {
  return {name, std::move(type), false, std::move(doc)};
}
// A key the writer leaves out when it has no value, and the reader takes as absent.
commands::RecordField maybe(const char* name, commands::TypeDesc type, std::string doc = "") {
  return {name, t::nullable(std::move(type)), true, std::move(doc)};
}
commands::TypeDesc opt(commands::TypeDesc type) {
  return t::nullable(std::move(type));
}

}  // namespace

void describe_studio_types(commands::TypeTable& types) {
  using commands::record_type;
  types.define(
      record_type("ZoomSpec", " A zoom in seconds of the recording, on a point of its picture.",
                  {field("start", t::f64()), field("end", t::f64()), field("level", t::f64()),
                   field("x", t::f64()), field("y", t::f64()),
                   maybe("follow", t::boolean(), " Follow the pointer; absent: the edit's own choice.")}));
  types.define(record_type("StudioClip", " A kept stretch of the recording and how fast it plays.",
                           {field("start", t::f64()), field("end", t::f64()), field("speed", t::f64())}));
  types.define(record_type("StudioPointer", " The drawn pointer.",
                           {field("size", t::f64()), field("smooth", t::boolean())}));
  types.define(
      record_type("StudioSound", " The sound levels, in decibels.",
                  {field("microphone", t::f64()), field("computer", t::f64()), field("mute", t::boolean())}));
  types.define(record_type(
      "StudioCaptions", " How the captions look.",
      {field("size", t::f64()), field("position", t::string()), field("highlight", t::boolean()),
       field("look", t::string()), field("color", opt(t::string())), field("font", opt(t::string()))}));
  types.define(
      record_type("StudioArea", " A blurred, pixelated or spotlighted area, in parts of the picture.",
                  {field("kind", t::string()), maybe("start", t::f64()), maybe("end", t::f64()),
                   field("x", t::f64()), field("y", t::f64()), field("width", t::f64()),
                   field("height", t::f64()), field("amount", t::f64()), field("darkness", t::f64())}));
  types.define(record_type("StudioText", " A title or label over the picture.",
                           {field("kind", t::string()), field("text", t::string()),
                            field("look", t::string()), maybe("start", t::f64()), maybe("end", t::f64()),
                            field("x", t::f64()), field("y", t::f64()), field("size", t::f64())}));
  types.define(record_type("StudioKeys", " The labels of the keys pressed.", {field("size", t::f64())}));
  types.define(
      record_type("StudioCamera", " The face camera's picture.",
                  {field("shape", t::string()), field("size", t::f64()), field("corner", t::string()),
                   field("mirror", t::boolean()), field("x", opt(t::f64())), field("y", opt(t::f64()))}));
  types.define(record_type("StudioCorrection", " A word of the transcript put right, by its place.",
                           {field("index", t::u64()), field("from", t::string()), field("to", t::string())}));
  types.define(record_type("StudioBlob", " One soft patch of colour of a mesh backdrop.",
                           {field("x", t::f64()), field("y", t::f64()), field("rx", t::f64()),
                            field("ry", t::f64()), field("color", t::string())}));
  types.define(record_type("StudioExportSpec",
                           " The whole edit of a recording, as saved beside it and sent to the preview.",
                           {field("background_kind", t::string()),
                            field("background_colors", t::list(t::string())),
                            field("background_angle", t::f64()),
                            field("padding", t::f64()),
                            field("corner_radius", t::f64()),
                            field("shadow", t::f64()),
                            field("follow", t::boolean()),
                            field("ripples", t::boolean()),
                            field("zooms", t::list(t::named("ZoomSpec"))),
                            field("clips", t::list(t::named("StudioClip"))),
                            field("pointer", opt(t::named("StudioPointer"))),
                            field("sound", opt(t::named("StudioSound"))),
                            field("captions", opt(t::named("StudioCaptions"))),
                            field("areas", t::list(t::named("StudioArea"))),
                            field("texts", t::list(t::named("StudioText"))),
                            field("shape", opt(t::string())),
                            field("keys", opt(t::named("StudioKeys"))),
                            field("camera", opt(t::named("StudioCamera"))),
                            field("corrections", t::list(t::named("StudioCorrection"))),
                            field("struck", t::list(t::array(t::f64(), 2)),
                                  " Stretches of the transcript struck out, in seconds."),
                            field("background_file", opt(t::string())),
                            field("background_blobs", opt(t::list(t::named("StudioBlob"))))}));
  types.define(
      record_type("StudioVersion", " An edit set aside earlier, and whether there is one before it.",
                  {field("style", t::named("StudioExportSpec")), field("has_earlier_edit", t::boolean())}));
  types.define(
      record_type("StudioWallpaper", " A backdrop picture and its small copy.",
                  {field("name", t::string()), field("path", t::string()), field("thumb", t::string())}));
  types.define(record_type(
      "StudioExportOptions", " How the finished video is written.",
      {field("format", t::string(), " \"mp4\" or \"gif\"."),
       maybe("size", t::f64(), " The most pixels on the picture's shorter side; absent: full size.")}));
  types.define(record_type(
      "CameraPlace", " Where the camera bubble was over the recording.",
      {field("x", t::f64()), field("y", t::f64()), field("size", t::f64()), field("shape", t::string())}));
  types.define(record_type("CaptionWord", " A word of a caption line, from its start in seconds.",
                           {field("text", t::string()), field("start", t::f64())}));
  types.define(record_type(
      "CaptionLine", " One caption line, in seconds.",
      {field("start", t::f64()), field("end", t::f64()), field("words", t::list(t::named("CaptionWord")))}));
  types.define(
      record_type("StudioWord", " A timed word of the transcript, in seconds.",
                  {field("text", t::string()), field("start", t::f64()), field("end", opt(t::f64()))}));
  types.define(record_type(
      "StudioData", " What the editor needs of its recording when it opens.",
      {field("path", t::string()),
       field("duration", t::f64()),
       field("width", t::f64()),
       field("height", t::f64()),
       field("cursor", t::list(t::array(t::f64(), 3)), " Pointer places as [seconds, x, y]."),
       field("clicks", t::list(t::array(t::f64(), 3)), " Clicks as [seconds, x, y]."),
       field("zooms", t::list(t::named("ZoomSpec")), " The first zooms, one for each burst of clicks."),
       field("saved", opt(t::named("StudioExportSpec")), " The edit saved beside the recording."),
       field("can_draw_pointer", t::boolean()),
       field("has_computer_sound", t::boolean()),
       field("has_keys", t::boolean()),
       field("has_camera", t::boolean()),
       field("camera_place", opt(t::named("CameraPlace"))),
       field("captions", t::list(t::named("CaptionLine"))),
       field("words", t::list(t::named("StudioWord"))),
       field("transcribing", t::boolean(), " The transcript is still being written."),
       field("instant", t::boolean()),
       field("camera_filmed", t::boolean()),
       field("has_earlier_edit", t::boolean()),
       field("exporting", t::boolean())}));
  // The payloads of the export's events.
  types.define(commands::describe_event_record<StudioExportProgress>());
  types.define(commands::describe_event_record<StudioExportDone>());
}

}  // namespace pravik::studio
