// The data folder's privacy: folders made and tightened to 0700, files to 0600 with the owner's own
// bits kept, and nothing outside the tree touched through a link in it.
#include "base/private_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

void file(const fs::path& p, unsigned mode) {
  std::ofstream(p) << "x";
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

}  // namespace

TEST(PrivateFiles, NewFoldersAreTheOwnersAloneWhateverTheUmask) {
  pravik::testing::TempDir tmp("private");
  const mode_t old = ::umask(022);
  const fs::path data = tmp.path() / "share" / "com.example";
  ASSERT_TRUE(pravik::make_private_folder(data));
  ::umask(old);
  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data.parent_path()), 0700u);  // made here too
  EXPECT_EQ(mode_of(tmp.path()), 0700u);          // was there: mkdtemp's own
  // An existing open folder is tightened; a file in the folder's place is an error.
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_TRUE(pravik::make_private_folder(data));
  EXPECT_EQ(mode_of(data), 0700u);
  file(tmp.path() / "plain", 0644);
  EXPECT_FALSE(pravik::make_private_folder(tmp.path() / "plain"));
}

TEST(PrivateFiles, AnOpenTreeIsTightenedWithoutFollowingLinks) {
  pravik::testing::TempDir tmp("private");
  const fs::path data = tmp.path() / "data";
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(data / "clips");
  fs::create_directories(outside);
  ASSERT_EQ(::chmod(outside.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(data.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "clips").c_str(), 0755), 0);
  file(data / "history.db", 0644);
  file(data / "clips" / "a.png", 0664);
  file(data / "tool", 0755);
  file(data / "secret", 0600);
  file(outside / "shared.txt", 0644);
  fs::create_symlink(outside / "shared.txt", data / "link.txt");
  fs::create_directory_symlink(outside, data / "linked-folder");
  EXPECT_EQ(pravik::tighten_private_tree(data), 5u);
  struct Case {
    fs::path path;
    unsigned mode;
  };
  for (const Case& c : {Case{data, 0700}, Case{data / "clips", 0700}, Case{data / "history.db", 0600},
                        Case{data / "clips" / "a.png", 0600}, Case{data / "tool", 0700},
                        Case{data / "secret", 0600}, Case{outside, 0755}, Case{outside / "shared.txt", 0644}})
    EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  EXPECT_EQ(pravik::tighten_private_tree(data), 0u);  // the second start changes nothing
  file(data / "later.db", 0644);
  pravik::make_private_file(data / "later.db");
  EXPECT_EQ(mode_of(data / "later.db"), 0600u);
}
