// The records that page events carry (and the command answers that are the same record). Each has
// one member listing (`each`) that writes the payload (`event_payload`) and describes it for the
// page bindings (`describe_event_record`, used by page_events.cpp), so what is sent and what the
// pages are told they get cannot drift apart: a changed member makes the checked-in bindings stale.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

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

struct StoryPointer {
  static constexpr const char* kName = "StoryPointer";
  static constexpr const char* kDoc = "The pointer within the pill's window; -1, -1 while outside.";
  double x = 0, y = 0, width = 0, height = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("x", r.x);
    io.req("y", r.y);
    io.req("width", r.width);
    io.req("height", r.height);
  }
};

struct StoryTextAdded {
  static constexpr const char* kName = "StoryTextAdded";
  static constexpr const char* kDoc = "Copied text joined the open dictation.";
  std::uint64_t session_id = 0;
  std::uint64_t id = 0;
  std::string text;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("sessionId", r.session_id);
    io.req("id", r.id);
    io.req("text", r.text);
  }
};

// The marker's state: the story-marker event and the story_ink_state answer.
struct StoryInkMode {
  static constexpr const char* kName = "StoryInkMode";
  static constexpr const char* kDoc = "What the marker's ink window is doing.";
  std::string phase;
  std::uint64_t sheet = 0;
  std::uint64_t shots = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("phase", r.phase, "\"off\", \"drawing\", \"shooting\" or \"fading\".");
    io.req("sheet", r.sheet, "A new sheet: the page clears what it had.");
    io.req("shots", r.shots, "How many shots the dictation has now.");
  }
};

// The recording's ink: the video-ink-mode event and the video_ink_state answer.
struct InkMode {
  static constexpr const char* kName = "InkMode";
  static constexpr const char* kDoc = "What the ink page needs to draw.";
  std::uint64_t take = 0;
  bool on = false;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("take", r.take, "Which recording.");
    io.req("on", r.on, "A press draws.");
  }
};

struct BaseUrlChanged {
  static constexpr const char* kName = "BaseUrlChanged";
  static constexpr const char* kDoc = "The custom provider's address changed; its key now goes to `current`.";
  std::string provider_id;
  std::string previous;
  std::string current;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("providerId", r.provider_id);
    io.req("previous", r.previous);
    io.req("current", r.current);
  }
};

struct KeyEventPayload {
  static constexpr const char* kName = "KeyEventPayload";
  static constexpr const char* kDoc = "One key change seen while a shortcut is being captured.";
  std::vector<std::string> modifiers;
  std::optional<std::string> key;
  bool is_key_down = false;
  std::string hotkey_string;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("modifiers", r.modifiers, "Held modifiers: \"ctrl\", \"alt\", \"shift\", \"super\", \"fn\".");
    io.req("key", r.key);
    io.req("is_key_down", r.is_key_down);
    io.req("hotkey_string", r.hotkey_string,
           "The combination so far in the shortcut notation; empty for none.");
  }
};

struct StreamTextEvent {
  static constexpr const char* kName = "StreamTextEvent";
  static constexpr const char* kDoc = "";
  std::string committed;
  std::string tentative;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("committed", r.committed, "The settled start of the live text; it only grows.");
    io.req("tentative", r.tentative, "The rest, which may still change.");
  }
};

struct DownloadProgress {
  static constexpr const char* kName = "DownloadProgress";
  static constexpr const char* kDoc = "";
  std::string model_id;
  std::uint64_t downloaded = 0;
  std::uint64_t total = 0;
  double percentage = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("model_id", r.model_id);
    io.req("downloaded", r.downloaded);
    io.req("total", r.total);
    io.req("percentage", r.percentage);
  }
};

namespace detail {

template <class J>
class EventWriter {
 public:
  J out = J::object();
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
  static J value_of(const T& value) {
    if constexpr (is_optional<T>::value)
      return value ? J(*value) : J(nullptr);
    else
      return J(value);
  }
};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

template <class T>
TypeDesc event_type_of() {
  if constexpr (is_optional<T>::value)
    return t::nullable(event_type_of<typename T::value_type>());
  else if constexpr (IsVector<T>::value)
    return t::list(event_type_of<typename T::value_type>());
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

// The payload as the pages get it; `J` nlohmann::ordered_json keeps the listing's member order
// for writers whose output is also read in that order.
template <class R, class J = Json>
J event_payload(const R& record) {
  detail::EventWriter<J> w;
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
