// The update feed and the trusted-comment fields: any bytes are refused or read without fault, and
// an accepted entry carries a version the version order understands.
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/services/updater/feed.h"

using namespace pravik::shell::updater;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  if (auto entry = parse_feed(bytes, "linux-x86_64")) {
    if (!compare_versions(entry->version, entry->version) ||
        *compare_versions(entry->version, entry->version) != 0)
      __builtin_trap();
    (void)compare_versions(entry->version, "1.0.0");
  }
  const auto half = bytes.size() / 2;
  (void)compare_versions(bytes.substr(0, half), bytes.substr(half));
  (void)comment_field(bytes, "version");
  return 0;
}
