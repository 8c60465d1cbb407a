// Hex names from the pages: every malformed spelling is refused, never half decoded.
#include "base/hex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(DecodeHex, SpellsBytesOrRefuses) {
  struct Case {
    const char* hex;
    std::size_t max;
    std::optional<std::string> want;
  } cases[] = {
      {"2f746d70", 16, std::string("/tmp")},
      {"2F746D70", 16, std::string("/tmp")},
      {"00ff", 16, std::string("\0\xff", 2)},
      {"", 16, std::nullopt},         // nothing named
      {"2f7", 16, std::nullopt},      // half a byte
      {"2g", 16, std::nullopt},       // not a digit
      {"2f 74", 16, std::nullopt},    // a space
      {"2f746d70", 6, std::nullopt},  // longer than allowed
      {"2f746d70", 8, std::string("/tmp")},
  };
  for (const Case& c : cases) EXPECT_EQ(pravik::decode_hex(c.hex, c.max), c.want) << c.hex;
}

}  // namespace
