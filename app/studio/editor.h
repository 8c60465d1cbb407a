// The editor's work on the open recording: the data the page gets when it opens, the first zoom
// plan, the render plan built from an edit, saving, and the versions kept in "earlier-edits".
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/studio/edit.h"
#include "app/studio/side_files.h"
#include "app/studio/state.h"
#include "base/result.h"

namespace pravik::studio {

// One zoom per burst of clicks ([t, x, y] rows), each 2x, none in the recording's last second.
std::vector<ZoomSpec> plan_first_zooms(const std::vector<std::vector<double>>& clicks, double duration);

// The page's opening data (StudioData) in its key order, or "No recording to edit".
Result<OrderedJson> studio_data_for();

// The render plan of an edit for a recording (keys ascending); `output` is none for the preview.
nlohmann::json build_render_plan(const StudioExportSpec& spec, const std::string& recording,
                                 const std::optional<std::string>& events,
                                 const std::optional<std::string>& output);
nlohmann::json first_gradient_colors();

Status save_studio_edit(const StudioExportSpec& spec);

fs::path earlier_edits_dir(const fs::path& recording);
std::vector<std::string> earlier_edit_files(const fs::path& recording);

// Null (no version), a StudioVersion, or an error text.
Result<std::optional<StudioVersion>> take_version();
Result<std::optional<StudioVersion>> back_to_earlier();

// Hooks the library and the window give the versions command.
struct VersionHooks {
  std::function<Result<std::string>(const std::string&)> checked_recording_path;
  std::function<Status(const std::string&)> open_recording_editor;
};
bool is_export_file(const fs::path& path);
bool is_styled_export_of(const fs::path& exported, const fs::path& recording);
Status recording_edit_version(const std::string& recording, const std::string& exported,
                              const VersionHooks& hooks);

}  // namespace pravik::studio
