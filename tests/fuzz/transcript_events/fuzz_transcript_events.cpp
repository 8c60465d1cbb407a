// The events file as the transcript reads it comes from another program and may be damaged:
// reading must never crash, and the moments it gives are always in order.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/transcript/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = pravik::transcript::read_events_file(text);
  if (!events) return 0;
  auto moments = pravik::transcript::transcript_moments(*events);
  for (std::size_t i = 1; i < moments.size(); ++i)
    if (moments[i] < moments[i - 1]) std::abort();
  return 0;
}
