// Reads the catalogue resource into its records and derives the registry seeds and the rank map.
// The rules are strict on purpose: the resource ships with the build, so a fault in it must show up
// in the build's own check rather than as a half-filled model list.
#include "app/models/catalog.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

namespace pravik::models {
namespace {

using nlohmann::json;

struct Fail {
  std::string what;
};

const json& need(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end()) throw Fail{where + ": missing field \"" + key + "\""};
  return *it;
}

std::string text(const json& v, const std::string& where) {
  if (!v.is_string()) throw Fail{where + ": expected a string"};
  return v.get<std::string>();
}

bool boolean(const json& v, const std::string& where) {
  if (!v.is_boolean()) throw Fail{where + ": expected a boolean"};
  return v.get<bool>();
}

std::optional<std::string> opt_text(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  return text(*it, where + "." + key);
}

std::optional<float> opt_number(const json& o, const char* key, const std::string& where) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return std::nullopt;
  if (!it->is_number()) throw Fail{where + "." + key + ": expected a number"};
  return it->get<float>();
}

std::uint64_t unsigned64(const json& v, const std::string& where) {
  if (!v.is_number_unsigned() && !(v.is_number_integer() && v.get<std::int64_t>() >= 0))
    throw Fail{where + ": expected an unsigned integer"};
  return v.get<std::uint64_t>();
}

std::vector<std::string> text_list(const json& v, const std::string& where) {
  if (!v.is_array()) throw Fail{where + ": expected a list"};
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(text(e, where + "[]"));
  return out;
}

QuantFile read_file(const json& f, const std::string& where) {
  if (!f.is_object()) throw Fail{where + ": expected an object"};
  QuantFile q;
  q.filename = text(need(f, "filename", where), where + ".filename");
  q.quant = text(need(f, "quant", where), where + ".quant");
  q.size_bytes = unsigned64(need(f, "size_bytes", where), where + ".size_bytes");
  q.sha256 = opt_text(f, "sha256", where);
  return q;
}

CatalogModel read_model(const json& m, const std::string& where) {
  if (!m.is_object()) throw Fail{where + ": expected an object"};
  CatalogModel c;
  c.id = text(need(m, "id", where), where + ".id");
  const std::string at = where + " (" + c.id + ")";
  c.revision = opt_text(m, "revision", at);
  c.name = text(need(m, "name", at), at + ".name");
  c.description = text(need(m, "description", at), at + ".description");
  c.architecture = opt_text(m, "architecture", at);
  c.languages = text_list(need(m, "languages", at), at + ".languages");
  const json& caps = need(m, "capabilities", at);
  if (!caps.is_object()) throw Fail{at + ".capabilities: expected an object"};
  c.capabilities.streaming = boolean(need(caps, "streaming", at), at + ".capabilities.streaming");
  c.capabilities.translate = boolean(need(caps, "translate", at), at + ".capabilities.translate");
  c.capabilities.lang_detect = boolean(need(caps, "lang_detect", at), at + ".capabilities.lang_detect");
  c.speed_score = opt_number(m, "speed_score", at);
  c.accuracy_score = opt_number(m, "accuracy_score", at);
  const json& files = need(m, "files", at);
  if (!files.is_array()) throw Fail{at + ".files: expected a list"};
  for (const auto& f : files) c.files.push_back(read_file(f, at + ".files[]"));
  c.default_quant = opt_text(m, "default_quant", at);
  if (auto it = m.find("recommended"); it != m.end()) c.recommended = boolean(*it, at + ".recommended");
  if (auto it = m.find("recommended_rank"); it != m.end() && !it->is_null()) {
    std::uint64_t r = unsigned64(*it, at + ".recommended_rank");
    if (r > std::numeric_limits<std::uint32_t>::max()) throw Fail{at + ".recommended_rank: too large"};
    c.recommended_rank = static_cast<std::uint32_t>(r);
  }
  return c;
}

}  // namespace

