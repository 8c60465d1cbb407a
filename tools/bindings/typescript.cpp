// The TypeScript writer behind the page-bindings generator. The output must be stable byte for byte
// (the checked-in copy is compared with it), so everything is written in the registry's own orders:
// types by name, commands in table order, events in registration order.
#include "tools/bindings/typescript.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <vector>

namespace pravik::bindings {

using commands::CommandSpec;
using commands::NamedType;
using commands::RecordField;
using commands::ResultForm;
using commands::TypeDesc;
using commands::VariantDesc;

namespace {

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
    if (!letter && !(i > 0 && c >= '0' && c <= '9')) return false;
  }
  return true;
}

std::string string_literal(std::string_view s) {
  return nlohmann::json(std::string(s)).dump();
}

std::string property_name(std::string_view s) {
  return is_identifier(s) ? std::string(s) : string_literal(s);
}

// A doc text must not end the comment it is written into.
std::string comment_safe(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '*' && i + 1 < text.size() && text[i + 1] == '/') out.push_back('\\');
  }
  return out;
}

void doc_comment(std::string& out, std::string_view indent, const std::vector<std::string>& lines) {
  if (lines.empty()) return;
  if (lines.size() == 1 && lines[0].find('\n') == std::string::npos) {
    out += std::string(indent) + "/** " + comment_safe(lines[0]) + " */\n";
    return;
  }
  out += std::string(indent) + "/**\n";
  for (const auto& line : lines) {
    std::string_view rest = line;
    while (true) {
      const auto nl = rest.find('\n');
      out += std::string(indent) + " * " + comment_safe(rest.substr(0, nl)) + "\n";
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
    }
  }
  out += std::string(indent) + " */\n";
}

std::vector<std::string> doc_lines(const std::string& doc) {
  if (doc.empty()) return {};
  return {doc};
}

// "{ a: T; b?: U }" for the fields of a variant.
std::string inline_fields(const std::vector<RecordField>& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += (out.empty() ? "" : "; ") + property_name(f.name) + (f.optional ? "?: " : ": ") +
           typescript_type(f.type);
  }
  return out;
}

std::string variant_type(const NamedType& type, const VariantDesc& v) {
  const std::string word = string_literal(v.name);
  if (!type.tag.empty()) {
    // Internally tagged: the tag key sits beside the variant's own fields.
    std::string body = property_name(type.tag) + ": " + word;
    if (!v.fields.empty()) body += "; " + inline_fields(v.fields);
    return "{ " + body + " }";
  }
  if (v.fields.empty()) return word;
  return "{ " + property_name(v.name) + ": { " + inline_fields(v.fields) + " } }";
}

void collect_names(const TypeDesc& type, std::set<std::string>& names) {
  if (type.kind == TypeDesc::Kind::named)
    names.insert(type.name);
  else if (type.inner)
    collect_names(*type.inner, names);
  for (const auto& item : type.items) collect_names(item, names);
}

