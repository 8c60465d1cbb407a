// Duration printing for the audio logs.
#include "app/audio/timing.h"

#include <fmt/format.h>

namespace pravik::audio {

std::string format_duration(std::chrono::nanoseconds d) {
  long long ns = d.count() < 0 ? 0 : d.count();
  if (ns == 0) return "0ns";
  struct Unit {
    long long per;
    const char* name;
  };
  static constexpr Unit units[] = {{1000000000LL, "s"}, {1000000LL, "ms"}, {1000LL, "µs"}, {1LL, "ns"}};
  for (const auto& u : units) {
    if (ns >= u.per) {
      long long whole = ns / u.per;
      long long frac = ns % u.per;
      std::string s = std::to_string(whole);
      if (frac) {
        int digits = u.per == 1000000000LL ? 9 : u.per == 1000000LL ? 6 : 3;
        std::string f = fmt::format("{:0{}}", frac, digits);
        while (!f.empty() && f.back() == '0') f.pop_back();
        s += "." + f;
      }
      return s + u.name;
    }
  }
  return "0ns";
}

}  // namespace pravik::audio
