// The second launch's dictation options, the control-signal table, and the pill notices: which
// notice may hide the pill, the working notice's model word, and the silent-microphone rule.
#include "app/dictation/control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/dictation/notices.h"

namespace pravik::dictation {
namespace {

using namespace std::chrono_literals;
using A = SecondLaunchAction;

TEST(SecondLaunch, FirstMatchingRuleWins) {
  const std::pair<std::vector<std::string>, std::optional<A>> cases[] = {
      {{"pravik", "--toggle-transcription"}, A::toggle_transcription},
      {{"pravik", "--toggle-post-process", "--toggle-transcription"}, A::toggle_transcription},
      {{"pravik", "--toggle-post-process"}, A::toggle_post_process},
      {{"pravik", "--cancel", "--close-editor"}, A::cancel},
      {{"pravik", "--cancel=1"}, std::nullopt},
      {{"pravik", "--start-hidden"}, std::nullopt},
      {{"pravik"}, std::nullopt},
  };
  for (const auto& [argv, want] : cases) EXPECT_EQ(second_launch_action(argv), want) << argv.back();
}

TEST(ControlSignals, Usr1TidiesUsr2IsPlainInNumberOrder) {
  const auto& t = control_signals();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].number, SIGUSR1);
  EXPECT_STREQ(t[0].binding_id, "transcribe_with_post_process");
  EXPECT_STREQ(t[0].source, "SIGUSR1");
  EXPECT_EQ(t[1].number, SIGUSR2);
  EXPECT_STREQ(t[1].binding_id, "transcribe");
}

struct Pill {
  std::atomic<int> hides{0};
  std::vector<std::pair<std::string, std::string>> events;
  std::mutex m;
  NoticeOutput output(std::chrono::milliseconds stay) {
    NoticeOutput o;
    o.emit = [this](std::string_view e, std::string_view w, const std::string& p) {
      std::lock_guard l(m);
      EXPECT_EQ(w, "recording_overlay");
      events.emplace_back(std::string(e), p);
    };
    o.hide_recording_overlay = [this] { ++hides; };
    o.short_stay = stay;
    o.long_stay = stay * 4;
    return o;
  }
};

TEST(PillNotices, OnlyTheNewestNoticeHidesThePill) {
  Pill pill;
  auto out = pill.output(100ms);
  show_overlay_notice(out, NoticeKind::pasteFailed);
  std::this_thread::sleep_for(40ms);
  show_overlay_notice(out, NoticeKind::noModel);
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(pill.hides.load(), 0) << "the first notice's time is up, but a newer one shows";
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(pill.hides.load(), 1);
  std::lock_guard l(pill.m);
  ASSERT_EQ(pill.events.size(), 2u);
  EXPECT_EQ(pill.events[0], (std::pair<std::string, std::string>{"overlay-notice", "\"pasteFailed\""}));
}

TEST(PillNotices, ARecordingStartKeepsAnOldNoticeFromHidingTheNewPill) {
  Pill pill;
  show_overlay_notice(pill.output(60ms), NoticeKind::micFailed);
  bump_notice_sequence();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(pill.hides.load(), 0);
}

TEST(PillNotices, OutOfMinutesStaysLonger) {
  Pill pill;
  show_overlay_notice(pill.output(50ms), NoticeKind::minutesOut);
  std::this_thread::sleep_for(120ms);
  EXPECT_EQ(pill.hides.load(), 0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pill.hides.load(), 1);
}

TEST(PillNotices, WorkingNoticeNamesTheModelByItsFirstWord) {
  Pill pill;
  show_working_notice(pill.output(1s), "deepgramDown", "  Whisper Small (English) ");
  show_working_notice(pill.output(1s), "keyProblem", "   ");
  std::lock_guard l(pill.m);
  ASSERT_EQ(pill.events.size(), 2u);
  EXPECT_EQ(pill.events[0].second, R"({"kind":"deepgramDown","model":"Whisper"})");
  EXPECT_EQ(pill.events[1].second, R"({"kind":"keyProblem","model":"   "})");
}

TEST(PillNotices, NamesRoundTrip) {
  for (int i = 0; i <= static_cast<int>(NoticeKind::nowOnThisMac); ++i) {
    auto k = static_cast<NoticeKind>(i);
    EXPECT_EQ(notice_from_name(notice_name(k)), k);
  }
  EXPECT_FALSE(notice_from_name("bogus"));
}

TEST(SilentMicrophone, HalfASecondOfExactZerosIsSilent) {
  EXPECT_FALSE(silent_at_stop(false, 16000, 6400));   // 0.4 s
  EXPECT_TRUE(silent_at_stop(false, 16000, 9600));    // 0.6 s
  EXPECT_TRUE(silent_at_stop(false, 16000, 8000));    // exactly half
  EXPECT_FALSE(silent_at_stop(true, 16000, 100000));  // something was heard
  EXPECT_FALSE(silent_at_stop(false, 0, 100000));     // the rate is not known
  EXPECT_FALSE(silent_at_stop(false, 44101, 22050));
}

}  // namespace
}  // namespace pravik::dictation
