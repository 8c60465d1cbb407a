// Defaults of the audio context: in-memory settings, the resource resolver and the real parts.
#include "app/audio/audio_context.h"

#include <cstdlib>
#include <mutex>

#include "app/config/app_dirs.h"

namespace pravik::audio {

std::string_view vad_backend_display_name(VadBackend backend) {
  return backend == VadBackend::silero ? "Silero" : "Built-in";
}

std::string_view sound_theme_word(SoundTheme theme) {
  switch (theme) {
    case SoundTheme::marimba:
      return "marimba";
    case SoundTheme::pop:
      return "pop";
    default:
      return "custom";
  }
}

SettingsAccess memory_settings(AudioSettings initial) {
  struct Store {
    std::mutex m;
    AudioSettings s;
  };
  auto store = std::make_shared<Store>();
  store->s = std::move(initial);
  SettingsAccess a;
  a.load = [store] {
    std::lock_guard l(store->m);
    return store->s;
  };
  a.update = [store](const std::function<void(AudioSettings&)>& fn) -> Status {
    std::lock_guard l(store->m);
    fn(store->s);
    return {};
  };
  return a;
}

Result<std::filesystem::path> resolve_resource_path(std::string_view relative) {
  std::error_code ec;
  constexpr std::string_view kPrefix = "resources/";
  if (const char* env = std::getenv("PRAVIK_RESOURCE_DIR"); env && *env) {
    const auto above = std::filesystem::path(env) / relative;
    // The variable may also name the resources folder itself, as start-up reads it.
    if (!std::filesystem::exists(above, ec) && relative.starts_with(kPrefix)) {
      const auto inside = std::filesystem::path(env) / relative.substr(kPrefix.size());
      if (std::filesystem::exists(inside, ec)) return inside;
    }
    return above;
  }
  auto exe = executable_dir();
  if (!exe) return make_error("the folder of the running program is unknown");
  return resolve_resource_path_from(*exe, relative);
}

Result<std::filesystem::path> resolve_resource_path_from(const std::filesystem::path& program_dir,
                                                         std::string_view relative) {
  std::error_code ec;
  for (auto dir = program_dir; !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::is_directory(dir / "resources", ec)) return dir / relative;
    // Installed: <prefix>/bin/pravik with its resources in <prefix>/share/pravik/resources.
    if (std::filesystem::is_directory(dir / "share" / "pravik" / "resources", ec))
      return dir / "share" / "pravik" / relative;
    if (dir == dir.parent_path()) break;
  }
  return make_error("no resources folder was found next to the program");
}

}  // namespace pravik::audio
