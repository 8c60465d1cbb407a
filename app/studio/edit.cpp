// Reading and writing the edit records. Reading checks only JSON types, required keys, repeated keys
// and array lengths: nothing is clamped, sorted or compared with a word list, because the preview
// and the export settle what a value outside its range means.
#include "app/studio/edit.h"

#include <charconv>
#include <cmath>
#include <initializer_list>
#include <set>
#include <system_error>

#include "base/atomic_file.h"
#include "base/placed_file.h"

namespace pravik::studio {

namespace {

// An edit file holds the style and the cuts: a few kilobytes.
constexpr std::uint64_t kMaxEditFileBytes = 16ull << 20;

struct DecodeError {
  std::string text;
};

[[noreturn]] void fail(std::string text) {
  throw DecodeError{std::move(text)};
}

std::string kind_of(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + j.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::object:
      return "map";
    case Json::value_t::array:
      return "sequence";
    default:
      return "value";
  }
}

[[noreturn]] void wrong(const Json& j, std::string_view expected) {
  fail("invalid type: " + kind_of(j) + ", expected " + std::string(expected));
}

// One record's values by key, from its object or its array form.
class Fields {
 public:
  Fields(const Json& j, std::string record, std::initializer_list<const char*> keys, std::size_t required)
      : record_(std::move(record)), keys_(keys) {
    values_.assign(keys_.size(), nullptr);
    if (j.is_object()) {
      for (auto it = j.begin(); it != j.end(); ++it) {
        for (std::size_t i = 0; i < keys_.size(); ++i)
          if (it.key() == keys_[i]) values_[i] = &it.value();
      }
      object_ = true;
    } else if (j.is_array()) {
      const std::size_t n = keys_.size();
      const std::string named =
          "struct " + record_ + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
      if (j.size() > n || j.size() < required)
        fail("invalid length " + std::to_string(j.size()) + ", expected " + named);
      for (std::size_t i = 0; i < j.size(); ++i) values_[i] = &j[i];
    } else {
      wrong(j, "struct " + record_);
    }
  }

  const Json* at(const char* key) const {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (std::string_view(keys_[i]) == key) return values_[i];
    return nullptr;
  }

  // A required key that is absent is reported after the present ones have been read, the first
  // missing one in declared order.
  const Json* required(const char* key) {
    const Json* v = at(key);
    if (!v && !missing_) missing_ = key;
    return v;
  }
  void finish() const {
    if (missing_) fail(std::string("missing field `") + missing_ + "`");
  }

 private:
  std::string record_;
  std::vector<const char*> keys_;
  std::vector<const Json*> values_;
  bool object_ = false;
  const char* missing_ = nullptr;
};

double number(const Json& j) {
  if (!j.is_number()) wrong(j, "f64");
  return j.get<double>();
}
bool flag(const Json& j) {
  if (!j.is_boolean()) wrong(j, "a boolean");
  return j.get<bool>();
}
std::string text(const Json& j) {
  if (!j.is_string()) wrong(j, "a string");
  return j.get<std::string>();
}
std::uint64_t index_value(const Json& j) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer() && j.get<std::int64_t>() >= 0) return std::uint64_t(j.get<std::int64_t>());
  wrong(j, "u64");
}

void req_num(Fields& f, const char* key, double& out) {
  if (const Json* v = f.required(key)) out = number(*v);
}
void req_flag(Fields& f, const char* key, bool& out) {
  if (const Json* v = f.required(key)) out = flag(*v);
}
void req_text(Fields& f, const char* key, std::string& out) {
  if (const Json* v = f.required(key)) out = text(*v);
}
// A defaulted key keeps its default when absent; null is still a wrong type.
void def_num(Fields& f, const char* key, double& out) {
  if (const Json* v = f.at(key)) out = number(*v);
}
void def_text(Fields& f, const char* key, std::string& out) {
  if (const Json* v = f.at(key)) out = text(*v);
}
void opt_num(Fields& f, const char* key, std::optional<double>& out) {
  if (const Json* v = f.at(key); v && !v->is_null()) out = number(*v);
}
void opt_flag(Fields& f, const char* key, std::optional<bool>& out) {
  if (const Json* v = f.at(key); v && !v->is_null()) out = flag(*v);
}
void opt_text(Fields& f, const char* key, std::optional<std::string>& out) {
  if (const Json* v = f.at(key); v && !v->is_null()) out = text(*v);
}

