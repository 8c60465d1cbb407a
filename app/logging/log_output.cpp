// Console, file and page targets of the logging facade, and the rotation of the log file.
#include "app/logging/log_output.h"

#include <fmt/chrono.h>
#include <sys/stat.h>

#include <cstdio>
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
  if (file_) std::fclose(file_);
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
  file_ = std::fopen(path.c_str(), "ae");
  if (!file_) return false;
  ::chmod(path.c_str(), 0600);
  auto size = fs::file_size(path, ec);
  size_ = ec ? 0 : size;
  return true;
}

void RotatingLogFile::rotate_locked() {
  if (file_) {
    std::fclose(file_);
    file_ = nullptr;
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
  if (!file_ && !open_locked()) return false;
  const std::uint64_t bytes = line.size() + 1;
  if (size_ > 0 && size_ + bytes > max_bytes_) {
    rotate_locked();
    if (!open_locked()) return false;
  }
  bool ok = std::fwrite(line.data(), 1, line.size(), file_) == line.size() && std::fputc('\n', file_) != EOF;
  std::fflush(file_);
  size_ += bytes;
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
