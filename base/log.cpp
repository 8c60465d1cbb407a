// Record routing for the logging facade: a small list of sinks, each with its own filter. The
// formatting of lines and the file rotation live with the sinks that start-up installs.
#include "base/log.h"

#include <cstdio>
#include <mutex>
#include <vector>

namespace pravik::log {
namespace {

struct Entry {
  int id;
  SinkFilter filter;
  Sink sink;
};

// The sink list is never destroyed: destructors of other globals may still log while the process
// ends, after a list with a destructor of its own would be gone.
std::mutex& registry_mutex() {
  static auto* m = new std::mutex;
  return *m;
}
std::vector<Entry>& registry() {
  static auto* sinks = new std::vector<Entry>;
  return *sinks;
}
int& next_id() {
  static int id = 1;
  return id;
}
bool& any_sink_installed() {
  static bool installed = false;
  return installed;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::error:
      return "ERROR";
    case Level::warn:
      return "WARN";
    case Level::info:
      return "INFO";
    case Level::debug:
      return "DEBUG";
    case Level::trace:
      return "TRACE";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view target) {
  std::lock_guard lock(registry_mutex());
  if (!any_sink_installed()) return level <= Level::info;
  for (const auto& e : registry()) {
    if (!e.filter || e.filter(level, target)) return true;
  }
  return false;
}

void write(Level level, std::string_view target, std::string_view message) {
  std::lock_guard lock(registry_mutex());
  if (!any_sink_installed()) {
    // Before start-up installs sinks (and in tests), messages still reach a person.
    if (level <= Level::info) {
      std::fprintf(stderr, "[%.*s %.*s] %.*s\n", int(level_name(level).size()), level_name(level).data(),
                   int(target.size()), target.data(), int(message.size()), message.data());
    }
    return;
  }
  Record r{level, target, message};
  for (const auto& e : registry()) {
    if (!e.filter || e.filter(level, target)) e.sink(r);
  }
}

int add_sink(SinkFilter filter, Sink sink) {
  std::lock_guard lock(registry_mutex());
  int id = next_id()++;
  registry().push_back(Entry{id, std::move(filter), std::move(sink)});
  any_sink_installed() = true;
  return id;
}

void remove_sink(int id) {
  std::lock_guard lock(registry_mutex());
  auto& r = registry();
  std::erase_if(r, [id](const Entry& e) { return e.id == id; });
}

void clear_sinks() {
  std::lock_guard lock(registry_mutex());
  registry().clear();
  any_sink_installed() = false;
}

}  // namespace pravik::log
