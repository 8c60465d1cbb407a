// The audio ring: a fixed-capacity, lock-free single-producer single-consumer queue of floats that
// carries mono device-rate samples from the capture callback (audio thread) to the recorder worker.
// Positions run over 0 .. 2*capacity-1 so that a full ring and an empty one differ and every slot
// can be filled. Each half belongs to one thread; whichever half is dropped last frees the ring.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <utility>

namespace pravik::audio {

namespace detail {
struct RingControl {
  alignas(128) std::atomic<size_t> head{0};  // reader's position
  alignas(128) std::atomic<size_t> tail{0};  // writer's position
  alignas(128) float* storage = nullptr;
  size_t capacity = 0;
  std::atomic<bool> abandoned{false};
};
void release_half(RingControl* ring);
}  // namespace detail

class AudioRingProducer {
 public:
  AudioRingProducer() = default;
  AudioRingProducer(AudioRingProducer&& o) noexcept { swap(o); }
  AudioRingProducer& operator=(AudioRingProducer&& o) noexcept {
    AudioRingProducer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~AudioRingProducer() { detail::release_half(ring_); }

  size_t capacity() const { return ring_ ? ring_->capacity : 0; }
  // Reloads the reader's position and answers the free slots.
  size_t free_slots();
  // Answers whether n slots are free, reloading the reader's position only when the cached copy
  // shows fewer.
  bool reserve(size_t n);
  // Writes n values (n at most the free slots) from the slot of tail on, wrapping at the end.
  void write(const float* values, size_t n);
  // Writes one value at offset i past tail (i below the free slots); for the callback's frame loop.
  void write_at(size_t i, float v) {
    size_t p = tail_ + i;
    if (p >= 2 * ring_->capacity) p -= 2 * ring_->capacity;
    ring_->storage[p < ring_->capacity ? p : p - ring_->capacity] = v;
  }
  void commit(size_t n);

 private:
  friend std::pair<AudioRingProducer, class AudioRingConsumer> make_audio_ring(size_t capacity);
  void swap(AudioRingProducer& o) noexcept {
    std::swap(ring_, o.ring_);
    std::swap(tail_, o.tail_);
    std::swap(cached_head_, o.cached_head_);
  }
  detail::RingControl* ring_ = nullptr;
  size_t tail_ = 0;
  size_t cached_head_ = 0;
};

class AudioRingConsumer {
 public:
  AudioRingConsumer() = default;
  AudioRingConsumer(AudioRingConsumer&& o) noexcept { swap(o); }
  AudioRingConsumer& operator=(AudioRingConsumer&& o) noexcept {
    AudioRingConsumer tmp(std::move(o));
    swap(tmp);
    return *this;
  }
  ~AudioRingConsumer() { detail::release_half(ring_); }

  size_t capacity() const { return ring_ ? ring_->capacity : 0; }
  // Values ready to read; reloads the writer's position when the cached copy shows fewer than
  // `wanted` (pass the capacity to always reload).
  size_t available(size_t wanted);
  // The next n values (n at most available), in at most two pieces split at the end of storage.
  std::pair<std::span<const float>, std::span<const float>> read(size_t n) const;
  void release(size_t n);

 private:
  friend std::pair<AudioRingProducer, AudioRingConsumer> make_audio_ring(size_t capacity);
  void swap(AudioRingConsumer& o) noexcept {
    std::swap(ring_, o.ring_);
    std::swap(head_, o.head_);
    std::swap(cached_tail_, o.cached_tail_);
  }
  detail::RingControl* ring_ = nullptr;
  size_t head_ = 0;
  size_t cached_tail_ = 0;
};

// AudioRing::new: a new ring of `capacity` slots (0 allocates no storage).
std::pair<AudioRingProducer, AudioRingConsumer> make_audio_ring(size_t capacity);

}  // namespace pravik::audio
