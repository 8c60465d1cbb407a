// Files another program could have placed where the program reads: each kind either reads at once
// or is refused at once, and a FIFO without a writer never blocks the reader.
#include "base/placed_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>

#include "base/text_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using pravik::Links;

namespace {

struct Folder {
  pravik::testing::TempDir tmp{"placed-file"};
  fs::path dir = tmp.path();
  fs::path file(const std::string& name, const std::string& bytes) const {
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  }
};

// Runs the read away from the test's thread: a read that blocks fails the test after 5 s instead
// of hanging it, and a writer then unblocks it.
pravik::Result<std::string> read_within_seconds(const fs::path& p, std::uint64_t max, Links links) {
  auto f = std::async(std::launch::async, [=] { return pravik::read_placed_file(p, max, links); });
  if (f.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << p << " blocked the reader";
    const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
    if (w >= 0) ::close(w);
  }
  return f.get();
}

}  // namespace

TEST(PlacedFile, EachKindOfFileIsReadOrRefusedAtOnce) {
  Folder f;
  const fs::path text = f.file("a.json", "{\"x\":1}");
  const fs::path empty = f.file("empty.json", "");
  const fs::path big = f.file("big.json", std::string(4097, 'x'));
  ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
  fs::create_directory(f.dir / "folder");
  fs::create_symlink(text, f.dir / "link");
  fs::create_symlink(f.dir / "nowhere", f.dir / "dangling");
  struct Case {
    fs::path path;
    Links links;
    std::uint64_t max;
    std::optional<std::string> bytes;  // none: refused
    std::string why;                   // the start of the refusal
  };
  const std::vector<Case> cases = {
      {text, Links::refuse, 4096, "{\"x\":1}", ""},
      {empty, Links::refuse, 4096, "", ""},
      {big, Links::refuse, 4097, std::string(4097, 'x'), ""},
      {big, Links::refuse, 4096, std::nullopt, "it is larger than 4 KB"},
      {f.dir / "fifo", Links::refuse, 4096, std::nullopt, "it is not a regular file"},
      {f.dir / "fifo", Links::follow, 4096, std::nullopt, "it is not a regular file"},
      {"/dev/zero", Links::follow, 1 << 20, std::nullopt, "it is not a regular file"},
      {f.dir / "folder", Links::refuse, 4096, std::nullopt, "it is a folder"},
      {f.dir / "link", Links::refuse, 4096, std::nullopt, "it is a link"},
      {f.dir / "link", Links::follow, 4096, "{\"x\":1}", ""},
      {f.dir / "dangling", Links::follow, 4096, std::nullopt, pravik::kPlacedFileMissing},
      {f.dir / "missing", Links::refuse, 4096, std::nullopt, pravik::kPlacedFileMissing},
      {f.dir / "missing" / "below", Links::refuse, 4096, std::nullopt, pravik::kPlacedFileMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + (c.links == Links::follow ? " (links followed)" : ""));
    auto got = read_within_seconds(c.path, c.max, c.links);
    if (c.bytes) {
      ASSERT_TRUE(got) << got.message();
      EXPECT_EQ(*got, *c.bytes);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.message().rfind(c.why, 0), 0u) << got.message();
    }
  }
}

// The stores' reader takes the same rules with a cap: a 2 GB file (sparse, so it costs no disk)
// named like a store is refused from its size, as are a FIFO and a device behind a link.
TEST(PlacedFile, TheStoresReaderRefusesWhatNoStoreIs) {
  Folder f;
  const fs::path store = f.file("store.json", "{}");
  const fs::path huge = f.file("huge.json", "");
  ASSERT_EQ(::truncate(huge.c_str(), off_t(2) << 30), 0);
  ASSERT_EQ(::mkfifo((f.dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", f.dir / "zero.json");
  EXPECT_EQ(pravik::read_text_file(store), "{}");
  const auto refused = [](const fs::path& p) {
    auto got = std::async(std::launch::async, [p] { return pravik::read_text_file(p); });
    if (got.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << p << " blocked the reader";
      const int w = ::open(p.c_str(), O_WRONLY | O_NONBLOCK);
      if (w >= 0) ::close(w);
    }
    return !got.get().has_value();
  };
  for (const char* name : {"huge.json", "fifo.json", "zero.json", "missing.json"})
    EXPECT_TRUE(refused(f.dir / name)) << name;
}

TEST(PlacedFile, OpenKeepsTheSizeAndReadsPiecesOfTheCheckedFile) {
  Folder f;
  const fs::path p = f.file("parts.bin", "0123456789");
  auto opened = pravik::open_placed_file(p, 10);
  ASSERT_TRUE(opened) << opened.message();
  EXPECT_EQ(opened->size(), 10u);
  // The file named later is not the one read: the descriptor holds the checked one.
  fs::remove(p);
  f.file("parts.bin", "abcdefghij");
  auto piece = opened->read_at(4, 3);
  ASSERT_TRUE(piece) << piece.message();
  EXPECT_EQ(*piece, "456");
  auto past = opened->read_at(8, 4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.message(), "the file ended early");
  EXPECT_FALSE(pravik::open_placed_file(p, 9));
}

TEST(PlacedFile, SameContentsComparesRegularFilesOnly) {
  Folder f;
  const std::string big(200'000, 'a');
  const fs::path a = f.file("a", big), b = f.file("b", big), c = f.file("c", big.substr(1) + "b");
  ASSERT_EQ(::mkfifo((f.dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(pravik::same_placed_contents(a, b));
  EXPECT_FALSE(pravik::same_placed_contents(a, c));
  EXPECT_FALSE(pravik::same_placed_contents(a, f.file("short", "a")));
  EXPECT_FALSE(pravik::same_placed_contents(f.dir / "fifo", f.dir / "fifo"));  // at once, no writer needed
  EXPECT_FALSE(pravik::same_placed_contents(a, f.dir / "missing"));
}
