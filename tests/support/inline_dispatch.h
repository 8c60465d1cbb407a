// Command tests call through the real dispatcher, with every window allowed and every job run
// on the calling thread; call() returns the reply.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <string>
#include <string_view>

#include "app/commands/dispatcher.h"

namespace pravik::testing {

class InlineDispatch {
 public:
  InlineDispatch(const commands::CommandRegistry& registry, commands::StateRegistry& states)
      : dispatcher_(
            registry, states, [](std::string_view, std::string_view) { return true; },
            [](std::function<void()> job) { job(); }) {}

  commands::Outcome operator()(const std::string& name, commands::Json payload) const {
    std::promise<commands::Outcome> answer;
    commands::Call c;
    c.name = name;
    c.payload = std::move(payload);
    c.window_label = "main";
    c.reply = [&](commands::Outcome o) { answer.set_value(std::move(o)); };
    EXPECT_TRUE(dispatcher_.dispatch(std::move(c)));
    return answer.get_future().get();
  }

 private:
  commands::Dispatcher dispatcher_;
};

}  // namespace pravik::testing
