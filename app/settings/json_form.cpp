// Readers and writers of the settings' JSON forms, and the record's text form for logs. The field
// list comes from PRAVIK_SETTINGS_FIELDS, so every form visits the same 64 fields in the same order.
#include "app/settings/json_form.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <stdexcept>
#include <type_traits>

#include "app/settings/defaults.h"

namespace pravik::settings {
namespace {

using Err = std::optional<std::string>;

std::string invalid_type(const Json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

// ---- plain values --------------------------------------------------------------------------------

Err read_field(const Json& v, bool& out) {
  if (!v.is_boolean()) return invalid_type(v, "a boolean");
  out = v.get<bool>();
  return {};
}

Err read_unsigned(const Json& v, uint64_t max, std::string_view what, uint64_t& out) {
  // A value built in code from a signed integer is still a non-negative integer.
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<int64_t>() >= 0) {
    return read_unsigned(Json(v.get<uint64_t>()), max, what, out);
  }
  if (v.is_number_unsigned()) {
    uint64_t n = v.get<uint64_t>();
    if (n > max) return "invalid value: integer `" + std::to_string(n) + "`, expected " + std::string(what);
    out = n;
    return {};
  }
  if (v.is_number_integer()) {
    return "invalid value: integer `" + std::to_string(v.get<int64_t>()) + "`, expected " + std::string(what);
  }
  return invalid_type(v, what);
}

Err read_field(const Json& v, uint32_t& out) {
  uint64_t n = 0;
  if (auto e = read_unsigned(v, UINT32_MAX, "u32", n)) return e;
  out = uint32_t(n);
  return {};
}

Err read_field(const Json& v, uint64_t& out) {
  return read_unsigned(v, UINT64_MAX, "u64", out);
}

Err read_field(const Json& v, OptU16& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  uint64_t n = 0;
  if (auto e = read_unsigned(v, UINT16_MAX, "u16", n)) return e;
  out = uint16_t(n);
  return {};
}

Err read_field(const Json& v, float& out) {
  if (!v.is_number()) return invalid_type(v, "f32");
  out = static_cast<float>(v.get<double>());
  return {};
}

Err read_field(const Json& v, double& out) {
  if (!v.is_number()) return invalid_type(v, "f64");
  out = v.get<double>();
  return {};
}

Err read_field(const Json& v, std::string& out) {
  if (!v.is_string()) return invalid_type(v, "a string");
  out = v.get<std::string>();
  return {};
}

Err read_field(const Json& v, OptString& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  std::string s;
  if (auto e = read_field(v, s)) return e;
  out = std::move(s);
  return {};
}

Err read_field(const Json& v, StringList& out) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  StringList list;
  for (const auto& e : v) {
    std::string s;
    if (auto err = read_field(e, s)) return err;
    list.push_back(std::move(s));
  }
  out = std::move(list);
  return {};
}

Err read_field(const Json& v, OptStringList& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  StringList list;
  if (auto e = read_field(v, list)) return e;
  out = std::move(list);
  return {};
}

template <class T, class F>
Err read_list(const Json& v, std::vector<T>& out, F reader) {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<T> list;
  for (const auto& e : v) {
    auto r = reader(e);
    if (!r.ok()) return r.message();
    list.push_back(std::move(*r));
  }
  out = std::move(list);
  return {};
}

Err read_field(const Json& v, WordReplacements& out) {
  return read_list(v, out, read_word_replacement);
}
Err read_field(const Json& v, Providers& out) {
  return read_list(v, out, read_post_process_provider);
}
Err read_field(const Json& v, Prompts& out) {
  return read_list(v, out, read_llm_prompt);
}

Err read_field(const Json& v, BindingMap& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  BindingMap map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    auto b = read_shortcut_binding(it.value());
    if (!b.ok()) return b.message();
    map.emplace(it.key(), std::move(*b));
  }
  out = std::move(map);
  return {};
}

template <class M>
Err read_string_map(const Json& v, M& out) {
  if (!v.is_object()) return invalid_type(v, "a map");
  M map;
  for (auto it = v.begin(); it != v.end(); ++it) {
    std::string s;
    if (auto e = read_field(it.value(), s)) return e;
    map.emplace(it.key(), std::move(s));
  }
  out = std::move(map);
  return {};
}

