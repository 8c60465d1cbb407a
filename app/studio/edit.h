// The edit of a recording as the editor page sends it and as it is kept beside the recording: the
// records, their reader (strict about types and required keys, lenient about unknown keys, object or
// array form), the writer of the edit file and of the compact reply form, and the reader of a saved
// edit file. The preview, the save, the versions and the export all read edits through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace pravik::studio {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct ZoomSpec {
  double start = 0, end = 0, level = 0, x = 0, y = 0;
  std::optional<bool> follow;
  bool operator==(const ZoomSpec&) const = default;
};

struct StudioClip {
  double start = 0, end = 0, speed = 1.0;
  bool operator==(const StudioClip&) const = default;
};

struct StudioPointer {
  double size = 0;
  bool smooth = false;
  bool operator==(const StudioPointer&) const = default;
};

struct StudioSound {
  double microphone = 0, computer = 0;
  bool mute = false;
  bool operator==(const StudioSound&) const = default;
};

struct StudioCaptions {
  double size = 0;
  std::string position;
  bool highlight = false;
  std::string look = "box";
  std::optional<std::string> color, font;
  bool operator==(const StudioCaptions&) const = default;
};

struct StudioArea {
  std::string kind;
  std::optional<double> start, end;
  double x = 0, y = 0, width = 0, height = 0;
  double amount = 8.0, darkness = 0.5;
  bool operator==(const StudioArea&) const = default;
};

struct StudioText {
  std::string kind, text;
  std::string look = "tag";
  std::optional<double> start, end;
  double x = 0, y = 0;
  double size = 1.0;
  bool operator==(const StudioText&) const = default;
};

struct StudioKeys {
  double size = 0;
  bool operator==(const StudioKeys&) const = default;
};

struct StudioCamera {
  std::string shape;
  double size = 0;
  std::string corner;
  bool mirror = false;
  std::optional<double> x, y;
  bool operator==(const StudioCamera&) const = default;
};

struct StudioCorrection {
  std::uint64_t index = 0;
  std::string from, to;
  bool operator==(const StudioCorrection&) const = default;
};

struct StudioBlob {
  double x = 0, y = 0, rx = 0, ry = 0;
  std::string color;
  bool operator==(const StudioBlob&) const = default;
};

// Numbers compare by value (0.0 equals -0.0, a NaN equals nothing), which is what same_edit needs.
struct StudioExportSpec {
  std::string background_kind;
  std::vector<std::string> background_colors;
  double background_angle = 0, padding = 0, corner_radius = 0, shadow = 0;
  bool follow = false, ripples = false;
  std::vector<ZoomSpec> zooms;
  std::vector<StudioClip> clips;
  std::optional<StudioPointer> pointer;
  std::optional<StudioSound> sound;
  std::optional<StudioCaptions> captions;
  std::vector<StudioArea> areas;
  std::vector<StudioText> texts;
  std::optional<std::string> shape;
  std::optional<StudioKeys> keys;
  std::optional<StudioCamera> camera;
  std::vector<StudioCorrection> corrections;
  std::vector<std::pair<double, double>> struck;
  std::optional<std::string> background_file;
  std::optional<std::vector<StudioBlob>> background_blobs;
  bool operator==(const StudioExportSpec&) const = default;
};

struct Project {
  std::uint32_t version = 1;
  StudioExportSpec style;
};

struct StudioVersion {
  StudioExportSpec style;
  bool has_earlier_edit = false;
};

// Reads an edit from a JSON value; the error names the fault (wrong type, missing or repeated key,
// array of the wrong length).
Result<StudioExportSpec> read_studio_export_spec(const Json& value);
Result<ZoomSpec> read_zoom_spec(const Json& value);

// The editor commands' reading of their `spec` argument: the error names the argument and command.
Result<StudioExportSpec> decode_studio_edit(const Json& spec, std::string_view command);

// Parses JSON text, refusing a key repeated within one object (which a plain parse would let the
// last one win); the error carries line and column where the parser knows them.
Result<Json> parse_strict_json(std::string_view text);

// Reads a saved edit file's text; any fault gives none.
std::optional<Project> read_project_text(std::string_view text);
// The style of the edit file at `path`, or none when it is missing or is not a Project.
std::optional<StudioExportSpec> read_studio_edit(const std::filesystem::path& path);
// The edit saved beside a file: `path` followed by ".edit.json".
std::optional<StudioExportSpec> read_saved_edit(const std::filesystem::path& path);
std::filesystem::path edit_path_of(const std::filesystem::path& path);

// The written form of the records, keys in declared order.
OrderedJson spec_json(const StudioExportSpec& spec);
OrderedJson zoom_json(const ZoomSpec& zoom);
OrderedJson version_json(const StudioVersion& version);

// JSON text with numbers in the shortest form that reads back to the same double, always with a
// fraction or an exponent ("2.0", "1e-7"); non-finite numbers as null. Pretty: two blanks a level,
// one blank after each colon, empty lists and objects as [] and {}.
std::string write_json(const OrderedJson& value, bool pretty);
std::string format_number(double v);

// The edit file's text: the Project {version 1, style} in the pretty form, no final line break.
std::string edit_file_text(const StudioExportSpec& spec);

// Writes the edit file: the text goes to "<target>.part", is flushed to disk and renamed over the
// target, so the target holds its old content or the whole new one.
Status write_edit_file(const std::filesystem::path& target, const StudioExportSpec& spec);

}  // namespace pravik::studio
