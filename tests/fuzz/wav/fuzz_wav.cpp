// WAV bytes from outside: the header parser and the sample decoder must never read past the input.
#include <cstdint>
#include <span>

#include "app/audio/wav_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  (void)pravik::audio::parse_wav_header(bytes, size);
  auto samples = pravik::audio::decode_wav_samples(bytes);
  if (samples.ok() && !samples->empty()) {
    volatile float last = samples->back();
    (void)last;
  }
  return 0;
}
