// The records that page events carry (and the command answers that are the same record). Each has
// one member listing (`each`) that writes the payload (`event_payload`) and describes it for the
// page bindings (`describe_event_record`, used by page_events.cpp), so what is sent and what the
// pages are told they get cannot drift apart: a changed member makes the checked-in bindings stale.
// A tagged record (`kTag`) holds one of several listings in `value`; its payload is that listing's
// members beside the tag, whose word is the listing's `kName`. A record tagged by its enumeration
// member `kind` lists, for each word, the members sent beside it (`each_of`).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/commands/registry.h"
#include "base/log.h"

namespace pravik::commands {

// The words of an enumeration a record member may hold, which the pages get as a string: a
// specialisation names the type (`kName`) and lists the words in the enumeration's order (`kWords`);
// it may say what the type is (`kDoc`) and what each word means (`kDocs`, in the same order).
template <class E>
struct EventWords;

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

struct DownloadRetry {
  static constexpr const char* kName = "DownloadRetry";
  static constexpr const char* kDoc = "A download's attempt failed; the next one starts after a wait.";
  std::string model_id;
  std::uint32_t attempt = 0;
  std::uint32_t attempts = 0;
  std::string error;
  std::uint64_t wait_ms = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("model_id", r.model_id);
    io.req("attempt", r.attempt, "The attempt that failed, counted from 1.");
    io.req("attempts", r.attempts, "How many attempts there are in all.");
    io.req("error", r.error, "Why it failed.");
    io.req("wait_ms", r.wait_ms, "The wait before the next attempt.");
  }
};

enum class StreamPhase { listening, working };
template <>
struct EventWords<StreamPhase> {
  static constexpr const char* kName = "StreamPhase";
  static constexpr std::array<const char*, 2> kWords = {"listening", "working"};
};

enum class StreamWorkKind { transcribing, polishing };
template <>
struct EventWords<StreamWorkKind> {
  static constexpr const char* kName = "StreamWorkKind";
  static constexpr std::array<const char*, 2> kWords = {"transcribing", "polishing"};
};

struct StreamPhaseEvent {
  static constexpr const char* kName = "StreamPhaseEvent";
  static constexpr const char* kDoc = "";
  StreamPhase phase = StreamPhase::listening;
  std::optional<StreamWorkKind> kind;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("phase", r.phase);
    io.opt("kind", r.kind, "Present only while the phase is working.");
  }
};

// A change of the history. `Entry` is the history's own record, which its owner describes and
// writes; the description here needs only its name (`kTypeName`).
template <class Entry>
struct HistoryUpdate {
  static constexpr const char* kName = "HistoryUpdatePayload";
  static constexpr const char* kDoc = "";
  static constexpr const char* kTag = "action";
  struct Added {
    static constexpr const char* kName = "added";
    Entry entry;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("entry", r.entry);
    }
  };
  struct Updated {
    static constexpr const char* kName = "updated";
    Entry entry;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("entry", r.entry);
    }
  };
  struct Deleted {
    static constexpr const char* kName = "deleted";
    std::int64_t id = 0;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("id", r.id);
    }
  };
  struct Toggled {
    static constexpr const char* kName = "toggled";
    std::int64_t id = 0;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("id", r.id);
    }
  };
  std::variant<Added, Updated, Deleted, Toggled> value;

  static HistoryUpdate added(Entry e) { return {Added{std::move(e)}}; }
  static HistoryUpdate updated(Entry e) { return {Updated{std::move(e)}}; }
  static HistoryUpdate deleted(std::int64_t id) { return {Deleted{id}}; }
  static HistoryUpdate toggled(std::int64_t id) { return {Toggled{id}}; }
};

struct SettingsChanged {
  static constexpr const char* kName = "SettingsChanged";
  static constexpr const char* kDoc = "Which setting changed; `value` is its new value where one is sent.";
  std::string setting;
  std::optional<nlohmann::ordered_json> value;
  std::optional<std::vector<std::string>> reset_bindings;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("setting", r.setting);
    io.opt("value", r.value);
    io.opt("reset_bindings", r.reset_bindings, "The shortcuts a keyboard change had to put back.");
  }
};

