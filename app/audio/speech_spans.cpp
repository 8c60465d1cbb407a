// Speech found in a whole file by the voice-activity detector, and joined (see speech_spans.h).
#include "app/audio/speech_spans.h"

#include <algorithm>

#include "app/audio/audio_context.h"
#include "app/audio/create_vad.h"
#include "app/audio/vad/builtin.h"
#include "app/audio/vad/silero.h"
#include "app/audio/vad/smoothed.h"
#include "app/settings/settings.h"
#include "base/log.h"

namespace pravik::audio {

namespace {
constexpr std::string_view kTarget = log::app_target<"managers::audio">;
}

std::unique_ptr<vad::VoiceActivityDetector> make_speech_detector(bool silero_wanted) {
  if (silero_wanted) {
    auto path = resolve_resource_path(kSileroResource);
    auto silero = path ? vad::SileroVad::load(*path) : Result<std::unique_ptr<vad::SileroVad>>(path.error());
    if (silero) return std::move(*silero);
    log::warn(kTarget,
              "The Silero voice detector could not be loaded ({}); the built-in one finds the speech.",
              silero.message());
  }
  return std::make_unique<vad::BuiltinVad>();
}

Result<std::vector<SpeechSpan>> find_speech_spans(std::span<const float> samples,
                                                  std::unique_ptr<vad::VoiceActivityDetector> detector) {
  if (!detector) return make_error("no voice detector");
  detector->reset();
  const std::size_t n = detector->frame_samples();
  auto lead = vad::frames_for_ms(450, n);
  auto onset = vad::frames_for_ms(60, n);
  if (!lead || !onset) return make_error("VAD frame size must be non-zero");
  vad::SmoothedVad smoothed(std::move(detector), *lead, *lead, *onset);
  std::vector<SpeechSpan> spans;
  bool in_speech = false;
  std::size_t from = 0;
  std::size_t at = 0;
  for (; at + n <= samples.size(); at += n) {
    auto frame = smoothed.push_frame(samples.subspan(at, n));
    if (!frame) return frame.error();
    if (frame->speech && !in_speech) {
      // The onset hands out the frames before it as well.
      in_speech = true;
      from = at + n - frame->samples.size();
    } else if (!frame->speech && in_speech) {
      in_speech = false;
      spans.push_back({from, at});
    }
  }
  if (in_speech) spans.push_back({from, samples.size()});
  return spans;
}

Result<std::vector<SpeechSpan>> find_speech_as_set(std::span<const float> samples) {
  const auto s = settings::load_settings();
  if (!s.vad_enabled) return std::vector<SpeechSpan>{{0, samples.size()}};
  return find_speech_spans(samples, make_speech_detector(s.vad_backend == settings::VadBackend::silero));
}

JoinedSpeech join_speech(std::span<const float> samples, const std::vector<SpeechSpan>& spans) {
  JoinedSpeech j;
  for (const auto& s : spans) {
    const std::size_t from = std::min(s.from, samples.size()), to = std::min(s.to, samples.size());
    if (to <= from) continue;
    j.spans.push_back({from, to});
    j.starts.push_back(j.samples.size());
    j.samples.insert(j.samples.end(), samples.begin() + long(from), samples.begin() + long(to));
  }
  return j;
}

std::uint64_t JoinedSpeech::file_ms(std::uint64_t joined_ms) const {
  if (spans.empty()) return joined_ms;
  std::size_t k = 0;
  while (k + 1 < starts.size() && starts[k + 1] / 16 <= joined_ms) ++k;
  const std::uint64_t into = joined_ms > starts[k] / 16 ? joined_ms - starts[k] / 16 : 0;
  return spans[k].from / 16 + into;
}

}  // namespace pravik::audio
