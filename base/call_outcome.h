// The answer to one page call, shared by the shell's bridge (which carries it to the page) and the
// application's command registry (which makes it): a value, or (ok false) the error text the page
// receives as a JSON string.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

namespace pravik {

struct CallOutcome {
  bool ok = true;
  nlohmann::json value;
  static CallOutcome success(nlohmann::json v) { return CallOutcome{true, std::move(v)}; }
  static CallOutcome failure(std::string text) { return CallOutcome{false, nlohmann::json(std::move(text))}; }
};

}  // namespace pravik