struct RecordingError {
  static constexpr const char* kName = "RecordingError";
  static constexpr const char* kDoc = "A dictation could not start; `error_type` sorts the reason.";
  std::string error_type;
  std::string detail;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("error_type", r.error_type);
    io.req("detail", r.detail);
  }
};

// One piece of a practice dictation: a screenshot, a copied text, or the words between them.
struct PracticePiece {
  static constexpr const char* kName = "PracticePiece";
  static constexpr const char* kDoc = "One piece of a practice dictation, in the order it was made.";
  static constexpr const char* kTag = "kind";
  struct Screenshot {
    static constexpr const char* kName = "screenshot";
    std::uint32_t n = 0;
    std::string image;
    std::string thumb;
    bool drawn = false;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("n", r.n);
      io.req("image", r.image);
      io.req("thumb", r.thumb);
      io.req("drawn", r.drawn);
    }
  };
  struct Text {
    static constexpr const char* kName = "text";
    std::uint64_t id = 0;
    std::string text;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("id", r.id);
      io.req("text", r.text);
    }
  };
  struct Words {
    static constexpr const char* kName = "words";
    std::string text;
    template <class Io, class R>
    static void each(Io& io, R& r) {
      io.req("text", r.text);
    }
  };
  std::variant<Screenshot, Text, Words> value;
};

// Payloads written already through a listing (`R`), kept as the array of them: the practice
// pieces are put in order and searched as written records before they are sent.
template <class R>
struct WrittenList {
  using Record = R;
  Json items = Json::array();
};

// The fixed arrays a few events carry (`kTuple`): their listings name the items in order.
struct StoryShotRemoved {
  static constexpr bool kTuple = true;
  std::uint64_t session_id = 0;
  std::uint32_t n = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.item(r.session_id);
    io.item(r.n);
  }
};

struct StoryTextRemoved {
  static constexpr bool kTuple = true;
  std::uint64_t session_id = 0;
  std::uint64_t id = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.item(r.session_id);
    io.item(r.id);
  }
};

// A practice recording began or ended; an end a key made says whether the key was held through it.
struct PracticeRecording {
  static constexpr bool kTuple = true;
  std::uint32_t token = 0;
  bool recording = false;
  std::optional<bool> held;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.item(r.token);
    io.item(r.recording);
    io.last(r.held);
  }
};

// A practice dictation's result; nothing heard: an empty text and no pieces.
struct PracticeDictation {
  static constexpr bool kTuple = true;
  std::uint32_t token = 0;
  std::string text;
  std::optional<WrittenList<PracticePiece>> pieces;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.item(r.token);
    io.item(r.text);
    io.last(r.pieces);
  }
};

// A practice capture was added or taken out (`change`), with the pieces now.
struct PracticeAdded {
  static constexpr bool kTuple = true;
  std::uint32_t token = 0;
  std::string change;
  WrittenList<PracticePiece> pieces;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.item(r.token);
    io.item(r.change);
    io.item(r.pieces);
  }
};

// The model's state: sent by the transcription manager and by a selection that loads nothing.
struct ModelStateEvent {
  static constexpr const char* kName = "ModelStateEvent";
  static constexpr const char* kDoc = "A model was loaded, unloaded, chosen or failed to load.";
  std::string event_type;
  std::optional<std::string> model_id;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("event_type", r.event_type);
    io.req("model_id", r.model_id);
    io.req("model_name", r.model_name);
    io.req("error", r.error);
  }
};

struct PageLogRecord {
  static constexpr const char* kName = "PageLogRecord";
  static constexpr const char* kDoc = "One line of the application's log; `level` counts from 1 (error).";
  std::int32_t level = 0;
  std::string message;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("level", r.level);
    io.req("message", r.message);
  }
  // The page form of a log record: its level as error 1 .. trace 5, and its message with its target.
  static PageLogRecord of(const log::Record& r) {
    return {static_cast<std::int32_t>(r.level), "[" + std::string(r.target) + "] " + std::string(r.message)};
  }
};

