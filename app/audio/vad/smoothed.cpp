// SmoothedVad's segment logic and the frame-count helper.
#include "app/audio/vad/smoothed.h"

namespace pravik::audio::vad {

Result<uint32_t> frames_for_ms(uint32_t ms, size_t frame_length) {
  if (frame_length == 0) return make_error("VAD frame size must be non-zero");
  const uint64_t num = static_cast<uint64_t>(ms) * 16000;
  const uint64_t den = static_cast<uint64_t>(frame_length) * 1000;
  return static_cast<uint32_t>((num + den - 1) / den);
}

SmoothedVad::SmoothedVad(std::unique_ptr<VoiceActivityDetector> inner, uint32_t prefill_frames,
                         uint32_t hangover_frames, uint32_t onset_frames)
    : inner_(std::move(inner)),
      prefill_frames_(prefill_frames),
      hangover_frames_(hangover_frames),
      onset_frames_(onset_frames) {}

Result<VadFrame> SmoothedVad::push_frame(std::span<const float> frame) {
  if (frame_ring_.size() == prefill_frames_ + 1) {
    // Reuse the oldest frame's storage instead of allocating per frame.
    BufferedFrame recycled = std::move(frame_ring_.front());
    frame_ring_.pop_front();
    recycled.samples.assign(frame.begin(), frame.end());
    recycled.emitted = false;
    recycled.voiced = false;
    frame_ring_.push_back(std::move(recycled));
  } else {
    frame_ring_.push_back(BufferedFrame{std::vector<float>(frame.begin(), frame.end()), false, false});
  }
  while (frame_ring_.size() > prefill_frames_ + 1) frame_ring_.pop_front();

  auto voiced = inner_->is_voice(frame);
  if (!voiced) return voiced.error();
  frame_ring_.back().voiced = *voiced;

  if (in_speech_) {
    if (*voiced) {
      hangover_counter_ = hangover_frames_;
    } else if (hangover_counter_ == 0) {
      in_speech_ = false;
      return VadFrame::noise();
    } else {
      --hangover_counter_;
    }
    frame_ring_.back().emitted = true;
    return VadFrame::keep(frame);
  }

  if (!*voiced) {
    onset_counter_ = 0;
    return VadFrame::noise();
  }
  ++onset_counter_;
  if (onset_counter_ < onset_frames_) return VadFrame::noise();
  in_speech_ = true;
  hangover_counter_ = hangover_frames_;
  onset_counter_ = 0;
  output_.clear();
  for (auto& f : frame_ring_) {
    output_.insert(output_.end(), f.samples.begin(), f.samples.end());
    f.emitted = true;
  }
  return VadFrame::keep(output_);
}

Result<bool> SmoothedVad::is_voice(std::span<const float> frame) {
  auto r = push_frame(frame);
  if (!r) return r.error();
  return r->speech;
}

std::optional<WithheldTail> SmoothedVad::withheld_tail() const {
  WithheldTail t;
  for (auto it = frame_ring_.rbegin(); it != frame_ring_.rend() && !it->emitted; ++it) {
    ++t.frames;
    if (it->voiced) ++t.voiced;
  }
  t.onset_counter = onset_counter_;
  t.hangover_counter = hangover_counter_;
  t.in_speech = in_speech_;
  return t;
}

void SmoothedVad::reset() {
  inner_->reset();
  frame_ring_.clear();
  output_.clear();
  hangover_counter_ = 0;
  onset_counter_ = 0;
  in_speech_ = false;
}

}  // namespace pravik::audio::vad
