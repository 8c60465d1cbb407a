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

namespace {

// Callers name files as "resources/sounds/..." or as "sounds/...": both lie below the folder.
Result<std::filesystem::path> below(const std::optional<std::filesystem::path>& dir,
                                    std::string_view relative) {
  if (!dir) return make_error("no resources folder was found next to the program");
  constexpr std::string_view kPrefix = "resources/";
  if (relative.starts_with(kPrefix)) relative.remove_prefix(kPrefix.size());
  return *dir / relative;
}

}  // namespace

Result<std::filesystem::path> resolve_resource_path(std::string_view relative) {
  return below(pravik::resource_dir(), relative);
}

Result<std::filesystem::path> resolve_resource_path_from(const std::filesystem::path& program_dir,
                                                         std::string_view relative) {
  return below(pravik::resource_dir_beside(program_dir), relative);
}

}  // namespace pravik::audio
