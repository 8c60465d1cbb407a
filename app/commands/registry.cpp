// Type descriptions, the named-type table and the registry's bookkeeping. The typed binding of
// bodies is a template in registry.h; everything that need not be a template lives here.
#include "app/commands/registry.h"

#include "base/log.h"

namespace pravik::commands {
namespace {
constexpr std::string_view kTarget = log::app_target<"commands">;

std::shared_ptr<const TypeDesc> boxed(TypeDesc d) {
  return std::make_shared<const TypeDesc>(std::move(d));
}

const char* prim_text(Prim p) {
  switch (p) {
    case Prim::boolean:
      return "bool";
    case Prim::u16:
      return "uint16";
    case Prim::u32:
      return "uint32";
    case Prim::u64:
      return "uint64";
    case Prim::size:
      return "size";
    case Prim::i32:
      return "int32";
    case Prim::i64:
      return "int64";
    case Prim::f32:
      return "float32";
    case Prim::f64:
      return "float64";
    case Prim::string:
      return "string";
  }
  return "?";
}
}  // namespace

std::string TypeDesc::text() const {
  switch (kind) {
    case Kind::primitive:
      return prim_text(prim);
    case Kind::nullable:
      return inner->text() + "?";
    case Kind::list:
      return "list<" + inner->text() + ">";
    case Kind::fixed_list:
      return "array<" + inner->text() + ";" + std::to_string(length) + ">";
    case Kind::map:
      return "map<string," + inner->text() + ">";
    case Kind::unit:
      return "()";
    case Kind::named:
      return name;
    case Kind::tuple:
    case Kind::one_of: {
      std::string out = kind == Kind::tuple ? "tuple<" : "one_of<";
      for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i].text();
      return out + ">";
    }
  }
  return "?";
}

bool operator==(const TypeDesc& a, const TypeDesc& b) {
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case TypeDesc::Kind::primitive:
      return a.prim == b.prim;
    case TypeDesc::Kind::unit:
      return true;
    case TypeDesc::Kind::named:
      return a.name == b.name;
    case TypeDesc::Kind::fixed_list:
      if (a.length != b.length) return false;
      [[fallthrough]];
    case TypeDesc::Kind::nullable:
    case TypeDesc::Kind::list:
    case TypeDesc::Kind::map:
      return *a.inner == *b.inner;
    case TypeDesc::Kind::tuple:
    case TypeDesc::Kind::one_of:
      return a.items == b.items;
  }
  return false;
}

namespace t {
TypeDesc prim(Prim p) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::primitive;
  d.prim = p;
  return d;
}
TypeDesc nullable(TypeDesc inner) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::nullable;
  d.inner = boxed(std::move(inner));
  return d;
}
TypeDesc list(TypeDesc inner) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::list;
  d.inner = boxed(std::move(inner));
  return d;
}
TypeDesc array(TypeDesc inner, std::size_t n) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::fixed_list;
  d.inner = boxed(std::move(inner));
  d.length = n;
  return d;
}
TypeDesc map(TypeDesc value) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::map;
  d.inner = boxed(std::move(value));
  return d;
}
TypeDesc unit() {
  return TypeDesc{};
}
TypeDesc tuple(std::vector<TypeDesc> items) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::tuple;
  d.items = std::move(items);
  return d;
}
TypeDesc one_of(std::vector<TypeDesc> forms) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::one_of;
  d.items = std::move(forms);
  return d;
}
TypeDesc named(std::string name) {
  TypeDesc d;
  d.kind = TypeDesc::Kind::named;
  d.name = std::move(name);
  return d;
}
}  // namespace t

std::uint64_t type_hash(std::string_view declared_name) {
  // FNV-1a over the declaring name: stable across builds, which keeps generated bindings stable.
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : declared_name) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

TypeDesc TypeTable::reference(const std::string& name) {
  TypeKey key{name, type_hash(name)};
  if (!types_.count(key)) {
    NamedType placeholder;
    placeholder.key = key;
    types_.emplace(key, std::move(placeholder));
  }
  return t::named(name);
}

void TypeTable::define(NamedType type) {
  if (type.key.name.empty()) return;
  if (type.key.hash == 0) type.key.hash = type_hash(type.key.name);
  auto it = types_.find(type.key);
  if (it != types_.end() && it->second.kind != NamedType::Kind::placeholder) return;
  types_[type.key] = std::move(type);
}

