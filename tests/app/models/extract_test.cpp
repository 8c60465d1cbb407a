// The caps of archive extraction: bytes (with zero runs and sparse holes counted as written)
// and entries, exactly at the cap and just past it.
#include "app/models/extract.h"

#include "archive_writer.h"
#include "support/ci_skip.h"
#include "test_support.h"

namespace pravik::testing {
namespace {

std::uint64_t bytes_below(const fs::path& dir) {
  std::uint64_t n = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file()) n += e.file_size();
  return n;
}

TEST(ExtractLimits, ArchivesPastTheSizeOrEntryCapAreRefused) {
  const fs::path root = make_temp_dir("extract");
  const models::ExtractLimits limits{1u << 20, 8};
  std::vector<TarEntry> eight_files;
  for (int i = 0; i < 8; ++i) eight_files.push_back({"m/f" + std::to_string(i), "x"});
  std::vector<TarEntry> nine_files = eight_files;
  nine_files.push_back({"m/f8", "x"});
  struct Case {
    std::string what;
    std::vector<TarEntry> entries;
    std::string refusal;  // empty: unpacked
  };
  const std::vector<Case> cases = {
      {"zeros at the cap", {{"m/a", "", TarEntry::zeros, "", 1u << 20}}, ""},
      {"zeros past the cap",
       {{"m/a", "", TarEntry::zeros, "", (1u << 20) + 1}},
       "unpacks to more than 1 MiB"},
      {"two files past the cap together",
       {{"m/a", "", TarEntry::zeros, "", 600000}, {"m/b", "", TarEntry::zeros, "", 600000}},
       "unpacks to more than 1 MiB"},
      {"a sparse file whose hole passes the cap",
       {{"m/a", "head", TarEntry::sparse, "", 1ull << 30}},
       "unpacks to more than 1 MiB"},
      {"entries at the cap", eight_files, ""},
      {"entries past the cap", nine_files, "has more than 8 entries"},
  };
  for (const auto& c : cases) {
    const fs::path archive = root / "a.tar.gz";
    const fs::path dest = root / "out";
    fs::remove_all(dest);
    fs::create_directories(dest);
    write_tar_gz(archive, c.entries);
    EXPECT_LT(fs::file_size(archive), 64u * 1024) << c.what;
    auto st = models::extract_tar_gz(archive, dest, limits);
    if (c.refusal.empty()) {
      EXPECT_TRUE(st) << c.what << ": " << st.message();
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.message(), "refusing the archive: it " + c.refusal) << c.what;
    }
    EXPECT_LE(bytes_below(dest), limits.max_bytes) << c.what;
  }
  fs::remove_all(root);
}

TEST(ExtractLimits, CapsFollowTheModelSizeAndTheFreeSpace) {
  const auto space = fs::space(fs::temp_directory_path());
  if (space.available < (1ull << 30)) PRAVIK_SKIP_UNLESS_CI("needs 1 GiB free");
  const fs::path root = make_temp_dir("extract-limits");
  write_file(root / "a.tar.gz", std::string(1000, 'a'));
  // A few times the model's size, or the archive's when the model's is not known.
  EXPECT_EQ(models::extract_limits_for(100u << 20, root / "a.tar.gz", root).max_bytes, 400u << 20);
  EXPECT_EQ(models::extract_limits_for(0, root / "a.tar.gz", root).max_bytes, 4000u);
  // Never more than the disk holds.
  EXPECT_LE(models::extract_limits_for(UINT64_MAX, root / "a.tar.gz", root).max_bytes, space.capacity);
  fs::remove_all(root);
}

}  // namespace
}  // namespace pravik::testing
