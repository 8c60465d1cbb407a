// The page command registry: every command a page may call, written down once as data (name,
// argument keys and types, result form, where it runs, what the shell supplies), and the bodies that
// answer them. The command table fills it with every command answering "not available in this
// build"; each subsystem then replaces its own entries from its own folder with one
// register_<area>_commands(CommandRegistry&) call that binds plain typed functions:
//
//   Result<BindingResponse> change_binding(const std::string& id, const std::string& binding);
//   void register_shortcut_commands(CommandRegistry& r) { r.bind("change_binding", &change_binding); }
//
// A body's parameters are, in any order: page values (matched to the table's arguments in order),
// `CommandContext&` (the call's context), `State<T>` (managed state, looked up by type) and
// `CallingWindow` (the window that called). It returns void, T, Result<T> or Status. Page values are
// decoded strictly (a text is never a truth value, -1 is never a uint32); records and enums are read
// with nlohmann from_json, which must throw for unknown words. The dispatcher (dispatcher.h) runs
// calls against this registry.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/call_outcome.h"
#include "base/result.h"

namespace pravik::commands {

using Json = nlohmann::json;

// The one crossing from a record built in its own member order (nlohmann::ordered_json: the headless
// output and the producers' tests read that order) into the registry's type, without going through
// text. Json sorts members by name, so the pages receive them sorted, as they always have.
inline Json page_json(const nlohmann::ordered_json& record) {
  return Json(record);
}

// ---------------------------------------------------------------------------------------------
// Type descriptions

enum class Prim { boolean, u16, u32, u64, size, i32, i64, f32, f64, string };

struct TypeDesc {
  // tuple and one_of serve the event payloads, a few of which are fixed arrays of mixed members
  // or have two forms.
  enum class Kind { primitive, nullable, list, fixed_list, map, unit, named, tuple, one_of };
  Kind kind = Kind::unit;
  Prim prim = Prim::boolean;              // primitive
  std::shared_ptr<const TypeDesc> inner;  // nullable, list, fixed_list, map (the value type)
  std::size_t length = 0;                 // fixed_list
  std::string name;                       // named
  std::vector<TypeDesc> items;            // tuple (in order), one_of (the forms)

  // The table notation: "bool", "uint32?", "list<string>", "array<float64;2>", "map<string,T>",
  // "()", or the bare name of a named type; an event's "tuple<uint32,string>" or "one_of<string,T>"
  // is written the same way but is never read from a command table.
  std::string text() const;
  friend bool operator==(const TypeDesc& a, const TypeDesc& b);
};

namespace t {
TypeDesc prim(Prim p);
inline TypeDesc boolean() {
  return prim(Prim::boolean);
}
inline TypeDesc u16() {
  return prim(Prim::u16);
}
inline TypeDesc u32() {
  return prim(Prim::u32);
}
inline TypeDesc u64() {
  return prim(Prim::u64);
}
inline TypeDesc size() {
  return prim(Prim::size);
}
inline TypeDesc i32() {
  return prim(Prim::i32);
}
inline TypeDesc i64() {
  return prim(Prim::i64);
}
inline TypeDesc f32() {
  return prim(Prim::f32);
}
inline TypeDesc f64() {
  return prim(Prim::f64);
}
inline TypeDesc string() {
  return prim(Prim::string);
}
TypeDesc nullable(TypeDesc inner);
TypeDesc list(TypeDesc inner);
TypeDesc array(TypeDesc inner, std::size_t n);
TypeDesc map(TypeDesc value);
TypeDesc unit();
TypeDesc named(std::string name);
TypeDesc tuple(std::vector<TypeDesc> items);
TypeDesc one_of(std::vector<TypeDesc> forms);
}  // namespace t

// A named record or enum. Owners describe their types (fields, variants) with define(); until then a
// name reached by a signature stands in the table as a placeholder without fields.
struct RecordField {
  std::string name;  // as serialised
  TypeDesc type;
  bool optional = false;  // may be missing from the object (independent of nullable)
  std::string doc;
};
struct VariantDesc {
  std::string name;  // as serialised
  std::string doc;
  std::vector<RecordField> fields;  // empty: no payload
};
struct TypeKey {
  std::string name;
  std::uint64_t hash = 0;  // tells apart two declarations of one name
  friend auto operator<=>(const TypeKey&, const TypeKey&) = default;
};
struct NamedType {
  enum class Kind { placeholder, record, enumeration, alias };
  TypeKey key;
  std::string doc;
  Kind kind = Kind::placeholder;
  std::vector<RecordField> fields;    // record
  std::string tag;                    // enumeration: "" for external tagging, else the tag key
  std::vector<VariantDesc> variants;  // enumeration
  std::optional<TypeDesc> aliased;    // alias
};

class TypeTable {
 public:
  // Makes sure `name` is in the table (as a placeholder when new) and returns the reference.
  TypeDesc reference(const std::string& name);
  // Puts the full description in place; a second definition of a defined name is ignored.
  void define(NamedType type);
  const NamedType* find(const std::string& name) const;
  // Ordered by name, then hash; each type once.
  const std::map<TypeKey, NamedType>& types() const { return types_; }

