// Paste dispatch and the reliable clipboard transaction on the headless desktop: what reaches the
// front application, which keys are sent (and let go), and what the clipboard holds afterwards.
#include "app/paste/paste.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "app/paste/headless_desktop.h"
#include "support/temp_dir.h"

namespace pravik::paste {
namespace {

using namespace std::chrono_literals;
using settings::PasteMethod;

const std::vector<ClipboardItem> kUserClipboard = {
    {"UTF8_STRING", "UTF8_STRING", 8, "user text"},
    {"image/png", "image/png", 8, std::string("\x89PNG\0\1", 6)}};

class Paste : public ::testing::Test {
 protected:
  void SetUp() override {
    set_chord_hold(1ms);
    set_paste_confirm_limit(100ms);
    set_arrival_wait(300ms);
    set_key_release_bound(2s);
    note_shortcut_keys(false);
    clipboard = std::make_shared<HeadlessClipboard>();
    keyboard = std::make_shared<HeadlessKeyboard>(clipboard.get());
    arrival = std::make_shared<HeadlessArrival>(keyboard.get());
    clipboard->copy_from_other_app(kUserClipboard);
    PasteEnvironment env;
    env.clipboard = clipboard;
    env.arrival = arrival;
    env.clipboard_history_enabled = [] { return true; };
    // Filing runs on threads of its own that may outlive the test: they write to a shared record.
    env.file_dictation_clip = [record = filed](const std::string& t) {
      std::lock_guard lock(record->mutex);
      record->texts.push_back(t);
    };
    set_paste_environment(env);
    set_key_simulator(keyboard);
  }
  void TearDown() override {
    finish_pending_paste();
    set_key_simulator(nullptr);
    set_paste_environment({});
  }
  // The transaction settles 200 ms after the last read (500 ms after a failed chord).
  void settle() {
    auto end = std::chrono::steady_clock::now() + 5s;
    while (paste_in_flight() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(paste_in_flight());
  }
  std::vector<std::string> filed_texts() {
    std::this_thread::sleep_for(20ms);
    std::lock_guard lock(filed->mutex);
    return filed->texts;
  }
  settings::AppSettings with(PasteMethod m) {
    settings::AppSettings s;
    s.paste_method = m;
    s.paste_delay_ms = 0;
    s.paste_delay_after_ms = 0;
    return s;
  }

  std::shared_ptr<HeadlessClipboard> clipboard;
  std::shared_ptr<HeadlessKeyboard> keyboard;
  std::shared_ptr<HeadlessArrival> arrival;
  struct Filed {
    std::mutex mutex;
    std::vector<std::string> texts;
  };
  std::shared_ptr<Filed> filed = std::make_shared<Filed>();
};

TEST_F(Paste, ChordMethodsPasteAndPutTheWholeClipboardBack) {
  const std::pair<PasteMethod, std::vector<std::string>> cases[] = {
      {PasteMethod::ctrl_v, {"+control", "+v", "-v", "-control"}},
      {PasteMethod::ctrl_shift_v, {"+control", "+shift", "+v", "-v", "-shift", "-control"}},
      {PasteMethod::shift_insert, {"+shift", "+insert", "-insert", "-shift"}},
  };
  for (const auto& [method, keys] : cases) {
    SetUp();
    ASSERT_TRUE(paste("Grüße 你好", with(method)).ok());
    EXPECT_EQ(keyboard->received(), "Grüße 你好");
    EXPECT_EQ(keyboard->events(), keys);
    settle();
    EXPECT_EQ(clipboard->items(), kUserClipboard);
  }
  EXPECT_EQ(filed_texts(), std::vector<std::string>(3, "Grüße 你好"));  // filed once per paste
}

TEST_F(Paste, FailedChordReleasesModifiersReportsFailureAndLeavesTheText) {
  keyboard->failing = {Key::v};
  auto s = with(PasteMethod::ctrl_shift_v);
  s.auto_submit = true;
  Status st = paste("hello", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "Failed to click V key: the v key could not be pressed. The text is on the clipboard: paste it "
            "with Ctrl+V.");
  EXPECT_TRUE(keyboard->held().empty());
  EXPECT_EQ(keyboard->events(), (std::vector<std::string>{"+control", "+shift", "-shift", "-control"}));
  settle();
  EXPECT_EQ(*clipboard->read_text(), "hello");
  EXPECT_EQ(keyboard->events().size(), 4u);  // no auto-submit key
}

TEST_F(Paste, FailedModifierPressSendsNoKey) {
  keyboard->failing = {Key::control};
  Status st = paste("hello", with(PasteMethod::ctrl_v));
  EXPECT_EQ(st.message().rfind("Failed to press modifier key: ", 0), 0u);
  EXPECT_TRUE(keyboard->events().empty());
}

TEST_F(Paste, AutoSubmitFollowsTheReadAndCopyLeavesTheText) {
  auto s = with(PasteMethod::ctrl_v);
  s.auto_submit = true;
  s.auto_submit_key = settings::AutoSubmitKey::ctrl_enter;
  s.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
  ASSERT_TRUE(paste("go", s).ok());
  settle();
  EXPECT_EQ(keyboard->received(), "go\n");
  auto ev = keyboard->events();
  EXPECT_EQ(std::vector<std::string>(ev.end() - 4, ev.end()),
            (std::vector<std::string>{"+control", "+enter", "-enter", "-control"}));
  EXPECT_EQ(clipboard->items(), (std::vector<ClipboardItem>{{"UTF8_STRING", "UTF8_STRING", 8, "go"}}));
}

TEST_F(Paste, UsersCopyDuringThePasteIsKept) {
  ASSERT_TRUE(paste("dictated", with(PasteMethod::ctrl_v)).ok());
  std::vector<ClipboardItem> copied{{"UTF8_STRING", "UTF8_STRING", 8, "copied meanwhile"}};
  clipboard->copy_from_other_app(copied);
  settle();
  EXPECT_EQ(clipboard->items(), copied);
}

TEST_F(Paste, ClipboardManagerTakingOverTheSameTextStillRestores) {
  ASSERT_TRUE(paste("dictated", with(PasteMethod::ctrl_v)).ok());
  clipboard->copy_from_other_app({{"UTF8_STRING", "UTF8_STRING", 8, "dictated"}});
  settle();
  EXPECT_EQ(clipboard->items(), kUserClipboard);
}

TEST_F(Paste, SecondPasteFinishesTheFirstAtOnce) {
  ASSERT_TRUE(paste("one ", with(PasteMethod::ctrl_v)).ok());
  ASSERT_TRUE(paste("two", with(PasteMethod::ctrl_v)).ok());
  EXPECT_EQ(keyboard->received(), "one two");
  settle();
  EXPECT_EQ(clipboard->items(), kUserClipboard);
}

TEST_F(Paste, WithoutASimulatorTheTextGoesToTheClipboardAndTheUserIsTold) {
  set_key_simulator(nullptr);
  Status st = paste("hello", with(PasteMethod::ctrl_v));
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.message().find("not initialized"), std::string::npos);
  EXPECT_NE(st.message().find("paste it with Ctrl+V"), std::string::npos);
  EXPECT_EQ(*clipboard->read_text(), "hello");
  st = paste("typed", with(PasteMethod::direct));
  EXPECT_EQ(st.message().rfind("Failed to send text directly: ", 0), 0u);
  EXPECT_EQ(*clipboard->read_text(), "typed");
}

TEST_F(Paste, DirectNoneAndTheAfterSteps) {
  auto s = with(PasteMethod::direct);
  ASSERT_TRUE(paste("", s).ok());
  s.append_trailing_space = true;
  ASSERT_TRUE(paste("typed", s).ok());
  EXPECT_EQ(keyboard->received(), "typed ");
  auto none = with(PasteMethod::none);
  none.auto_submit = true;
  none.clipboard_handling = settings::ClipboardHandling::copy_to_clipboard;
  ASSERT_TRUE(paste("kept", none).ok());
  EXPECT_EQ(keyboard->events(), std::vector<std::string>{"type:typed "});
  EXPECT_EQ(*clipboard->read_text(), "kept");
  ASSERT_TRUE(paste("   ", none).ok());
  auto filed_now = filed_texts();  // filed on threads of their own, in any order
  std::sort(filed_now.begin(), filed_now.end());
  EXPECT_EQ(filed_now, (std::vector<std::string>{"kept", "typed"}));
  // A copy that fails after the text was pasted is not a failed paste.
  clipboard->fail_writes = true;
  EXPECT_TRUE(paste("x", none).ok());
}

TEST_F(Paste, APasteArrivingDuringAnotherFollowsIt) {
  std::vector<std::function<void()>> main_queue;
  std::mutex queue_mutex;
  std::mutex* guard = &queue_mutex;
  auto env = paste_environment();
  env.run_on_main = [&](std::function<void()> job) {
    std::lock_guard lock(*guard);
    main_queue.push_back(std::move(job));
  };
  bool nested = false;
  // A task of the main loop, run while the first paste waits, starts a second paste.
  env.wait = [&](std::chrono::milliseconds) {
    if (nested) return;
    nested = true;
    EXPECT_TRUE(paste("second", with(PasteMethod::direct)).ok());
  };
  set_paste_environment(env);
  auto first = with(PasteMethod::ctrl_v);
  ASSERT_TRUE(paste("first ", first).ok());
  EXPECT_EQ(keyboard->received(), "first ");
  auto drain = [&] {
    std::vector<std::function<void()>> jobs;
    {
      std::lock_guard lock(queue_mutex);
      jobs = std::move(main_queue);
      main_queue.clear();
    }
    for (auto& j : jobs) j();
  };
  drain();
  EXPECT_EQ(keyboard->received(), "first second");
  // The first transaction finishes through the same queue; it must be done before the queue goes.
  auto end = std::chrono::steady_clock::now() + 5s;
  while (paste_in_flight() && std::chrono::steady_clock::now() < end) {
    drain();
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(50ms);  // the watching thread has posted its last task and ended
  drain();
}

TEST_F(Paste, TheDefaultChordFollowsTheWindowInFrontAndAChosenOneIsSentAsChosen) {
  struct Case {
    const char* what;
    PasteMethod method;
    std::optional<WindowClass> front;
    std::vector<std::string> keys;
    bool arrives;
  };
  const Case cases[] = {
      {"a text field", PasteMethod::ctrl_v, std::nullopt, {"+control", "+v", "-v", "-control"}, true},
      {"a VTE terminal",
       PasteMethod::ctrl_v,
       WindowClass{"lxterminal", "Lxterminal"},
       {"+control", "+shift", "+v", "-v", "-shift", "-control"},
       true},
      {"kitty",
       PasteMethod::ctrl_v,
       WindowClass{"kitty", "kitty"},
       {"+control", "+shift", "+v", "-v", "-shift", "-control"},
       true},
      {"xterm, from the primary selection",
       PasteMethod::ctrl_v,
       WindowClass{"xterm", "XTerm"},
       {"+shift", "+insert", "-insert", "-shift"},
       true},
      {"Shift+Insert chosen by hand, into xterm",
       PasteMethod::shift_insert,
       WindowClass{"xterm", "XTerm"},
       {"+shift", "+insert", "-insert", "-shift"},
       true},
      // Chosen by hand, so sent as chosen, though this terminal reads the primary selection on it.
      {"Shift+Insert chosen by hand, into kitty",
       PasteMethod::shift_insert,
       WindowClass{"kitty", "kitty"},
       {"+shift", "+insert", "-insert", "-shift"},
       false},
      {"an unknown class is a text field",
       PasteMethod::ctrl_v,
       WindowClass{"gedit", "Gedit"},
       {"+control", "+v", "-v", "-control"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    clipboard->select_in_other_app("selected before");
    keyboard->front = c.front;
    Status st = paste("dictated words", with(c.method));
    EXPECT_EQ(keyboard->events(), c.keys);
    EXPECT_EQ(st.ok(), c.arrives) << st.message();
    EXPECT_EQ(keyboard->received(), c.arrives ? "dictated words" : "");
    settle();
    if (c.arrives) {
      EXPECT_EQ(clipboard->items(), kUserClipboard);
      EXPECT_EQ(clipboard->primary(), "selected before");
    } else {
      EXPECT_EQ(*clipboard->read_text(), "dictated words");
    }
  }
}

TEST_F(Paste, APasteNothingReadIsAFailureAndTheTextStaysOnTheClipboard) {
  keyboard->reads_on_paste = false;
  auto s = with(PasteMethod::ctrl_v);
  s.auto_submit = true;
  Status st = paste("lost words", s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.message(),
            "The window in front did not take the text (nothing read the clipboard after Ctrl+V). The "
            "text is on the clipboard: paste it with Ctrl+V.");
  EXPECT_FALSE(paste_in_flight());
  EXPECT_EQ(clipboard->items(),
            (std::vector<ClipboardItem>{{"UTF8_STRING", "UTF8_STRING", 8, "lost words"}}));
  EXPECT_EQ(keyboard->events().size(), 4u);  // the chord only: no auto-submit key
  // A terminal's message names its own key.
  keyboard->front = WindowClass{"xfce4-terminal", "Xfce4-terminal"};
  st = paste("again", with(PasteMethod::ctrl_v));
  EXPECT_NE(st.message().find("paste it with Ctrl+Shift+V."), std::string::npos) << st.message();
}

// Only the desktop's word that the text was inserted lets the user's clipboard go back; a read of
// the clipboard is no proof. Where the word cannot come, the paste succeeds but says the text is on
// the clipboard too; a chord that failed or a text nothing read stays a failure.
TEST_F(Paste, TheClipboardGoesBackOnlyWhenTheTextIsKnownToHaveArrived) {
  enum class Outcome { pasted, unconfirmed, failed };
  struct Case {
    const char* name;
    bool bus;       // the desktop can tell (an accessibility bus)
    bool tells;     // the front application reports the insertion
    bool chord_ok;  // the chord could be sent
    bool reads;     // the front application reads the clipboard on its chord
    Outcome outcome;
  };
  const Case cases[] = {
      {"proof seen", true, true, true, true, Outcome::pasted},
      {"no accessibility bus", false, true, true, true, Outcome::unconfirmed},
      {"the target sends no event", true, false, true, true, Outcome::unconfirmed},
      {"the chord failed", true, true, false, true, Outcome::failed},
      {"nothing read the text", true, true, true, false, Outcome::failed},
  };
  for (const auto& c : cases) {
    // Ctrl+V into a text field, and Shift+Insert into xterm, which reads the primary selection.
    for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::shift_insert}) {
      const bool xterm = method == PasteMethod::shift_insert;
      const std::string label = std::string(c.name) + (xterm ? ", Shift+Insert" : ", Ctrl+V");
      SetUp();
      clipboard->select_in_other_app("selected before");
      arrival->available = c.bus;
      keyboard->tells_insertions = c.tells;
      keyboard->reads_on_paste = c.reads;
      if (!c.chord_ok) keyboard->failing = {xterm ? Key::insert : Key::v};
      if (xterm) keyboard->front = WindowClass{"xterm", "XTerm"};
      Status st = paste("dictated words", with(method));
      EXPECT_EQ(st.ok(), c.outcome != Outcome::failed) << label << ": " << (st.ok() ? "" : st.message());
      EXPECT_EQ(latest_paste_unconfirmed(), c.outcome == Outcome::unconfirmed) << label;
      if (c.outcome == Outcome::failed) {
        EXPECT_TRUE(left_on_clipboard(st).has_value()) << label;
      }
      settle();
      if (c.outcome == Outcome::pasted) {
        EXPECT_EQ(clipboard->items(), kUserClipboard) << label;
        EXPECT_EQ(clipboard->primary(), "selected before") << label;
      } else {
        EXPECT_EQ(clipboard->items(),
                  (std::vector<ClipboardItem>{{"UTF8_STRING", "UTF8_STRING", 8, "dictated words"}}))
            << label;
      }
      if (xterm && c.outcome == Outcome::unconfirmed) {
        EXPECT_EQ(clipboard->primary(), "dictated words") << label;
      }
    }
  }
  // The text still goes into the clipboard history, where the user's earlier copy is as well.
  auto filed_now = filed_texts();
  EXPECT_FALSE(filed_now.empty());
  for (const auto& t : filed_now) EXPECT_EQ(t, "dictated words");
}

// The word of an insertion counts for the text of its own paste only, and where none came the
// next paste keeps what the clipboard then holds (the text left there).
TEST_F(Paste, TheProofBelongsToItsOwnPaste) {
  keyboard->tells_insertions = false;
  ASSERT_TRUE(paste("first words", with(PasteMethod::ctrl_v)).ok());
  EXPECT_TRUE(latest_paste_unconfirmed());
  settle();
  EXPECT_EQ(*clipboard->read_text(), "first words");
  // The front application inserts another text than the one pasted (a field that changed it).
  keyboard->tells_insertions = true;
  auto env = paste_environment();
  env.arrival = std::make_shared<HeadlessArrival>(keyboard.get());
  set_paste_environment(env);
  ASSERT_TRUE(paste("second words", with(PasteMethod::ctrl_v)).ok());
  EXPECT_FALSE(latest_paste_unconfirmed());
  settle();
  EXPECT_EQ(*clipboard->read_text(), "first words");
  // A typed paste says nothing of the clipboard.
  ASSERT_TRUE(paste("typed", with(PasteMethod::direct)).ok());
  EXPECT_FALSE(latest_paste_unconfirmed());
}

// A desktop whose keyboard types only some characters is asked about the whole text first: a
// later line it cannot type leaves nothing typed, and the text is not half there.
TEST_F(Paste, ATextTheDesktopCannotTypeWholeIsNotTypedAtAll) {
  struct Case {
    const char* text;
    bool typed;
  };
  const Case cases[] = {
      {"first line\nsecond line", true},
      {"first line\nsecond caf\xc3\xa9", false},
      {"caf\xc3\xa9 first\nsecond", false},
      {"one\ttab\n\nthree", true},
  };
  for (const auto& c : cases) {
    SetUp();
    keyboard->ascii_only = true;
    Status st = paste(c.text, with(PasteMethod::direct));
    EXPECT_EQ(st.ok(), c.typed) << c.text;
    EXPECT_EQ(keyboard->received(), c.typed ? std::string(c.text) : "") << c.text;
    if (!c.typed) {
      EXPECT_TRUE(keyboard->events().empty()) << c.text;
      EXPECT_EQ(left_on_clipboard(st), "Ctrl+V") << st.message();
    }
  }
}

TEST_F(Paste, ControlCharactersAreDroppedButLineBreaksAndTabsKept) {
  const std::pair<std::string, std::string> cases[] = {
      {"ok\x03 then \x1b:q!\x04", "ok then :q!"},
      {"one\r\ntwo\rthree\nfour\tfive", "one\ntwo\nthree\nfour\tfive"},
      {"bell\x07 nul" + std::string(1, '\0') + " del\x7f", "bell nul del"},
      {"csi \xc2\x9b"
       "31m next \xc2\x85line",
       "csi 31m next line"},                                                               // C1: CSI, NEL
      {"caf\xc3\xa9 \xc2\xa0nbsp \xe4\xbd\xa0", "caf\xc3\xa9 \xc2\xa0nbsp \xe4\xbd\xa0"},  // kept
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(drop_control_characters(in), out) << in;
}

TEST_F(Paste, TypedTextPressesNoControlKeysAndNoReturnOfItsOwn) {
  auto s = with(PasteMethod::direct);
  ASSERT_TRUE(paste("rm\x03 -i\x1b\nsecond", s).ok());
  EXPECT_EQ(keyboard->events(),
            (std::vector<std::string>{"type:rm -i", "+shift", "+enter", "-enter", "-shift", "type:second"}));
  // Into a terminal, where Return runs the line and Tab completes it, both become spaces.
  SetUp();
  keyboard->front = WindowClass{"xterm", "XTerm"};
  ASSERT_TRUE(paste("ls\tsome\nfiles\x04", s).ok());
  EXPECT_EQ(keyboard->events(), std::vector<std::string>{"type:ls some files"});
  // Only the auto-submit key the user turned on presses Return.
  SetUp();
  s.auto_submit = true;
  ASSERT_TRUE(paste("send this", s).ok());
  EXPECT_EQ(keyboard->events(), (std::vector<std::string>{"type:send this", "+enter", "-enter"}));
}

// The user's keys as a shortcut leaves them: the dictation key (no modifier: while it is down the
// shortcut's grab takes every key) and Ctrl and Alt, each let go of after its time.
using Held = std::vector<HeadlessKeyboard::UserKey>;
const std::optional<Key> kShortcutKey = std::nullopt;

TEST_F(Paste, NoKeyGoesOutUntilTheUserHasLetGoOfTheShortcutInAnyOrder) {
  const std::pair<const char*, Held> cases[] = {
      {"the key first, then Ctrl, then Alt", {{kShortcutKey, 30ms}, {Key::control, 80ms}, {Key::alt, 120ms}}},
      {"Ctrl and Alt first, the key last", {{Key::control, 30ms}, {Key::alt, 60ms}, {kShortcutKey, 120ms}}},
      {"all at once", {{kShortcutKey, 120ms}, {Key::control, 120ms}, {Key::alt, 120ms}}},
      {"the right-hand Ctrl and AltGr",
       {{kShortcutKey, 20ms}, {Key::control_right, 70ms}, {Key::alt_right, 120ms}}},
  };
  for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    for (const auto& [name, held] : cases) {
      SetUp();
      keyboard->user_holds(held);
      const auto start = std::chrono::steady_clock::now();
      ASSERT_TRUE(paste("all of it", with(method)).ok()) << name;
      EXPECT_GE(std::chrono::steady_clock::now() - start, 120ms) << name;
      EXPECT_EQ(keyboard->received(), "all of it") << name;
      EXPECT_EQ(keyboard->keys_sent_while_user_held(), 0) << name;
      finish_pending_paste();
    }
  }
}

TEST_F(Paste, ModifiersStillHeldAtTheBoundAreLetGoForThePasteAndPressedAgain) {
  set_key_release_bound(150ms);
  for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    SetUp();
    set_key_release_bound(150ms);
    keyboard->user_holds({{Key::control, 5s}, {Key::alt, 5s}});
    ASSERT_TRUE(paste("held on", with(method)).ok());
    EXPECT_EQ(keyboard->received(), "held on");
    EXPECT_EQ(keyboard->keys_sent_while_user_held(), 0);
    auto events = keyboard->events();
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(events.begin(), events.begin() + 2),
              (std::vector<std::string>{"-control", "-alt"}));
    EXPECT_EQ(std::vector<std::string>(events.end() - 2, events.end()),
              (std::vector<std::string>{"+control", "+alt"}));
    // As the user left them: still down.
    auto now = keyboard->held_keys();
    ASSERT_TRUE(now);
    EXPECT_EQ(std::set<Key>(now->modifiers.begin(), now->modifiers.end()),
              (std::set<Key>{Key::control, Key::alt}));
    finish_pending_paste();
  }
}

// A desktop whose other windows cannot read this program's clipboard: chords type the text, and a
// text that could not be sent is never said to be on the clipboard, which keeps the user's own.
TEST_F(Paste, WhereOtherWindowsCannotReadTheClipboardNothingClaimsItHoldsTheText) {
  struct Case {
    const char* name;
    PasteMethod method;
    bool refused;  // the desktop's keyboard cannot type the text
    Held held;
  };
  const Case cases[] = {
      {"a chord, typed", PasteMethod::ctrl_v, false, {}},
      {"a terminal's chord, typed", PasteMethod::ctrl_shift_v, false, {}},
      {"a text the desktop cannot type", PasteMethod::ctrl_v, true, {}},
      {"typing it directly, refused", PasteMethod::direct, true, {}},
      {"keys that stay down", PasteMethod::ctrl_v, false, {{kShortcutKey, 5s}}},
  };
  for (const auto& c : cases) {
    SetUp();
    auto env = paste_environment();
    env.clipboard_unseen_by_front = true;
    set_paste_environment(env);
    set_key_release_bound(150ms);
    keyboard->refuses_text = c.refused;
    keyboard->user_holds(c.held);
    Status st = paste("caf\xc3\xa9 words", with(c.method));
    const bool sent = !c.refused && c.held.empty();
    EXPECT_EQ(st.ok(), sent) << c.name << ": " << (st.ok() ? "" : st.message());
    EXPECT_EQ(keyboard->received(), sent ? "caf\xc3\xa9 words" : "") << c.name;
    if (sent) {
      for (const auto& e : keyboard->events()) EXPECT_EQ(e.rfind("type:", 0), 0u) << c.name << ": " << e;
    } else {
      EXPECT_EQ(left_on_clipboard(st), std::nullopt) << c.name << ": " << st.message();
      EXPECT_NE(st.message().find("not left there"), std::string::npos) << c.name << ": " << st.message();
    }
    EXPECT_FALSE(paste_in_flight()) << c.name;
    EXPECT_EQ(clipboard->items(), kUserClipboard) << c.name;
  }
}

// The auto-submit key waits for the user's keys as the paste did: modifiers still down (pressed
// again after the paste) are let go for it too, so Return does not go out as Ctrl+Alt+Return.
TEST_F(Paste, TheAutoSubmitKeyGoesOutWithoutTheModifiersTheUserStillHolds) {
  for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    SetUp();
    set_key_release_bound(150ms);
    keyboard->user_holds({{Key::control, 5s}, {Key::alt, 5s}});
    auto s = with(method);
    s.auto_submit = true;
    ASSERT_TRUE(paste("send it", s).ok());
    settle();
    EXPECT_EQ(keyboard->received(), "send it\n");
    auto events = keyboard->events();
    ASSERT_GE(events.size(), 6u);
    EXPECT_EQ(std::vector<std::string>(events.end() - 6, events.end()),
              (std::vector<std::string>{"-control", "-alt", "+enter", "-enter", "+control", "+alt"}))
        << ::testing::PrintToString(events);
    auto now = keyboard->held_keys();
    ASSERT_TRUE(now);
    EXPECT_EQ(std::set<Key>(now->modifiers.begin(), now->modifiers.end()),
              (std::set<Key>{Key::control, Key::alt}));
  }
}

