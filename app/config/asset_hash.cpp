// The key hash of the page asset table, shared by the build-time generator and the lookup.
#include "app/config/assets.h"

namespace pravik::config {

std::uint64_t asset_key_hash(std::string_view key, std::uint32_t seed) {
  std::uint64_t h = 1469598103934665603ull ^ (std::uint64_t(seed) * 0x9E3779B97F4A7C15ull);
  for (unsigned char c : key) {
    h ^= c;
    h *= 1099511628211ull;
  }
  h ^= h >> 29;
  h *= 0xBF58476D1CE4E5B9ull;
  h ^= h >> 32;
  return h;
}

}  // namespace pravik::config
