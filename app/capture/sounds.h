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

// Where the event sounds sound. Starting a play answers how to cut it short; cutting a play that
// has already ended does nothing.
using SoundStop = std::function<void()>;
using SoundOutput =
    std::function<SoundStop(EventSound kind, const std::string& path, const EventSoundPlan& plan)>;
// The audio layer's output: each play on a thread of its own.
SoundStop play_on_audio_layer(EventSound kind, const std::string& path, const EventSoundPlan& plan);

// One kept sound per kind, for every feature that plays these sounds: a new play of a kind cuts
// the one of that kind still sounding, then starts again, so quick repeats never overlap.
// Any thread; returns at once.
void play_kept_sound(EventSound kind, const std::string& path, const EventSoundPlan& plan);
// Replaces the output (tests); an empty one puts the audio layer's back.
void set_sound_output(SoundOutput output);

// What the sounds ask of their neighbours; start-up fills it. Empty slots: nothing records.
struct EventSoundHooks {
  std::function<bool()> dictation_recording;
  std::function<bool()> screen_recording;
  // Plays the file; the default is play_kept_sound.
  std::function<void(EventSound kind, const std::string& path, const EventSoundPlan& plan)> player;
};
void set_event_sound_hooks(EventSoundHooks hooks);

// Returns at once; failures end in silence.
void play_event_sound(EventSound kind);
void play_event_sound(std::string_view name);

}  // namespace pravik::capture
