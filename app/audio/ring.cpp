// The audio ring's two halves. Orderings: the producer reads head with acquire and publishes tail
// with release; the consumer mirrors it, so values written before a commit are visible to the
// reader that sees the new tail.
#include "app/audio/ring.h"

#include <algorithm>

namespace pravik::audio {

namespace detail {
void release_half(RingControl* ring) {
  if (!ring) return;
  if (ring->abandoned.exchange(true, std::memory_order_acq_rel)) {
    delete[] ring->storage;
    delete ring;
  }
}
}  // namespace detail

namespace {
size_t used(size_t tail, size_t head, size_t cap) {
  return tail >= head ? tail - head : tail + 2 * cap - head;
}
size_t slot(size_t p, size_t cap) {
  return p < cap ? p : p - cap;
}
size_t advance(size_t p, size_t n, size_t cap) {
  p += n;
  return p >= 2 * cap ? p - 2 * cap : p;
}
}  // namespace

std::pair<AudioRingProducer, AudioRingConsumer> make_audio_ring(size_t capacity) {
  auto* ring = new detail::RingControl;
  ring->capacity = capacity;
  ring->storage = capacity ? new float[capacity] : nullptr;
  AudioRingProducer p;
  AudioRingConsumer c;
  p.ring_ = ring;
  c.ring_ = ring;
  return {std::move(p), std::move(c)};
}

size_t AudioRingProducer::free_slots() {
  if (!ring_) return 0;
  cached_head_ = ring_->head.load(std::memory_order_acquire);
  return ring_->capacity - used(tail_, cached_head_, ring_->capacity);
}

bool AudioRingProducer::reserve(size_t n) {
  if (!ring_) return n == 0;
  if (ring_->capacity - used(tail_, cached_head_, ring_->capacity) >= n) return true;
  return free_slots() >= n;
}

void AudioRingProducer::write(const float* values, size_t n) {
  const size_t cap = ring_->capacity;
  size_t s = slot(tail_, cap);
  size_t first = std::min(n, cap - s);
  std::copy_n(values, first, ring_->storage + s);
  std::copy_n(values + first, n - first, ring_->storage);
}

void AudioRingProducer::commit(size_t n) {
  if (!ring_ || n == 0) return;
  tail_ = advance(tail_, n, ring_->capacity);
  ring_->tail.store(tail_, std::memory_order_release);
}

size_t AudioRingConsumer::available(size_t wanted) {
  if (!ring_) return 0;
  size_t n = used(cached_tail_, head_, ring_->capacity);
  if (n < wanted) {
    cached_tail_ = ring_->tail.load(std::memory_order_acquire);
    n = used(cached_tail_, head_, ring_->capacity);
  }
  return n;
}

std::pair<std::span<const float>, std::span<const float>> AudioRingConsumer::read(size_t n) const {
  if (!ring_ || n == 0) return {};
  const size_t cap = ring_->capacity;
  size_t s = slot(head_, cap);
  size_t first = std::min(n, cap - s);
  return {std::span<const float>(ring_->storage + s, first),
          std::span<const float>(ring_->storage, n - first)};
}

void AudioRingConsumer::release(size_t n) {
  if (!ring_ || n == 0) return;
  head_ = advance(head_, n, ring_->capacity);
  ring_->head.store(head_, std::memory_order_release);
}

}  // namespace pravik::audio
