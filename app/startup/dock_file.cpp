// Reading "brindlewave-dock.json" (see dock_file.h).
#include "app/startup/dock_file.h"

#include <nlohmann/json.hpp>

namespace pravik::startup {

bool parse_keep_in_dock(std::string_view text) {
  int keep_members = 0;
  // Counts the top-level "keep" members, so that a duplicated one falls back to the default.
  auto count = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    if (event == nlohmann::json::parse_event_t::key && depth == 1 && parsed == "keep") ++keep_members;
    return true;
  };
  auto j = nlohmann::json::parse(text, count, false);
  if (j.is_discarded() || !j.is_object() || keep_members != 1) return true;
  const auto it = j.find("keep");
  if (it == j.end() || !it->is_boolean()) return true;
  return it->get<bool>();
}

}  // namespace pravik::startup
