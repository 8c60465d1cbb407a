// The downloadable GGUF model catalogue compiled into the program: its record types, the reader of
// its JSON text, and the views the registry uses (seeds, default files, the rank map). The embedded
// catalogue is parsed once on first use and shared read-only afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace pravik::models {

struct CatalogCaps {
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
};

struct QuantFile {
  std::string filename;  // a path inside the repository; may contain "/"
  std::string quant;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> sha256;  // none: the hub's own content hash is what a download checks
};

struct CatalogModel {
  std::string id;  // Hugging Face repository id, "owner/name"
  std::optional<std::string> revision;
  std::string name;
  std::string description;
  std::optional<std::string> architecture;
  std::vector<std::string> languages;
  CatalogCaps capabilities;
  std::optional<float> speed_score;     // 0..100
  std::optional<float> accuracy_score;  // 0..100
  std::vector<QuantFile> files;
  std::optional<std::string> default_quant;
  bool recommended = false;
  std::optional<std::uint32_t> recommended_rank;
};

struct Catalog {
  std::vector<std::string> mirrors;
  std::vector<CatalogModel> models;
};

// The registry seed made from one catalogue model.
struct CatalogEntry {
  std::string repo_id;
  std::string revision;  // the model's revision, or "main"
  std::string id;        // registry id of the default file
  std::string name;
  std::string description;
  std::vector<QuantFile> files;
  std::vector<std::string> languages;
  bool streaming = false;
  bool translate = false;
  bool lang_detect = false;
  std::optional<std::string> default_quant;
  std::optional<std::uint32_t> recommended_rank;
  float speed_score = 0;
  float accuracy_score = 0;
  bool recommended = false;
};

// Strict reader: required fields must be present with their types, unknown fields are ignored, a
// key repeated inside one object is an error, only white space may follow the root object.
Result<Catalog> parse_catalog(std::string_view text);

// The first file whose quant equals default_quant, else the first file, else none.
const QuantFile* default_file(const std::vector<QuantFile>& files,
                              const std::optional<std::string>& default_quant);

// "{repo id}/{file name}": how every part of the program names a catalogue file in the registry.
std::string registry_id(std::string_view repo_id, std::string_view filename);

std::vector<CatalogEntry> make_entries(const Catalog& catalog);

// A parsed catalogue with its derived views, built together and then read-only.
struct CatalogView {
  Catalog catalog;
  std::vector<CatalogEntry> entries;
  std::unordered_map<std::string, std::uint32_t> ranks;  // registry id of a default file -> rank

  static std::shared_ptr<const CatalogView> build(Catalog catalog);

  // True when (repo, file) is a catalogue quant file other than its model's default file.
  bool is_non_default_quant(std::string_view repo_id, std::string_view filename) const;
  // The rank of a registry id, or the largest 32-bit value when it has none.
  std::uint32_t rank_of(const std::string& id) const;
  // The catalogue model and file that a registry id names, if any.
  std::pair<const CatalogModel*, const QuantFile*> find_file(std::string_view id) const;
};

// The catalogue compiled into the program. A catalogue that does not parse is a build fault: the
// first use ends the process with a message saying so.
const std::shared_ptr<const CatalogView>& embedded_catalog();

// The raw text of the embedded resource (for the build check).
std::string_view embedded_catalog_text();

}  // namespace pravik::models
