// The pravik program under an address-space limit it cannot do its work in: it ends with a sentence
// saying what could not be had, not with a signal. A program of its own, since a sanitized program
// cannot run under such a limit at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "pravik_program.h"

namespace fs = std::filesystem;
using pravik::testing::kAddressSpaceLimitWorks;
using pravik::testing::kOneGigabyte;
using pravik::testing::PravikProgram;

namespace {

// A run that needs more memory than the limit allows ends with status 1 and a sentence naming what
// could not be had: here the samples of a WAV file that claims almost a gigabyte of them (a sparse
// file, so the disk holds none of it).
TEST_F(PravikProgram, RunNeedingMoreMemoryThanAllowedSaysWhat) {
  // The build leaves this program out of a sanitized tree (NOT_SANITIZED); one built so by other
  // means would prove nothing here.
  ASSERT_TRUE(kAddressSpaceLimitWorks) << "a sanitized program cannot run under an address-space limit";
  const fs::path wav = home_.path() / "long.wav";
  const std::uint32_t bytes = 1000000000;
  {
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out << "RIFF";
    u32(36 + bytes);
    out << "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out << "data";
    u32(bytes);
  }
  fs::resize_file(wav, 44 + std::uintmax_t(bytes));
  auto f = run({"--transcribe-file", wav.string(), "--model", "pravik-demo-en"}, kOneGigabyte);
  EXPECT_EQ(f.status, 1) << f.err;
  EXPECT_NE(f.err.find("error: not enough memory to read " + wav.string() + ": its 500000000 samples take"),
            std::string::npos)
      << f.err;
  EXPECT_TRUE(f.out.empty()) << f.out;
}

}  // namespace
