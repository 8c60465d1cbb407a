// The clipboard history's records as the pages see them (camelCase keys): what a clip is
// (`ClipKind`), one clip (`Clip`), what the paste panel draws (`PanelData`) and the history's
// settings (`ClipboardSettings`, kept in "clipboard.json" in the application data folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace pravik::clipboard {

enum class ClipKind { text, link, code, color, image, files, video, dictation };
inline constexpr ClipKind kAllKinds[] = {ClipKind::text,  ClipKind::link,     ClipKind::code,
                                         ClipKind::color, ClipKind::image,    ClipKind::files,
                                         ClipKind::video, ClipKind::dictation};

std::string_view kind_word(ClipKind kind);
std::optional<ClipKind> kind_from_word(std::string_view word);
// Unknown words throw, as the command decoding expects.
void to_json(nlohmann::json& out, const ClipKind& kind);
void from_json(const nlohmann::json& in, ClipKind& kind);

struct Clip {
  static constexpr const char* kTypeName = "Clip";
  std::int64_t id = 0;
  ClipKind kind = ClipKind::text;
  std::string text;
  std::string preview;
  std::optional<std::string> source_app;
  std::optional<std::string> source_name;
  std::int64_t copied_at = 0;
  bool pinned = false;
  std::int64_t paste_count = 0;
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
  std::vector<std::string> file_paths;
  std::int64_t size_bytes = 0;
  bool agent_guide = false;
  bool file_missing = false;
};
void to_json(nlohmann::json& out, const Clip& clip);

struct PanelData {
  static constexpr const char* kTypeName = "PanelData";
  std::vector<Clip> clips;
  std::map<std::string, std::int64_t> kind_counts;
  std::int64_t total = 0;
  std::int64_t bytes = 0;
  bool paused = false;
  std::int64_t keep_days = 0;
  std::map<std::string, std::string> app_icons;
};
void to_json(nlohmann::json& out, const PanelData& data);

struct ClipboardSettings {
  static constexpr const char* kTypeName = "ClipboardSettings";
  bool enabled = true;
  std::int64_t keep_days = 30;
  std::int64_t max_items = 1000;
  std::vector<std::string> ignored_apps;
  bool operator==(const ClipboardSettings&) const = default;
};
void to_json(nlohmann::json& out, const ClipboardSettings& s);
// Missing keys keep their defaults; a value of the wrong type throws.
void from_json(const nlohmann::json& in, ClipboardSettings& s);

inline constexpr const char* kSettingsFile = "clipboard.json";
inline constexpr const char* kClipsFolder = "clips";

// Defaults when the file is missing or unreadable; out-of-range numbers are brought into range.
ClipboardSettings load_clipboard_settings(const std::filesystem::path& data_dir);
Status save_clipboard_settings(const std::filesystem::path& data_dir, const ClipboardSettings& s);
ClipboardSettings sane_settings(ClipboardSettings s);

}  // namespace pravik::clipboard
