// Builds the recorder with its voice-activity detector: the raw detector chosen by the setting,
// wrapped in SmoothedVad (450 ms lead-in and hang-over, 60 ms onset), the level events towards the
// recording pill and the live-audio hand-off to the streaming features.
#pragma once

#include <memory>

#include "app/audio/audio_context.h"
#include "app/audio/recorder.h"
#include "app/audio/visualizer.h"

namespace pravik::audio {

inline constexpr const char* kSileroResource = "resources/models/silero_vad_v4.onnx";

Result<std::unique_ptr<AudioRecorder>> create_vad(VadBackend backend, const AudioContext& ctx,
                                                  bool channel_present, uint16_t channel_index);

// The level callback: "mic-level" to the pill and to the main window's level meter at most every
// 33 ms (steady clock) while the overlay is enabled, and "onboarding-mic-level" to the main window
// during the set-up flow.
LevelCallback make_mic_level_emitter(const AudioContext& ctx);

// Hands kept spans to `sink` on a thread of its own through a bounded queue, so a slow consumer
// never stalls the recorder worker; spans that do not fit are dropped (and counted in the log).
FrameCallback make_live_audio_forwarder(FrameCallback sink);

}  // namespace pravik::audio
