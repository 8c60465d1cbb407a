// Opening and reading files another program could have placed: O_NONBLOCK so a FIFO never waits
// for a writer, fstat on the open descriptor so the checked file is the one read, and a size limit
// checked before any allocation.
#include "base/placed_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pravik {

namespace {

std::string size_text(std::uint64_t bytes) {
  if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0) return std::to_string(bytes >> 20) + " MB";
  if (bytes >= (1ull << 10) && bytes % (1ull << 10) == 0) return std::to_string(bytes >> 10) + " KB";
  return std::to_string(bytes) + " bytes";
}

std::string too_large(std::uint64_t max_bytes) {
  return "it is larger than " + size_text(max_bytes);
}

}  // namespace

PlacedFile::PlacedFile(PlacedFile&& other) noexcept : fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

PlacedFile& PlacedFile::operator=(PlacedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

PlacedFile::~PlacedFile() {
  if (fd_ >= 0) ::close(fd_);
}

int PlacedFile::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

Result<std::string> PlacedFile::read_at(std::uint64_t offset, std::size_t n) const {
  std::string out(n, '\0');
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::pread(fd_, out.data() + done, n - done, off_t(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(std::strerror(errno));
    if (got == 0) return make_error("the file ended early");
    done += std::size_t(got);
  }
  return out;
}

Result<PlacedFile> open_placed_file(const std::filesystem::path& path, std::uint64_t max_bytes, Links links) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (links == Links::refuse) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    if (err == ENOENT || err == ENOTDIR) return make_error(kPlacedFileMissing);
    if (err == ELOOP && links == Links::refuse) return make_error("it is a link");
    return make_error(std::strerror(err));
  }
  PlacedFile f;
  f.fd_ = fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return make_error(std::strerror(errno));
  if (S_ISDIR(st.st_mode)) return make_error("it is a folder");
  if (!S_ISREG(st.st_mode)) return make_error("it is not a regular file");
  f.size_ = std::uint64_t(st.st_size);
  if (f.size_ > max_bytes) return make_error(too_large(max_bytes));
  return f;
}

Result<std::string> read_placed_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     Links links) {
  auto f = open_placed_file(path, max_bytes, links);
  if (!f) return f.error();
  std::string out;
  out.resize(std::size_t(f->size()));
  std::size_t done = 0;
  // The size is where the reading starts from; a file that is still being written may end earlier
  // or go on, so the reading goes to its end, never past the limit.
  for (;;) {
    if (done == out.size()) {
      if (out.size() > max_bytes) return make_error(too_large(max_bytes));
      const std::uint64_t over = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
      out.resize(std::size_t(std::min<std::uint64_t>(over, out.size() + 65536)));
      if (done == out.size()) return make_error(too_large(max_bytes));
    }
    const ssize_t got = ::read(f->fd(), out.data() + done, out.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return make_error(std::strerror(errno));
    if (got == 0) break;
    done += std::size_t(got);
  }
  out.resize(done);
  if (out.size() > max_bytes) return make_error(too_large(max_bytes));
  return out;
}

bool same_placed_contents(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto x = open_placed_file(a, UINT64_MAX, Links::follow);
  auto y = open_placed_file(b, UINT64_MAX, Links::follow);
  if (!x || !y || x->size() != y->size()) return false;
  constexpr std::uint64_t kPiece = 1 << 16;
  for (std::uint64_t at = 0; at < x->size(); at += kPiece) {
    const auto n = std::size_t(std::min(kPiece, x->size() - at));
    auto px = x->read_at(at, n);
    auto py = y->read_at(at, n);
    if (!px || !py || *px != *py) return false;
  }
  return true;
}

}  // namespace pravik
