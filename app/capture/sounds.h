// The capture features' short sounds (copied, screenshot, error, recording started): played on the
// feedback output at the feedback volume, and never while a dictation or a screen recording runs,
// so that they do not end up in what is being recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings/settings.h"

namespace pravik::capture {

enum class EventSound : uint8_t { copied = 0, screenshot = 1, error = 2, recording_started = 3 };

// "resources/sounds/copied.wav" and so on.
std::string_view sound_resource_name(EventSound kind);
// The kind named "copied", "screenshot", "error" or "recording_started".
std::optional<EventSound> event_sound_from_name(std::string_view name);

// How a sound plays when it may: the volume limited to 0..1 and the output device (none for the
// system's default output, which any letter case of "default" also means).
struct EventSoundPlan {
  float volume = 1.0f;
  std::optional<std::string> device;
};
std::optional<EventSoundPlan> plan_event_sound(const settings::AppSettings& settings,
                                               bool dictation_recording, bool screen_recording);

// What the sounds ask of their neighbours; start-up fills it. Empty slots: nothing records.
struct EventSoundHooks {
  std::function<bool()> dictation_recording;
  std::function<bool()> screen_recording;
  // Plays the file; the default plays it on the audio layer's output on a thread of its own.
  std::function<void(EventSound kind, const std::string& path, const EventSoundPlan& plan)> player;
};
void set_event_sound_hooks(EventSoundHooks hooks);

// Returns at once; failures end in silence.
void play_event_sound(EventSound kind);
void play_event_sound(std::string_view name);

}  // namespace pravik::capture