namespace detail {

template <class T>
concept Worded = requires {
  EventWords<T>::kName;
};
template <class T>
concept WordTagged = requires(const T& r) {
  T::kTag;
  EventWords<std::decay_t<decltype(r.kind)>>::kName;
};
// Tagged by which listing of several `value` holds.
template <class T>
concept Tagged = requires {
  T::kTag;
}
&&!WordTagged<T>;
// A payload that is one value (`value`) under a name of its own rather than a record of members.
template <class T>
concept Aliased = requires {
  T::kAlias;
};
// A payload that is a fixed array: its listing names its items in order, the last perhaps optional.
template <class T>
concept Positional = requires {
  T::kTuple;
};
// A record with its own member listing, described and written by it wherever it is a member.
template <class T>
concept Listed = requires {
  T::kName;
  T::kDoc;
};
// A subsystem's own record, which its owner describes under `kTypeName` and writes with `to_json`.
template <class T>
concept Owned = requires {
  T::kTypeName;
};
template <class T>
concept AnyJson = std::is_same_v<T, nlohmann::json> || std::is_same_v<T, nlohmann::ordered_json>;

template <class T>
struct IsWritten : std::false_type {};
template <class R>
struct IsWritten<WrittenList<R>> : std::true_type {};

template <class J, class R>
J write_listed(const R& record);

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

  template <class T>
  static J value_of(const T& value) {
    if constexpr (IsOptional<T>::value)
      return value ? value_of(*value) : J(nullptr);
    else if constexpr (Worded<T>)
      return J(EventWords<T>::kWords[static_cast<std::size_t>(value)]);
    else if constexpr (IsWritten<T>::value)
      return J(value.items);
    else if constexpr (std::is_same_v<T, std::filesystem::path>)
      return J(value.string());
    else if constexpr (IsVector<T>::value) {
      J list = J::array();
      for (const auto& item : value) list.push_back(value_of(item));
      return list;
    } else if constexpr (Listed<T>)
      return write_listed<J>(value);
    else if constexpr (Owned<T> && requires {
                         { to_json(value) } -> std::same_as<J>;
                       })
      return to_json(value);  // the owner's own form of its record, in its member order
    else
      return J(value);
  }
};

// Writes a positional listing's items into an array; an absent optional last item is left out.
template <class J>
class TupleWriter {
 public:
  J out = J::array();
  template <class T>
  void item(const T& value) {
    out.push_back(EventWriter<J>::value_of(value));
  }
  template <class T>
  void last(const std::optional<T>& value) {
    if (value) out.push_back(EventWriter<J>::value_of(*value));
  }
};

template <class J, class R>
J write_listed(const R& record) {
  if constexpr (Aliased<R>) {
    return EventWriter<J>::value_of(record.value);
  } else if constexpr (Positional<R>) {
    TupleWriter<J> w;
    R::each(w, record);
    return std::move(w.out);
  } else {
    EventWriter<J> w;
    if constexpr (WordTagged<R>) {
      using E = std::decay_t<decltype(record.kind)>;
      w.out[R::kTag] = EventWords<E>::kWords[static_cast<std::size_t>(record.kind)];
      R::each_of(record.kind, w, record);
    } else if constexpr (Tagged<R>) {
      std::visit(
          [&](const auto& listing) {
            using L = std::decay_t<decltype(listing)>;
            w.out[R::kTag] = L::kName;
            L::each(w, listing);
          },
          record.value);
    } else {
      R::each(w, record);
    }
    return std::move(w.out);
  }
}

template <class T>
TypeDesc event_type_of() {
  if constexpr (IsOptional<T>::value)
    return t::nullable(event_type_of<typename T::value_type>());
  else if constexpr (IsVector<T>::value)
    return t::list(event_type_of<typename T::value_type>());
  else if constexpr (IsWritten<T>::value)
    return t::list(t::named(T::Record::kName));
  else if constexpr (Worded<T>)
    return t::named(EventWords<T>::kName);
  else if constexpr (Listed<T>)
    return t::named(T::kName);
  else if constexpr (Owned<T>)
    return t::named(T::kTypeName);
  else if constexpr (AnyJson<T>)
    return t::named("JsonValue");
  else if constexpr (std::is_same_v<T, bool>)
    return t::boolean();
  else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::filesystem::path>)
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

