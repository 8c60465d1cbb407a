// The recording's events file ("<recording>.events.json", written by the recorder): pointer
// positions, button presses and releases, pointer images and key presses. The renderer reads it
// whole when a recording is opened; any fault in it means the recording has no events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pravik::render {

using Row = std::vector<double>;

struct PointerShape {
  double width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::string png;
  bool operator==(const PointerShape&) const = default;
};

struct KeyNote {
  double t = 0;
  std::string label;
  bool operator==(const KeyNote&) const = default;
};

struct EventsFile {
  std::optional<std::int64_t> version;
  std::optional<double> width, height, duration, scale;
  std::optional<std::vector<Row>> cursor, clicks, releases;
  std::optional<std::vector<PointerShape>> pointers;
  std::optional<std::vector<Row>> pointer;
  std::optional<std::vector<KeyNote>> keys;
  std::optional<std::vector<Row>> camera;
  bool operator==(const EventsFile&) const = default;

  // Pixels per point of the recorded screen; 2 when the file does not say.
  double scale_or_default() const { return scale.value_or(2.0); }
};

// Decodes the text of an events file; none when it is not JSON or any member has the wrong type.
std::optional<EventsFile> parse_events_file(std::string_view text);

// The largest events file read: an hour of pointer rows at 60 a second is under 20 MB.
inline constexpr std::uint64_t kMaxEventsFileBytes = 64ull << 20;

// Reads the file at a path; none when it is missing, unreadable, not a regular file (a FIFO or a
// device never blocks the reader), larger than kMaxEventsFileBytes or malformed.
std::optional<EventsFile> read_events_file(const std::string& path);

// Writes the file's JSON form, keys in table order, members that are not given left out.
std::string write_events_file(const EventsFile& events);

}  // namespace pravik::render
