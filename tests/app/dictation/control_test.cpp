// The second launch's dictation options, the control-signal table, and the pill notices: which
// notice may hide the pill, the working notice's model word, and the silent-microphone rule.
#include "app/dictation/control.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "app/dictation/dictation.h"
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
    o.emit = [this](const commands::PageEvent& e, std::string_view w) {
      std::lock_guard l(m);
      EXPECT_EQ(w, "recording_overlay");
      events.emplace_back(e.name(), e.payload().dump());
    };
    o.hide_recording_overlay = [this] { ++hides; };
    o.short_stay = stay;
    o.long_stay = stay * 4;
    return o;
  }
};

// The margins are wide and the last step polls, so a loaded machine's late timers cannot fail them.
bool hides_reach(Pill& pill, int n) {
  for (int i = 0; i < 500 && pill.hides.load() < n; ++i) std::this_thread::sleep_for(10ms);
  return pill.hides.load() == n;
}

TEST(PillNotices, OnlyTheNewestNoticeHidesThePill) {
  Pill pill;
  auto out = pill.output(1000ms);
  show_overlay_notice(out, NoticeKind::pasteFailed);
  std::this_thread::sleep_for(500ms);
  show_overlay_notice(out, NoticeKind::noModel);
  std::this_thread::sleep_for(650ms);
  EXPECT_EQ(pill.hides.load(), 0) << "the first notice's time is up, but a newer one shows";
  EXPECT_TRUE(hides_reach(pill, 1));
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
  show_overlay_notice(pill.output(250ms), NoticeKind::minutesOut);
  std::this_thread::sleep_for(450ms);
  EXPECT_EQ(pill.hides.load(), 0) << "a short notice would be gone by now";
  EXPECT_TRUE(hides_reach(pill, 1));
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
  for (int i = 0; i <= static_cast<int>(NoticeKind::notKept); ++i) {
    auto k = static_cast<NoticeKind>(i);
    EXPECT_EQ(notice_from_name(notice_name(k)), k);
  }
  EXPECT_FALSE(notice_from_name("bogus"));
}

TEST(PillButtons, EachHidesThePillAndDoesWhatItSays) {
  std::vector<std::string> did;
  DictationServices s;
  settings::AppSettings st;
  st.overlay_style = settings::OverlayStyle::minimal;
  bool right = true;
  s.load_settings = [&] { return st; };
  s.overlay.hide_recording_overlay = [&] { did.push_back("hide"); };
  s.overlay.pill_on_right = [&] { return right; };
  s.overlay.pill_card_layout = [&](int layout) {
    did.push_back("layout " + std::to_string(layout));
    return true;
  };
  s.overlay.open_main_at_route = [&](const std::string& r, const std::string& i) {
    did.push_back(r + "/" + i);
  };
  s.overlay.open_microphone_settings = [&]() -> Status { return make_error("no settings program"); };
  s.cloud.choose_speech_engine = [&](std::string_view e) -> Status {
    did.push_back("engine " + std::string(e));
    return {};
  };
  auto app = DictationApp::create(nullptr, nullptr, s);

  EXPECT_FALSE(app->pill_card(true)) << "a minimal pill on the right has no room for a card";
  right = false;
  EXPECT_TRUE(app->pill_card(true));
  EXPECT_FALSE(app->pill_card(false));
  const uint64_t before = notice_sequence();
  app->minutes_from_pill("useFree");
  app->minutes_from_pill("downloadFree");
  app->minutes_from_pill("somethingElse");
  app->open_microphone_settings_from_pill();
  EXPECT_EQ(notice_sequence(), before + 4) << "every button keeps an older notice from hiding the pill";
  EXPECT_EQ(did, (std::vector<std::string>{"layout 2", "layout 0", "hide", "engine mac", "hide",
                                           "settings/dictation/download", "hide", "hide"}));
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
