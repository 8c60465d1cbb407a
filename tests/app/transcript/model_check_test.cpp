// The model check on main-window focus: one worker at a time, with focus gains during a check folded
// into one more pass, and nothing checked without a selected model or a model manager.
#include "app/transcript/model_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/wait_until.h"

namespace pravik::transcript {
namespace {

TEST(ModelCheck, FocusGainsDuringACheckBecomeOneMorePass) {
  std::atomic<int> passes{0}, inside{0}, most_inside{0};
  std::atomic<bool> hold{true};
  ModelCheckHooks h;
  h.selected_model = [&] {
    int now = ++inside;
    for (int seen = most_inside; now > seen && !most_inside.compare_exchange_weak(seen, now);) {
    }
    ++passes;
    while (hold) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --inside;
    return std::string();  // nothing selected: the pass ends here
  };
  set_model_check_hooks(h);
  main_window_gained_focus();
  ASSERT_TRUE(testing::wait_until([&] { return passes == 1; }));
  for (int i = 0; i < 50; ++i) main_window_gained_focus();
  hold = false;
  ASSERT_TRUE(testing::wait_until([&] { return !model_check_running(); }));
  EXPECT_EQ(passes, 2) << "fifty focus gains during one check give one more check";
  EXPECT_EQ(most_inside, 1) << "never two checks at once";

  // A later focus gain starts a worker again.
  main_window_gained_focus();
  ASSERT_TRUE(testing::wait_until([&] { return passes == 3 && !model_check_running(); }));
  set_model_check_hooks({});
}

TEST(ModelCheck, NothingWithoutAModelManager) {
  std::atomic<int> asked{0};
  ModelCheckHooks h;
  h.selected_model = [&] {
    ++asked;
    return std::string("some-model");
  };
  h.model_manager = [&]() -> std::shared_ptr<models::ModelManager> {
    ++asked;
    return nullptr;
  };
  set_model_check_hooks(h);
  recheck_selected_model();
  EXPECT_EQ(asked, 2);
  set_model_check_hooks({});
}

}  // namespace
}  // namespace pravik::transcript
