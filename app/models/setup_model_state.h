// What the set-up page is told about its speech model ("onboarding-model" and the onboarding_model
// answer), with the member listing that writes it and describes it for the page bindings.
#pragma once

#include <optional>
#include <string>

#include "app/commands/event_records.h"

namespace pravik::models {

struct SetupModel {
  static constexpr const char* kName = "SetupModel";
  static constexpr const char* kDoc = "What the page is told about the set-up's model.";
  std::optional<std::string> model;
  std::string state = "none";  // "none", "downloading", "ready", "failed"
  bool chosen = false;
  friend bool operator==(const SetupModel&, const SetupModel&) = default;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("model", r.model);
    io.req("state", r.state, "\"none\", \"downloading\", \"ready\" or \"failed\".");
    io.req("chosen", r.chosen);
  }
};

}  // namespace pravik::models