template <class T, class Read>
std::vector<T> list_of(const Json& j, Read read) {
  if (!j.is_array()) wrong(j, "a sequence");
  std::vector<T> out;
  out.reserve(j.size());
  for (const auto& e : j) out.push_back(read(e));
  return out;
}

ZoomSpec zoom(const Json& j) {
  Fields f(j, "ZoomSpec", {"start", "end", "level", "x", "y", "follow"}, 5);
  ZoomSpec z;
  req_num(f, "start", z.start);
  req_num(f, "end", z.end);
  req_num(f, "level", z.level);
  req_num(f, "x", z.x);
  req_num(f, "y", z.y);
  opt_flag(f, "follow", z.follow);
  f.finish();
  return z;
}

StudioClip clip(const Json& j) {
  Fields f(j, "StudioClip", {"start", "end", "speed"}, 2);
  StudioClip c;
  req_num(f, "start", c.start);
  req_num(f, "end", c.end);
  def_num(f, "speed", c.speed);
  f.finish();
  return c;
}

StudioPointer pointer(const Json& j) {
  Fields f(j, "StudioPointer", {"size", "smooth"}, 2);
  StudioPointer p;
  req_num(f, "size", p.size);
  req_flag(f, "smooth", p.smooth);
  f.finish();
  return p;
}

StudioSound sound(const Json& j) {
  Fields f(j, "StudioSound", {"microphone", "computer", "mute"}, 3);
  StudioSound s;
  req_num(f, "microphone", s.microphone);
  req_num(f, "computer", s.computer);
  req_flag(f, "mute", s.mute);
  f.finish();
  return s;
}

StudioCaptions captions(const Json& j) {
  Fields f(j, "StudioCaptions", {"size", "position", "highlight", "look", "color", "font"}, 3);
  StudioCaptions c;
  req_num(f, "size", c.size);
  req_text(f, "position", c.position);
  req_flag(f, "highlight", c.highlight);
  def_text(f, "look", c.look);
  opt_text(f, "color", c.color);
  opt_text(f, "font", c.font);
  f.finish();
  return c;
}

StudioArea area(const Json& j) {
  // In the array form `start` and `end` come before the box, so they are given in place (null).
  Fields f(j, "StudioArea", {"kind", "start", "end", "x", "y", "width", "height", "amount", "darkness"}, 7);
  StudioArea a;
  req_text(f, "kind", a.kind);
  opt_num(f, "start", a.start);
  opt_num(f, "end", a.end);
  req_num(f, "x", a.x);
  req_num(f, "y", a.y);
  req_num(f, "width", a.width);
  req_num(f, "height", a.height);
  def_num(f, "amount", a.amount);
  def_num(f, "darkness", a.darkness);
  f.finish();
  return a;
}

StudioText text_record(const Json& j) {
  Fields f(j, "StudioText", {"kind", "text", "look", "start", "end", "x", "y", "size"}, 7);
  StudioText t;
  req_text(f, "kind", t.kind);
  req_text(f, "text", t.text);
  def_text(f, "look", t.look);
  opt_num(f, "start", t.start);
  opt_num(f, "end", t.end);
  req_num(f, "x", t.x);
  req_num(f, "y", t.y);
  def_num(f, "size", t.size);
  f.finish();
  return t;
}

StudioKeys keys(const Json& j) {
  Fields f(j, "StudioKeys", {"size"}, 1);
  StudioKeys k;
  req_num(f, "size", k.size);
  f.finish();
  return k;
}

StudioCamera camera(const Json& j) {
  Fields f(j, "StudioCamera", {"shape", "size", "corner", "mirror", "x", "y"}, 4);
  StudioCamera c;
  req_text(f, "shape", c.shape);
  req_num(f, "size", c.size);
  req_text(f, "corner", c.corner);
  req_flag(f, "mirror", c.mirror);
  opt_num(f, "x", c.x);
  opt_num(f, "y", c.y);
  f.finish();
  return c;
}

StudioCorrection correction(const Json& j) {
  Fields f(j, "StudioCorrection", {"index", "from", "to"}, 3);
  StudioCorrection c;
  if (const Json* v = f.required("index")) c.index = index_value(*v);
  req_text(f, "from", c.from);
  req_text(f, "to", c.to);
  f.finish();
  return c;
}

