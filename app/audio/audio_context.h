// What the microphone code needs from the rest of the application, gathered in one record that the
// caller fills: the audio layer, the settings it reads and writes, the event sink towards the
// pages, resource and data folders, output muting, the lid state and the hooks of neighbouring
// features (live preview, overlay, set-up flow, screen recording). Tests fill it with in-memory
// parts; start-up fills it with the real ones (default_audio_context()).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/audio/recorder.h"
#include "app/commands/page_events.h"
#include "base/result.h"
#include "platform/audio/audio_host.h"
#include "platform/audio/system_tools.h"

namespace pravik::audio {

enum class VadBackend { silero, builtin };
// "Silero" / "Built-in": the names the logs and errors use.
std::string_view vad_backend_display_name(VadBackend backend);

enum class SoundTheme { marimba, pop, custom };
std::string_view sound_theme_word(SoundTheme theme);

// The settings this subsystem reads, by their stored names.
struct AudioSettings {
  bool always_on_microphone = false;
  std::optional<std::string> selected_microphone;
  std::optional<std::string> clamshell_microphone;
  std::optional<std::string> selected_output_device;
  std::optional<uint16_t> selected_channel;
  VadBackend vad_backend = VadBackend::silero;
  bool vad_enabled = true;
  uint64_t extra_recording_buffer_ms = 0;
  bool lazy_stream_close = false;
  bool mute_while_recording = false;
  bool audio_feedback = true;
  float audio_feedback_volume = 1.0f;
  SoundTheme sound_theme = SoundTheme::marimba;
};

struct SettingsAccess {
  // Reads the settings afresh; never fails.
  std::function<AudioSettings()> load;
  // Loads, changes and stores under the settings lock; answers whether the store succeeded.
  std::function<Status(const std::function<void(AudioSettings&)>&)> update;
};

// Settings kept in memory only (tests, headless runs).
SettingsAccess memory_settings(AudioSettings initial = {});
// The application's settings record (load_settings / update_settings).
SettingsAccess app_settings_access();

// Events towards the pages, with the target window's label ("" for every window).
using EventSink = commands::EventHook;

struct AudioContext {
  std::shared_ptr<platform::audio::Host> host;  // none: the process-wide host
  SettingsAccess settings;
  EventSink events;
  // Resolves a path below the application's resource folder ("resources/sounds/tink.wav").
  std::function<Result<std::filesystem::path>(std::string_view relative)> resolve_resource;
  std::function<Result<std::filesystem::path>()> app_data_dir;
  std::shared_ptr<platform::audio::OutputMuter> muter;
  std::function<bool()> lid_closed;
  // Receives every kept span of 16 kHz samples (cloud stream, live preview). Called from a
  // forwarding thread, never from the recorder worker, so a slow consumer cannot stall capture.
  FrameCallback live_audio;
  // Called at every recording start on the worker (the overlay's session counter).
  std::function<void()> on_recording_start;
  std::function<bool()> overlay_enabled;
  std::function<uint32_t()> onboarding_dictation_marker;
  std::function<uint32_t()> onboarding_practice_number;
  // The screen-recording phase: 2 and above while a screen recording is under way.
  std::function<uint32_t()> video_phase;
  // Written while this program holds the output muted; found at the next start after a crash, it
  // makes the manager give the output back. None: no marker.
  std::optional<std::filesystem::path> mute_marker;
  std::chrono::milliseconds lazy_close_delay{30000};
  RecorderLimits recorder_limits;
  bool claim_headset = true;

  platform::audio::Host& audio_host() const { return host ? *host : *platform::audio::host(); }
  std::shared_ptr<platform::audio::Host> shared_host() const { return host ? host : platform::audio::host(); }
  template <class E>
  void emit(std::string_view window, const std::type_identity_t<typename E::Payload>& payload = {}) const {
    if (events) events(commands::page_event<E>(payload), window);
  }
};

// A shipped resource's path below the resources folder (pravik::resource_dir); `relative` may
// start with "resources/" or name the file below that folder directly.
Result<std::filesystem::path> resolve_resource_path(std::string_view relative);
// The same search from a given program folder, without the variable.
Result<std::filesystem::path> resolve_resource_path_from(const std::filesystem::path& program_dir,
                                                         std::string_view relative);

// The real parts: PortAudio host, the application's settings, the sound server's mute tool, the
// ACPI lid state, the resource resolver and the application data folder. The event sink and the
// neighbours' hooks stay empty for the shell to fill.
AudioContext default_audio_context();

}  // namespace pravik::audio
