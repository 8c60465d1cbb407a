// Microphone readiness and the small recording signals of the dictation actions: the readiness
// wait announces "recording-ready" once the first samples arrive, tells the set-up page, plays the
// start sound and then mutes the output; plus the "onboarding-recording" and "stream-phase-event"
// events.
#pragma once

#include <memory>
#include <optional>
#include <thread>

#include "app/audio/manager.h"

namespace pravik::audio {

// Starts the readiness wait on its own thread for the recording that `start` began; answers the
// thread (the caller detaches it, tests join it).
std::optional<std::thread> wait_for_microphone(Channel<Unit>::Receiver first_samples,
                                               std::shared_ptr<AudioRecordingManager> manager,
                                               uint64_t recording_number);

void emit_recording_ready(const AudioContext& ctx);
// `held`: at an end a key made, whether the key was held through the recording (else not sent).
void emit_onboarding_recording(const AudioContext& ctx, bool recording,
                               std::optional<bool> held = std::nullopt);
void emit_stream_phase(const AudioContext& ctx, bool polishing);

// Plays the theme's start or stop sound when feedback sounds are on and no screen recording runs.
// The start sound blocks (so the mute that follows never silences it); the stop sound is detached.
void play_dictation_sound(const AudioContext& ctx, bool stop,
                          std::optional<platform::audio::DeviceId> recording_input = std::nullopt);

}  // namespace pravik::audio
