// The pages' capture command: "video" opens the recording chooser on a thread of its own, with the
// main window put away first unless the set-up flow shows in it; the quick-capture kinds are
// matched exactly and anything else is refused with its name.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "app/capture/quick.h"
#include "app/commands/dispatcher.h"
#include "support/inline_dispatch.h"
#include "support/thread_limit.h"

namespace pravik::capture {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 200 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

class CaptureStart : public ::testing::Test {
 protected:
  void SetUp() override {
    commands::command_type_collector(registry_);
    register_capture_commands(registry_);
    ASSERT_TRUE(registry_.problems().empty()) << registry_.problems().front();
  }
  void TearDown() override { set_capture_environment({}); }

  // An environment whose chooser and main window only count what they were asked.
  void use_counting_environment(bool setup_running) {
    CaptureEnvironment e;
    e.open_video_chooser = [this] {
      chooser_thread_ = std::this_thread::get_id();
      ++opened_;
    };
    e.setup_running = [setup_running] { return setup_running; };
    e.hide_main_window = [this] { ++hidden_; };
    set_capture_environment(std::move(e));
  }

  commands::CommandRegistry registry_;
  commands::StateRegistry states_;
  testing::InlineDispatch call_{registry_, states_};
  std::atomic<int> opened_{0}, hidden_{0};
  std::thread::id chooser_thread_;
};

TEST_F(CaptureStart, VideoOpensTheChooserOnAThreadOfItsOwnWithTheMainWindowPutAway) {
  use_counting_environment(false);
  auto answer = call_("capture_start", {{"kind", "video"}});
  ASSERT_TRUE(answer.ok) << answer.value.dump();
  EXPECT_TRUE(answer.value.is_null());
  ASSERT_TRUE(eventually([&] { return opened_.load() == 1; }));
  EXPECT_NE(chooser_thread_, std::this_thread::get_id());
  EXPECT_EQ(hidden_.load(), 1);
}

TEST_F(CaptureStart, DuringTheSetUpTheMainWindowStaysWhereItIs) {
  use_counting_environment(true);
  ASSERT_TRUE(call_("capture_start", {{"kind", "video"}}).ok);
  ASSERT_TRUE(eventually([&] { return opened_.load() == 1; }));
  EXPECT_EQ(hidden_.load(), 0);
}

TEST_F(CaptureStart, WithoutRecordingInThisProgramVideoSaysSo) {
  set_capture_environment({});
  auto answer = call_("capture_start", {{"kind", "video"}});
  ASSERT_FALSE(answer.ok);
  EXPECT_EQ(answer.value, "Screen recording is not available in this build");
}

TEST_F(CaptureStart, OnlyTheExactKindNamesAreCaptures) {
  use_counting_environment(false);
  for (const char* kind : {"Screenshot", "Video", "screen", ""}) {
    auto answer = call_("capture_start", {{"kind", kind}});
    ASSERT_FALSE(answer.ok) << kind;
    EXPECT_EQ(answer.value, std::string("Unknown capture: ") + kind);
  }
  EXPECT_EQ(opened_.load(), 0);
}

}  // namespace
}  // namespace pravik::capture

#if defined(PRAVIK_THREAD_LIMIT_TESTS)
namespace pravik::capture {
namespace {

// Under a memory limit that leaves no room for another thread, a capture key plays the error sound
// and leaves no capture marked as running, and the recording chooser's command says why it did not
// open, instead of std::system_error ending the program.
TEST_F(CaptureStart, WithNoThreadLeftACaptureSaysSoInsteadOfEndingTheProgram) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    static std::atomic<int> errors{0};
    CaptureEnvironment e;
    e.open_video_chooser = [] {};
    e.play_sound = [](std::string_view sound) {
      if (sound == "error") ++errors;
    };
    set_capture_environment(std::move(e));
    if (!testing::leave_no_room_for_a_stack(8u << 20)) ::_exit(90);
    (void)testing::take_every_thread_left();
    auto video = call_("capture_start", {{"kind", "video"}});
    if (video.ok || video.value.dump().find("refused a thread") == std::string::npos) ::_exit(2);
    auto shot = call_("capture_start", {{"kind", "screenshot"}});
    if (!shot.ok) ::_exit(3);
    ::_exit(errors.load() != 1 ? 4 : capture_in_progress().load() ? 5 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: the chooser's answer, 3: the capture's answer, 4: no error sound, 5: still marked running";
}

}  // namespace
}  // namespace pravik::capture
#endif