// Keys that stay down send nothing: the text waits on the clipboard and the user is told how to
// paste it; the user's clipboard is not put back over it.
TEST_F(Paste, KeysThatStayDownSendNothingAndLeaveTheTextOnTheClipboard) {
  struct Case {
    const char* name;
    Held held;
    bool stick;    // on a real keyboard: a synthetic release does not let go of them
    bool reports;  // the desktop says which keys are down
  };
  const Case cases[] = {
      {"the shortcut's key", {{kShortcutKey, 5s}}, false, true},
      {"Alt on a real keyboard", {{Key::alt, 5s}}, true, true},
      {"the shortcut, where the desktop does not say", {}, false, false},
  };
  for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    for (const auto& c : cases) {
      SetUp();
      set_key_release_bound(150ms);
      keyboard->user_keys_stick = c.stick;
      keyboard->reports_held_keys = c.reports;
      keyboard->user_holds(c.held);
      if (!c.reports) note_shortcut_keys(true);
      Status st = paste("kept words", with(method));
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(left_on_clipboard(st), std::optional<std::string>("Ctrl+V"))
          << c.name << ": " << st.message();
      EXPECT_EQ(keyboard->received(), "") << c.name;
      EXPECT_EQ(keyboard->keys_sent_while_user_held(), 0) << c.name;
      EXPECT_FALSE(paste_in_flight());
      EXPECT_EQ(*clipboard->read_text(), "kept words") << c.name;
      // The next paste does not wait for a release that may have been lost.
      if (!c.reports) {
        ASSERT_TRUE(paste("next", with(method)).ok());
        EXPECT_EQ(keyboard->received(), "next");
        finish_pending_paste();
      }
    }
  }
}

