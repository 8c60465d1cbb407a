// What the screen recorder prints and what the video settings file holds, as the application reads
// them: event lines, the device and window lists, the recovery answer and the settings file. None may
// crash; a settings record read from any bytes must write itself out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/recording/recorder_program.h"
#include "app/recording/video_settings.h"

using namespace pravik::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (auto e = parse_recorder_line(text)) (void)describe(*e);
  (void)read_devices(text);
  (void)read_shareable(text);
  (void)read_kept(text);
  VideoSettings s = parse_video_settings(text);
  if (!(parse_video_settings(serialize(s)) == s)) {
    // A finite camera width, bar position or spot must survive the round trip.
    bool finite = true;
    for (double v : {s.camera_width.value_or(0), s.bar_position ? s.bar_position->first : 0,
                     s.bar_position ? s.bar_position->second : 0, s.camera_spot ? s.camera_spot->first : 0,
                     s.camera_spot ? s.camera_spot->second : 0})
      finite = finite && v == v && v - v == 0;
    if (finite) std::abort();
  }
  return 0;
}
