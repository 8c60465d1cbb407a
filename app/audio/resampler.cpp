// FrameResampler over libsoxr. soxr's output is aligned with its input (its delay is held back, not
// emitted), so the owed count at Stop is just total_in * 16000 / rate.
#include "app/audio/resampler.h"

#include <soxr.h>

#include <algorithm>

namespace pravik::audio {

Result<std::unique_ptr<ChunkResampler>> ChunkResampler::create(uint32_t input_rate, uint32_t output_rate,
                                                               size_t chunk) {
  if (input_rate == 0 || output_rate == 0 || chunk == 0) return make_error("Failed to create resampler");
  soxr_error_t err = nullptr;
  soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
  soxr_t s = soxr_create(input_rate, output_rate, 1, &err, &io, &q, nullptr);
  if (!s || err) return make_error("Failed to create resampler");
  std::unique_ptr<ChunkResampler> r(new ChunkResampler);
  r->soxr_ = s;
  r->in_rate_ = input_rate;
  r->out_rate_ = output_rate;
  r->chunk_ = chunk;
  return r;
}

ChunkResampler::~ChunkResampler() {
  if (soxr_) soxr_delete(static_cast<soxr_t>(soxr_));
}

Status ChunkResampler::process(std::span<const float> in, bool last, std::vector<float>& out) {
  auto* s = static_cast<soxr_t>(soxr_);
  if (ended_) {
    if (!in.empty()) return make_error("resampler input after the end of input");
  }
  // Room for this chunk's share plus what the filter may release at once.
  const size_t room =
      static_cast<size_t>((static_cast<uint64_t>(std::max(in.size(), chunk_)) * out_rate_) / in_rate_) + 4096;
  size_t base = out.size();
  out.resize(base + room);
  size_t idone = 0, odone = 0;
  soxr_error_t err;
  if (last) {
    err =
        soxr_process(s, in.empty() ? nullptr : in.data(), in.size(), &idone, out.data() + base, room, &odone);
    if (!err && !in.empty()) {
      // Signal the end of input, so the filter releases its tail.
      size_t more = 0;
      err = soxr_process(s, nullptr, 0, nullptr, out.data() + base + odone, room - odone, &more);
      odone += more;
    }
    ended_ = true;
  } else {
    err = soxr_process(s, in.data(), in.size(), &idone, out.data() + base, room, &odone);
  }
  out.resize(base + odone);
  if (err) return make_error(std::string("resampling failed: ") + soxr_strerror(err));
  return {};
}

void ChunkResampler::reset() {
  soxr_clear(static_cast<soxr_t>(soxr_));
  ended_ = false;
}

Result<std::unique_ptr<FrameResampler>> FrameResampler::create(uint32_t input_rate, size_t frame_length) {
  if (input_rate == 0 || frame_length == 0) return make_error("Failed to create resampler");
  std::unique_ptr<FrameResampler> f(new FrameResampler);
  f->frame_length_ = frame_length;
  f->input_rate_ = input_rate;
  f->input_.reserve(kChunk);
  f->frame_.reserve(frame_length);
  if (input_rate != kTargetRate) {
    auto r = ChunkResampler::create(input_rate, kTargetRate, kChunk);
    if (!r) return r.error();
    f->resampler_ = std::move(*r);
  }
  return f;
}

void FrameResampler::emit(std::span<const float> out, const FrameSink& sink) {
  size_t i = 0;
  while (i < out.size()) {
    size_t take = std::min(frame_length_ - frame_.size(), out.size() - i);
    frame_.insert(frame_.end(), out.begin() + static_cast<std::ptrdiff_t>(i),
                  out.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    if (frame_.size() == frame_length_) {
      sink(frame_);
      frame_.clear();
    }
  }
}

void FrameResampler::push(std::span<const float> samples, const FrameSink& sink) {
  if (!resampler_) {
    emit(samples, sink);
    return;
  }
  total_in_ += samples.size();
  size_t i = 0;
  while (i < samples.size()) {
    size_t take = std::min(kChunk - input_.size(), samples.size() - i);
    input_.insert(input_.end(), samples.begin() + static_cast<std::ptrdiff_t>(i),
                  samples.begin() + static_cast<std::ptrdiff_t>(i + take));
    i += take;
    if (input_.size() == kChunk) {
      scratch_.clear();
      if (resampler_->process(input_, false, scratch_)) {
        total_out_ += scratch_.size();
        emit(scratch_, sink);
      }
      input_.clear();
    }
  }
}

void FrameResampler::flush(const FrameSink& sink) {
  if (resampler_) {
    const uint64_t expected = total_in_ * kTargetRate / input_rate_ + resampler_->output_delay();
    scratch_.clear();
    bool ok = resampler_->process(input_, true, scratch_).ok();
    input_.clear();
    // Never more than owed: the filter's tail may run a few samples past the input's length.
    size_t take = ok ? static_cast<size_t>(std::min<uint64_t>(
                           scratch_.size(), expected > total_out_ ? expected - total_out_ : 0))
                     : 0;
    total_out_ += take;
    emit(std::span<const float>(scratch_.data(), take), sink);
    for (int calls = 0; ok && total_out_ < expected && calls < 8; ++calls) {
      scratch_.clear();
      if (!resampler_->process({}, true, scratch_)) break;
      size_t owed = static_cast<size_t>(expected - total_out_);
      size_t n = std::min(owed, scratch_.size());
      if (n == 0) break;
      total_out_ += n;
      emit(std::span<const float>(scratch_.data(), n), sink);
    }
  }
  if (!frame_.empty()) {
    frame_.resize(frame_length_, 0.0f);
    sink(frame_);
    frame_.clear();
  }
}

void FrameResampler::reset() {
  input_.clear();
  frame_.clear();
  total_in_ = 0;
  total_out_ = 0;
  if (resampler_) resampler_->reset();
}

}  // namespace pravik::audio
