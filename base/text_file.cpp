// Whole-file reads and white-space trimming.
#include "base/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace pravik {

std::optional<std::string> read_text_file(const std::filesystem::path& path) {
  // Opened without waiting and read only when it is a regular file: a FIFO or a device placed where a
  // store belongs must not hold the reader (often start-up itself) for ever.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, std::size_t(n));
  }
  ::close(fd);
  return text;
}

std::string trim_ascii_space(std::string_view text) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const auto b = text.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(ws) - b + 1));
}

}  // namespace pravik