Result<Catalog> parse_catalog(std::string_view input) {
  // nlohmann keeps the last of two equal keys; the catalogue format calls that an error, so the
  // parser callback tracks the keys of every open object.
  std::vector<std::set<std::string>> open;
  std::string duplicate;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    (void)depth;
    if (ev == json::parse_event_t::object_start) {
      open.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!open.empty()) open.pop_back();
    } else if (ev == json::parse_event_t::key && !open.empty()) {
      auto k = parsed.get<std::string>();
      if (!open.back().insert(k).second && duplicate.empty()) duplicate = k;
    }
    return true;
  };
  json root;
  try {
    root = json::parse(input.begin(), input.end(), cb, /*allow_exceptions=*/true);
  } catch (const json::exception& e) {
    return make_error(std::string("the catalogue is not valid JSON: ") + e.what());
  }
  if (!duplicate.empty())
    return make_error("the catalogue repeats the field \"" + duplicate + "\" in one object");
  try {
    if (!root.is_object()) throw Fail{"the catalogue root must be an object"};
    Catalog c;
    if (auto it = root.find("mirrors"); it != root.end()) c.mirrors = text_list(*it, "mirrors");
    const json& models = need(root, "models", "catalogue");
    if (!models.is_array()) throw Fail{"models: expected a list"};
    std::size_t i = 0;
    for (const auto& m : models) c.models.push_back(read_model(m, "models[" + std::to_string(i++) + "]"));
    return c;
  } catch (const Fail& f) {
    return make_error("the catalogue does not match its format: " + f.what);
  } catch (const json::exception& e) {
    return make_error(std::string("the catalogue does not match its format: ") + e.what());
  }
}

const QuantFile* default_file(const std::vector<QuantFile>& files,
                              const std::optional<std::string>& default_quant) {
  if (default_quant) {
    for (const auto& f : files)
      if (f.quant == *default_quant) return &f;
  }
  return files.empty() ? nullptr : &files.front();
}

std::string registry_id(std::string_view repo_id, std::string_view filename) {
  std::string id(repo_id);
  id += '/';
  id += filename;
  return id;
}

std::vector<CatalogEntry> make_entries(const Catalog& catalog) {
  std::vector<CatalogEntry> out;
  out.reserve(catalog.models.size());
  for (const auto& m : catalog.models) {
    CatalogEntry e;
    const QuantFile* def = default_file(m.files, m.default_quant);
    e.repo_id = m.id;
    e.revision = m.revision.value_or("main");
    e.id = registry_id(m.id, def ? def->filename : std::string());
    e.name = m.name;
    e.description = m.description;
    e.files = m.files;
    e.languages = m.languages;
    e.streaming = m.capabilities.streaming;
    e.translate = m.capabilities.translate;
    e.lang_detect = m.capabilities.lang_detect;
    e.default_quant = m.default_quant;
    e.recommended_rank = m.recommended_rank;
    e.speed_score = m.speed_score ? *m.speed_score / 100.0f : 0.0f;
    e.accuracy_score = m.accuracy_score ? *m.accuracy_score / 100.0f : 0.0f;
    e.recommended = m.recommended;
    out.push_back(std::move(e));
  }
  return out;
}

std::shared_ptr<const CatalogView> CatalogView::build(Catalog catalog) {
  auto v = std::make_shared<CatalogView>();
  v->catalog = std::move(catalog);
  v->entries = make_entries(v->catalog);
  for (const auto& e : v->entries)
    if (e.recommended_rank) v->ranks[e.id] = *e.recommended_rank;  // a later seed replaces
  return v;
}

bool CatalogView::is_non_default_quant(std::string_view repo_id, std::string_view filename) const {
  for (const auto& e : entries) {
    if (e.repo_id != repo_id) continue;
    bool has = false;
    for (const auto& f : e.files)
      if (f.filename == filename) has = true;
    if (!has) continue;
    const QuantFile* def = default_file(e.files, e.default_quant);
    return def && def->filename != filename;
  }
  return false;
}

std::uint32_t CatalogView::rank_of(const std::string& id) const {
  auto it = ranks.find(id);
  return it == ranks.end() ? std::numeric_limits<std::uint32_t>::max() : it->second;
}

std::pair<const CatalogModel*, const QuantFile*> CatalogView::find_file(std::string_view id) const {
  for (const auto& m : catalog.models)
    for (const auto& f : m.files)
      if (registry_id(m.id, f.filename) == id) return {&m, &f};
  return {nullptr, nullptr};
}

const std::shared_ptr<const CatalogView>& embedded_catalog() {
  static const std::shared_ptr<const CatalogView> view = [] {
    auto parsed = parse_catalog(embedded_catalog_text());
    if (!parsed) {
      std::fprintf(stderr,
                   "The model catalogue compiled into this program must be valid JSON matching its "
                   "records, but %s\n",
                   parsed.message().c_str());
      std::abort();
    }
    return CatalogView::build(std::move(parsed).value());
  }();
  return view;
}

}  // namespace pravik::models