Err read_field(const Json& v, SecretMap& out) {
  return read_string_map(v, out);
}
Err read_field(const Json& v, StringMap& out) {
  return read_string_map(v, out);
}

Err read_field(const Json& v, LogLevel& out) {
  auto r = read_log_level(v);
  if (!r.ok()) return r.message();
  out = *r;
  return {};
}

template <class E>
requires std::is_enum_v<E> Err read_field(const Json& v, E& out) {
  auto r = read_enum<E>(v);
  if (!r.ok()) return r.message();
  out = *r;
  return {};
}

// The old store kept a process-local device index here; any number now means "no device".
Err read_gpu_device(const Json& v, OptString& out) {
  if (v.is_null() || v.is_number()) {
    out.reset();
    return {};
  }
  if (v.is_string()) {
    out = v.get<std::string>();
    return {};
  }
  return std::string("transcribe GPU device must be a string, integer, or null");
}

// ---- writers -------------------------------------------------------------------------------------

enum class Form { stored, reply };

template <class J>
J number_or_null(double d) {
  if (!std::isfinite(d)) return J();
  return J(d);
}

template <class J>
J write_field(bool v, Form) {
  return J(v);
}
template <class J>
J write_field(uint32_t v, Form) {
  return J(v);
}
template <class J>
J write_field(uint64_t v, Form) {
  return J(v);
}
template <class J>
J write_field(const OptU16& v, Form) {
  return v ? J(*v) : J();
}
template <class J>
J write_field(float v, Form form) {
  if (!std::isfinite(v)) return J();
  if (form == Form::stored) return J(static_cast<double>(v));
  // The reply writes the shortest text that reads back as the same 32-bit number (0.3, not 0.30000001...).
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  *res.ptr = '\0';
  return J(std::strtod(buf, nullptr));
}
template <class J>
J write_field(double v, Form) {
  return number_or_null<J>(v);
}
template <class J>
J write_field(const std::string& v, Form) {
  return J(v);
}
template <class J>
J write_field(const OptString& v, Form) {
  return v ? J(*v) : J();
}
template <class J>
J write_field(const StringList& v, Form) {
  J a = J::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}
template <class J>
J write_field(const OptStringList& v, Form f) {
  return v ? write_field<J>(*v, f) : J();
}

template <class J, class T>
J record(const T& r, Form form) {
  if constexpr (std::is_same_v<J, Json>) {
    (void)form;
    return to_stored(r);
  } else {
    return to_reply(r);
  }
}

template <class J, class T>
J write_field(const std::vector<T>& v, Form form) {
  J a = J::array();
  for (const auto& r : v) a.push_back(record<J>(r, form));
  return a;
}
template <class J>
J write_field(const BindingMap& v, Form form) {
  J o = J::object();
  for (const auto& [id, b] : v) o[id] = record<J>(b, form);
  return o;
}
template <class J>
J write_field(const StringMap& v, Form) {
  J o = J::object();
  for (const auto& [k, s] : v) o[k] = s;
  return o;
}
template <class J>
J write_field(const SecretMap& v, Form form) {
  J o = J::object();
  if (form == Form::stored) return o;  // keys never go into the file
  for (const auto& [k, s] : v) o[k] = mask_api_key(s);
  return o;
}
template <class J, class E>
requires std::is_enum_v<E> J write_field(E v, Form) {
  return J(std::string(to_word(v)));
}

// ---- text form for logs --------------------------------------------------------------------------

