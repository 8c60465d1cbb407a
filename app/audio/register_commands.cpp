// Registry bindings of the audio commands: each body looks the process's recording manager up and
// calls the plain function; the records go out in their documented JSON forms.
#include "app/audio/register_commands.h"

#include <mutex>

#include "app/audio/commands.h"
#include "app/audio/descriptions.h"
#include "app/settings/json_form.h"

namespace pravik::audio {

using commands::CommandContext;
using commands::Outcome;

using commands::CommandRegistry;
using commands::Json;

namespace {
std::mutex g_mutex;
// Not an owner: the application's managed state owns the manager and ends it before the process
// ends. An owning global would end it during the destruction of globals, after the globals its
// destructor still uses.
std::weak_ptr<pravik::audio::AudioRecordingManager> g_manager;

std::shared_ptr<pravik::audio::AudioRecordingManager> manager() {
  std::lock_guard l(g_mutex);
  return g_manager.lock();
}
constexpr const char* kNotReady = "The microphone is not ready yet";

Json devices_json(const std::vector<AudioDevice>& list) {
  return commands::page_json(pravik::audio::to_json(list));
}
}  // namespace

void set_audio_manager(std::shared_ptr<pravik::audio::AudioRecordingManager> m) {
  std::lock_guard l(g_mutex);
  g_manager = m;
}

void register_audio_commands(CommandRegistry& r) {
  describe_audio_types(r.types());
  r.bind("update_microphone_mode", [](bool always_on) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return update_microphone_mode(*m, always_on);
  });
  r.bind("get_microphone_mode", []() -> Result<bool> {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return get_microphone_mode(*m);
  });
  r.bind_raw("get_windows_microphone_permission_status", [](const Json*, CommandContext&) {
    return Outcome::success(commands::page_json(to_json(get_windows_microphone_permission_status())));
  });
  r.bind("open_microphone_privacy_settings", []() -> Status { return open_microphone_privacy_settings(); });
  r.bind_raw("get_available_microphones", [](const Json*, CommandContext&) {
    auto m = manager();
    if (!m) return Outcome::failure(kNotReady);
    auto list = get_available_microphones(*m);
    if (!list) return Outcome::failure(list.message());
    return Outcome::success(devices_json(*list));
  });
  r.bind("set_selected_microphone", [](std::string name) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return set_selected_microphone(*m, name);
  });
  r.bind("get_selected_microphone", []() -> Result<std::string> {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return get_selected_microphone(*m);
  });
  r.bind_raw("get_available_output_devices", [](const Json*, CommandContext&) {
    auto m = manager();
    if (!m) return Outcome::failure(kNotReady);
    auto list = get_available_output_devices(*m);
    if (!list) return Outcome::failure(list.message());
    return Outcome::success(devices_json(*list));
  });
  r.bind("set_selected_output_device", [](std::string name) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return set_selected_output_device(*m, name);
  });
  r.bind("get_selected_output_device", []() -> Result<std::string> {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return get_selected_output_device(*m);
  });
  r.bind("play_test_sound", [](std::string sound_type) {
    if (auto m = manager()) play_test_sound(*m, sound_type);
  });
  r.bind_raw("check_custom_sounds", [](const Json*, CommandContext&) {
    auto m = manager();
    CustomSounds s = m ? check_custom_sounds(*m) : CustomSounds{};
    return Outcome::success(commands::page_json(to_json(s)));
  });
  r.bind("set_clamshell_microphone", [](std::string name) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return set_clamshell_microphone(*m, name);
  });
  r.bind("get_clamshell_microphone", []() -> Result<std::string> {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return get_clamshell_microphone(*m);
  });
  r.bind("is_recording", []() -> bool {
    auto m = manager();
    return m && is_recording(*m);
  });
  r.bind("get_microphone_channels", [](std::string name) -> Result<uint16_t> {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return get_microphone_channels(*m, name);
  });
  r.bind("set_selected_channel", [](std::optional<uint16_t> channel) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return set_selected_channel(*m, channel);
  });
  r.bind("change_vad_backend_setting", [](settings::VadBackend backend) -> Status {
    auto m = manager();
    if (!m) return make_error(kNotReady);
    return change_vad_backend_setting(
        *m, backend == settings::VadBackend::silero ? VadBackend::silero : VadBackend::builtin);
  });
}

}  // namespace pravik::audio
