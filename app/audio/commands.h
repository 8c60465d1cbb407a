// The audio page commands as plain typed functions: listing and choosing microphones, the
// closed-lid microphone, the input channel and the sound output device, the microphone mode, test
// sounds, the custom-sound check and whether a recording runs. The ones that touch devices or the
// manager block; the registry runs them on its worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/audio/device.h"
#include "app/audio/manager.h"
#include "base/result.h"

namespace pravik::audio {

using pravik::audio::AudioDevice;
using pravik::audio::AudioRecordingManager;

struct CustomSounds {
  bool start = false;
  bool stop = false;
};

enum class PermissionAccess { allowed, denied, unknown };

struct WindowsMicrophonePermissionStatus {
  bool supported = false;
  PermissionAccess overall_access = PermissionAccess::unknown;
  PermissionAccess device_access = PermissionAccess::unknown;
  PermissionAccess app_access = PermissionAccess::unknown;
  PermissionAccess desktop_app_access = PermissionAccess::unknown;
};

nlohmann::ordered_json to_json(const CustomSounds& s);
nlohmann::ordered_json to_json(const WindowsMicrophonePermissionStatus& s);

Status update_microphone_mode(AudioRecordingManager& m, bool always_on);
bool get_microphone_mode(AudioRecordingManager& m);
WindowsMicrophonePermissionStatus get_windows_microphone_permission_status();
Status open_microphone_privacy_settings();
Result<std::vector<AudioDevice>> get_available_microphones(AudioRecordingManager& m);
Status set_selected_microphone(AudioRecordingManager& m, const std::string& device_name);
std::string get_selected_microphone(AudioRecordingManager& m);
Result<std::vector<AudioDevice>> get_available_output_devices(AudioRecordingManager& m);
Status set_selected_output_device(AudioRecordingManager& m, const std::string& device_name);
std::string get_selected_output_device(AudioRecordingManager& m);
void play_test_sound(AudioRecordingManager& m, const std::string& sound_type);
CustomSounds check_custom_sounds(AudioRecordingManager& m);
Status set_clamshell_microphone(AudioRecordingManager& m, const std::string& device_name);
std::string get_clamshell_microphone(AudioRecordingManager& m);
bool is_recording(AudioRecordingManager& m);
Result<uint16_t> get_microphone_channels(AudioRecordingManager& m, const std::string& device_name);
Status set_selected_channel(AudioRecordingManager& m, std::optional<uint16_t> channel);
Status change_vad_backend_setting(AudioRecordingManager& m, VadBackend backend);

}  // namespace pravik::audio
