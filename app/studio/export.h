// The export: the render project written into a private folder, the recorder program's renderer run
// and read line by line (progress, done, error), the cancel, and the filing of the result (the first
// free "<stem>-styled" name in the save folder, the edit beside it, the transcript re-timed to the
// cuts). Only one export runs at a time.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/page_events.h"
#include "app/studio/edit.h"
#include "app/studio/state.h"
#include "base/result.h"

namespace pravik::studio {

struct StudioExportOptions {
  std::string format = "mp4";
  std::optional<double> size;
};
// The `options` argument: null or missing is MP4 at full size; object (no repeated key) or array.
Result<StudioExportOptions> read_export_options(const Json* value);

struct RenderEvent {
  std::string event;
  double fraction = 0;
  std::optional<std::string> path;
  std::optional<double> seconds;
  std::optional<std::uint64_t> bytes;
  std::optional<std::string> message;
};
std::optional<RenderEvent> parse_render_event(std::string_view line);

struct Stretch {
  double start = 0, end = 0, speed = 1, out = 0;
  bool operator==(const Stretch&) const = default;
};
std::vector<Stretch> build_time_map(const std::vector<StudioClip>& clips);
std::string retime_transcript(std::string_view text, const std::vector<Stretch>& map);

std::string export_name(const fs::path& recording, const StudioExportOptions& options);
// The path itself when free, else "<stem>-2.<ext>", "-3", ...
fs::path first_free_path(const fs::path& wanted);
// Moves a file to the first free name at `wanted`, never replacing one; answers where it went.
Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& wanted);

// What the export needs from the rest of the program; the defaults are the real ones.
struct ExportHooks {
  std::function<Result<fs::path>()> data_dir;
  std::function<std::optional<fs::path>()> save_dir;
  std::function<Result<fs::path>()> recorder;
  std::function<void(const commands::PageEvent& event)> emit;   // to the editor page
  std::function<bool(const std::string& recording)> editor_on;  // still on that recording?
  std::function<void(const CardInfo&)> show_card;
  std::function<void()> error_sound;
  std::function<void()> counted;
};
ExportHooks default_export_hooks();

// Reads the renderer's output to its end, forwarding progress; the process is parked where a cancel
// can reach it. Answers the card of "done", or the error ("cancelled" after a cancel).
Result<CardInfo> run_renderer(pid_t pid, int out_fd, const ExportHooks& hooks);

Result<CardInfo> render_export(const std::string& recording, const std::optional<std::string>& events,
                               const StudioExportSpec& spec, const StudioExportOptions& options,
                               const ExportHooks& hooks);

struct ExportJob {
  StudioExportSpec spec;
  StudioExportOptions options;
  std::string recording;
  std::optional<std::string> events;
};
void export_thread(ExportJob job, const ExportHooks& hooks);

// The command bodies: start (claims the one export) and cancel.
Status start_export(const Json& spec, const Json* options, const ExportHooks& hooks);
void cancel_export();

// The page's word for a failure: "noRoom" when it speaks of a full disk, else the text itself.
std::string error_payload(const std::string& error);

}  // namespace pravik::studio