 private:
  std::map<TypeKey, NamedType> types_;
};

std::uint64_t type_hash(std::string_view declared_name);

// The two shapes the owners describe most: a record, and an enumeration of words without payload
// ({word, doc} pairs).
NamedType record_type(const std::string& name, std::string doc, std::vector<RecordField> fields);
NamedType enum_type(const std::string& name, std::string doc,
                    std::vector<std::pair<std::string, std::string>> values);

// ---------------------------------------------------------------------------------------------
// Commands as data

enum class ResultForm {
  nothing,   // answers null and cannot fail
  value,     // always answers a value of `ok`
  fallible,  // answers `ok` or fails with an error text
};

struct ArgSpec {
  std::string name;  // snake_case parameter name
  std::string key;   // the payload key the page sends (lower camel case)
  TypeDesc type;
  bool optional() const { return type.kind == TypeDesc::Kind::nullable; }
};

struct CommandSpec {
  std::string name;
  std::string doc;
  bool is_async = false;  // runs as a task on the worker pool
  std::vector<ArgSpec> args;
  ResultForm result = ResultForm::nothing;
  TypeDesc ok;                      // value / fallible
  std::vector<std::string> states;  // managed state types the body takes, by type name
  bool takes_window = false;        // the body acts on the calling window
  int owner = 0;                    // the subsystem whose body answers it
};

// Checks a payload against a command's arguments by their descriptions alone (named types only need
// to be present); answers the same error text the typed decoding gives, or nothing when it fits.
std::optional<std::string> check_arguments(const CommandSpec& spec, const Json* payload);

// "session_id" -> "sessionId"; one-word names unchanged.
std::string camel_key(std::string_view snake);

// ---------------------------------------------------------------------------------------------
// Managed state and the call's context

class StateRegistry {
 public:
  // Registers one object per type for the life of the process; false when that type is managed
  // already (the first one stays).
  template <class T>
  bool manage(std::shared_ptr<T> object) {
    std::unique_lock lock(mutex_);
    return states_.emplace(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(object)))
        .second;
  }
  template <class T>
  std::shared_ptr<T> get() const {
    std::shared_lock lock(mutex_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// What the shell knows about the caller of one command.
struct CommandContext {
  std::string command;
  std::string window_label;  // the calling window's label; empty when the view has no window
  bool in_window = true;     // false for a web view that is not part of a web-view window
  StateRegistry* states = nullptr;
};

// A managed-state parameter of a body: the dispatcher fills it by type or refuses the call.
template <class T>
class State {
 public:
  State() = default;
  explicit State(std::shared_ptr<T> p) : p_(std::move(p)) {}
  T& operator*() const { return *p_; }
  T* operator->() const { return p_.get(); }
  const std::shared_ptr<T>& shared() const { return p_; }

 private:
  std::shared_ptr<T> p_;
};

// The calling-window parameter of a body.
struct CallingWindow {
  std::string label;
};

// One answer to the page: the result as JSON (null for nothing), or the error as a JSON string.
using Outcome = CallOutcome;

// A command's frame: decodes, runs and answers. `payload` is null when the call carried raw bytes.
using Handler = std::function<Outcome(const Json* payload, CommandContext& ctx)>;

// ---------------------------------------------------------------------------------------------
// Strict decoding and encoding of page values

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T>
struct IsStdArray : std::false_type {};
template <class T, std::size_t N>
struct IsStdArray<std::array<T, N>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T, class C, class A>
struct IsStringMap<std::map<std::string, T, C, A>> : std::true_type {};
template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<pravik::Result<T>> : std::true_type {};
template <class T>
struct ResultValue {
  using Type = T;
};
template <class T>
struct ResultValue<pravik::Result<T>> {
  using Type = T;
};
template <class T>
struct IsState : std::false_type {};
template <class T>
struct IsState<State<T>> : std::true_type {};

template <class T, class = void>
struct HasTypeName : std::false_type {};
template <class T>
struct HasTypeName<T, std::void_t<decltype(T::kTypeName)>> : std::true_type {};

std::string json_kind(const Json& j);
std::string int_name(bool is_signed, std::size_t bytes);

// Reads `j` as T; on failure returns nothing and sets `err` to the reader's message.
template <class T>
std::optional<T> decode(const Json& j, std::string& err) {
  if constexpr (std::is_same_v<T, Json>) {
    return j;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) {
      err = "invalid type: " + json_kind(j) + ", expected a boolean";
      return std::nullopt;
    }
    return j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    const std::string want = int_name(std::is_signed_v<T>, sizeof(T));
    if (!j.is_number_integer()) {
      err = "invalid type: " + json_kind(j) + ", expected " + want;
      return std::nullopt;
    }
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        err = "invalid value: integer `" + std::to_string(v) + "`, expected " + want;
        return std::nullopt;
      }
      return static_cast<T>(v);
    }
    auto v = j.get<std::int64_t>();
    if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 &&
         static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))) {
      err = "invalid value: integer `" + std::to_string(v) + "`, expected " + want;
      return std::nullopt;
    }
    return static_cast<T>(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) {
      err = "invalid type: " + json_kind(j) + ", expected " + (sizeof(T) == 4 ? "f32" : "f64");
      return std::nullopt;
    }
    return j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) {
      err = "invalid type: " + json_kind(j) + ", expected a string";
      return std::nullopt;
    }
    return j.get<std::string>();
  } else if constexpr (IsOptional<T>::value) {
    if (j.is_null()) return T{};
    auto inner = decode<typename T::value_type>(j, err);
    if (!inner) return std::nullopt;
    return T{std::move(*inner)};
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      err = "invalid type: " + json_kind(j) + ", expected a sequence";
      return std::nullopt;
    }
    T out;
    out.reserve(j.size());
    for (const auto& e : j) {
      auto v = decode<typename T::value_type>(e, err);
      if (!v) return std::nullopt;
      out.push_back(std::move(*v));
    }
    return out;
  } else if constexpr (IsStdArray<T>::value) {
    constexpr std::size_t n = std::tuple_size_v<T>;
    if (!j.is_array()) {
      err = "invalid type: " + json_kind(j) + ", expected an array of length " + std::to_string(n);
      return std::nullopt;
    }
    if (j.size() != n) {
      err =
          "invalid length " + std::to_string(j.size()) + ", expected an array of length " + std::to_string(n);
      return std::nullopt;
    }
    T out{};
    for (std::size_t i = 0; i < n; ++i) {
      auto v = decode<typename T::value_type>(j[i], err);
      if (!v) return std::nullopt;
      out[i] = std::move(*v);
    }
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    if (!j.is_object()) {
      err = "invalid type: " + json_kind(j) + ", expected a map";
      return std::nullopt;
    }
    T out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto v = decode<typename T::mapped_type>(it.value(), err);
      if (!v) return std::nullopt;
      out.emplace(it.key(), std::move(*v));
    }
    return out;
  } else {
    // Records and enums: their owner's from_json.
    try {
      return j.get<T>();
    } catch (const std::exception& e) {
      err = e.what();
      return std::nullopt;
    }
  }
}

