// The renderer's export: draws every output frame of a render project through the same frame
// drawing as the preview and writes it as H.264 and AAC in MP4, or as a GIF with a palette made from
// the whole video. Progress and the result are reported as JSON lines through a writer, in the form
// the application's renderer reader expects ("progress", "done", "error").
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "render/plan.h"

namespace pravik::render {

using LineWriter = std::function<void(const std::string& line)>;

struct ExportRequest {
  RenderPlan plan;
  double fps = 60;
  std::string format = "mp4";
  std::optional<double> size;
};

struct ExportResult {
  std::string path;
  double seconds = 0;
  std::uint64_t bytes = 0;
};

// Renders the plan into its `output` path, which must not exist yet (the file is created exclusively
// and never through a symbolic link). A partly written file is removed on failure.
Result<ExportResult> export_video(const ExportRequest& request, const std::function<void(double)>& progress);

// The recorder's `render --project FILE`: reads the project (a render plan with "fps", "format" and
// "size"), exports it and writes the progress lines and then one "done" or "error" line. Returns the
// process exit status (0 after "done").
int render_project(const std::string& project_path, const LineWriter& write_line);

// The JSON lines themselves.
std::string progress_line(double fraction);
std::string done_line(const ExportResult& result);
std::string error_line(const std::string& message);

}  // namespace pravik::render
