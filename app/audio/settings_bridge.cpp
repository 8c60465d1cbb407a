// Maps the application's settings record onto the fields the audio code reads and writes, through
// the settings module's one lock (update_settings), so audio changes never lose another change; and
// the audio context of the running application. Kept apart from the manager's library so that the
// manager and its tests do not need the settings store.
#include "app/audio/audio_context.h"
#include "app/config/app_dirs.h"
#include "app/settings/settings.h"

namespace pravik::audio {

namespace {

// Left in the data folder while a dictation holds the output muted; the next launch finds it by this
// name and unmutes an output that a crashed dictation left silent.
constexpr const char* kMuteMarkerFile = "output-muted-by-dictation";

AudioSettings from_app(const settings::AppSettings& a) {
  AudioSettings s;
  s.always_on_microphone = a.always_on_microphone;
  s.selected_microphone = a.selected_microphone;
  s.clamshell_microphone = a.clamshell_microphone;
  s.selected_output_device = a.selected_output_device;
  s.selected_channel = a.selected_channel;
  s.vad_backend = a.vad_backend == settings::VadBackend::silero ? VadBackend::silero : VadBackend::builtin;
  s.vad_enabled = a.vad_enabled;
  s.extra_recording_buffer_ms = a.extra_recording_buffer_ms;
  s.lazy_stream_close = a.lazy_stream_close;
  s.mute_while_recording = a.mute_while_recording;
  s.audio_feedback = a.audio_feedback;
  s.audio_feedback_volume = a.audio_feedback_volume;
  switch (a.sound_theme) {
    case settings::SoundTheme::marimba:
      s.sound_theme = SoundTheme::marimba;
      break;
    case settings::SoundTheme::pop:
      s.sound_theme = SoundTheme::pop;
      break;
    default:
      s.sound_theme = SoundTheme::custom;
      break;
  }
  return s;
}

// Writes back only the fields the audio commands change.
void to_app(const AudioSettings& s, settings::AppSettings& a) {
  a.always_on_microphone = s.always_on_microphone;
  a.selected_microphone = s.selected_microphone;
  a.clamshell_microphone = s.clamshell_microphone;
  a.selected_output_device = s.selected_output_device;
  a.selected_channel = s.selected_channel;
  a.vad_backend =
      s.vad_backend == VadBackend::silero ? settings::VadBackend::silero : settings::VadBackend::builtin;
}

}  // namespace

SettingsAccess app_settings_access() {
  SettingsAccess acc;
  acc.load = [] { return from_app(settings::load_settings()); };
  acc.update = [](const std::function<void(AudioSettings&)>& fn) -> Status {
    auto r = settings::update_settings([&](settings::AppSettings& a) -> Status {
      AudioSettings s = from_app(a);
      fn(s);
      to_app(s, a);
      return {};
    });
    if (!r) return r.error();
    return {};
  };
  return acc;
}

AudioContext default_audio_context() {
  AudioContext c;
  c.host = platform::audio::host();
  c.settings = app_settings_access();
  c.resolve_resource = [](std::string_view rel) { return resolve_resource_path(rel); };
  c.app_data_dir = [] { return pravik::app_data_dir(); };
  c.muter = platform::audio::make_sound_server_muter();
  c.lid_closed = [] { return platform::audio::lid_closed(); };
  if (auto dir = pravik::app_data_dir()) c.mute_marker = *dir / kMuteMarkerFile;
  return c;
}

}  // namespace pravik::audio
