// The live stream's messages, fed one after another into one heard-so-far state: reading, mending
// false sentence ends and joining must never fault, and the joined text has no edge white space.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/cloud/replies.h"

using namespace pravik::cloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  HeardSoFar heard;
  std::size_t start = 0;
  while (start <= input.size()) {
    std::size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    (void)apply_live_message(input.substr(start, end - start), heard);
    start = end + 1;
  }
  auto t = heard_transcript(heard);
  if (!t.text.empty() && (t.text.front() == ' ' || t.text.back() == ' ')) __builtin_trap();
  return 0;
}
