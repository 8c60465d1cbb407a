// Page calls from outside: a command name, a NUL byte and the JSON payload (no NUL: a call that
// carried raw bytes). The dispatcher must answer every call exactly once, and for typed bodies its decoding
// must agree with the description-only check: the same error text, or the body runs.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/dispatcher.h"
#include "base/log.h"

using namespace pravik;
using namespace pravik::commands;

namespace {

struct HistoryManager {};

struct Harness {
  CommandRegistry registry;
  StateRegistry states;
  std::unique_ptr<Dispatcher> dispatcher;
  std::set<std::string> typed;  // commands bound to a typed body below
  int runs = 0;

  template <class F>
  void bind(const char* name, F&& body) {
    if (registry.bind(name, std::forward<F>(body))) typed.insert(name);
  }

  Harness() {
    command_type_collector(registry);
    bind("change_binding",
         [this](std::string, std::string) -> Result<Json> { return ++runs, Json::object(); });
    bind("story_hover_zone", [this](double, double, double, double) { ++runs; });
    bind("story_remove_shot", [this](std::uint32_t, std::uint32_t) -> Status { return ++runs, Status{}; });
    bind("onboarding_practice", [this](std::uint32_t, bool) { ++runs; });
    bind("change_hold_threshold_ms_setting", [this](std::uint64_t) -> Status { return ++runs, Status{}; });
    bind("change_audio_feedback_volume_setting", [this](float) -> Status { return ++runs, Status{}; });
    bind("set_selected_channel", [this](std::optional<std::uint16_t>) -> Status { return ++runs, Status{}; });
    bind("video_app_icons", [this](std::vector<std::string>) -> Result<std::map<std::string, std::string>> {
      return ++runs, std::map<std::string, std::string>{};
    });
    bind("get_history_entries",
         [this](std::optional<std::int64_t>, std::optional<std::size_t>,
                State<HistoryManager>) -> Result<Json> { return ++runs, Json::object(); });
    states.manage(std::make_shared<HistoryManager>());
    dispatcher = std::make_unique<Dispatcher>(
        registry, states, [](std::string_view, std::string_view) { return true; },
        [](std::function<void()> job) { job(); });
  }
};

[[noreturn]] void fail(const std::string& command, const std::string& what) {
  std::fprintf(stderr, "%s: %s\n", command.c_str(), what.c_str());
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
  const std::size_t nul = input.find('\0');
  const bool bytes = nul == std::string_view::npos;
  const std::string name(input.substr(0, nul));
  Json payload;
  if (!bytes) {
    payload = Json::parse(input.begin() + nul + 1, input.end(), nullptr, false);
    if (payload.is_discarded()) return 0;
  }

  int replies = 0;
  Outcome answer;
  Call call;
  call.name = name;
  call.payload = bytes ? Json::object() : payload;
  call.bytes_payload = bytes;
  call.window_label = "main";
  call.reply = [&](Outcome o) {
    ++replies;
    answer = std::move(o);
  };
  const int runs_before = h.runs;
  const Entry* found = h.registry.find(name);
  const bool handled = h.dispatcher->dispatch(std::move(call));
  if (handled != (found != nullptr))
    fail(name, handled ? "an unknown name was handled" : "a table command was not handled");
  if (!found) return 0;
  const Entry& entry = *found;
  if (replies != 1) fail(entry.spec.name, "answered " + std::to_string(replies) + " times");

  if (!bytes && h.typed.count(entry.spec.name)) {
    auto expected = check_arguments(entry.spec, &payload);
    const bool ran = h.runs != runs_before;
    if (expected) {
      if (ran) fail(entry.spec.name, "the body ran on arguments the check refuses: " + *expected);
      if (answer.ok || !answer.value.is_string() || answer.value.get<std::string>() != *expected)
        fail(entry.spec.name, "decoding answered " + answer.value.dump() + ", the check " + *expected);
    } else if (!ran) {
      fail(entry.spec.name, "the check accepts arguments the decoding refuses: " + answer.value.dump());
    }
  }
  return 0;
}