StudioBlob blob(const Json& j) {
  Fields f(j, "StudioBlob", {"x", "y", "rx", "ry", "color"}, 5);
  StudioBlob b;
  req_num(f, "x", b.x);
  req_num(f, "y", b.y);
  req_num(f, "rx", b.rx);
  req_num(f, "ry", b.ry);
  req_text(f, "color", b.color);
  f.finish();
  return b;
}

std::pair<double, double> struck_pair(const Json& j) {
  if (!j.is_array()) wrong(j, "an array of length 2");
  if (j.size() != 2) fail("invalid length " + std::to_string(j.size()) + ", expected an array of length 2");
  return {number(j[0]), number(j[1])};
}

template <class T, class Read>
std::optional<T> optional_record(const Json* v, Read read) {
  if (!v || v->is_null()) return std::nullopt;
  return read(*v);
}

StudioExportSpec spec(const Json& j) {
  Fields f(j, "StudioExportSpec",
           {"background_kind",
            "background_colors",
            "background_angle",
            "padding",
            "corner_radius",
            "shadow",
            "follow",
            "ripples",
            "zooms",
            "clips",
            "pointer",
            "sound",
            "captions",
            "areas",
            "texts",
            "shape",
            "keys",
            "camera",
            "corrections",
            "struck",
            "background_file",
            "background_blobs"},
           9);
  StudioExportSpec s;
  req_text(f, "background_kind", s.background_kind);
  if (const Json* v = f.required("background_colors"))
    s.background_colors = list_of<std::string>(*v, [](const Json& e) { return text(e); });
  req_num(f, "background_angle", s.background_angle);
  req_num(f, "padding", s.padding);
  req_num(f, "corner_radius", s.corner_radius);
  req_num(f, "shadow", s.shadow);
  req_flag(f, "follow", s.follow);
  req_flag(f, "ripples", s.ripples);
  if (const Json* v = f.required("zooms")) s.zooms = list_of<ZoomSpec>(*v, zoom);
  if (const Json* v = f.at("clips")) s.clips = list_of<StudioClip>(*v, clip);
  s.pointer = optional_record<StudioPointer>(f.at("pointer"), pointer);
  s.sound = optional_record<StudioSound>(f.at("sound"), sound);
  s.captions = optional_record<StudioCaptions>(f.at("captions"), captions);
  if (const Json* v = f.at("areas")) s.areas = list_of<StudioArea>(*v, area);
  if (const Json* v = f.at("texts")) s.texts = list_of<StudioText>(*v, text_record);
  opt_text(f, "shape", s.shape);
  s.keys = optional_record<StudioKeys>(f.at("keys"), keys);
  s.camera = optional_record<StudioCamera>(f.at("camera"), camera);
  if (const Json* v = f.at("corrections")) s.corrections = list_of<StudioCorrection>(*v, correction);
  if (const Json* v = f.at("struck")) s.struck = list_of<std::pair<double, double>>(*v, struck_pair);
  opt_text(f, "background_file", s.background_file);
  if (const Json* v = f.at("background_blobs"); v && !v->is_null())
    s.background_blobs = list_of<StudioBlob>(*v, blob);
  f.finish();
  return s;
}

template <class T>
Result<T> guarded(T (*read)(const Json&), const Json& value) {
  try {
    return read(value);
  } catch (const DecodeError& e) {
    return make_error(e.text);
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

}  // namespace

Result<StudioExportSpec> read_studio_export_spec(const Json& value) {
  return guarded(spec, value);
}

Result<ZoomSpec> read_zoom_spec(const Json& value) {
  return guarded(zoom, value);
}

Result<StudioExportSpec> decode_studio_edit(const Json& value, std::string_view command) {
  auto s = read_studio_export_spec(value);
  if (!s) return make_error("invalid args `spec` for command `" + std::string(command) + "`: " + s.message());
  return s;
}

Result<Json> parse_strict_json(std::string_view text) {
  // The keys seen in each open object; a repeat refuses the whole text.
  std::vector<std::set<std::string>> open;
  std::string repeated;
  auto watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case Json::parse_event_t::key:
        if (!open.empty() && !open.back().insert(parsed.get<std::string>()).second && repeated.empty())
          repeated = parsed.get<std::string>();
        break;
      default:
        break;
    }
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), watch);
    if (!repeated.empty()) return make_error("duplicate field `" + repeated + "`");
    // The reader's nesting limit: a valid edit never comes near it.
    std::function<int(const Json&)> depth = [&](const Json& v) {
      int d = 0;
      if (v.is_structured())
        for (const auto& e : v) d = std::max(d, depth(e));
      return d + (v.is_structured() ? 1 : 0);
    };
    if (depth(j) > 127) return make_error("recursion limit exceeded");
    return j;
  } catch (const Json::exception& e) {
    return make_error(e.what());
  }
}

