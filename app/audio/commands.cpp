// The audio page commands. "default" (exactly) stands for following the system in every device
// name argument and answer. Mode and microphone changes are applied first and stored only when the
// manager accepted them (or rolled back), so the stored choice never disagrees with the running one.
#include "app/audio/commands.h"

#include <algorithm>
#include <cctype>

#include "app/audio/feedback.h"
#include "app/audio/input_stream.h"
#include "base/log.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"commands::audio">;
using pravik::audio::AudioSettings;

std::optional<std::string> stored_name(const std::string& device_name) {
  if (device_name == "default") return std::nullopt;
  return device_name;
}
std::string shown_name(const std::optional<std::string>& v) {
  return v ? *v : "default";
}

std::string_view access_word(PermissionAccess a) {
  switch (a) {
    case PermissionAccess::allowed:
      return "allowed";
    case PermissionAccess::denied:
      return "denied";
    default:
      return "unknown";
  }
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}
}  // namespace

nlohmann::ordered_json to_json(const CustomSounds& s) {
  nlohmann::ordered_json j;
  j["start"] = s.start;
  j["stop"] = s.stop;
  return j;
}

nlohmann::ordered_json to_json(const WindowsMicrophonePermissionStatus& s) {
  nlohmann::ordered_json j;
  j["supported"] = s.supported;
  j["overall_access"] = access_word(s.overall_access);
  j["device_access"] = access_word(s.device_access);
  j["app_access"] = access_word(s.app_access);
  j["desktop_app_access"] = access_word(s.desktop_app_access);
  return j;
}

Status update_microphone_mode(AudioRecordingManager& m, bool always_on) {
  auto st = m.set_mode(always_on ? pravik::audio::MicrophoneMode::always_on
                                 : pravik::audio::MicrophoneMode::on_demand);
  if (!st) return make_error("Failed to update microphone mode: " + st.message());
  if (auto w = m.context().settings.update([&](AudioSettings& s) { s.always_on_microphone = always_on; }); !w)
    return make_error("Failed to update microphone mode: " + w.message());
  return {};
}

bool get_microphone_mode(AudioRecordingManager& m) {
  return m.context().settings.load().always_on_microphone;
}

WindowsMicrophonePermissionStatus get_windows_microphone_permission_status() {
  return {};
}

Status open_microphone_privacy_settings() {
  return make_error("Opening microphone privacy settings is only supported on Windows");
}

Result<std::vector<AudioDevice>> get_available_microphones(AudioRecordingManager& m) {
  auto listed = pravik::audio::list_input_devices(m.context().audio_host());
  if (!listed) return make_error("Failed to list audio devices: " + listed.message());
  return pravik::audio::page_device_list(*listed);
}

Status set_selected_microphone(AudioRecordingManager& m, const std::string& device_name) {
  const auto& settings = m.context().settings;
  std::optional<std::string> previous;
  auto w = settings.update([&](AudioSettings& s) {
    previous = s.selected_microphone;
    s.selected_microphone = stored_name(device_name);
  });
  if (!w) return make_error("Failed to update selected device: " + w.message());
  if (auto st = m.change_input_device(); !st) {
    // Refused (for instance while recording): put the running choice back in the settings.
    (void)settings.update([&](AudioSettings& s) { s.selected_microphone = previous; });
    return make_error("Failed to update selected device: " + st.message());
  }
  return {};
}

std::string get_selected_microphone(AudioRecordingManager& m) {
  return shown_name(m.context().settings.load().selected_microphone);
}

Result<std::vector<AudioDevice>> get_available_output_devices(AudioRecordingManager& m) {
  return pravik::audio::output_device_choices(m.context().audio_host());
}

Status set_selected_output_device(AudioRecordingManager& m, const std::string& device_name) {
  return m.context().settings.update(
      [&](AudioSettings& s) { s.selected_output_device = stored_name(device_name); });
}

std::string get_selected_output_device(AudioRecordingManager& m) {
  return shown_name(m.context().settings.load().selected_output_device);
}

void play_test_sound(AudioRecordingManager& m, const std::string& sound_type) {
  if (sound_type != "start" && sound_type != "stop") {
    log::warn(kTarget, "Unknown sound type: {}", sound_type);
    return;
  }
  const auto& ctx = m.context();
  auto s = ctx.settings.load();
  auto path = audio::sound_file_path(ctx.resolve_resource, ctx.app_data_dir,
                                     pravik::audio::sound_theme_word(s.sound_theme), sound_type == "stop");
  if (!path) return;
  audio::play_sound_blocking(ctx.audio_host(), {s.audio_feedback_volume, s.selected_output_device}, *path);
}

CustomSounds check_custom_sounds(AudioRecordingManager& m) {
  CustomSounds out;
  const auto& ctx = m.context();
  if (!ctx.app_data_dir) return out;
  auto dir = ctx.app_data_dir();
  if (!dir) return out;
  std::error_code ec;
  out.start = std::filesystem::exists(*dir / sound_file_name("custom", false), ec);
  out.stop = std::filesystem::exists(*dir / sound_file_name("custom", true), ec);
  return out;
}

Status set_clamshell_microphone(AudioRecordingManager& m, const std::string& device_name) {
  return m.context().settings.update(
      [&](AudioSettings& s) { s.clamshell_microphone = stored_name(device_name); });
}

std::string get_clamshell_microphone(AudioRecordingManager& m) {
  return shown_name(m.context().settings.load().clamshell_microphone);
}

bool is_recording(AudioRecordingManager& m) {
  return m.is_recording();
}

Result<uint16_t> get_microphone_channels(AudioRecordingManager& m, const std::string& device_name) {
  auto& host = m.context().audio_host();
  std::optional<platform::audio::DeviceId> device;
  if (ascii_iequals(device_name, "default")) {
    auto def = host.default_input_device();
    if (!def) return uint16_t{1};
    device = *def;
  } else {
    auto listed = pravik::audio::list_input_devices(host);
    if (!listed) return make_error("Failed to list audio devices: " + listed.message());
    for (const auto& d : *listed) {
      if (d.name == device_name) {
        device = d.device;
        break;
      }
    }
    if (!device) return uint16_t{1};
  }
  auto config = pravik::audio::fetch_preferred_config(host, *device);
  if (!config) return make_error("Failed to get microphone config: " + config.message());
  return config->channels;
}

Status set_selected_channel(AudioRecordingManager& m, std::optional<uint16_t> channel) {
  if (auto st = m.change_input_channel(channel); !st)
    return make_error("Failed to update channel selection: " + st.message());
  return m.context().settings.update([&](AudioSettings& s) { s.selected_channel = channel; });
}

Status change_vad_backend_setting(AudioRecordingManager& m, VadBackend backend) {
  // Stored only once the running microphone took the new detector, so the two never disagree.
  if (auto st = m.change_vad_backend(backend); !st) return st;
  return m.context().settings.update([&](AudioSettings& s) { s.vad_backend = backend; });
}

}  // namespace pravik::audio
