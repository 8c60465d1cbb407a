// A recording target as a chooser page sends it. No input may crash the reader, and a target it
// accepts must write itself out and read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/recording/session.h"

using namespace pravik::recording;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return 0;
  auto t = read_target(j);
  if (!t) return 0;
  auto again = read_target(target_json(*t));
  if (!again || !(*again == *t)) std::abort();
  (void)record_arguments(RecordRequest{.out = "x.mp4", .target = record_target(*t)});
  return 0;
}
