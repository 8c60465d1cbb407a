// The one entry behind main(): picks the subcommand by its first word, parses its flags and runs
// it. `devices` and `windows` are answered here; the rest live in their own files (session.cpp,
// pieces.cpp, frames.cpp, guide.cpp) and `render` in the renderer library.
#include "recorder/commands.h"

#include <X11/Xlib.h>
// Xlib names its return type Status, as the project names its own.
#undef Status

#include <cstdio>
#include <filesystem>
#include <iostream>

extern "C" {
#include <libavutil/log.h>
}

#include "recorder/devices.h"
#include "recorder/frames.h"
#include "recorder/guide.h"
#include "recorder/listing.h"
#include "recorder/options.h"
#include "recorder/pieces.h"
#include "recorder/protocol.h"
#include "recorder/session.h"
#include "render/export.h"

namespace recorder {
namespace {

int fail(const std::string& message) {
  emit_error(message);
  return 2;
}

int run_devices() {
  std::vector<DeviceEntry> microphones;
  if (auto server = query_sound_server())
    microphones = server->microphones;
  else
    std::cerr << server.message() << "\n";  // no sound server: no microphones, cameras still listed
  std::cout << devices_json(microphones, list_cameras()).dump() << "\n";
  return 0;
}

int run_windows() {
  auto dpy = open_x_display();
  if (!dpy) return fail(dpy.message());
  auto screens = list_screens(*dpy);
  auto windows = list_windows(*dpy);
  XCloseDisplay(*dpy);
  std::cout << shareable_json(screens, windows)
                   .dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)
            << "\n";
  return 0;
}

}  // namespace

int run_command(const std::vector<std::string>& args) {
  // FFmpeg's own chatter would fill the application's log; its errors still come through.
  av_log_set_level(AV_LOG_ERROR);
  if (args.empty())
    return fail("Say what to do: record, devices, windows, recover, frames, audio, guide or render");
  const std::string& what = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (what == "devices") return run_devices();
  if (what == "windows") return run_windows();
  if (what == "record") {
    auto o = parse_record_options(rest);
    if (!o) return fail(o.message());
    return run_record(*o);
  }
  if (what == "recover") {
    auto out = parse_recover_options(rest);
    if (!out) {
      emit({{"event", "failed"}, {"message", out.message()}});
      return 2;
    }
    return run_recover(*out);
  }
  if (what == "frames") {
    auto o = parse_frames_options(rest);
    if (!o) return fail(o.message());
    return run_frames(*o);
  }
  if (what == "audio") {
    auto o = parse_audio_options(rest);
    if (!o) return fail(o.message());
    return run_audio(*o);
  }
  if (what == "render") {
    if (rest.size() != 2 || rest[0] != "--project") return fail("render takes --project FILE");
    return pravik::render::render_project(rest[1], [](const std::string& line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
  }
  if (what == "guide") {
    auto o = parse_guide_options(rest);
    if (!o) {
      emit({{"event", "failed"}, {"message", o.message()}});
      return 2;
    }
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return run_guide(*o, ec ? std::string("screen-recorder") : self.string());
  }
  return fail("Unknown subcommand: " + what);
}

}  // namespace recorder
