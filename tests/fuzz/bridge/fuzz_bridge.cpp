// Messages that pages post to the bridge, as raw text. Whatever their depth or shape, the bridge
// must not crash, and it answers a message exactly when it is an object with an integer id, under
// that id: the size and depth check that runs before the parse must read the id as the parse does.
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "app/config/access_lists.h"
#include "app/startup/shell_link.h"
#include "base/log.h"
#include "shell/core/bridge.h"

using namespace pravik;
using namespace pravik::commands;
using namespace pravik::shell;

namespace {

struct Harness {
  CommandRegistry registry;
  StateRegistry states;
  std::shared_ptr<Dispatcher> dispatcher;
  std::shared_ptr<ServiceRegistry> services = std::make_shared<ServiceRegistry>();
  std::vector<std::string> scripts;
  std::unique_ptr<Bridge> bridge;

  Harness() {
    command_type_collector(registry);
    registry.bind("get_app_dir_path", []() -> Result<std::string> { return std::string("/data"); });
    registry.bind("change_debug_mode_setting", [](bool) -> Status { return {}; });
    dispatcher = std::make_shared<Dispatcher>(registry, states, config::app_command_allowed,
                                              [](std::function<void()> job) { job(); });
    services->add("os", [](ServiceCall c) { c.reply(shell::Outcome::success(c.args)); });
    bridge =
        std::make_unique<Bridge>(startup::dispatcher_calls(dispatcher), services, startup::service_admitted,
                                 [this](std::uint64_t, std::string s) { scripts.push_back(std::move(s)); });
    bridge->add_view({1, "main", true});
  }
};

[[noreturn]] void fail(std::string_view input, const std::string& what) {
  std::fprintf(stderr, "%s (input of %zu bytes)\n", what.c_str(), input.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  log::add_sink([](log::Level, std::string_view) { return false; }, [](const log::Record&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Harness h;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  h.scripts.clear();
  h.bridge->on_message(1, input);

  // The parser's own reading of the message decides who should be answered. A call whose only
  // fault is half a UTF-16 pair is answered too (with a refusal): the parser reads it with those
  // escapes turned into spaces.
  Json msg = Json::parse(input, nullptr, false);
  if (msg.is_discarded()) {
    std::string spaced(input);
    for (std::size_t i = 0; i + 5 < spaced.size(); ++i) {
      if (spaced[i] != '\\') continue;
      if (spaced[i + 1] == 'u' && std::isxdigit(static_cast<unsigned char>(spaced[i + 3])) &&
          std::isxdigit(static_cast<unsigned char>(spaced[i + 4])) &&
          std::isxdigit(static_cast<unsigned char>(spaced[i + 5])) &&
          (spaced[i + 2] == 'd' || spaced[i + 2] == 'D') &&
          std::strchr("89abcdefABCDEF", spaced[i + 3]) != nullptr)
        spaced.replace(i + 2, 4, "0020");
      ++i;
    }
    msg = Json::parse(spaced, nullptr, false);
  }
  std::optional<std::int64_t> id;
  bool huge_id = false;
  if (!msg.is_discarded() && msg.is_object()) {
    auto it = msg.find("id");
    if (it != msg.end() && it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) {
      huge_id = true;
    } else if (it != msg.end() && it->is_number_integer()) {
      id = it->get<std::int64_t>();
    }
  }
  std::size_t replies = 0;
  for (const auto& s : h.scripts) {
    if (s.find(".reply(") == std::string::npos) continue;
    ++replies;
    const std::string want = ".reply(" + (id ? std::to_string(*id) : std::string("?")) + ",";
    if (!huge_id && s.find(want) == std::string::npos)
      fail(input, "answered under the wrong id: " + s.substr(0, 120));
  }
  if (huge_id) {
    if (replies > 1) fail(input, "answered more than once");
  } else if (replies != (id ? 1u : 0u)) {
    fail(input, "answered " + std::to_string(replies) + " times, expected " + (id ? "once" : "never"));
  }
  return 0;
}
