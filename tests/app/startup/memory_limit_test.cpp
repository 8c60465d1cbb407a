// The pravik program under an address-space limit it cannot do its work in: it ends with a sentence
// saying what could not be had, not with a signal. A program of its own, since a sanitized program
// cannot run under such a limit at all.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pravik_program.h"

namespace fs = std::filesystem;
using pravik::testing::answer_lines;
using pravik::testing::kAddressSpaceLimitWorks;
using pravik::testing::kOneGigabyte;
using pravik::testing::kSample;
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

// Every headless command at every address-space limit from 400 MB to 2 GB gives its answer or a
// sentence naming memory, never a signal: they run in a program that does not load the web engine,
// whose libraries die with SIGILL below about 630 MB as they load.
TEST_F(PravikProgram, HeadlessCommandsAnswerOrNameMemoryAtEveryLimit) {
  ASSERT_TRUE(kAddressSpaceLimitWorks) << "a sanitized program cannot run under an address-space limit";
  const struct {
    std::vector<std::string> args;
    const char* answer;  // in standard output on success
  } commands[] = {
      {{"--help"}, "Usage"},
      {{"--list-models"}, "pravik-demo-en"},
      {{"--transcribe-file", kSample, "--model", "pravik-demo-en"}, "text: "},
  };
  for (const rlim_t mb : {400, 500, 600, 700, 1024, 2048}) {
    for (const auto& c : commands) {
      const auto f = run(c.args, mb << 20);
      SCOPED_TRACE(std::to_string(mb) + " MB, " + c.args[0]);
      EXPECT_LT(f.status, 128) << "ended by a signal\n" << f.err;
      if (f.status == 0)
        EXPECT_NE(f.out.find(c.answer), std::string::npos) << f.out;
      else
        EXPECT_NE(answer_lines(f.err).find("memory"), std::string::npos) << f.err;
    }
  }
}

// A desktop start under a limit its libraries cannot even load in ends with a sentence naming the
// memory limit and status 1, started as the command or as the desktop program itself.
TEST_F(PravikProgram, DesktopStartUnderTooSmallALimitNamesMemory) {
  ASSERT_TRUE(kAddressSpaceLimitWorks) << "a sanitized program cannot run under an address-space limit";
  const std::string runtime = home_.str() + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  const std::string desktop =
      (std::filesystem::path(PRAVIK_EXECUTABLE).parent_path() / "pravik-desktop").string();
  const struct {
    std::string program;
    std::vector<std::string> args;
  } starts[] = {
      {PRAVIK_EXECUTABLE, {"--start-hidden"}}, {desktop, {"--help"}}, {desktop, {"--start-hidden"}}};
  for (const auto& s : starts) {
    const auto f = run(s.args, rlim_t(500) << 20, nullptr, {"XDG_RUNTIME_DIR=" + runtime}, s.program);
    SCOPED_TRACE(s.program + " " + s.args[0]);
    EXPECT_EQ(f.status, 1) << f.err;
    EXPECT_NE(f.err.find("cannot start under this memory limit"), std::string::npos) << f.err;
    EXPECT_NE(f.err.find("the limit (ulimit -v) allows 500 MB"), std::string::npos) << f.err;
  }
}

}  // namespace