// Where the desktop does not say which keys are down, the shortcut's backend tells of its release.
TEST_F(Paste, WithoutTheKeyboardsWordThePasteWaitsForTheShortcutsRelease) {
  keyboard->reports_held_keys = false;
  note_shortcut_keys(true);
  std::thread user([] {
    std::this_thread::sleep_for(100ms);
    note_shortcut_keys(false);
  });
  const auto start = std::chrono::steady_clock::now();
  Status st = paste("after the release", with(PasteMethod::ctrl_v));
  user.join();
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(keyboard->received(), "after the release");
}

TEST_F(Paste, TheWaitBeforePastingIsWaited) {
  for (PasteMethod method : {PasteMethod::ctrl_v, PasteMethod::direct}) {
    SetUp();
    auto s = with(method);
    s.paste_delay_ms = 150;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(paste("later", s).ok());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
    EXPECT_EQ(keyboard->received(), "later");
    finish_pending_paste();
  }
}

TEST_F(Paste, ExternalScript) {
  testing::TempDir dir("script");
  auto out = dir.path() / "out.txt";
  auto write_script = [&](const std::string& name, const std::string& body, mode_t mode = 0700) {
    auto p = dir.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), mode);
    return p.string();
  };
  auto s = with(PasteMethod::external_script);
  EXPECT_EQ(paste("x", s).message(), "External script path is not configured");
  s.external_script_path = "";
  EXPECT_EQ(paste("x", s).message(), "External script path is not configured");
  s.external_script_path = write_script("ok.sh", "printf '%s' \"$1\" > '" + out.string() + "'");
  ASSERT_TRUE(paste("it's \"$(quoted)\" ; text", s).ok());
  std::ifstream in(out);
  std::string got((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(got, "it's \"$(quoted)\" ; text");
  s.external_script_path = write_script("fail.sh", "exit 3");
  EXPECT_EQ(paste("x", s).message(),
            "External script '" + *s.external_script_path + "' failed with exit code Some(3)");
  s.external_script_path = write_script("kill.sh", "kill -9 $$");
  EXPECT_EQ(paste("x", s).message(),
            "External script '" + *s.external_script_path + "' failed with exit code None");
  s.external_script_path = write_script("open.sh", "exit 0", 0777);
  EXPECT_NE(paste("x", s).message().find("can be changed by other users"), std::string::npos);
}

}  // namespace
}  // namespace pravik::paste