const NamedType* TypeTable::find(const std::string& name) const {
  auto it = types_.find(TypeKey{name, type_hash(name)});
  return it == types_.end() ? nullptr : &it->second;
}

std::string camel_key(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (char c : snake) {
    if (c == '_') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

namespace detail {

std::string json_kind(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (j.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(j.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      return "integer `" + std::to_string(j.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + j.dump() + "`";
    case Json::value_t::string:
      return "string " + j.dump();
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "bytes";
    case Json::value_t::discarded:
      return "nothing";
  }
  return "value";
}

std::string int_name(bool is_signed, std::size_t bytes) {
  return std::string(is_signed ? "i" : "u") + std::to_string(bytes * 8);
}

bool compatible(const TypeDesc& table, const TypeDesc& cpp) {
  if (table.kind == TypeDesc::Kind::primitive && cpp.kind == TypeDesc::Kind::primitive) {
    auto wide = [](Prim p) { return p == Prim::size ? Prim::u64 : p; };
    return wide(table.prim) == wide(cpp.prim);
  }
  if (table.kind != cpp.kind) return false;
  switch (table.kind) {
    case TypeDesc::Kind::named:
      return table.name == cpp.name;
    case TypeDesc::Kind::fixed_list:
      if (table.length != cpp.length) return false;
      [[fallthrough]];
    case TypeDesc::Kind::nullable:
    case TypeDesc::Kind::list:
    case TypeDesc::Kind::map:
      return compatible(*table.inner, *cpp.inner);
    case TypeDesc::Kind::tuple:
    case TypeDesc::Kind::one_of:
      if (table.items.size() != cpp.items.size()) return false;
      for (std::size_t i = 0; i < table.items.size(); ++i)
        if (!compatible(table.items[i], cpp.items[i])) return false;
      return true;
    default:
      return true;
  }
}

std::string invalid_args(const std::string& key, const std::string& command, const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string state_not_managed(const std::string& key, const std::string& command) {
  return "state not managed for field `" + key + "` on command `" + command +
         "`. You must call `.manage()` before using this command";
}

std::string state_field_key(const std::string& type_name) {
  std::string out = type_name;
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = char(out[0] - 'A' + 'a');
  return out;
}

}  // namespace detail

namespace {
bool check_value(const Json& j, const TypeDesc& t, std::string& err) {
  switch (t.kind) {
    case TypeDesc::Kind::unit:
      return true;
    case TypeDesc::Kind::named:
      if (j.is_null()) {
        err = "invalid type: null, expected " + t.name;
        return false;
      }
      return true;
    case TypeDesc::Kind::nullable:
      return j.is_null() || check_value(j, *t.inner, err);
    case TypeDesc::Kind::list:
      if (!j.is_array()) {
        err = "invalid type: " + detail::json_kind(j) + ", expected a sequence";
        return false;
      }
      for (const auto& e : j) {
        if (!check_value(e, *t.inner, err)) return false;
      }
      return true;
    case TypeDesc::Kind::fixed_list:
      if (!j.is_array()) {
        err = "invalid type: " + detail::json_kind(j) + ", expected an array of length " +
              std::to_string(t.length);
        return false;
      }
      if (j.size() != t.length) {
        err = "invalid length " + std::to_string(j.size()) + ", expected an array of length " +
              std::to_string(t.length);
        return false;
      }
      for (const auto& e : j) {
        if (!check_value(e, *t.inner, err)) return false;
      }
      return true;
    case TypeDesc::Kind::map:
      if (!j.is_object()) {
        err = "invalid type: " + detail::json_kind(j) + ", expected a map";
        return false;
      }
      for (const auto& e : j) {
        if (!check_value(e, *t.inner, err)) return false;
      }
      return true;
    case TypeDesc::Kind::tuple:
      if (!j.is_array() || j.size() != t.items.size()) {
        err = "invalid type: " + detail::json_kind(j) + ", expected an array of " +
              std::to_string(t.items.size()) + " members";
        return false;
      }
      for (std::size_t i = 0; i < t.items.size(); ++i) {
        if (!check_value(j[i], t.items[i], err)) return false;
      }
      return true;
    case TypeDesc::Kind::one_of:
      for (const auto& form : t.items) {
        std::string ignored;
        if (check_value(j, form, ignored)) return true;
      }
      err = "invalid type: " + detail::json_kind(j) + ", expected " + t.text();
      return false;
    case TypeDesc::Kind::primitive:
      switch (t.prim) {
        case Prim::boolean:
          return detail::decode<bool>(j, err).has_value();
        case Prim::u16:
          return detail::decode<std::uint16_t>(j, err).has_value();
        case Prim::u32:
          return detail::decode<std::uint32_t>(j, err).has_value();
        case Prim::u64:
        case Prim::size:
          return detail::decode<std::uint64_t>(j, err).has_value();
        case Prim::i32:
          return detail::decode<std::int32_t>(j, err).has_value();
        case Prim::i64:
          return detail::decode<std::int64_t>(j, err).has_value();
        case Prim::f32:
          return detail::decode<float>(j, err).has_value();
        case Prim::f64:
          return detail::decode<double>(j, err).has_value();
        case Prim::string:
          return detail::decode<std::string>(j, err).has_value();
      }
  }
  return true;
}
}  // namespace

std::optional<std::string> check_arguments(const CommandSpec& spec, const Json* payload) {
  for (const auto& a : spec.args) {
    if (!payload) {
      return detail::invalid_args(a.key, spec.name,
                                  "command " + spec.name + " expected a value for key " + a.key +
                                      " but the IPC call used a bytes payload");
    }
    const Json* member = nullptr;
    if (payload->is_object()) {
      auto it = payload->find(a.key);
      if (it != payload->end()) member = &*it;
    }
    if (!member) {
      if (a.optional()) continue;
      return detail::invalid_args(a.key, spec.name,
                                  "command " + spec.name + " missing required key " + a.key);
    }
    std::string err;
    if (!check_value(*member, a.type, err)) return detail::invalid_args(a.key, spec.name, err);
  }
  return std::nullopt;
}

std::string CommandRegistry::not_available_text(std::string_view name) {
  return "The command " + std::string(name) + " is not available in this build";
}

void CommandRegistry::problem(std::string text) {
  log::error(kTarget, "Command registry: {}; the command keeps its previous body.", text);
  problems_.push_back(std::move(text));
}

void CommandRegistry::declare(CommandSpec spec) {
  if (index_.count(spec.name)) {
    problem("declare: `" + spec.name + "` is declared twice");
    return;
  }
  for (auto& a : spec.args) {
    if (a.key.empty()) a.key = camel_key(a.name);
  }
  // Until its subsystem binds a body, a command still checks its arguments, so a page learns of a
  // malformed call the same way it will once the body exists.
  Handler stub = [spec](const Json* payload, CommandContext&) {
    if (auto err = check_arguments(spec, payload)) return Outcome::failure(*err);
    return Outcome::failure(not_available_text(spec.name));
  };
  const std::string name = spec.name;
  index_.emplace(name, entries_.size());
  entries_.push_back(Entry{std::move(spec), std::move(stub), true});
}

bool CommandRegistry::bind_raw(std::string_view name, Handler handler) {
  Entry* e = find_mut(name);
  if (!e) {
    problem("bind: there is no command named `" + std::string(name) + "`");
    return false;
  }
  e->handler = std::move(handler);
  e->stub = false;
  return true;
}

const Entry* CommandRegistry::find(std::string_view name) const {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

Entry* CommandRegistry::find_mut(std::string_view name) {
  auto it = index_.find(name);
  return it == index_.end() ? nullptr : &entries_[it->second];
}

NamedType record_type(const std::string& name, std::string doc, std::vector<RecordField> fields) {
  NamedType n;
  n.key = {name, type_hash(name)};
  n.doc = std::move(doc);
  n.kind = NamedType::Kind::record;
  n.fields = std::move(fields);
  return n;
}

NamedType enum_type(const std::string& name, std::string doc,
                    std::vector<std::pair<std::string, std::string>> values) {
  NamedType n;
  n.key = {name, type_hash(name)};
  n.doc = std::move(doc);
  n.kind = NamedType::Kind::enumeration;
  for (auto& [word, d] : values) n.variants.push_back(VariantDesc{std::move(word), std::move(d), {}});
  return n;
}

}  // namespace pravik::commands