void debug_quote(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

template <class T>
void debug_field(std::string& out, const std::optional<T>& v);
template <class T>
void debug_field(std::string& out, const std::vector<T>& v);

void debug_field(std::string& out, bool v) {
  out += v ? "true" : "false";
}
void debug_field(std::string& out, uint32_t v) {
  out += std::to_string(v);
}
void debug_field(std::string& out, uint64_t v) {
  out += std::to_string(v);
}
void debug_field(std::string& out, uint16_t v) {
  out += std::to_string(v);
}
template <class F>
void debug_float(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-inf" : "inf";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, res.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  out += s;
}
void debug_field(std::string& out, float v) {
  debug_float(out, v);
}
void debug_field(std::string& out, double v) {
  debug_float(out, v);
}
void debug_field(std::string& out, const std::string& v) {
  debug_quote(out, v);
}
template <class E>
requires std::is_enum_v<E>
void debug_field(std::string& out, E v) {
  out += to_text(v);
}
void debug_field(std::string& out, const ShortcutBinding& b);
void debug_field(std::string& out, const LLMPrompt& p);
void debug_field(std::string& out, const PostProcessProvider& p);
void debug_field(std::string& out, const WordReplacement& w);
template <class T>
void debug_field(std::string& out, const std::optional<T>& v) {
  if (!v) {
    out += "None";
    return;
  }
  out += "Some(";
  debug_field(out, *v);
  out += ")";
}
template <class T>
void debug_field(std::string& out, const std::vector<T>& v) {
  out += "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ", ";
    debug_field(out, v[i]);
  }
  out += "]";
}
template <class V>
void debug_map(std::string& out, const std::map<std::string, V>& m) {
  out += "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    debug_quote(out, k);
    out += ": ";
    debug_field(out, v);
  }
  out += "}";
}
void debug_field(std::string& out, const BindingMap& m) {
  debug_map(out, m);
}
void debug_field(std::string& out, const StringMap& m) {
  debug_map(out, m);
}
void debug_field(std::string& out, const SecretMap& m) {
  out += "{";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ", ";
    first = false;
    debug_quote(out, k);
    out += v.empty() ? ": \"\"" : ": [REDACTED]";
  }
  out += "}";
}

struct DebugStruct {
  std::string& out;
  bool first = true;
  DebugStruct(std::string& o, std::string_view name) : out(o) {
    out += name;
    out += " { ";
  }
  template <class T>
  DebugStruct& field(std::string_view name, const T& v) {
    if (!first) out += ", ";
    first = false;
    out += name;
    out += ": ";
    debug_field(out, v);
    return *this;
  }
  void finish() { out += " }"; }
};

void debug_field(std::string& out, const ShortcutBinding& b) {
  DebugStruct(out, "ShortcutBinding")
      .field("id", b.id)
      .field("name", b.name)
      .field("description", b.description)
      .field("default_binding", b.default_binding)
      .field("current_binding", b.current_binding)
      .finish();
}
void debug_field(std::string& out, const LLMPrompt& p) {
  DebugStruct(out, "LLMPrompt").field("id", p.id).field("name", p.name).field("prompt", p.prompt).finish();
}
void debug_field(std::string& out, const PostProcessProvider& p) {
  DebugStruct(out, "PostProcessProvider")
      .field("id", p.id)
      .field("label", p.label)
      .field("base_url", p.base_url)
      .field("allow_base_url_edit", p.allow_base_url_edit)
      .field("models_endpoint", p.models_endpoint)
      .field("supports_structured_output", p.supports_structured_output)
      .finish();
}
void debug_field(std::string& out, const WordReplacement& w) {
  DebugStruct(out, "WordReplacement").field("heard", w.heard).field("write", w.write).finish();
}

// ---- small records -------------------------------------------------------------------------------

// Reads a record from an object (members by name, unknown ones skipped) or from an array (members by
// position). Each member is described by its name, whether it is required, and a reader.
struct Member {
  std::string_view name;
  bool required;
  std::function<Err(const Json&)> read;
};

Err read_record(const Json& v, std::string_view type, const std::vector<Member>& members) {
  const std::string expected = "struct " + std::string(type);
  if (v.is_object()) {
    std::vector<bool> seen(members.size(), false);
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < members.size(); ++i) {
        if (it.key() != members[i].name) continue;
        if (seen[i]) return "duplicate field `" + std::string(members[i].name) + "`";
        seen[i] = true;
        if (auto e = members[i].read(it.value())) return e;
      }
    }
    for (size_t i = 0; i < members.size(); ++i)
      if (!seen[i] && members[i].required) return "missing field `" + std::string(members[i].name) + "`";
    return {};
  }
  if (v.is_array()) {
    const std::string with = expected + " with " + std::to_string(members.size()) + " elements";
    if (v.size() > members.size())
      return "invalid length " + std::to_string(v.size()) + ", expected fewer elements in array";
    for (size_t i = 0; i < members.size(); ++i) {
      if (i >= v.size()) {
        if (members[i].required) return "invalid length " + std::to_string(v.size()) + ", expected " + with;
        continue;
      }
      if (auto e = members[i].read(v[i])) return e;
    }
    return {};
  }
  return invalid_type(v, expected);
}

