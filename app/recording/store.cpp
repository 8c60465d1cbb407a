// The unsaved recordings and their sweep (see store.h): which files belong to a recording, the keep
// days, then a recovery pass that joins recordings left in pieces and a deletion pass, each asking
// again before every candidate which recordings are in use.
#include "app/recording/store.h"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <thread>

#include "app/config/app_dirs.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::recording {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoTarget = log::app_target<"brindlewave::capture::video">;
constexpr std::string_view kStoreTarget = log::app_target<"brindlewave::capture::video::store">;

std::string lower_extension(const fs::path& p) {
  std::string name = p.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::string plain_number(double v) {
  std::string s = short_decimal(v);
  return s;
}

}  // namespace

fs::path guide_dir(const fs::path& recording) {
  if (lower_extension(recording) == "gif") return fs::path(recording.string() + ".agent");
  std::string name = recording.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fs::path(recording.string() + ".agent");
  return recording.parent_path() / (name.substr(0, dot) + ".agent");
}

fs::path transcript_path(const fs::path& recording) {
  if (lower_extension(recording) == "gif") return fs::path(recording.string() + ".transcript.txt");
  std::string name = recording.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return fs::path(recording.string() + ".transcript.txt");
  return recording.parent_path() / (name.substr(0, dot) + ".transcript.txt");
}

std::vector<fs::path> recordings_store_paths(const fs::path& recording) {
  const std::string r = recording.string();
  return {r + ".events.json", r + ".edit.json", r + ".media", transcript_path(recording),
          guide_dir(recording)};
}

bool is_recording_video(const fs::path& path) {
  std::string ext = lower_extension(path);
  if (ext != "mp4" && ext != "mov" && ext != "m4v" && ext != "gif") return false;
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool belongs_to_recording(const fs::path& path, const fs::path& recording) {
  if (path == recording || path.string() == recording.string() + ".parts") return true;
  for (const auto& side : recordings_store_paths(recording))
    if (path == side) return true;
  return false;
}

bool is_past_keep_days(std::chrono::system_clock::time_point now, const fs::path& path, KeepDays keep) {
  if (!keep) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  auto modified =
      std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  if (modified > now) return false;
  auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - modified).count();
  return whole >= std::int64_t(*keep) * 86400;
}

bool has_instant_marker(const fs::path& recording) {
  std::error_code ec;
  return fs::exists(fs::path(recording.string() + ".media") / "instant.txt", ec);
}

namespace {

bool is_protected(const fs::path& path, const std::vector<fs::path>& protected_recordings) {
  return std::any_of(protected_recordings.begin(), protected_recordings.end(),
                     [&](const fs::path& r) { return belongs_to_recording(path, r); });
}

std::vector<fs::path> list_folder(const fs::path& folder, bool& ok) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  ok = !ec;
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path());
  }
  return out;
}

void recovery_phase(const fs::path& videos, const SweepHooks& hooks) {
  bool ok = false;
  auto entries = list_folder(videos, ok);
  if (!ok) return;
  std::vector<fs::path> candidates;
  for (const auto& e : entries) {
    std::string name = e.filename().string();
    std::error_code ec;
    if (name.size() > 6 && name.ends_with(".parts") && fs::is_directory(e, ec))
      candidates.push_back(videos / name.substr(0, name.size() - 6));
  }
  int kept = 0;
  for (const auto& candidate : candidates) {
    // Asked again for every candidate: a recording may have started since the pass began.
    auto now_protected = hooks.protected_recordings();
    if (std::find(now_protected.begin(), now_protected.end(), candidate) != now_protected.end()) continue;
    auto answer = hooks.recover(candidate);
    if (!answer) {
      log::warn(kVideoTarget, "Could not keep {}: {}", candidate.string(), answer.message());
      continue;
    }
    log::info(kVideoTarget, "Kept a recording left unfinished: {} ({} s, {})", answer->path.string(),
              plain_number(answer->seconds),
              answer->finished ? "finished by its recorder" : "from its pieces");
    if (answer->camera_filmed && hooks.camera_filmed_marker) hooks.camera_filmed_marker(answer->path);
    if (hooks.transcribe_later) hooks.transcribe_later(answer->path);
    ++kept;
  }
  if (kept > 0 && hooks.queue_kept_notice) hooks.queue_kept_notice();
}

