// Console, file and page targets of the logging facade, and the rotation of the log file.
#include "app/logging/log_output.h"

#include <fcntl.h>
#include <fmt/chrono.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <system_error>

namespace fs = std::filesystem;

namespace pravik::logging {
namespace {

std::atomic<int> g_file_log_level{4};
std::atomic<bool> g_debug_logging{false};

// The pages forwarder is reached from the file-and-console facade at any time, also while the
// process ends, so it is never destroyed.
struct Forwarder {
  std::mutex mutex;
  std::function<void(const log::Record&)> forward;
};
Forwarder& forwarder() {
  static auto* f = new Forwarder;
  return *f;
}

std::tm utc(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace

void set_file_log_level(int level) {
  g_file_log_level.store(level < 1 ? 1 : (level > 5 ? 5 : level));
}
int file_log_level() {
  return g_file_log_level.load();
}
void set_debug_logging(bool on) {
  g_debug_logging.store(on);
}
bool debug_logging() {
  return g_debug_logging.load();
}

std::string format_line(log::Level level, std::string_view target, std::string_view message,
                        std::chrono::system_clock::time_point when) {
  std::tm tm = utc(when);
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log::level_name(level), target, message);
}

RotatingLogFile::RotatingLogFile(fs::path dir, std::string base, std::uint64_t max_bytes,
                                 std::function<std::chrono::system_clock::time_point()> clock)
    : dir_(std::move(dir)), base_(std::move(base)), max_bytes_(max_bytes), clock_(std::move(clock)) {
  if (!clock_) clock_ = [] { return std::chrono::system_clock::now(); };
}

RotatingLogFile::~RotatingLogFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path RotatingLogFile::current_path() const {
  return dir_ / (base_ + ".log");
}

bool RotatingLogFile::open_locked() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  const fs::path path = current_path();
  auto existing = fs::file_size(path, ec);
  if (!ec && existing >= max_bytes_) rotate_locked();
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd_ < 0) return false;
  ::fchmod(fd_, 0600);
  struct stat st {};
  size_ = ::fstat(fd_, &st) == 0 ? std::uint64_t(st.st_size) : 0;
  return true;
}

void RotatingLogFile::rotate_locked() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  std::tm tm = utc(clock_());
  const std::string stamp = fmt::format("{}_{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", base_, tm.tm_year + 1900,
                                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // A name already taken (two rotations in one second) gets a counter, so no older log is lost and
  // every rotated name still ends in ".log" for the pruner.
  std::error_code ec;
  fs::path target = dir_ / (stamp + ".log");
  for (int n = 1; fs::exists(target, ec) && n < 100000; ++n)
    target = dir_ / fmt::format("{}_{}.log", stamp, n);
  fs::rename(current_path(), target, ec);
  size_ = 0;
}

bool RotatingLogFile::write_line(const std::string& line) {
  std::lock_guard lock(mutex_);
  bool ok = fd_ >= 0 || open_locked();
  const std::uint64_t bytes = line.size() + 1;
  if (ok && size_ > 0 && size_ + bytes > max_bytes_) {
    rotate_locked();
    ok = open_locked();
  }
  int error = ok ? 0 : errno;
  if (ok) {
    std::string whole = line;
    whole.push_back('\n');
    struct stat st {};
    const off_t before = ::fstat(fd_, &st) == 0 ? st.st_size : off_t(size_);
    std::size_t done = 0;
    while (done < whole.size()) {
      const ssize_t n = ::write(fd_, whole.data() + done, whole.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        error = n < 0 ? errno : ENOSPC;
        break;
      }
      done += std::size_t(n);
    }
    ok = done == whole.size();
    // A line cut short by a full disk would run into the next one: the file goes back to its end
    // before this line.
    if (!ok && done > 0) (void)::ftruncate(fd_, before);
    if (ok) size_ = std::uint64_t(before) + bytes;
  }
  if (ok != !failing_) {
    failing_ = !ok;
    // Said where it can still be read: the file target is the one failing.
    if (failing_)
      std::fprintf(stderr,
                   "The log file %s cannot be written (%s); log lines are not kept there until it can.\n",
                   current_path().c_str(), std::strerror(error));
    else
      std::fprintf(stderr, "The log file %s is written again.\n", current_path().c_str());
  }
  return ok;
}

void install_log_output(const LogOutputOptions& options) {
  log::clear_sinks();
  auto console = std::make_shared<LogFilter>(options.console);
  std::FILE* stream = options.headless ? stderr : stdout;
  log::add_sink([console](log::Level l, std::string_view t) { return console->allows_level(l, t); },
                [console, stream](const log::Record& r) {
                  if (!console->allows(r.level, r.target, r.message)) return;
                  std::string line =
                      format_line(r.level, r.target, r.message, std::chrono::system_clock::now());
                  std::fprintf(stream, "%s\n", line.c_str());
                  std::fflush(stream);
                });
  if (options.log_dir) {
    auto file = std::make_shared<RotatingLogFile>(*options.log_dir);
    log::add_sink(
        [](log::Level l, std::string_view) { return int(l) <= file_log_level(); },
        [file](const log::Record& r) {
          file->write_line(format_line(r.level, r.target, r.message, std::chrono::system_clock::now()));
        });
  }
  log::add_sink([](log::Level l, std::string_view) { return debug_logging() && int(l) <= file_log_level(); },
                [](const log::Record& r) {
                  Forwarder& f = forwarder();
                  std::lock_guard lock(f.mutex);
                  if (f.forward) f.forward(r);
                });
}

void set_page_forwarder(std::function<void(const log::Record&)> forward) {
  Forwarder& f = forwarder();
  std::lock_guard lock(f.mutex);
  f.forward = std::move(forward);
}

}  // namespace pravik::logging