std::string kebab_to_camel(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '-' || c == '_' || c == ':' || c == '/') {
      upper = !out.empty();
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? char(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

}  // namespace

std::string typescript_type(const TypeDesc& type) {
  switch (type.kind) {
    case TypeDesc::Kind::primitive:
      switch (type.prim) {
        case commands::Prim::boolean:
          return "boolean";
        case commands::Prim::string:
          return "string";
        default:
          return "number";
      }
    case TypeDesc::Kind::nullable:
      return typescript_type(*type.inner) + " | null";
    case TypeDesc::Kind::list: {
      std::string inner = typescript_type(*type.inner);
      // An element that is a union needs parentheses: (T | null)[], not T | null[].
      if (type.inner->kind == TypeDesc::Kind::nullable || type.inner->kind == TypeDesc::Kind::one_of)
        inner = "(" + inner + ")";
      return inner + "[]";
    }
    case TypeDesc::Kind::fixed_list: {
      const std::string inner = typescript_type(*type.inner);
      std::string out = "[";
      for (std::size_t i = 0; i < type.length; ++i) out += (i ? ", " : "") + inner;
      return out + "]";
    }
    case TypeDesc::Kind::map:
      return "Record<string, " + typescript_type(*type.inner) + ">";
    case TypeDesc::Kind::unit:
      return "null";
    case TypeDesc::Kind::named:
      return type.name;
    case TypeDesc::Kind::tuple: {
      std::string out = "[";
      for (std::size_t i = 0; i < type.items.size(); ++i)
        out += (i ? ", " : "") + typescript_type(type.items[i]);
      return out + "]";
    }
    case TypeDesc::Kind::one_of: {
      std::string out;
      for (std::size_t i = 0; i < type.items.size(); ++i)
        out += (i ? " | " : "") + typescript_type(type.items[i]);
      return out.empty() ? "never" : out;
    }
  }
  return "unknown";
}

std::string typescript_declaration(const NamedType& type) {
  const std::string& name = type.key.name;
  std::string out;
  std::vector<std::string> doc = doc_lines(type.doc);
  switch (type.kind) {
    case NamedType::Kind::placeholder:
      doc_comment(out, "", {"Not described by its owner yet."});
      out += "export type " + name + " = unknown;\n";
      break;
    case NamedType::Kind::alias:
      doc_comment(out, "", doc);
      out +=
          "export type " + name + " = " + (type.aliased ? typescript_type(*type.aliased) : "unknown") + ";\n";
      break;
    case NamedType::Kind::record:
      doc_comment(out, "", doc);
      out += "export interface " + name + " {\n";
      for (const auto& f : type.fields) {
        doc_comment(out, "  ", doc_lines(f.doc));
        out += "  " + property_name(f.name) + (f.optional ? "?: " : ": ") + typescript_type(f.type) + ";\n";
      }
      out += "}\n";
      break;
    case NamedType::Kind::enumeration: {
      for (const auto& v : type.variants) {
        if (!v.doc.empty()) doc.push_back("- `" + v.name + "`: " + v.doc);
      }
      doc_comment(out, "", doc);
      bool words_only = type.tag.empty();
      for (const auto& v : type.variants) words_only = words_only && v.fields.empty();
      if (type.variants.empty()) {
        out += "export type " + name + " = never;\n";
      } else if (words_only) {
        out += "export type " + name + " =";
        for (std::size_t i = 0; i < type.variants.size(); ++i)
          out += (i ? " | " : " ") + string_literal(type.variants[i].name);
        out += ";\n";
      } else {
        out += "export type " + name + " =";
        for (const auto& v : type.variants) out += "\n  | " + variant_type(type, v);
        out += ";\n";
      }
      break;
    }
  }
  return out;
}

Result<std::string> typescript_bindings(const commands::CommandRegistry& registry,
                                        const commands::EventTable& events) {
  const auto& types = registry.types().types();
  std::set<std::string> declared;
  std::set<std::string> used;
  for (const auto& [key, type] : types) {
    if (!declared.insert(key.name).second)
      return make_error("Two named types are called " + key.name + ", so the bindings cannot declare both");
    for (const auto& f : type.fields) collect_names(f.type, used);
    for (const auto& v : type.variants)
      for (const auto& f : v.fields) collect_names(f.type, used);
    if (type.aliased) collect_names(*type.aliased, used);
  }
  bool fallible = false, value = false, nothing = false;
  for (const auto& entry : registry.entries()) {
    const CommandSpec& spec = entry.spec;
    for (const auto& a : spec.args) collect_names(a.type, used);
    collect_names(spec.ok, used);
    fallible = fallible || spec.result == ResultForm::fallible;
    value = value || spec.result == ResultForm::value;
    nothing = nothing || spec.result == ResultForm::nothing;
  }
  const std::vector<std::string> event_names = events.names();
  for (const auto& e : event_names) collect_names(events.payload_of(e).value_or(TypeDesc{}), used);
  for (const auto& name : used) {
    if (!declared.count(name))
      return make_error("The type " + name + " is used by a signature but is not in the type table");
  }

  std::string out =
      "// The pages' command bindings and typed events, written by tools/bindings from the native command\n"
      "// table; do not edit by hand. Regenerate with: cmake --build build --target pravik_page_bindings\n"
      "//\n"
      "// One wrapper per command in table order, named by the command in lower camel case. Fallible\n"
      "// commands resolve to {status: \"ok\", data} or {status: \"error\", error}; the others resolve to\n"
      "// their value and reject with the error text when the call fails.\n";
  std::vector<std::string> helpers;
  if (fallible) helpers.push_back("invokeFallible");
  if (nothing) helpers.push_back("invokeNothing");
  if (value) helpers.push_back("invokeValue");
  if (fallible) helpers.push_back("type CommandResult");
  if (!helpers.empty()) {
    out += "import {";
    for (std::size_t i = 0; i < helpers.size(); ++i) out += (i ? ", " : " ") + helpers[i];
    out += " } from \"../invoke\";\n";
  }
  if (!event_names.empty()) out += "import { typedEvent } from \"../events\";\n";

  for (const auto& [key, type] : types) out += "\n" + typescript_declaration(type);

  out += "\nexport const commands = {\n";
  for (const auto& entry : registry.entries()) {
    const CommandSpec& spec = entry.spec;
    doc_comment(out, "  ", doc_lines(spec.doc));
    std::string params, keys;
    for (const auto& a : spec.args) {
      params += (params.empty() ? "" : ", ") + a.key + ": " + typescript_type(a.type);
      keys += (keys.empty() ? "" : ", ") + a.key;
    }
    const std::string payload = keys.empty() ? "{}" : "{ " + keys + " }";
    const std::string ok = typescript_type(spec.ok);
    const std::string call = string_literal(spec.name) + ", " + payload + ")";
    out += "  " + commands::camel_key(spec.name) + ": (" + params + "): ";
    switch (spec.result) {
      case ResultForm::nothing:
        out += "Promise<void> => invokeNothing(" + call;
        break;
      case ResultForm::value:
        out += "Promise<" + ok + "> => invokeValue<" + ok + ">(" + call;
        break;
      case ResultForm::fallible:
        out += "Promise<CommandResult<" + ok + ">> => invokeFallible<" + ok + ">(" + call;
        break;
    }
    out += ",\n";
  }
  out += "};\n";

  if (!event_names.empty()) {
    // The map the pages' subscriptions are typed by: a name gives its payload's type.
    out += "\n/** Every event the native side sends, by name, with the type of its payload. */\n";
    out += "export interface EventPayloads {\n";
    for (const auto& e : event_names) {
      doc_comment(out, "  ", doc_lines(events.doc_of(e)));
      out += "  " + string_literal(e) + ": " + typescript_type(events.payload_of(e).value_or(TypeDesc{})) +
             ";\n";
    }
    out += "}\n\nexport type EventName = keyof EventPayloads;\n";
    out += "\nexport const events = {\n";
    for (const auto& e : event_names) {
      const std::string payload = typescript_type(events.payload_of(e).value_or(TypeDesc{}));
      out += "  " + property_name(kebab_to_camel(e)) + ": typedEvent<" + payload + ">(" + string_literal(e) +
             "),\n";
    }
    out += "};\n";
  }
  return out;
}

}  // namespace pravik::bindings