std::optional<Project> read_project_text(std::string_view text) {
  auto j = parse_strict_json(text);
  if (!j) return std::nullopt;
  const Json& v = *j;
  const Json* version = nullptr;
  const Json* style = nullptr;
  if (v.is_object()) {
    if (auto it = v.find("version"); it != v.end()) version = &*it;
    if (auto it = v.find("style"); it != v.end()) style = &*it;
  } else if (v.is_array() && v.size() == 2) {
    version = &v[0];
    style = &v[1];
  } else {
    return std::nullopt;
  }
  if (!version || !style) return std::nullopt;
  std::uint64_t n = 0;
  if (version->is_number_unsigned())
    n = version->get<std::uint64_t>();
  else if (version->is_number_integer() && version->get<std::int64_t>() >= 0)
    n = std::uint64_t(version->get<std::int64_t>());
  else
    return std::nullopt;
  if (n > 0xFFFFFFFFull) return std::nullopt;
  auto s = read_studio_export_spec(*style);
  if (!s) return std::nullopt;
  return Project{std::uint32_t(n), std::move(*s)};
}

std::optional<StudioExportSpec> read_studio_edit(const std::filesystem::path& path) {
  // An edit file is the program's own: a FIFO, a device or a huge file in its place is no edit.
  auto bytes = read_placed_file(path, kMaxEditFileBytes);
  if (!bytes) return std::nullopt;
  auto p = read_project_text(*bytes);
  if (!p) return std::nullopt;
  return std::move(p->style);
}

std::filesystem::path edit_path_of(const std::filesystem::path& path) {
  return std::filesystem::path(path.string() + ".edit.json");
}

std::optional<StudioExportSpec> read_saved_edit(const std::filesystem::path& path) {
  return read_studio_edit(edit_path_of(path));
}

