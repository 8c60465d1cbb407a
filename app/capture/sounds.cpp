// The capture sounds (see sounds.h). Each play runs on a thread of its own through the audio
// layer.
#include "app/capture/sounds.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include "app/audio/audio_context.h"
#include "app/audio/feedback.h"
#include "base/log.h"

namespace pravik::capture {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture">;

std::mutex& g_hooks_mutex = *new std::mutex;
EventSoundHooks& g_hooks = *new EventSoundHooks;

EventSoundHooks hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_hooks;
}

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The kept sounds: for each kind, how to cut short its last play. Guarded by g_playing_mutex.
std::mutex& g_playing_mutex = *new std::mutex;
SoundOutput& g_output = *new SoundOutput;
SoundStop* g_playing = new SoundStop[4];

}  // namespace

std::string_view sound_resource_name(EventSound kind) {
  switch (kind) {
    case EventSound::copied:
      return "resources/sounds/copied.wav";
    case EventSound::screenshot:
      return "resources/sounds/screenshot.wav";
    case EventSound::error:
      return "resources/sounds/error.wav";
    case EventSound::recording_started:
      return "resources/sounds/recording-started.wav";
  }
  return {};
}

std::optional<EventSound> event_sound_from_name(std::string_view name) {
  if (name == "copied") return EventSound::copied;
  if (name == "screenshot") return EventSound::screenshot;
  if (name == "error") return EventSound::error;
  if (name == "recording_started") return EventSound::recording_started;
  return std::nullopt;
}

std::optional<EventSoundPlan> plan_event_sound(const settings::AppSettings& s, bool dictation_recording,
                                               bool screen_recording) {
  if (dictation_recording || screen_recording || !s.audio_feedback) return std::nullopt;
  EventSoundPlan plan;
  const float v = s.audio_feedback_volume;
  plan.volume = v > 0 ? std::min(v, 1.0f) : 0.0f;  // NaN plays silently too
  if (s.selected_output_device && !equals_ascii_nocase(*s.selected_output_device, "default"))
    plan.device = s.selected_output_device;
  return plan;
}

SoundStop play_on_audio_layer(EventSound, const std::string& path, const EventSoundPlan& plan) {
  auto cut = std::make_shared<std::atomic<bool>>(false);
  auto host = platform::audio::host();
  if (!host) return {};
  audio::play_sound_detached(std::move(host), {plan.volume, plan.device, cut}, path);
  return [cut] { cut->store(true); };
}

void play_kept_sound(EventSound kind, const std::string& path, const EventSoundPlan& plan) {
  const auto slot = static_cast<std::size_t>(kind);
  if (slot >= 4) return;
  // Under the lock, so that two plays of one kind from two threads still leave one sounding.
  std::lock_guard l(g_playing_mutex);
  if (auto stop = std::exchange(g_playing[slot], {})) stop();
  g_playing[slot] = (g_output ? g_output : play_on_audio_layer)(kind, path, plan);
}

void set_sound_output(SoundOutput output) {
  std::lock_guard l(g_playing_mutex);
  g_output = std::move(output);
  for (std::size_t i = 0; i < 4; ++i) g_playing[i] = {};
}

void set_event_sound_hooks(EventSoundHooks h) {
  std::lock_guard l(g_hooks_mutex);
  g_hooks = std::move(h);
}

void play_event_sound(EventSound kind) {
  const auto h = hooks();
  const bool dictating = h.dictation_recording && h.dictation_recording();
  const bool screen = h.screen_recording && h.screen_recording();
  auto plan = plan_event_sound(settings::load_settings(), dictating, screen);
  if (!plan) return;
  // The resolver takes the name from above the resource folder, as the kinds give it.
  auto path = audio::resolve_resource_path(sound_resource_name(kind));
  if (!path) {
    log::debug(kTarget, "The sound {} is not among the resources: {}", sound_resource_name(kind),
               path.message());
    return;
  }
  (h.player ? h.player : play_kept_sound)(kind, path->string(), *plan);
}

void play_event_sound(std::string_view name) {
  if (auto k = event_sound_from_name(name)) play_event_sound(*k);
}

}  // namespace pravik::capture
