// Reading a file that another program could have put in place (a recording's side files, clip
// pictures, the feedback outbox, an attachment): a FIFO, a device, a folder or a link is refused at
// once instead of blocking or reading for ever, and a file over the caller's size limit is refused
// before a byte of it is read. Every such read in the program goes through here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/result.h"

namespace pravik {

enum class Links {
  refuse,  // a link as the last component is refused (the program's own files are never links)
  follow,  // the link is followed (a file the user chose may be one)
};

// An open regular file and its size when it was opened; closed when it goes.
class PlacedFile {
 public:
  PlacedFile() = default;
  PlacedFile(PlacedFile&& other) noexcept;
  PlacedFile& operator=(PlacedFile&& other) noexcept;
  PlacedFile(const PlacedFile&) = delete;
  PlacedFile& operator=(const PlacedFile&) = delete;
  ~PlacedFile();

  int fd() const { return fd_; }
  std::uint64_t size() const { return size_; }
  // Hands the descriptor over; the caller closes it.
  int release();

  // Exactly `n` bytes from `offset`; fewer means the file was cut short meanwhile.
  Result<std::string> read_at(std::uint64_t offset, std::size_t n) const;

 private:
  friend Result<PlacedFile> open_placed_file(const std::filesystem::path&, std::uint64_t, Links);
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Opens `path` for reading without waiting for a writer (O_NONBLOCK) and takes it only when it is a
// regular file of at most `max_bytes`. The error is a lower-case phrase ("it is not a regular
// file", "it is larger than 64 MB", or the system's reason) for the caller's sentence.
Result<PlacedFile> open_placed_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                    Links links = Links::refuse);

// The whole file, by the same rules; a file that grows past `max_bytes` while it is read is refused.
Result<std::string> read_placed_file(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     Links links = Links::refuse);

// Whether two regular files (links followed) hold the same bytes; false when either is not one.
bool same_placed_contents(const std::filesystem::path& a, const std::filesystem::path& b);

// The error of both when there is no such file (nor any folder on the way to it).
inline constexpr const char* kPlacedFileMissing = "it is not there";

}  // namespace pravik
