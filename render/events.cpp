// Reading and writing the events file through the shared record listing; see events.h.
#include "render/events.h"

#include "base/placed_file.h"
#include "render/json_record_internal.h"

namespace pravik::render::detail {

template <>
struct Fields<PointerShape> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("width", r.width);
    io.req("height", r.height);
    io.req("hotX", r.hot_x);
    io.req("hotY", r.hot_y);
    io.req("png", r.png);
  }
};

template <>
struct Fields<KeyNote> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("t", r.t);
    io.req("label", r.label);
  }
};

template <>
struct Fields<EventsFile> {
  template <class Io, class R>
  static void each(Io& io, R& r) {
    if constexpr (std::is_const_v<R>) {
      std::optional<WholeNumber> version;
      if (r.version) version = WholeNumber{*r.version};
      io.opt("version", version);
    } else {
      std::optional<WholeNumber> version;
      io.opt("version", version);
      if (version) r.version = version->value;
    }
    io.opt("width", r.width);
    io.opt("height", r.height);
    io.opt("duration", r.duration);
    io.opt("scale", r.scale);
    io.opt("cursor", r.cursor);
    io.opt("clicks", r.clicks);
    io.opt("releases", r.releases);
    io.opt("pointers", r.pointers);
    io.opt("pointer", r.pointer);
    io.opt("keys", r.keys);
    io.opt("camera", r.camera);
  }
};

}  // namespace pravik::render::detail

namespace pravik::render {

std::optional<EventsFile> parse_events_file(std::string_view text) {
  auto json = detail::parse_json(text);
  EventsFile events;
  if (json.is_discarded() || !detail::Reader::read(json, events)) return std::nullopt;
  return events;
}

std::optional<EventsFile> read_events_file(const std::string& path) {
  auto text = read_placed_file(path, kMaxEventsFileBytes);
  if (!text) return std::nullopt;
  return parse_events_file(*text);
}

std::string write_events_file(const EventsFile& events) {
  return detail::Writer::write(events).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace pravik::render