template <class T>
Json encode(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (IsVector<T>::value || IsStdArray<T>::value) {
    Json out = Json::array();
    for (const auto& e : v) out.push_back(encode(e));
    return out;
  } else if constexpr (IsStringMap<T>::value) {
    Json out = Json::object();
    for (const auto& [k, e] : v) out[k] = encode(e);
    return out;
  } else {
    return Json(v);
  }
}

// The description of a C++ type, when it can be told; nothing for records without kTypeName.
template <class T>
std::optional<TypeDesc> describe() {
  if constexpr (std::is_same_v<T, bool>)
    return t::boolean();
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return t::u16();
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return t::u32();
  else if constexpr (std::is_same_v<T, std::uint64_t>)
    return t::u64();
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return t::i32();
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return t::i64();
  else if constexpr (std::is_same_v<T, float>)
    return t::f32();
  else if constexpr (std::is_same_v<T, double>)
    return t::f64();
  else if constexpr (std::is_same_v<T, std::string>)
    return t::string();
  else if constexpr (IsOptional<T>::value) {
    auto inner = describe<typename T::value_type>();
    if (!inner) return std::nullopt;
    return t::nullable(*inner);
  } else if constexpr (IsVector<T>::value) {
    auto inner = describe<typename T::value_type>();
    if (!inner) return std::nullopt;
    return t::list(*inner);
  } else if constexpr (IsStdArray<T>::value) {
    auto inner = describe<typename T::value_type>();
    if (!inner) return std::nullopt;
    return t::array(*inner, std::tuple_size_v<T>);
  } else if constexpr (IsStringMap<T>::value) {
    auto inner = describe<typename T::mapped_type>();
    if (!inner) return std::nullopt;
    return t::map(*inner);
  } else if constexpr (HasTypeName<T>::value) {
    return t::named(std::string(T::kTypeName));
  } else {
    return std::nullopt;
  }
}

