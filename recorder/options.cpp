// Parsing the subcommands' flags (see options.h): one table of known flags per subcommand, and the
// values read whole (numbers, areas, window lists, moments such as "12.5" or "1:02.3"); an unknown
// flag, a missing value or a malformed one is refused with a sentence that names it.
#include "recorder/options.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <map>

namespace recorder {
namespace {

using pravik::make_error;

std::optional<double> parse_double(const std::string& text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<Rect> parse_rect(const std::string& text) {
  std::vector<double> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    auto v = parse_double(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!v) return std::nullopt;
    parts.push_back(*v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (parts.size() != 4 || parts[2] <= 0 || parts[3] <= 0) return std::nullopt;
  return Rect{parts[0], parts[1], parts[2], parts[3]};
}

// Walks the flags: each known flag either takes the next argument or none.
struct FlagTable {
  std::map<std::string, std::function<pravik::Status(const std::string&)>> with_value;
  std::map<std::string, std::function<void()>> bare;

  pravik::Status run(const std::vector<std::string>& args) const {
    for (std::size_t i = 0; i < args.size(); ++i) {
      const std::string& a = args[i];
      if (auto b = bare.find(a); b != bare.end()) {
        b->second();
        continue;
      }
      auto w = with_value.find(a);
      if (w == with_value.end()) return make_error("Unknown argument: " + a);
      if (i + 1 >= args.size()) return make_error(a + " needs a value");
      if (auto s = w->second(args[++i]); !s) return s;
    }
    return {};
  }
};

std::function<pravik::Status(const std::string&)> u32_into(std::optional<std::uint32_t>& slot,
                                                           std::string flag) {
  return [&slot, flag](const std::string& v) -> pravik::Status {
    auto n = parse_u32(v);
    if (!n) return make_error(flag + " needs a whole number, not " + v);
    slot = *n;
    return {};
  };
}

std::function<pravik::Status(const std::string&)> list_into(std::vector<std::uint32_t>& slot,
                                                            std::string flag) {
  return [&slot, flag](const std::string& v) -> pravik::Status {
    auto n = parse_window_list(v);
    if (!n) return make_error(flag + " needs window numbers joined by commas, not " + v);
    slot = *n;
    return {};
  };
}

std::function<pravik::Status(const std::string&)> text_into(std::string& slot) {
  return [&slot](const std::string& v) -> pravik::Status {
    slot = v;
    return {};
  };
}

std::function<pravik::Status(const std::string&)> text_into(std::optional<std::string>& slot) {
  return [&slot](const std::string& v) -> pravik::Status {
    slot = v;
    return {};
  };
}

}  // namespace

std::optional<std::uint32_t> parse_u32(const std::string& text) {
  if (text.empty() || text[0] == '+' || text[0] == '-') return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

std::optional<std::vector<std::uint32_t>> parse_window_list(const std::string& text) {
  std::vector<std::uint32_t> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = text.find(',', start);
    auto n = parse_u32(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!n) return std::nullopt;
    out.push_back(*n);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<double> parse_moment(const std::string& text) {
  if (text.empty()) return std::nullopt;
  double total = 0;
  std::size_t start = 0;
  int fields = 0;
  while (true) {
    std::size_t colon = text.find(':', start);
    std::string part = text.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (part.empty() || part[0] == '-' || part[0] == '+') return std::nullopt;
    auto v = parse_double(part);
    if (!v) return std::nullopt;
    if (colon != std::string::npos && part.find('.') != std::string::npos) return std::nullopt;
    // Minutes and seconds after the first field stay below 60.
    if (fields > 0 && *v >= 60) return std::nullopt;
    total = total * 60 + *v;
    if (++fields > 3) return std::nullopt;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return total;
}

pravik::Result<RecordOptions> parse_record_options(const std::vector<std::string>& args) {
  RecordOptions o;
  std::optional<std::string> fps, rect;
  FlagTable t;
  t.with_value["--out"] = text_into(o.out);
  t.with_value["--display"] = u32_into(o.display, "--display");
  t.with_value["--rect"] = text_into(rect);
  t.with_value["--window"] = u32_into(o.window, "--window");
  t.with_value["--camera-device"] = text_into(o.camera_device);
  t.with_value["--mic-device"] = text_into(o.mic_device);
  t.with_value["--fps"] = text_into(fps);
  t.with_value["--camera-window"] = u32_into(o.camera_window, "--camera-window");
  t.with_value["--camera-stream"] = text_into(o.camera_stream);
  t.with_value["--exclude-windows"] = list_into(o.exclude_windows, "--exclude-windows");
  t.with_value["--quiet-windows"] = list_into(o.quiet_windows, "--quiet-windows");
  t.with_value["--pipewire-fd"] = u32_into(o.pipewire_fd, "--pipewire-fd");
  t.with_value["--pipewire-node"] = u32_into(o.pipewire_node, "--pipewire-node");
  t.bare["--no-mic"] = [&] { o.no_mic = true; };
  t.bare["--armed"] = [&] { o.armed = true; };
  t.bare["--clean"] = [&] { o.clean = true; };
  t.bare["--system-sound"] = [&] { o.system_sound = true; };
  t.bare["--keys"] = [&] { o.keys = true; };
  t.bare["--camera"] = [&] { o.camera = true; };
  t.bare["--half-size"] = [&] { o.half_size = true; };
  if (auto s = t.run(args); !s) return s.error();
  if (o.out.empty()) return make_error("record needs --out and the file to write");
  if (fps) {
    if (*fps == "30")
      o.fps = 30;
    else if (*fps == "60")
      o.fps = 60;
    else
      return make_error("--fps takes 30 or 60, not " + *fps);
  }
  if (rect) {
    auto r = parse_rect(*rect);
    if (!r) return make_error("--rect needs x,y,width,height with a width and height above 0, not " + *rect);
    o.rect = *r;
  }
  if (o.window && (o.display || o.rect))
    return make_error("--window cannot be combined with --display or --rect");
  if (o.pipewire_fd.has_value() != o.pipewire_node.has_value())
    return make_error("--pipewire-fd and --pipewire-node go together");
  if (o.pipewire_fd) {
    // The stream is the screen or window the user picked in the desktop's own dialog; X11 window
    // numbers mean nothing in it.
    if (*o.pipewire_fd < 3)
      return make_error("--pipewire-fd needs a descriptor above 2, not " + std::to_string(*o.pipewire_fd));
    if (o.window || o.display)
      return make_error("--pipewire-node cannot be combined with --display or --window");
    if (!o.exclude_windows.empty() || !o.quiet_windows.empty() || o.camera_window)
      return make_error("--pipewire-node cannot be combined with X11 window numbers");
  } else {
    if (o.rect && !o.display) return make_error("--rect needs --display");
    if (!o.window && !o.display) return make_error("record needs --display or --window");
  }
  if (o.camera_device && !o.camera) return make_error("--camera-device needs --camera");
  if (o.camera_stream && !o.camera) return make_error("--camera-stream needs --camera");
  if (o.mic_device && o.no_mic) return make_error("--mic-device cannot be combined with --no-mic");
  return o;
}

pravik::Result<FramesOptions> parse_frames_options(const std::vector<std::string>& args) {
  FramesOptions o;
  std::optional<std::string> frame, width, at;
  FlagTable t;
  t.with_value["--video"] = text_into(o.video);
  t.with_value["--frame"] = text_into(frame);
  t.with_value["--width"] = text_into(width);
  t.with_value["--at"] = text_into(at);
  t.with_value["--out"] = text_into(o.out);
  if (auto s = t.run(args); !s) return s.error();
  if (o.video.empty()) return make_error("frames needs --video and the recording");
  if (frame) {
    auto n = parse_u32(*frame);
    if (!n || *n == 0) return make_error("--frame counts from 1, not " + *frame);
    o.frame = *n;
  }
  if (at) {
    o.at = parse_moment(*at);
    if (!o.at) return make_error("--at takes a moment such as 0:03.5, not " + *at);
  }
  if (o.frame && o.at) return make_error("--frame and --at cannot be used together");
  if (width) {
    auto n = parse_u32(*width);
    if (!n || *n < 2 || *n > 16384)
      return make_error("--width takes a number of pixels from 2 to 16384, not " + *width);
    o.width = static_cast<int>(*n);
  }
  if (!o.frame && !o.at) o.frame = 1;
  return o;
}

pravik::Result<AudioOptions> parse_audio_options(const std::vector<std::string>& args) {
  AudioOptions o;
  FlagTable t;
  t.with_value["--in"] = text_into(o.in);
  t.with_value["--out"] = text_into(o.out);
  if (auto s = t.run(args); !s) return s.error();
  if (o.in.empty() || o.out.empty()) return make_error("audio needs --in and --out");
  return o;
}

pravik::Result<std::string> parse_recover_options(const std::vector<std::string>& args) {
  std::string out;
  FlagTable t;
  t.with_value["--out"] = text_into(out);
  if (auto s = t.run(args); !s) return s.error();
  if (out.empty()) return make_error("recover needs --out and the recording");
  return out;
}

}  // namespace recorder
