// Portable-mode decisions made from a marker file beside the executable, and the data folder.
#include "app/config/app_dirs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace pravik {
namespace {

using testing::TempDir;

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct PortableCase {
  const char* name;
  std::optional<std::string> marker;  // nothing: no marker file
  bool data_folder;                   // a "Data" folder exists beforehand
  bool data_is_file;
  bool expect_portable;
  std::optional<std::string> marker_after;
};

TEST(PortableMode, DecidesFromMarkerAndDataFolder) {
  const std::string magic = "Vakro Portable Mode";
  const PortableCase cases[] = {
      {"magic after spaces and line end", "  " + magic + "\n", false, false, true, "  " + magic + "\n"},
      {"magic followed by more words", magic + " and more", false, false, true, magic + " and more"},
      {"lower-case magic, no Data", "vakro portable mode", false, false, false, "vakro portable mode"},
      {"lower-case magic with Data is upgraded", "vakro portable mode", true, false, true, magic},
      {"empty marker, no Data", "", false, false, false, ""},
      {"empty marker with Data is upgraded", "", true, false, true, magic},
      {"magic, Data created", magic, false, false, true, magic},
      {"no marker but Data", std::nullopt, true, false, false, std::nullopt},
      {"Data is a file", magic, false, true, false, magic},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.marker) write(dir.path() / "portable", *c.marker);
    if (c.data_folder) fs::create_directory(dir.path() / "Data");
    if (c.data_is_file) write(dir.path() / "Data", "not a folder");
    ::unsetenv("HF_HOME");
    auto answer = detect_portable_mode_in(dir.path());
    EXPECT_EQ(answer.has_value(), c.expect_portable);
    if (c.expect_portable) {
      EXPECT_EQ(*answer, dir.path() / "Data");
      EXPECT_TRUE(fs::is_directory(dir.path() / "Data"));
      ASSERT_NE(std::getenv("HF_HOME"), nullptr);
      EXPECT_EQ(fs::path(std::getenv("HF_HOME")), dir.path() / "Data" / "huggingface");
    } else {
      EXPECT_EQ(std::getenv("HF_HOME"), nullptr);
    }
    if (c.marker_after) {
      EXPECT_EQ(read(dir.path() / "portable"), *c.marker_after);
    }
  }
}

TEST(PortableMode, UncreatableDataFolderMeansNotPortable) {
  if (::geteuid() != 0) {
    TempDir dir;
    write(dir.path() / "portable", "Vakro Portable Mode");
    fs::permissions(dir.path(), fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(detect_portable_mode_in(dir.path()).has_value());
    return;
  }
  // Root may write into any folder it can reach, but not onto a file system mounted read-only.
  testing::SmallDisk disk("64k");
  PRAVIK_NEED_SMALL_DISK(disk);
  write(disk.path() / "portable", "Vakro Portable Mode");
  ASSERT_TRUE(disk.make_read_only()) << std::strerror(errno);
  EXPECT_FALSE(detect_portable_mode_in(disk.path()).has_value());
  EXPECT_FALSE(fs::exists(disk.path() / "Data"));
}

TEST(AppDataDir, UsesXdgDataHomeThenHome) {
  ::setenv("XDG_DATA_HOME", "/srv/xdg", 1);
  EXPECT_EQ(*app_data_dir(), fs::path("/srv/xdg/com.pravik.desktop"));
  ::setenv("XDG_DATA_HOME", "relative/not/allowed", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(*app_data_dir(), fs::path("/home/someone/.local/share/com.pravik.desktop"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  auto r = app_data_dir();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.message(), "unknown path");
}

}  // namespace
}  // namespace pravik
