// What other programs say they inserted is outside text: the matcher must take any bytes in any
// pieces without crashing or reading out of bounds, and a text that comes whole in one piece is
// always seen. The input is split at NULs: the pasted text, then the pieces inserted.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/a11y/insert_watch.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    std::size_t cut = in.find('\0', from);
    parts.push_back(in.substr(from, cut == std::string::npos ? std::string::npos : cut - from));
    if (cut == std::string::npos) break;
    from = cut + 1;
  }
  pravik::a11y::InsertMatcher m(parts[0]);
  for (std::size_t i = 1; i < parts.size(); ++i) (void)m.add(parts[i]);
  pravik::a11y::InsertMatcher whole(parts[0]);
  if (!pravik::a11y::squeeze_space(parts[0]).empty() && !whole.add(parts[0])) __builtin_trap();
  return 0;
}
