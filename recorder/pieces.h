// A recording is written as takes in "<rec>.parts/": one fragmented MP4 per stretch between a start
// or resume and a pause or stop, flushed fragment by fragment (about one second each), so a killed
// recorder loses at most its last fragment. Stopping, or `recover` after a crash, joins the takes
// into the recording itself.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace recorder {

struct Joined {
  double seconds = 0;
  std::uint64_t bytes = 0;
};

std::filesystem::path parts_dir(const std::filesystem::path& recording);
// The take files in the parts folder, in take order; the camera's takes are listed apart.
std::vector<std::filesystem::path> take_files(const std::filesystem::path& parts, const std::string& kind);
std::filesystem::path take_path(const std::filesystem::path& parts, const std::string& kind, int number);

// Joins the takes end to end into `out` (written under a work name, then renamed), each take's
// time line following the one before; a take cut short is used up to its last whole fragment.
// Fails with "No pieces found" when no take holds a picture.
pravik::Result<Joined> join_takes(const std::vector<std::filesystem::path>& takes,
                                  const std::filesystem::path& out);

// Length and size of a finished recording.
pravik::Result<Joined> probe_recording(const std::filesystem::path& file);

// Names inside the parts folder besides the takes.
inline constexpr const char* kPartsEvents = "events.json";  // the events so far, rewritten each second
inline constexpr const char* kCameraFilmedMarker = "camera-filmed";

// `recover --out <file>`: prints progress lines and, last, the answer line. Returns the exit status.
int run_recover(const std::string& out);

}  // namespace recorder
