// The log line format, the file target's rotation, and the level switches of the file target.
#include "app/logging/log_output.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "app/logging/log_keep.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

using pravik::testing::TempDir;

namespace fs = std::filesystem;

namespace pravik::logging {
namespace {

std::chrono::system_clock::time_point at(std::time_t t) {
  return std::chrono::system_clock::from_time_t(t);
}

TEST(LogOutput, LineCarriesUtcDateTimeLevelAndTarget) {
  // 2026-12-21 21:09:32 UTC
  EXPECT_EQ(format_line(log::Level::warn, "vakro_app_lib", "It happened.", at(1797887372)),
            "[2026-12-21][21:09:32][WARN][vakro_app_lib] It happened.");
}

TEST(LogOutput, RotationKeepsEveryOldFileUnderAPrunableName) {
  TempDir dir;
  // Every rotation lands in the same second, so the stamped name is taken after the first one.
  RotatingLogFile file(dir.path(), "pravik", 100, [] { return at(1797887372); });
  const std::string line(39, 'x');  // 40 bytes with the line end
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(file.write_line(line));

  std::set<std::string> names;
  std::uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) {
    names.insert(e.path().filename().string());
    total += e.file_size();
    EXPECT_LE(e.file_size(), 100u);
  }
  EXPECT_EQ(total, 400u) << "no line may be lost to a rotation";
  EXPECT_TRUE(names.count("pravik.log"));
  EXPECT_TRUE(names.count("pravik_2026-12-21_21-09-32.log"));
  for (const auto& n : names) {
    if (n != "pravik.log") {
      EXPECT_TRUE(logging::is_prunable_name(n)) << n;
    }
  }
  EXPECT_EQ(names.size(), 5u);
}

// A full disk: a line goes in whole or not at all, so the file always ends with a whole line;
// standard error says once that the file stopped taking lines and once that it takes them again.
TEST(LogOutput, AFullDiskNeverLeavesALineCutShort) {
  pravik::testing::SmallDisk disk("64k");
  PRAVIK_NEED_SMALL_DISK(disk);
  RotatingLogFile file(disk.path(), "pravik", 1 << 20, [] { return at(1797887372); });
  // The first line fills the file's first page, so every later byte needs a page the disk lacks.
  const std::string first(4095, 'f');
  ASSERT_TRUE(file.write_line(first));
  disk.fill();
  const fs::path log = disk.path() / "pravik.log";
  const auto before = fs::file_size(log);
  ::testing::internal::CaptureStderr();
  // Lines of every length, so that some would fit in part.
  int refused = 0;
  for (std::size_t n = 1; n < 9000; n += 997) refused += file.write_line(std::string(n, 'z')) ? 0 : 1;
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(refused, 10);
  EXPECT_EQ(fs::file_size(log), before);
  EXPECT_NE(said.find("cannot be written (No space left on device)"), std::string::npos) << said;
  EXPECT_EQ(said.find('\n'), said.size() - 1) << "said once: " << said;

  disk.empty();
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(file.write_line("again"));
  EXPECT_TRUE(file.write_line("and again"));
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(said.find("is written again"), std::string::npos) << said;
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, first + "\nagain\nand again\n");
}

TEST(LogOutput, OversizedFileIsRotatedAtOpen) {
  TempDir dir;
  std::ofstream(dir.path() / "pravik.log") << std::string(200, 'y');
  RotatingLogFile file(dir.path(), "pravik", 100, [] { return at(1797887372); });
  ASSERT_TRUE(file.write_line("fresh"));
  EXPECT_EQ(fs::file_size(dir.path() / "pravik.log"), 6u);
  EXPECT_EQ(fs::file_size(dir.path() / "pravik_2026-12-21_21-09-32.log"), 200u);
}

TEST(LogOutput, FileTargetFollowsFileLogLevel) {
  TempDir dir;
  LogOutputOptions options;
  options.headless = true;
  options.log_dir = dir.path();
  options.console = *LogFilter::parse("off");
  install_log_output(options);
  set_file_log_level(3);
  log::debug("t", "hidden debug line");
  log::info("t", "visible info line");
  set_file_log_level(9);  // counts as trace
  EXPECT_EQ(file_log_level(), 5);
  log::trace("t", "visible trace line");

  bool forwarded = false;
  set_page_forwarder([&](const log::Record&) { forwarded = true; });
  set_debug_logging(false);
  log::error("t", "not for the pages");
  EXPECT_FALSE(forwarded);
  set_debug_logging(true);
  log::error("t", "for the pages");
  EXPECT_TRUE(forwarded);
  set_debug_logging(false);
  set_page_forwarder({});
  log::clear_sinks();
  set_file_log_level(4);

  std::ifstream in(dir.path() / "pravik.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(all.find("hidden debug line"), std::string::npos);
  EXPECT_NE(all.find("[INFO][t] visible info line"), std::string::npos);
  EXPECT_NE(all.find("[TRACE][t] visible trace line"), std::string::npos);
}

}  // namespace
}  // namespace pravik::logging
