// The page scheme's answers for files the sources name: the Range header's arithmetic as a table,
// and a real file answered whole, in part and past its end, with the bytes read back through the
// stream the web view reads.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <limits>
#include <string>

#include "shell/core/byte_range.h"
#include "shell/core/shell.h"
#include "support/temp_dir.h"

namespace pravik::shell {
namespace {

using Kind = ByteRange::Kind;

TEST(ByteRange, HeaderAgainstFileSize) {
  constexpr std::uint64_t kHuge = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    const char* header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first;
    std::uint64_t length;  // whole: the size
  };
  const Case cases[] = {
      // No header, or one that is not understood: the whole file.
      {"", 10, Kind::whole, 0, 10},
      {"bytes", 10, Kind::whole, 0, 10},
      {"bytes=", 10, Kind::whole, 0, 10},
      {"bytes=-", 10, Kind::whole, 0, 10},
      {"bytes=abc", 10, Kind::whole, 0, 10},
      {"bytes=1-x", 10, Kind::whole, 0, 10},
      {"bytes=+1-2", 10, Kind::whole, 0, 10},
      {"bytes=-+2", 10, Kind::whole, 0, 10},
      {"bytes=5-2", 10, Kind::whole, 0, 10},  // last before first
      {"items=0-1", 10, Kind::whole, 0, 10},
      {"bytes=0-1,4-5", 10, Kind::whole, 0, 10},  // several ranges
      {"bytes=1-2-3", 10, Kind::whole, 0, 10},
      // One range.
      {"bytes=0-0", 10, Kind::part, 0, 1},
      {"bytes=2-5", 10, Kind::part, 2, 4},
      {"bytes=9-9", 10, Kind::part, 9, 1},
      {"BYTES=2-5", 10, Kind::part, 2, 4},
      {"  bytes = 2-5 ", 10, Kind::part, 2, 4},
      // Open-ended, and a last byte past the end: up to the end.
      {"bytes=0-", 10, Kind::part, 0, 10},
      {"bytes=7-", 10, Kind::part, 7, 3},
      {"bytes=3-100", 10, Kind::part, 3, 7},
      {"bytes=3-99999999999999999999999", 10, Kind::part, 3, 7},
      // The last n bytes; more than the file: all of it.
      {"bytes=-3", 10, Kind::part, 7, 3},
      {"bytes=-10", 10, Kind::part, 0, 10},
      {"bytes=-11", 10, Kind::part, 0, 10},
      {"bytes=-99999999999999999999999", 10, Kind::part, 0, 10},
      // Nothing of the file is asked for.
      {"bytes=10-", 10, Kind::unsatisfiable, 0, 0},
      {"bytes=10-20", 10, Kind::unsatisfiable, 0, 0},
      {"bytes=99999999999999999999999-", 10, Kind::unsatisfiable, 0, 0},
      {"bytes=-0", 10, Kind::unsatisfiable, 0, 0},
      {"bytes=0-", 0, Kind::unsatisfiable, 0, 0},
      {"bytes=-5", 0, Kind::unsatisfiable, 0, 0},
      {"", 0, Kind::whole, 0, 0},
      // Large files: no overflow at the top of the range.
      {"bytes=0-", kHuge, Kind::part, 0, kHuge},
      {"bytes=-1", kHuge, Kind::part, kHuge - 1, 1},
  };
  for (const Case& c : cases) {
    const ByteRange r = byte_range_for(c.header, c.size);
    EXPECT_EQ(r.kind, c.kind) << "'" << c.header << "' of " << c.size;
    EXPECT_EQ(r.first, c.first) << "'" << c.header << "' of " << c.size;
    EXPECT_EQ(r.length, c.length) << "'" << c.header << "' of " << c.size;
  }
  EXPECT_EQ(content_range(byte_range_for("bytes=2-5", 10), 10), "bytes 2-5/10");
  EXPECT_EQ(content_range(byte_range_for("bytes=-1", 10), 10), "bytes 9-9/10");
  EXPECT_EQ(content_range(byte_range_for("bytes=10-", 10), 10), "bytes */10");
}

// Reads a stream to its end in small reads, as the web view does.
std::string read_stream(GInputStream* s, std::size_t chunk) {
  std::string out;
  std::string buf(chunk, '\0');
  for (;;) {
    GError* error = nullptr;
    const gssize n = g_input_stream_read(s, buf.data(), buf.size(), nullptr, &error);
    if (n < 0) {
      ADD_FAILURE() << error->message;
      g_error_free(error);
      break;
    }
    if (n == 0) break;
    out.append(buf, 0, std::size_t(n));
  }
  return out;
}

std::string header(const SchemeAnswer& a, const std::string& name) {
  for (const auto& [k, v] : a.headers)
    if (k == name) return v;
  return "(none)";
}

class PageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three megabytes of a pattern that shows where a byte came from.
    content_.resize(3 * 1024 * 1024 + 17);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = char((i * 131 + i / 251) & 0xff);
    std::ofstream(file_, std::ios::binary) << content_;
    pages_ = [this](std::string_view path) -> Result<PageFile> {
      if (path == "/video.mp4") return PageFile{{}, "video/mp4", {}, file_};
      if (path == "/gone.mp4") return PageFile{{}, "video/mp4", {}, dir_.path() / "gone.mp4"};
      if (path == "/folder.mp4") return PageFile{{}, "video/mp4", {}, dir_.path()};
      if (path == "/index.html") return PageFile{{'h', 'i'}, "text/html", "default-src 'self'", {}};
      return make_error("Not here");
    };
  }
  std::string read(const SchemeAnswer& a, std::size_t chunk) {
    GInputStream* s = file_piece_stream(a.file);
    std::string out = read_stream(s, chunk);
    g_object_unref(s);
    return out;
  }

  pravik::testing::TempDir dir_{"scheme"};
  std::filesystem::path file_ = dir_.path() / "video.mp4";
  std::string content_;
  PageSource pages_;
};