template <class T>
std::function<Err(const Json&)> into(T& field) {
  return [&field](const Json& j) { return read_field(j, field); };
}

}  // namespace

std::string mask_api_key(std::string_view key) {
  if (key.empty()) return {};
  // Short keys show nothing of themselves; long ones their last four characters.
  if (key.size() < 16) return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";
  return "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022" + std::string(key.substr(key.size() - 4));
}

std::string describe_json(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<int64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + v.dump() + "`";
    case Json::value_t::string:
      return "string " + v.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

template <class E>
Result<E> read_enum(const Json& v) {
  auto expected = [] {
    std::string s;
    const auto& entries = EnumTraits<E>::entries;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i) s += ", ";
      s += "`" + std::string(entries[i].word) + "`";
    }
    if constexpr (std::is_same_v<E, OverlayPosition>) s += ", `none`";
    return s;
  };
  auto match = [&](const std::string& word) -> Result<E> {
    if constexpr (std::is_same_v<E, OverlayPosition>) {
      if (word == "none") return OverlayPosition::bottom;  // the overlay's old "off" position
    }
    if (auto e = from_word<E>(word)) return *e;
    return make_error("unknown variant `" + word + "`, expected one of " + expected());
  };
  if (v.is_string()) return match(v.get<std::string>());
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) return match(v.begin().key());
  return make_error(invalid_type(v, "enum " + std::string(EnumTraits<E>::name)));
}

#define PRAVIK_INSTANTIATE(E) template Result<E> read_enum<E>(const Json&);
PRAVIK_INSTANTIATE(ShortcutActivation)
PRAVIK_INSTANTIATE(SoundTheme)
PRAVIK_INSTANTIATE(Theme)
PRAVIK_INSTANTIATE(OverlayPosition)
PRAVIK_INSTANTIATE(OverlayStyle)
PRAVIK_INSTANTIATE(LogLevel)
PRAVIK_INSTANTIATE(ModelUnloadTimeout)
PRAVIK_INSTANTIATE(RecordingRetentionPeriod)
PRAVIK_INSTANTIATE(PasteMethod)
PRAVIK_INSTANTIATE(ClipboardHandling)
PRAVIK_INSTANTIATE(AutoSubmitKey)
PRAVIK_INSTANTIATE(KeyboardImplementation)
PRAVIK_INSTANTIATE(TypingTool)
PRAVIK_INSTANTIATE(TranscribeAcceleratorSetting)
PRAVIK_INSTANTIATE(ZodAcceleratorSetting)
PRAVIK_INSTANTIATE(VadBackend)
#undef PRAVIK_INSTANTIATE

Result<LogLevel> read_log_level(const Json& v) {
  if (v.is_string()) {
    if (auto l = from_word<LogLevel>(v.get<std::string>())) return *l;
    return make_error("unknown variant `" + v.get<std::string>() +
                      "`, expected one of `trace`, `debug`, `info`, `warn`, `error`");
  }
  if (v.is_number_integer() && (v.is_number_unsigned() || v.get<int64_t>() >= 0)) {
    const uint64_t n = v.get<uint64_t>();
    if (n >= 1 && n <= 5) return static_cast<LogLevel>(n - 1);
    return make_error("invalid value: integer `" + std::to_string(n) + "`, expected 1-5");
  }
  return make_error(invalid_type(v, "a string or integer representing log level"));
}

Result<ShortcutBinding> read_shortcut_binding(const Json& v) {
  ShortcutBinding b;
  if (auto e = read_record(v, "ShortcutBinding",
                           {{"id", true, into(b.id)},
                            {"name", true, into(b.name)},
                            {"description", true, into(b.description)},
                            {"default_binding", true, into(b.default_binding)},
                            {"current_binding", true, into(b.current_binding)}}))
    return make_error(*e);
  return b;
}

Result<LLMPrompt> read_llm_prompt(const Json& v) {
  LLMPrompt p;
  if (auto e = read_record(
          v, "LLMPrompt",
          {{"id", true, into(p.id)}, {"name", true, into(p.name)}, {"prompt", true, into(p.prompt)}}))
    return make_error(*e);
  return p;
}