namespace {

OrderedJson opt(const std::optional<std::string>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
OrderedJson opt(const std::optional<double>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}

}  // namespace

OrderedJson zoom_json(const ZoomSpec& z) {
  OrderedJson o = {{"start", z.start}, {"end", z.end}, {"level", z.level}, {"x", z.x}, {"y", z.y}};
  if (z.follow) o["follow"] = *z.follow;
  return o;
}

OrderedJson spec_json(const StudioExportSpec& s) {
  OrderedJson o = OrderedJson::object();
  o["background_kind"] = s.background_kind;
  o["background_colors"] = OrderedJson::array();
  for (const auto& c : s.background_colors) o["background_colors"].push_back(c);
  o["background_angle"] = s.background_angle;
  o["padding"] = s.padding;
  o["corner_radius"] = s.corner_radius;
  o["shadow"] = s.shadow;
  o["follow"] = s.follow;
  o["ripples"] = s.ripples;
  o["zooms"] = OrderedJson::array();
  for (const auto& z : s.zooms) o["zooms"].push_back(zoom_json(z));
  o["clips"] = OrderedJson::array();
  for (const auto& c : s.clips)
    o["clips"].push_back({{"start", c.start}, {"end", c.end}, {"speed", c.speed}});
  o["pointer"] = s.pointer ? OrderedJson{{"size", s.pointer->size}, {"smooth", s.pointer->smooth}}
                           : OrderedJson(nullptr);
  o["sound"] = s.sound ? OrderedJson{{"microphone", s.sound->microphone},
                                     {"computer", s.sound->computer},
                                     {"mute", s.sound->mute}}
                       : OrderedJson(nullptr);
  if (s.captions) {
    const auto& c = *s.captions;
    o["captions"] = {{"size", c.size}, {"position", c.position}, {"highlight", c.highlight},
                     {"look", c.look}, {"color", opt(c.color)},  {"font", opt(c.font)}};
  } else {
    o["captions"] = nullptr;
  }
  o["areas"] = OrderedJson::array();
  for (const auto& a : s.areas) {
    OrderedJson e = {{"kind", a.kind}};
    if (a.start) e["start"] = *a.start;
    if (a.end) e["end"] = *a.end;
    e["x"] = a.x;
    e["y"] = a.y;
    e["width"] = a.width;
    e["height"] = a.height;
    e["amount"] = a.amount;
    e["darkness"] = a.darkness;
    o["areas"].push_back(std::move(e));
  }
  o["texts"] = OrderedJson::array();
  for (const auto& t : s.texts) {
    OrderedJson e = {{"kind", t.kind}, {"text", t.text}, {"look", t.look}};
    if (t.start) e["start"] = *t.start;
    if (t.end) e["end"] = *t.end;
    e["x"] = t.x;
    e["y"] = t.y;
    e["size"] = t.size;
    o["texts"].push_back(std::move(e));
  }
  o["shape"] = opt(s.shape);
  o["keys"] = s.keys ? OrderedJson{{"size", s.keys->size}} : OrderedJson(nullptr);
  if (s.camera) {
    const auto& c = *s.camera;
    o["camera"] = {{"shape", c.shape},   {"size", c.size}, {"corner", c.corner},
                   {"mirror", c.mirror}, {"x", opt(c.x)},  {"y", opt(c.y)}};
  } else {
    o["camera"] = nullptr;
  }
  o["corrections"] = OrderedJson::array();
  for (const auto& c : s.corrections)
    o["corrections"].push_back({{"index", c.index}, {"from", c.from}, {"to", c.to}});
  o["struck"] = OrderedJson::array();
  for (const auto& [a, b] : s.struck) o["struck"].push_back(OrderedJson::array({a, b}));
  o["background_file"] = opt(s.background_file);
  if (s.background_blobs) {
    o["background_blobs"] = OrderedJson::array();
    for (const auto& b : *s.background_blobs)
      o["background_blobs"].push_back(
          {{"x", b.x}, {"y", b.y}, {"rx", b.rx}, {"ry", b.ry}, {"color", b.color}});
  } else {
    o["background_blobs"] = nullptr;
  }
  return o;
}

OrderedJson version_json(const StudioVersion& v) {
  return {{"style", spec_json(v.style)}, {"has_earlier_edit", v.has_earlier_edit}};
}

std::string format_number(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string s(buf, end);
  auto e = s.find('e');
  if (e == std::string::npos) {
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // "1e-07" -> "1e-7", "1e+22" -> "1e22".
  std::string mantissa = s.substr(0, e);
  std::string exp = s.substr(e + 1);
  bool negative = !exp.empty() && exp[0] == '-';
  if (!exp.empty() && (exp[0] == '-' || exp[0] == '+')) exp.erase(0, 1);
  while (exp.size() > 1 && exp[0] == '0') exp.erase(0, 1);
  return mantissa + "e" + (negative ? "-" : "") + exp;
}

namespace {

void emit(const OrderedJson& v, bool pretty, int depth, std::string& out) {
  auto indent = [&](int d) {
    if (pretty) {
      out += '\n';
      out.append(std::size_t(d) * 2, ' ');
    }
  };
  switch (v.type()) {
    case OrderedJson::value_t::number_float:
      out += format_number(v.get<double>());
      break;
    case OrderedJson::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        out += OrderedJson(it.key()).dump();
        out += pretty ? ": " : ":";
        emit(it.value(), pretty, depth + 1, out);
      }
      indent(depth);
      out += '}';
      break;
    }
    case OrderedJson::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        indent(depth + 1);
        emit(e, pretty, depth + 1, out);
      }
      indent(depth);
      out += ']';
      break;
    }
    default:
      out += v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  }
}

}  // namespace

std::string write_json(const OrderedJson& value, bool pretty) {
  std::string out;
  emit(value, pretty, 0, out);
  return out;
}

std::string edit_file_text(const StudioExportSpec& spec) {
  OrderedJson project = {{"version", 1u}, {"style", spec_json(spec)}};
  return write_json(project, true);
}

Status write_edit_file(const std::filesystem::path& target, const StudioExportSpec& spec) {
  // Written under a temporary name, flushed and renamed: a crash or a full disk leaves the edit
  // that was there before, whole, and no partial file beside it.
  return write_file_atomically(target, edit_file_text(spec), 0644);
}

}  // namespace pravik::studio
