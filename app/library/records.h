// The records the library pages receive: a recording with its exports (`RecordingItem`,
// `ExportItem`), the whole recordings answer (`RecordingsList`), and a screenshot with the
// dictation it belongs to (`Screenshot`, `SaidWith`). Every key is written, in table order, absent
// values as null; the typed descriptions the pages' bindings are generated from live here too.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/registry.h"

namespace pravik::library {

struct ExportItem {
  std::string path;
  bool is_gif = false;
  std::int64_t made_at_ms = 0;
  double seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  std::optional<std::string> saved_in;
  std::optional<std::int64_t> kept_until_ms;
  std::optional<std::string> transcript;
  bool has_edit = false;
};

struct RecordingItem {
  std::string path;
  std::string name;
  bool named_by_date = false;
  std::int64_t recorded_at_ms = 0;
  double seconds = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint64_t bytes = 0;
  bool edited_copy = false;
  std::optional<std::string> saved_in;
  std::optional<std::int64_t> kept_until_ms;
  std::optional<std::string> transcript;
  bool can_transcribe = false;
  std::optional<std::string> picture;
  std::vector<ExportItem> exports;
};

struct RecordingsList {
  bool supported = false;
  std::optional<std::string> save_dir;
  bool transcribes = false;
  std::vector<RecordingItem> items;
};

struct SaidWith {
  std::int64_t entry_id = 0;
  std::uint32_t n = 0;
  std::string text;
};

struct Screenshot {
  std::string path;
  std::string thumb;
  std::int64_t captured_at_ms = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t size_bytes = 0;
  std::optional<std::int64_t> clip_id;
  std::optional<std::string> clip_path;
  bool pinned = false;
  std::optional<std::string> source_name;
  std::string text;
  std::optional<SaidWith> dictation;
};

nlohmann::ordered_json to_json(const ExportItem& e);
nlohmann::ordered_json to_json(const RecordingItem& r);
nlohmann::ordered_json to_json(const RecordingsList& l);
nlohmann::ordered_json to_json(const Screenshot& s);
nlohmann::ordered_json screenshots_json(const std::vector<Screenshot>& list);

void describe_library_types(commands::TypeTable& types);

}  // namespace pravik::library