Result<PostProcessProvider> read_post_process_provider(const Json& v) {
  PostProcessProvider p;
  if (auto e = read_record(v, "PostProcessProvider",
                           {{"id", true, into(p.id)},
                            {"label", true, into(p.label)},
                            {"base_url", true, into(p.base_url)},
                            {"allow_base_url_edit", false, into(p.allow_base_url_edit)},
                            {"models_endpoint", false, into(p.models_endpoint)},
                            {"supports_structured_output", false, into(p.supports_structured_output)}}))
    return make_error(*e);
  return p;
}

Result<WordReplacement> read_word_replacement(const Json& v) {
  WordReplacement w;
  if (auto e =
          read_record(v, "WordReplacement", {{"heard", true, into(w.heard)}, {"write", true, into(w.write)}}))
    return make_error(*e);
  return w;
}

Json to_stored(const ShortcutBinding& b) {
  return Json{{"id", b.id},
              {"name", b.name},
              {"description", b.description},
              {"default_binding", b.default_binding},
              {"current_binding", b.current_binding}};
}
Json to_stored(const LLMPrompt& p) {
  return Json{{"id", p.id}, {"name", p.name}, {"prompt", p.prompt}};
}
Json to_stored(const PostProcessProvider& p) {
  Json j = Json::object();
  j["id"] = p.id;
  j["label"] = p.label;
  j["base_url"] = p.base_url;
  j["allow_base_url_edit"] = p.allow_base_url_edit;
  j["models_endpoint"] = p.models_endpoint ? Json(*p.models_endpoint) : Json();
  j["supports_structured_output"] = p.supports_structured_output;
  return j;
}
Json to_stored(const WordReplacement& w) {
  return Json{{"heard", w.heard}, {"write", w.write}};
}

OrderedJson to_reply(const ShortcutBinding& b) {
  OrderedJson j = OrderedJson::object();
  j["id"] = b.id;
  j["name"] = b.name;
  j["description"] = b.description;
  j["default_binding"] = b.default_binding;
  j["current_binding"] = b.current_binding;
  return j;
}
OrderedJson to_reply(const LLMPrompt& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["name"] = p.name;
  j["prompt"] = p.prompt;
  return j;
}
OrderedJson to_reply(const PostProcessProvider& p) {
  OrderedJson j = OrderedJson::object();
  j["id"] = p.id;
  j["label"] = p.label;
  j["base_url"] = p.base_url;
  j["allow_base_url_edit"] = p.allow_base_url_edit;
  j["models_endpoint"] = p.models_endpoint ? OrderedJson(*p.models_endpoint) : OrderedJson();
  j["supports_structured_output"] = p.supports_structured_output;
  return j;
}
OrderedJson to_reply(const WordReplacement& w) {
  OrderedJson j = OrderedJson::object();
  j["heard"] = w.heard;
  j["write"] = w.write;
  return j;
}

Json settings_to_value(const AppSettings& s) {
  Json j = Json::object();
#define PRAVIK_WRITE(T, name) j[#name] = write_field<Json>(s.name, Form::stored);
  PRAVIK_SETTINGS_FIELDS(PRAVIK_WRITE)
#undef PRAVIK_WRITE
  return j;
}

OrderedJson settings_to_reply(const AppSettings& s) {
  OrderedJson j = OrderedJson::object();
#define PRAVIK_WRITE(T, name) j[#name] = write_field<OrderedJson>(s.name, Form::reply);
  PRAVIK_SETTINGS_FIELDS(PRAVIK_WRITE)
#undef PRAVIK_WRITE
  return j;
}

std::string serialize_app_settings(const AppSettings& s) {
  return settings_to_reply(s).dump();
}

