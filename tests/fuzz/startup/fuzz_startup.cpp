// What reaches start-up from outside: a second launch's hand-over line, its arguments and working
// folder (from a peer of the same user over the hand-over socket) and the keep-in-Dock file. Any
// bytes must be read without a crash, a hand-over that reads must read back the same once written
// again, and a recording path must never be relative after it was resolved against an absolute
// working folder.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/startup/dock_file.h"
#include "app/startup/second_launch.h"
#include "shell/services/single_instance/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pravik::startup;
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)parse_keep_in_dock(text);
  namespace si = pravik::shell::single_instance;
  if (auto h = si::read_handover(text)) {
    auto again = si::read_handover(si::handover_line(*h));
    if (!again || again->argv != h->argv || again->cwd != h->cwd ||
        again->launched_at_ns != h->launched_at_ns)
      std::abort();
  }
  // Arguments: the input split at NUL bytes, the first field as the working folder.
  std::vector<std::string> fields;
  std::string current;
  for (char c : text) {
    if (c == '\0') {
      fields.push_back(current);
      current.clear();
    } else {
      current += c;
    }
  }
  fields.push_back(current);
  const std::string cwd = "/" + fields.front();
  std::vector<std::string> argv(fields.begin() + 1, fields.end());
  argv.insert(argv.begin(), "pravik");
  const SecondLaunch r = read_second_launch(argv, cwd);
  if (r.kind == SecondLaunch::Kind::edit_recording && r.recording.is_relative()) std::abort();
  return 0;
}