void deletion_phase(const fs::path& videos, const SweepHooks& hooks) {
  bool ok = false;
  auto entries = list_folder(videos, ok);
  if (!ok) return;
  auto pinned = hooks.pinned_clip_files();
  if (!pinned) {
    log::warn(kStoreTarget, "Video sweep skipped: the pinned clips could not be read: {}", pinned.message());
    return;
  }
  VideoSettings settings = hooks.settings();
  const auto now = hooks.now();
  KeepDays default_keep;
  if (settings.instant_keep_days && settings.studio_keep_days)
    default_keep = std::max(*settings.instant_keep_days, *settings.studio_keep_days);

  std::map<fs::path, KeepDays> keep_table;
  std::map<fs::path, std::vector<fs::path>> owners;
  std::vector<fs::path> videos_here;
  for (const auto& e : entries) {
    if (!is_recording_video(e)) continue;
    videos_here.push_back(e);
    KeepDays keep = has_instant_marker(e) ? settings.instant_keep_days : settings.studio_keep_days;
    keep_table[e] = keep;
    keep_table[fs::path(e.string() + ".parts")] = keep;
    for (const auto& side : recordings_store_paths(e)) keep_table[side] = keep;
  }
  for (const auto& v : videos_here)
    for (const auto& side : recordings_store_paths(v)) owners[side].push_back(v);
  auto entry_keep = [&](const fs::path& p) -> KeepDays {
    auto it = keep_table.find(p);
    return it == keep_table.end() ? default_keep : it->second;
  };
  auto is_pinned = [&](const fs::path& p) {
    return std::any_of(pinned->begin(), pinned->end(),
                       [&](const fs::path& f) { return belongs_to_recording(p, f); });
  };
  auto safe = [&](const fs::path& p, const std::vector<fs::path>& prot) {
    return !is_protected(p, prot) && !is_pinned(p);
  };

  std::vector<fs::path> selected;
  auto prot = hooks.protected_recordings();
  for (const auto& e : entries) {
    if (!safe(e, prot)) continue;
    if (auto it = owners.find(e); it != owners.end()) {
      bool all = std::all_of(it->second.begin(), it->second.end(), [&](const fs::path& owner) {
        return safe(owner, prot) && is_past_keep_days(now, owner, entry_keep(owner));
      });
      if (all) selected.push_back(e);
    } else if (is_past_keep_days(now, e, entry_keep(e))) {
      selected.push_back(e);
    }
  }
  for (const auto& p : selected) {
    // A recording started since the selection keeps everything that belongs to it.
    if (is_protected(p, hooks.protected_recordings())) continue;
    std::error_code ec;
    if (fs::is_directory(p, ec) && !fs::is_symlink(p, ec))
      fs::remove_all(p, ec);
    else
      fs::remove(p, ec);
    if (ec)
      log::warn(kStoreTarget, "Video sweep could not remove {}: {}", p.string(), ec.message());
    else
      log::debug(kStoreTarget, "Video sweep removed {}", p.string());
  }
}

}  // namespace

void sweep_pass(const std::optional<fs::path>& videos_folder, const SweepHooks& hooks) {
  auto folder = [&]() -> std::optional<fs::path> {
    if (videos_folder) return videos_folder;
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "videos";
  };
  if (auto videos = folder()) recovery_phase(*videos, hooks);
  if (auto videos = folder()) deletion_phase(*videos, hooks);
}

void start_recordings_sweep(SweepHooks hooks) {
  (void)try_start_tracked_thread("the recordings' sweep", [hooks = std::move(hooks)] {
    do sweep_pass(std::nullopt, hooks);
    while (sleep_unless_ending(std::chrono::hours(24)));
  });
}

}  // namespace pravik::recording
