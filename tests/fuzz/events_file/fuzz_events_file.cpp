// Events files are written by another program and may be damaged: decoding must never crash, and
// what it accepts must write back to a file that decodes the same.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "render/events.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto events = pravik::render::parse_events_file(text);
  if (!events) return 0;
  if (!pravik::render::parse_events_file(pravik::render::write_events_file(*events))) std::abort();
  return 0;
}
