// The one-time defaults markers and the prompt refresh, run on the main thread at start-up.
#include "app/settings/markers.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/config/app_dirs.h"
#include "app/settings/cleanup_prompt.h"
#include "app/settings/defaults.h"
#include "app/settings/settings.h"
#include "base/log.h"

namespace pravik::settings {
namespace fs = std::filesystem;

namespace {
constexpr std::string_view kMarkerTarget = log::app_target<"brindlewave">;
}

// Each marker's file name is what tells a later launch that its change was made once already:
// renaming one would apply its change again over the person's own choice.
const std::vector<DefaultsMarker>& defaults_markers() {
  static const std::vector<DefaultsMarker> markers = {
      {".brindlewave-defaults-v1",
       [](AppSettings& s) { s.recording_retention_period = RecordingRetentionPeriod::months3; }},
      {".brindlewave-defaults-v2", [](AppSettings& s) { s.overlay_style = OverlayStyle::minimal; }},
      {".brindlewave-defaults-v3", [](AppSettings& s) { s.app_language = "en"; }},
      {".brindlewave-defaults-v4", [](AppSettings& s) { s.audio_feedback = true; }},
  };
  return markers;
}

void apply_defaults_markers_in(const fs::path& folder) {
  for (const auto& marker : defaults_markers()) {
    const fs::path path = folder / marker.file;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(path, ec))) continue;
    // The marker first: if it cannot be kept, applying the change would reset the user's choice at
    // every launch.
    fs::create_directories(folder, ec);
    std::string error;
    if (ec) {
      error = ec.message();
    } else {
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (fd < 0) {
        error = std::strerror(errno);
      } else {
        ::close(fd);
      }
    }
    if (!error.empty()) {
      log::error(kMarkerTarget, "Failed to record Brindlewave defaults marker: {}", error);
      continue;
    }
    auto r = update_settings([&](AppSettings& s) {
      marker.change(s);
      return Status{};
    });
    if (!r.ok())
      log::error(kMarkerTarget, "Couldn't apply the one-time default of {}: {}", marker.file, r.message());
  }
}

void refresh_default_prompt() {
  auto r = update_settings([](AppSettings& s) -> Status {
    const std::string wanted = prepare_cleanup_prompt(s.post_process_prompts);
    for (auto& p : s.post_process_prompts) {
      if (p.id != kDefaultPromptId) continue;
      if (p.prompt == wanted) return make_error("unchanged");
      p.prompt = wanted;
      return {};
    }
    return make_error("unchanged");
  });
  if (!r.ok() && r.message() != "unchanged")
    log::warn(log::app_target<"settings">, "Couldn't refresh the clean-up prompt: {}", r.message());
}

void apply_one_time_defaults() {
  if (auto dir = app_data_dir(); dir.ok()) apply_defaults_markers_in(*dir);
  refresh_default_prompt();
}

}  // namespace pravik::settings
