// The records that page events carry and that more than one place sends. Each has one member
// listing (`each`) that writes the payload (`event_payload`) and describes it for the page event
// table (`describe_event_record`, used by page_events.cpp), so what is sent and what the pages are
// told they get cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "app/commands/registry.h"

namespace pravik::commands {

struct StoryShotAdded {
  static constexpr const char* kName = "StoryShotAdded";
  static constexpr const char* kDoc = "A screenshot joined the open dictation.";
  std::uint64_t session_id = 0;
  std::uint32_t n = 0;
  std::string image;
  std::string thumb;
  std::optional<bool> drawn;  // sent only for the marker's shots
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("sessionId", r.session_id);
    io.req("n", r.n);
    io.req("image", r.image);
    io.req("thumb", r.thumb);
    io.opt("drawn", r.drawn, "Drawn with the marker.");
  }
};

struct JobState {
  static constexpr const char* kName = "JobState";
  static constexpr const char* kDoc = "How a recording's transcript or guide is coming on.";
  std::string path;
  std::string state;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("path", r.path);
    io.req("state", r.state, "\"working\", \"done\" or \"failed\".");
  }
};

struct ScreenBox {
  static constexpr const char* kName = "ScreenBox";
  static constexpr const char* kDoc = "A rectangle in the window's own pixels.";
  double x = 0, y = 0, width = 0, height = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("x", r.x);
    io.req("y", r.y);
    io.req("width", r.width);
    io.req("height", r.height);
  }
};

struct PointerInside {
  static constexpr const char* kName = "PointerInside";
  static constexpr const char* kDoc = "Whether the pointer is over the window's zone.";
  bool inside = false;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("inside", r.inside);
  }
};

struct ShellGo {
  static constexpr const char* kName = "ShellGo";
  static constexpr const char* kDoc =
      "The main window is asked to show a page and, for some, one of its items.";
  std::string route;
  std::optional<std::string> item;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("route", r.route);
    io.req("item", r.item);
  }
};

struct WorkingNotice {
  static constexpr const char* kName = "WorkingNotice";
  static constexpr const char* kDoc =
      "What the pill says while a dictation is being made, and with which model.";
  std::string kind;
  std::string model;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("kind", r.kind);
    io.req("model", r.model);
  }
};

struct ModelFailure {
  static constexpr const char* kName = "ModelFailure";
  static constexpr const char* kDoc = "A model's download or unpacking failed, and why.";
  std::string model_id;
  std::string error;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("model_id", r.model_id);
    io.req("error", r.error);
  }
};

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

class EventWriter {
 public:
  Json out = Json::object();
  template <class T>
  void req(const char* key, const T& value, const char* = "") {
    out[key] = value_of(value);
  }
  template <class T>
  void opt(const char* key, const std::optional<T>& value, const char* = "") {
    if (value) out[key] = value_of(*value);
  }

 private:
  template <class T>
  static Json value_of(const T& value) {
    if constexpr (IsOptional<T>::value)
      return value ? Json(*value) : Json(nullptr);
    else
      return Json(value);
  }
};

template <class T>
TypeDesc event_type_of() {
  if constexpr (IsOptional<T>::value)
    return t::nullable(event_type_of<typename T::value_type>());
  else if constexpr (std::is_same_v<T, bool>)
    return t::boolean();
  else if constexpr (std::is_same_v<T, std::string>)
    return t::string();
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return t::u32();
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return t::u64();
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return t::i32();
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return t::i64();
  else {
    static_assert(std::is_same_v<T, double>, "an event record member of a type the table cannot describe");
    return t::f64();
  }
}

class EventDescriber {
 public:
  std::vector<RecordField> fields;
  template <class T>
  void req(const char* key, const T&, const char* doc = "") {
    fields.push_back(RecordField{key, event_type_of<T>(), false, doc});
  }
  template <class T>
  void opt(const char* key, const std::optional<T>&, const char* doc = "") {
    fields.push_back(RecordField{key, event_type_of<T>(), true, doc});
  }
};

}  // namespace detail

template <class R>
Json event_payload(const R& record) {
  detail::EventWriter w;
  R::each(w, record);
  return std::move(w.out);
}

template <class R>
NamedType describe_event_record() {
  detail::EventDescriber d;
  const R blank{};
  R::each(d, blank);
  NamedType n;
  n.key = {R::kName, type_hash(R::kName)};
  n.doc = R::kDoc;
  n.kind = NamedType::Kind::record;
  n.fields = std::move(d.fields);
  return n;
}

}  // namespace pravik::commands
