// The model check on main-window focus: one worker at a time, with focus gains during a check folded
// into one more pass, nothing checked without a selected model or a model manager, and a selected
// model whose file was deleted marked unavailable, with "models-updated" to the pages.
#include "app/transcript/model_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "app/models/manager_fixture.h"
#include "support/wait_until.h"

namespace pravik::transcript {
namespace {

namespace fs = std::filesystem;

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

class ModelCheckOnDisk : public pravik::testing::ManagerFixture {
 protected:
  void TearDown() override {
    set_model_check_hooks({});
    ManagerFixture::TearDown();
  }
};

TEST_F(ModelCheckOnDisk, ADeletedModelFileIsMarkedUnavailableAtTheNextFocus) {
  using pravik::testing::default_id;
  using pravik::testing::GgufWriter;
  using pravik::testing::write_file;
  struct Case {
    const char* what;
    std::string id, file, bytes;
    bool selected, deleted;
    int updates;         // "models-updated" events after the focus
    bool listed_after;   // the manager still knows the model
    bool on_disk_after;  // and counts it downloaded
  };
  const std::string gguf = GgufWriter().bytes();
  const Case cases[] = {
      {"a catalogue model deleted", default_id(), "tiny-Q8_0.gguf", "w", true, true, 1, true, false},
      {"a model of the user's own deleted", "custom", "custom.gguf", gguf, true, true, 1, false, false},
      {"a model still in place", default_id(), "tiny-Q8_0.gguf", "w", true, false, 0, true, true},
      // Nothing selected: nothing is looked at, so the stale mark stays until a model is chosen.
      {"a deleted model nobody selected", default_id(), "tiny-Q8_0.gguf", "w", false, true, 0, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(models_);
    write_file(models_ / c.file, c.bytes);
    make_manager();
    manager_->update_download_status();
    auto before = manager_->get_model_info(c.id);
    ASSERT_TRUE(before && before->is_downloaded && !before->is_downloading);

    ModelCheckHooks h;
    h.selected_model = [&c] { return c.selected ? c.id : std::string(); };
    h.model_manager = [m = manager_] { return m; };
    set_model_check_hooks(h);
    if (c.deleted) fs::remove(models_ / c.file);
    events_.clear();
    main_window_gained_focus();
    ASSERT_TRUE(testing::wait_until([] { return !model_check_running(); }));
    EXPECT_EQ(events_.count("models-updated"), c.updates);
    auto after = manager_->get_model_info(c.id);
    EXPECT_EQ(after.has_value(), c.listed_after);
    if (after) {
      EXPECT_EQ(after->is_downloaded, c.on_disk_after);
    }
    set_model_check_hooks({});
    manager_.reset();
  }
}

}  // namespace
}  // namespace pravik::transcript
