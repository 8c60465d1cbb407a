// The command lines of the recorder: one subcommand word, then its flags. Each subcommand reads
// only the flags it knows; an unknown flag or a missing value is an error with a sentence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace recorder {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// What `record` was asked to do, flag for flag.
struct RecordOptions {
  std::string out;
  std::optional<std::uint32_t> display;
  std::optional<Rect> rect;  // relative to the display's top-left corner
  std::optional<std::uint32_t> window;
  bool no_mic = false;
  bool armed = false;
  bool clean = false;
  bool system_sound = false;
  bool keys = false;
  bool camera = false;
  std::optional<std::string> camera_device;
  std::optional<std::string> mic_device;
  int fps = 30;
  bool half_size = false;
  std::optional<std::uint32_t> camera_window;
  std::optional<std::string> camera_stream;  // a Unix socket with the camera's film as NUT
  std::vector<std::uint32_t> exclude_windows;
  std::vector<std::uint32_t> quiet_windows;
  // A desktop's screen stream (Wayland): the inherited descriptor of its PipeWire connection and
  // the stream's node, in place of the X screen.
  std::optional<std::uint32_t> pipewire_fd;
  std::optional<std::uint32_t> pipewire_node;
};

struct FramesOptions {
  std::string video;
  std::optional<std::uint32_t> frame;  // 1 is the first frame
  std::optional<double> at;            // seconds, from "M:SS.T"
  std::optional<int> width;
  std::optional<std::string> out;  // default: the "more" folder of the video's guide folder
};

struct AudioOptions {
  std::string in;
  std::string out;
};

pravik::Result<RecordOptions> parse_record_options(const std::vector<std::string>& args);
pravik::Result<FramesOptions> parse_frames_options(const std::vector<std::string>& args);
pravik::Result<AudioOptions> parse_audio_options(const std::vector<std::string>& args);
// `recover --out <file>`: the file.
pravik::Result<std::string> parse_recover_options(const std::vector<std::string>& args);

// "12,40,41" -> {12, 40, 41}; empty items, signs and numbers beyond 32 bits are refused.
std::optional<std::vector<std::uint32_t>> parse_window_list(const std::string& text);
// "M:SS.T", "SS.T" or "H:MM:SS.T" -> seconds.
std::optional<double> parse_moment(const std::string& text);
std::optional<std::uint32_t> parse_u32(const std::string& text);

}  // namespace recorder
