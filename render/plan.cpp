// Reading and writing the render plan through the shared record listing; see plan.h.
#include "render/plan.h"

#include "render/json_record_internal.h"

namespace pravik::render::detail {

template <>
struct Fields<BlobPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("x", r.x);
    io.req("y", r.y);
    io.req("rx", r.rx);
    io.req("ry", r.ry);
    io.req("color", r.color);
  }
};

template <>
struct Fields<BackgroundPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("kind", r.kind);
    io.opt("colors", r.colors);
    io.opt("angle", r.angle);
    io.opt("file", r.file);
    io.opt("blobs", r.blobs);
  }
};

template <>
struct Fields<ZoomPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("start", r.start);
    io.req("end", r.end);
    io.req("level", r.level);
    io.req("x", r.x);
    io.req("y", r.y);
    io.opt("follow", r.follow);
  }
};

template <>
struct Fields<ClipPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("start", r.start);
    io.req("end", r.end);
    io.opt("speed", r.speed);
  }
};

template <>
struct Fields<SoundPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.opt("microphone", r.microphone);
    io.opt("computer", r.computer);
    io.opt("mute", r.mute);
  }
};

template <>
struct Fields<CaptionWordPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("text", r.text);
    io.req("start", r.start);
  }
};

template <>
struct Fields<CaptionLinePlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("start", r.start);
    io.req("end", r.end);
    io.req("words", r.words);
  }
};

template <>
struct Fields<CaptionsPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.opt("size", r.size);
    io.opt("position", r.position);
    io.opt("highlight", r.highlight);
    io.opt("look", r.look);
    io.opt("color", r.color);
    io.opt("font", r.font);
    io.req("lines", r.lines);
  }
};

template <>
struct Fields<PointerPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.opt("size", r.size);
    io.opt("smooth", r.smooth);
  }
};

template <>
struct Fields<AreaPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("kind", r.kind);
    io.opt("start", r.start);
    io.opt("end", r.end);
    io.req("x", r.x);
    io.req("y", r.y);
    io.req("width", r.width);
    io.req("height", r.height);
    io.opt("amount", r.amount);
    io.opt("darkness", r.darkness);
  }
};

template <>
struct Fields<TextPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.opt("kind", r.kind);
    io.req("text", r.text);
    io.opt("look", r.look);
    io.opt("start", r.start);
    io.opt("end", r.end);
    io.opt("x", r.x);
    io.opt("y", r.y);
    io.opt("size", r.size);
  }
};

template <>
struct Fields<KeysPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.opt("size", r.size);
  }
};

template <>
struct Fields<CameraPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("file", r.file);
    io.opt("shape", r.shape);
    io.opt("size", r.size);
    io.opt("corner", r.corner);
    io.opt("x", r.x);
    io.opt("y", r.y);
    io.opt("mirror", r.mirror);
  }
};

template <>
struct Fields<RenderPlan> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("input", r.input);
    io.opt("output", r.output);
    io.opt("events", r.events);
    io.opt("background", r.background);
    io.opt("padding", r.padding);
    io.opt("cornerRadius", r.corner_radius);
    io.opt("shadow", r.shadow);
    io.opt("follow", r.follow);
    io.opt("ripples", r.ripples);
    io.opt("zooms", r.zooms);
    io.opt("clips", r.clips);
    io.opt("motionBlur", r.motion_blur);
    io.opt("systemSound", r.system_sound);
    io.opt("sound", r.sound);
    io.opt("captions", r.captions);
    io.opt("pointer", r.pointer);
    io.opt("clean", r.clean);
    io.opt("areas", r.areas);
    io.opt("texts", r.texts);
    io.opt("keys", r.keys);
    io.opt("camera", r.camera);
    io.opt("shape", r.shape);
    io.opt("size", r.size);
    io.opt("format", r.format);
    io.opt("maxWidth", r.max_width);
    io.opt("fps", r.fps);
  }
};

}  // namespace pravik::render::detail

namespace pravik::render {

Result<RenderPlan> read_render_plan(std::string_view text) {
  auto json = detail::parse_json(text);
  RenderPlan plan;
  if (json.is_discarded() || !detail::Reader::read(json, plan)) return make_error(kPlanUnreadable);
  return plan;
}

std::string write_render_plan(const RenderPlan& plan) {
  return detail::Writer::write(plan).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pravik::render