// True when a body's C++ type may stand for the table's type (uint64 and size are one C++ type here).
bool compatible(const TypeDesc& table, const TypeDesc& cpp);

template <class F>
struct FnTraits : FnTraits<decltype(&F::operator())> {};
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R (&)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class R, class... A>
struct FnTraits<R(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...) const> {
  using Ret = R;
  using Args = std::tuple<A...>;
};
template <class C, class R, class... A>
struct FnTraits<R (C::*)(A...)> {
  using Ret = R;
  using Args = std::tuple<A...>;
};

template <class P>
using Bare = std::remove_cvref_t<P>;
template <class P>
constexpr bool kIsContext = std::is_same_v<Bare<P>, CommandContext>;
template <class P>
constexpr bool kIsWindow = std::is_same_v<Bare<P>, CallingWindow>;
template <class P>
constexpr bool kIsPageValue = !kIsContext<P> && !kIsWindow<P> && !IsState<Bare<P>>::value;

template <class Tuple>
struct PageValueCount;
template <class... A>
struct PageValueCount<std::tuple<A...>> {
  static constexpr std::size_t kValue = (std::size_t{0} + ... + (kIsPageValue<A> ? 1 : 0));
};
template <class Tuple>
struct StateCount;
template <class... A>
struct StateCount<std::tuple<A...>> {
  static constexpr std::size_t kValue = (std::size_t{0} + ... + (IsState<Bare<A>>::value ? 1 : 0));
};

// One parameter, filled in place; `failure` holds the call's answer when it cannot be taken.
template <class P>
struct Slot {
  std::optional<Bare<P>> value;
};

std::string invalid_args(const std::string& key, const std::string& command, const std::string& reason);
std::string state_not_managed(const std::string& key, const std::string& command);
std::string state_field_key(const std::string& type_name);

template <class T>
Outcome finish(T&& r, ResultForm) {
  using R = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<R, Status>) {
    if (!r.ok()) return Outcome::failure(r.message());
    return Outcome::success(nullptr);
  } else if constexpr (IsResult<R>::value) {
    if (!r.ok()) return Outcome::failure(r.message());
    return Outcome::success(encode(r.value()));
  } else {
    return Outcome::success(encode(r));
  }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// The registry

