// The usage switch's command bodies.
#include "app/usage/register_commands.h"

#include "app/usage/usage.h"

namespace pravik::usage {

void register_usage_commands(commands::CommandRegistry& r) {
  r.bind("usage_counts_on", []() -> bool {
    auto s = usage_service();
    return s && s->usage_counts_on();
  });
  r.bind("set_usage_counts", [](bool on) -> Status {
    auto s = usage_service();
    if (!s) return make_error("no folder for the app's data");
    return s->set_usage_counts(on);
  });
}

}  // namespace pravik::usage
