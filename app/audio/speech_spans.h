// The stretches of a whole recording that hold speech, found by the voice-activity detector the
// way the dictation recorder keeps them (450 ms before the onset, 60 ms of voice to start, 450 ms
// after the last voiced frame), so that a file's transcription hears speech and never the long
// silences around it, and the stretches' speech joined with where each came from, so times found
// in the joined sound can be taken back to the file's.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "app/audio/vad/vad.h"
#include "base/result.h"

namespace pravik::audio {

// Samples [from, to) of 16 kHz sound.
struct SpeechSpan {
  std::size_t from = 0;
  std::size_t to = 0;
  bool operator==(const SpeechSpan&) const = default;
};

// The raw detector of the setting: the Silero model from the program's resources (`silero`), or the
// built-in detector, which also stands in (with a warning in the log) when the model cannot be loaded.
std::unique_ptr<vad::VoiceActivityDetector> make_speech_detector(bool silero);

// The speech of `samples` in order, with the lead-in and hang-over of dictation; a stretch still
// open at the end runs to the last sample. The detector is reset first.
Result<std::vector<SpeechSpan>> find_speech_spans(std::span<const float> samples,
                                                  std::unique_ptr<vad::VoiceActivityDetector> detector);

// The speech as the settings ask: all of the sound when voice activity detection is turned off (as
// dictation then keeps everything), else what the chosen detector finds.
Result<std::vector<SpeechSpan>> find_speech_as_set(std::span<const float> samples);

// The spans' samples one after another.
struct JoinedSpeech {
  std::vector<float> samples;
  std::vector<SpeechSpan> spans;    // in the file
  std::vector<std::size_t> starts;  // where each span begins in `samples`
  // A moment of the joined sound (ms) in the file (ms): counted from the span it falls in, the last
  // span for moments past the end.
  std::uint64_t file_ms(std::uint64_t joined_ms) const;
};
JoinedSpeech join_speech(std::span<const float> samples, const std::vector<SpeechSpan>& spans);

}  // namespace pravik::audio