struct Entry {
  CommandSpec spec;
  Handler handler;
  bool stub = true;  // still answers "not available in this build"
};

class CommandRegistry {
 public:
  // Declares a command with the not-available answer. A second declaration of a name is refused
  // (recorded in problems()).
  void declare(CommandSpec spec);

  // Replaces a command's body with a typed function. Problems (unknown name, wrong number or types
  // of page values, a result form the table does not have) are logged and recorded in problems(),
  // and the command keeps its previous body.
  template <class F>
  bool bind(std::string_view name, F&& body);

  // Replaces a command's body with a raw handler (for bodies that build their JSON themselves).
  bool bind_raw(std::string_view name, Handler handler);

  const Entry* find(std::string_view name) const;
  const std::vector<Entry>& entries() const { return entries_; }  // in list order
  std::size_t size() const { return entries_.size(); }
  const std::vector<std::string>& problems() const { return problems_; }
  TypeTable& types() { return types_; }
  const TypeTable& types() const { return types_; }

  static std::string not_available_text(std::string_view name);

 private:
  Entry* find_mut(std::string_view name);
  void problem(std::string text);

  struct NameHash {
    // The standard library's containers look for this exact name.
    using is_transparent = void;  // NOLINT(readability-identifier-naming)
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::vector<Entry> entries_;
  // Heterogeneous lookup: matching a called name allocates nothing.
  std::unordered_map<std::string, std::size_t, NameHash, std::equal_to<>> index_;
  std::vector<std::string> problems_;
  TypeTable types_;
};

// Fills the registry with every page command in list order, each answering "not available in this
// build" until its subsystem binds it, and registers the named types the signatures reach.
void command_type_collector(CommandRegistry& registry);

// ---------------------------------------------------------------------------------------------

template <class F>
bool CommandRegistry::bind(std::string_view name, F&& body) {
  using Traits = detail::FnTraits<std::remove_cvref_t<F>>;
  using Args = typename Traits::Args;
  using Ret = typename Traits::Ret;

  Entry* entry = find_mut(name);
  if (!entry) {
    problem("bind: there is no command named `" + std::string(name) + "`");
    return false;
  }
  const CommandSpec& spec = entry->spec;
  constexpr std::size_t n_values = detail::PageValueCount<Args>::kValue;
  if (n_values != spec.args.size()) {
    problem("bind: `" + spec.name + "` takes " + std::to_string(spec.args.size()) +
            " page values, the body takes " + std::to_string(n_values));
    return false;
  }
  if (detail::StateCount<Args>::kValue > spec.states.size()) {
    problem("bind: `" + spec.name + "` takes more managed state than its table entry lists");
    return false;
  }
  // Check the page values' C++ types against the table where they can be told.
  bool types_ok = true;
  {
    std::size_t i = 0;
    auto check = [&]<class P>(std::type_identity<P>) {
      if constexpr (detail::kIsPageValue<P>) {
        if (auto d = detail::describe<detail::Bare<P>>(); d && !detail::compatible(spec.args[i].type, *d)) {
          problem("bind: `" + spec.name + "` argument `" + spec.args[i].key + "` is " +
                  spec.args[i].type.text() + " in the table but " + d->text() + " in the body");
          types_ok = false;
        }
        ++i;
      }
    };
    [&]<class... P>(std::type_identity<std::tuple<P...>>) {
      (check(std::type_identity<P>{}), ...);
    }(std::type_identity<Args>{});
  }
  if (!types_ok) return false;
  if constexpr (std::is_void_v<Ret> || std::is_same_v<std::remove_cvref_t<Ret>, Status>) {
    if (spec.result != ResultForm::nothing &&
        !(spec.result == ResultForm::fallible && spec.ok.kind == TypeDesc::Kind::unit)) {
      problem("bind: `" + spec.name + "` answers a value, but the body returns nothing");
      return false;
    }
  } else {
    using R = std::remove_cvref_t<Ret>;
    using V = typename detail::ResultValue<R>::Type;
    if (spec.result == ResultForm::nothing) {
      problem("bind: `" + spec.name + "` answers nothing, but the body returns a value");
      return false;
    }
    if (auto d = detail::describe<V>(); d && !detail::compatible(spec.ok, *d)) {
      problem("bind: `" + spec.name + "` answers " + spec.ok.text() + " in the table but " + d->text() +
              " in the body");
      return false;
    }
  }

  auto fn = std::forward<F>(body);
  const std::string command = spec.name;
  std::vector<ArgSpec> args = spec.args;
  std::vector<std::string> states = spec.states;
  const ResultForm form = spec.result;
  entry->handler = [fn, command, args, states, form](const Json* payload,
                                                     CommandContext& ctx) mutable -> Outcome {
    std::optional<Outcome> failure;
    std::size_t value_i = 0;
    std::size_t state_i = 0;
    auto take = [&]<class P>(std::type_identity<P>) -> detail::Slot<P> {
      detail::Slot<P> slot;
      if (failure) return slot;
      using B = detail::Bare<P>;
      if constexpr (detail::kIsContext<P>) {
        // filled at call time by reference; nothing to take
      } else if constexpr (detail::kIsWindow<P>) {
        if (!ctx.in_window)
          failure = Outcome::failure("current webview is not a WebviewWindow");
        else
          slot.value = CallingWindow{ctx.window_label};
      } else if constexpr (detail::IsState<B>::value) {
        const std::string key = detail::state_field_key(state_i < states.size() ? states[state_i] : "state");
        ++state_i;
        auto p = ctx.states
                     ? ctx.states->template get<typename std::remove_cvref_t<decltype(*std::declval<B>())>>()
                     : nullptr;
        if (!p)
          failure = Outcome::failure(detail::state_not_managed(key, command));
        else
          slot.value = B(std::move(p));
      } else {
        const ArgSpec& a = args[value_i++];
        if (!payload) {
          failure =
              Outcome::failure(detail::invalid_args(a.key, command,
                                                    "command " + command + " expected a value for key " +
                                                        a.key + " but the IPC call used a bytes payload"));
          return slot;
        }
        const Json* member = nullptr;
        if (payload->is_object()) {
          auto it = payload->find(a.key);
          if (it != payload->end()) member = &*it;
        }
        if (!member || member->is_null()) {
          if constexpr (detail::IsOptional<B>::value) {
            slot.value = B{};
            return slot;
          } else if (!member) {
            failure = Outcome::failure(detail::invalid_args(
                a.key, command, "command " + command + " missing required key " + a.key));
            return slot;
          }
        }
        std::string err;
        auto v = detail::decode<B>(*member, err);
        if (!v)
          failure = Outcome::failure(detail::invalid_args(a.key, command, err));
        else
          slot.value = std::move(*v);
      }
      return slot;
    };
    auto run = [&]<class... P>(std::type_identity<std::tuple<P...>>) -> Outcome {
      // Braced initialisation keeps the parameters' order of evaluation: the first failure wins.
      std::tuple<detail::Slot<P>...> slots{take(std::type_identity<P>{})...};
      if (failure) return *failure;
      auto arg = [&]<class P2>(std::type_identity<P2>, detail::Slot<P2>& s) -> decltype(auto) {
        if constexpr (detail::kIsContext<P2>)
          return (ctx);
        else
          return (*s.value);
      };
      return std::apply(
          [&](auto&... s) -> Outcome {
            if constexpr (std::is_void_v<Ret>) {
              fn(arg(std::type_identity<P>{}, s)...);
              return Outcome::success(nullptr);
            } else {
              return detail::finish(fn(arg(std::type_identity<P>{}, s)...), form);
            }
          },
          slots);
    };
    try {
      return run(std::type_identity<Args>{});
    } catch (const std::exception& e) {
      // A body must not throw across the bridge; if one does, the page still gets an answer.
      return Outcome::failure(std::string("command ") + command + " failed: " + e.what());
    }
  };
  entry->stub = false;
  return true;
}

}  // namespace pravik::commands