// Describes a positional listing's items: one form with every item, and one without the last
// when it is optional.
class TupleDescriber {
 public:
  std::vector<TypeDesc> items;
  bool last_optional = false;
  template <class T>
  void item(const T&) {
    items.push_back(event_type_of<T>());
  }
  template <class T>
  void last(const std::optional<T>&) {
    items.push_back(event_type_of<T>());
    last_optional = true;
  }
};

template <class L>
std::vector<RecordField> fields_of() {
  EventDescriber d;
  const L blank{};
  L::each(d, blank);
  return std::move(d.fields);
}

template <class... L>
std::vector<VariantDesc> variants_of(const std::variant<L...>*) {
  return {VariantDesc{L::kName, "", fields_of<L>()}...};
}

// The forms of a record tagged by its enumeration member: each word with the members it lists.
template <class R>
std::vector<VariantDesc> word_variants_of() {
  using E = std::decay_t<decltype(R::kind)>;
  std::vector<VariantDesc> out;
  for (std::size_t i = 0; i < EventWords<E>::kWords.size(); ++i) {
    EventDescriber d;
    const R blank{};
    R::each_of(static_cast<E>(i), d, blank);
    out.push_back(VariantDesc{EventWords<E>::kWords[i], "", std::move(d.fields)});
  }
  return out;
}

}  // namespace detail

// The payload as the pages get it; `J` nlohmann::ordered_json keeps the listing's member order
// for writers whose output is also read in that order (a tagged record's tag comes first).
template <class R, class J = Json>
J event_payload(const R& record) {
  return detail::write_listed<J>(record);
}

// The description of a positional payload, which has no name of its own: the array of its items,
// or either array when its last item is optional.
template <class R>
requires detail::Positional<R> TypeDesc describe_event_tuple() {
  detail::TupleDescriber d;
  const R blank{};
  R::each(d, blank);
  if (!d.last_optional) return t::tuple(std::move(d.items));
  std::vector<TypeDesc> shorter(d.items.begin(), d.items.end() - 1);
  return t::one_of({t::tuple(std::move(shorter)), t::tuple(std::move(d.items))});
}

template <class R>
NamedType describe_event_record() {
  NamedType n;
  n.key = {R::kName, type_hash(R::kName)};
  n.doc = R::kDoc;
  if constexpr (detail::Aliased<R>) {
    n.kind = NamedType::Kind::alias;
    n.aliased = detail::event_type_of<decltype(R::value)>();
  } else if constexpr (detail::WordTagged<R>) {
    n.kind = NamedType::Kind::enumeration;
    n.tag = R::kTag;
    n.variants = detail::word_variants_of<R>();
  } else if constexpr (detail::Tagged<R>) {
    n.kind = NamedType::Kind::enumeration;
    n.tag = R::kTag;
    n.variants = detail::variants_of(static_cast<const decltype(R::value)*>(nullptr));
  } else {
    n.kind = NamedType::Kind::record;
    n.fields = detail::fields_of<R>();
  }
  return n;
}

// An enumeration of words (EventWords), as the pages get it: a union of its words.
template <class E>
NamedType describe_event_words() {
  NamedType n;
  n.key = {EventWords<E>::kName, type_hash(EventWords<E>::kName)};
  n.kind = NamedType::Kind::enumeration;
  if constexpr (requires { EventWords<E>::kDoc; }) n.doc = EventWords<E>::kDoc;
  for (std::size_t i = 0; i < EventWords<E>::kWords.size(); ++i) {
    std::string doc;
    if constexpr (requires { EventWords<E>::kDocs; }) doc = EventWords<E>::kDocs[i];
    n.variants.push_back(VariantDesc{EventWords<E>::kWords[i], std::move(doc), {}});
  }
  return n;
}

}  // namespace pravik::commands