OrderedJson field_reply_value(const AppSettings& s, std::string_view field) {
#define PRAVIK_FIELD(T, name) \
  if (field == #name) return write_field<OrderedJson>(s.name, Form::reply);
  PRAVIK_SETTINGS_FIELDS(PRAVIK_FIELD)
#undef PRAVIK_FIELD
  return OrderedJson();
}

namespace {

// Reads one field, by index in declaration order or by name, into the record.
Err read_named_field(std::string_view key, const Json& v, AppSettings& s, bool& known) {
  known = true;
  if (key == "transcribe_gpu_device") return read_gpu_device(v, s.transcribe_gpu_device);
#define PRAVIK_READ(T, name) \
  if (key == #name) return read_field(v, s.name);
  PRAVIK_SETTINGS_FIELDS(PRAVIK_READ)
#undef PRAVIK_READ
  known = false;
  return {};
}

constexpr std::array<std::string_view, kSettingsFieldCount> kFieldNames = {
#define PRAVIK_NAME(T, name) #name,
    PRAVIK_SETTINGS_FIELDS(PRAVIK_NAME)
#undef PRAVIK_NAME
};

}  // namespace

Result<AppSettings> read_app_settings(const Json& v) {
  AppSettings s = get_default_settings();
  // Two fields read differently when absent from what a fresh installation starts with.
  s.bindings.clear();
  s.selected_language = "auto";
  bool known = false;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (auto e = read_named_field(it.key(), it.value(), s, known)) return make_error(*e);
    }
    return s;
  }
  if (v.is_array()) {
    if (v.size() > kFieldNames.size())
      return make_error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    for (size_t i = 0; i < v.size(); ++i) {
      if (auto e = read_named_field(kFieldNames[i], v[i], s, known)) return make_error(*e);
    }
    return s;
  }
  return make_error(invalid_type(v, "struct AppSettings"));
}

namespace {
template <class T>
void take_or_throw(Result<T> r, T& out) {
  if (!r.ok()) throw std::invalid_argument(r.message());
  out = std::move(*r);
}
}  // namespace

#define PRAVIK_ENUM_ADL(E)                        \
  void to_json(nlohmann::json& j, const E& v) {   \
    j = std::string(to_word(v));                  \
  }                                               \
  void from_json(const nlohmann::json& j, E& v) { \
    take_or_throw(read_enum<E>(j), v);            \
  }
PRAVIK_ENUM_ADL(ShortcutActivation)
PRAVIK_ENUM_ADL(SoundTheme)
PRAVIK_ENUM_ADL(Theme)
PRAVIK_ENUM_ADL(OverlayPosition)
PRAVIK_ENUM_ADL(OverlayStyle)
PRAVIK_ENUM_ADL(ModelUnloadTimeout)
PRAVIK_ENUM_ADL(RecordingRetentionPeriod)
PRAVIK_ENUM_ADL(PasteMethod)
PRAVIK_ENUM_ADL(ClipboardHandling)
PRAVIK_ENUM_ADL(AutoSubmitKey)
PRAVIK_ENUM_ADL(KeyboardImplementation)
PRAVIK_ENUM_ADL(TypingTool)
PRAVIK_ENUM_ADL(TranscribeAcceleratorSetting)
PRAVIK_ENUM_ADL(ZodAcceleratorSetting)
PRAVIK_ENUM_ADL(VadBackend)
#undef PRAVIK_ENUM_ADL
void to_json(nlohmann::json& j, const LogLevel& v) {
  j = std::string(to_word(v));
}
void from_json(const nlohmann::json& j, LogLevel& v) {
  take_or_throw(read_log_level(j), v);
}

void to_json(nlohmann::json& j, const ShortcutBinding& v) {
  j = to_stored(v);
}
void from_json(const nlohmann::json& j, ShortcutBinding& v) {
  take_or_throw(read_shortcut_binding(j), v);
}
void to_json(nlohmann::json& j, const LLMPrompt& v) {
  j = to_stored(v);
}
void from_json(const nlohmann::json& j, LLMPrompt& v) {
  take_or_throw(read_llm_prompt(j), v);
}
void to_json(nlohmann::json& j, const PostProcessProvider& v) {
  j = to_stored(v);
}
void from_json(const nlohmann::json& j, PostProcessProvider& v) {
  take_or_throw(read_post_process_provider(j), v);
}
void to_json(nlohmann::json& j, const WordReplacement& v) {
  j = to_stored(v);
}
void from_json(const nlohmann::json& j, WordReplacement& v) {
  take_or_throw(read_word_replacement(j), v);
}

std::string debug_string(const AppSettings& s) {
  std::string out;
  DebugStruct d(out, "AppSettings");
#define PRAVIK_DEBUG(T, name) d.field(#name, s.name);
  PRAVIK_SETTINGS_FIELDS(PRAVIK_DEBUG)
#undef PRAVIK_DEBUG
  d.finish();
  return out;
}

}  // namespace pravik::settings