TEST_F(PageFiles, WholePartAndPastTheEnd) {
  const std::uint64_t size = content_.size();
  struct Case {
    const char* range;
    int status;
    std::uint64_t first;
    std::uint64_t length;
    std::string content_range;
  };
  const Case cases[] = {
      {"", 200, 0, size, "(none)"},
      {"bytes=0-", 206, 0, size, "bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"bytes=1000-1999", 206, 1000, 1000, "bytes 1000-1999/" + std::to_string(size)},
      {"bytes=-5", 206, size - 5, 5,
       "bytes " + std::to_string(size - 5) + "-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"bytes=2000000-", 206, 2000000, size - 2000000,
       "bytes 2000000-" + std::to_string(size - 1) + "/" + std::to_string(size)},
      {"bytes=9-3", 200, 0, size, "(none)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.range);
    SchemeAnswer a = answer_page_request(pages_, "/video.mp4", c.range);
    ASSERT_EQ(a.status, c.status) << a.error;
    EXPECT_EQ(a.mime, "video/mp4");
    EXPECT_TRUE(a.body.empty());
    EXPECT_EQ(header(a, "Accept-Ranges"), "bytes");
    EXPECT_EQ(header(a, "Content-Range"), c.content_range);
    ASSERT_TRUE(a.file);
    EXPECT_EQ(a.file->length, c.length);
    // Odd-sized reads cross every boundary a real reader would.
    EXPECT_TRUE(read(a, 65537) == content_.substr(c.first, c.length)) << "the bytes differ";
  }
  SchemeAnswer past = answer_page_request(pages_, "/video.mp4", "bytes=" + std::to_string(size) + "-");
  EXPECT_EQ(past.status, 416);
  EXPECT_EQ(header(past, "Content-Range"), "bytes */" + std::to_string(size));
  EXPECT_FALSE(past.file);
}

TEST_F(PageFiles, StreamsReadEachPieceOnceAndEndEarlyWhenCutShort) {
  SchemeAnswer a = answer_page_request(pages_, "/video.mp4", "bytes=10-29");
  ASSERT_EQ(a.status, 206);
  // Two streams of one answer each start at the piece's beginning.
  EXPECT_EQ(read(a, 3), content_.substr(10, 20));
  EXPECT_EQ(read(a, 7), content_.substr(10, 20));
  // The file is cut short after the answer: the stream ends where the file does, without an error.
  SchemeAnswer b = answer_page_request(pages_, "/video.mp4", "bytes=100-");
  std::filesystem::resize_file(file_, 150);
  EXPECT_EQ(read(b, 4096), content_.substr(100, 50));
}

TEST_F(PageFiles, ErrorsAndInMemoryPages) {
  EXPECT_EQ(answer_page_request(pages_, "/gone.mp4").status, 404);
  EXPECT_EQ(answer_page_request(pages_, "/folder.mp4").status, 404);
  EXPECT_EQ(answer_page_request(pages_, "/nothing").error, "Not here");
  // A link in the file's place is not followed.
  std::filesystem::create_symlink(file_, dir_.path() / "link.mp4");
  PageSource linked = [this](std::string_view) -> Result<PageFile> {
    return PageFile{{}, "video/mp4", {}, dir_.path() / "link.mp4"};
  };
  EXPECT_EQ(answer_page_request(linked, "/x").status, 404);
  // Pages held in memory are answered as before, a Range header or not.
  SchemeAnswer page = answer_page_request(pages_, "/index.html", "bytes=0-0");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(std::string(page.body.begin(), page.body.end()), "hi");
  EXPECT_EQ(page.content_security_policy, "default-src 'self'");
  EXPECT_FALSE(page.file);
}

// Files another program put where a page file is looked for: each is refused at once, on the thread
// that asks (the main thread in the program), and nothing of it is read.
TEST_F(PageFiles, PlacedFifosDevicesAndOversizedFilesAreRefusedAtOnce) {
  const auto fifo = dir_.path() / "clip.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::filesystem::path file;
    std::uint64_t max_bytes;
  };
  const Case cases[] = {
      {fifo, UINT64_MAX},
      {"/dev/zero", UINT64_MAX},
      {file_, content_.size() - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file.string());
    PageSource placed = [&c](std::string_view) -> Result<PageFile> {
      PageFile f{{}, "image/png", {}, c.file};
      f.max_bytes = c.max_bytes;
      return f;
    };
    auto asked = std::async(std::launch::async, [&] { return answer_page_request(placed, "/x"); });
    if (asked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the request waited for the file";
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting open go on
      if (w >= 0) ::close(w);
    }
    const SchemeAnswer a = asked.get();
    EXPECT_EQ(a.status, 404);
    EXPECT_FALSE(a.file);
  }
  // At its limit the file is served.
  PageSource at_limit = [this](std::string_view) -> Result<PageFile> {
    PageFile f{{}, "video/mp4", {}, file_};
    f.max_bytes = content_.size();
    return f;
  };
  EXPECT_EQ(answer_page_request(at_limit, "/x").status, 200);
}

}  // namespace
}  // namespace pravik::shell
