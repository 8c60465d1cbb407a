// The tray: its language table, the capture accelerators, the menu for each state, the icon keys,
// and the paced apply driven through a stand-in for the shell's icon and a hand-run main queue.
#include "app/tray/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <set>
#include <thread>

#include "app/history/history_manager.h"
#include "app/tray/last_transcript.h"
#include "app/tray/tray_i18n.h"
#include "app/tray/tray_menu.h"
#include "base/log.h"
#include "support/temp_dir.h"

using namespace pravik;
using namespace pravik::tray;
using shell::tray::MenuEntry;

namespace {

std::vector<std::string> ids(const std::vector<MenuEntry>& m) {
  std::vector<std::string> out;
  for (const auto& e : m) out.push_back(e.kind == MenuEntry::Kind::separator ? "-" : e.id);
  return out;
}

const MenuEntry* entry(const std::vector<MenuEntry>& m, const std::string& id) {
  for (const auto& e : m)
    if (e.kind != MenuEntry::Kind::separator && e.id == id) return &e;
  return nullptr;
}

const std::vector<std::string> kCaptures = {"capture_screenshot", "capture_fullscreen",     "capture_window",
                                            "capture_annotate",   "capture_annotatescreen", "capture_text",
                                            "capture_video",      "capture_clipboard"};

std::vector<std::string> joined(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace

TEST(TrayTexts, LanguageTagsFindTheirTable) {
  struct Case {
    std::optional<std::string> tag;
    const char* settings;
  };
  const std::vector<Case> cases = {
      {"de-AT", "Einstellungen…"}, {"de_CH", "Einstellungen…"}, {"pt-BR", "Configurações…"},
      {"en-GB", "Settings…"},      {"zh-Hant", "設定…"},        {"zh-TW", "設定…"},
      {"zh-HK", "設定…"},          {"zh_MO", "設定…"},          {"yue", "設定…"},
      {"zh-CN", "设置…"},          {"zh-Hans", "设置…"},        {"zh-Hans-HK", "设置…"},
      {"yue-Hans", "设置…"},       {"nb", "Settings…"},         {"fi", "Settings…"},
      {"ms", "Settings…"},         {"-de", "Settings…"},        {"", "Settings…"},
      {std::nullopt, "Settings…"}, {"JA-jp", "設定…"},          {"ar", "…الإعدادات"},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_texts(c.tag).settings, c.settings) << c.tag.value_or("(none)");
  EXPECT_EQ(tray_texts("ca").secure_input_warning, "⚠ Les dreceres no funcionen: comproveu el teclat…");
  for (const char* lang : {"ar", "bg", "ca", "cs", "da", "de", "en", "es", "fr", "he", "hi", "id", "it",
                           "ja", "ko", "ne", "nl", "pl", "pt", "ru", "sv", "tr", "uk", "vi", "zh", "zh-TW"}) {
    const TrayTexts t = tray_texts(lang);
    EXPECT_TRUE(t.secure_input_warning.starts_with("⚠ ")) << lang;
    EXPECT_EQ(t.secure_input_warning.find("Secure Input"), std::string::npos) << lang;
    for (const std::string* s : {&t.cancel, &t.check_updates, &t.copy_last_transcript, &t.model, &t.quit,
                                 &t.settings, &t.unload_model})
      EXPECT_FALSE(s->empty()) << lang;
  }
}

TEST(TrayMenu, CaptureAcceleratorsFromShortcuts) {
  struct Case {
    const char* shortcut;
    std::optional<std::string> accel;
  };
  for (const auto& c :
       {Case{"command+shift+4", "Shift+Super+4"}, Case{"option+space", "Alt+Space"},
        Case{"control+command", {}}, Case{"command+f25", {}}, Case{"command+f12", "Super+F12"},
        Case{"ctrl+shift+v", "Ctrl+Shift+V"}, Case{"a+b", {}}, Case{"", {}},
        Case{"shift+pagedown", "Shift+PageDown"}, Case{"alt+weird", {}}})
    EXPECT_EQ(capture_accelerator(c.shortcut), c.accel) << c.shortcut;
}

TEST(TrayMenu, IdleMenuInOrder) {
  TraySnapshot s;
  s.models = {{"m1", "b"}, {"m2", "B"}, {"m3", "a"}};
  sort_models(s.models);
  EXPECT_EQ(s.models[0].second, "B") << "byte order";
  s.selected_model = "m3";
  s.capture_accelerators[0] = "Shift+Super+4";
  const BuiltMenu m = build_tray_menu(s);
  EXPECT_EQ(ids(m.entries),
            joined({{"version", "open", "-"},
                    kCaptures,
                    {"-", "copy_last_transcript", "-", "model_submenu", "unload_model", "-", "settings",
                     "feedback_help", "feedback_open", "check_updates", "-", "quit"}}));
  EXPECT_EQ(entry(m.entries, "version")->text, "Pravik v1.0.0");
  EXPECT_FALSE(entry(m.entries, "version")->enabled);
  EXPECT_EQ(entry(m.entries, "open")->text, "Open Pravik");
  EXPECT_TRUE(entry(m.entries, "open")->enabled);
  EXPECT_FALSE(entry(m.entries, "unload_model")->enabled);
  EXPECT_EQ(entry(m.entries, "capture_screenshot")->accelerator, "Shift+Super+4");
  EXPECT_EQ(entry(m.entries, "capture_window")->accelerator, std::nullopt);
  const MenuEntry* sub = entry(m.entries, "model_submenu");
  EXPECT_EQ(sub->text, "a");
  ASSERT_EQ(sub->children.size(), 3u);
  EXPECT_TRUE(sub->children[1].checked);
  EXPECT_EQ(sub->children[1].id, "model_select:m3");
  EXPECT_EQ(tray_tooltip(m, std::nullopt), "Pravik v1.0.0");
}

TEST(TrayMenu, ModelChooserWithoutTheSelectedModel) {
  TraySnapshot s;
  s.app_language = "de";
  s.selected_model = "gone";
  s.models = {{"m1", "Small"}};
  const auto menu = build_tray_menu(s);
  const MenuEntry* sub = entry(menu.entries, "model_submenu");
  EXPECT_EQ(sub->text, "Modell");
  EXPECT_FALSE(sub->children[0].checked);
  s.models.clear();
  EXPECT_TRUE(entry(build_tray_menu(s).entries, "model_submenu")->children.empty());
}

TEST(TrayMenu, BusyMenuHasCancelAndNoModelChooser) {
  TraySnapshot s;
  s.busy = true;
  s.model_loaded = true;
  EXPECT_EQ(ids(build_tray_menu(s).entries),
            joined({{"version", "open", "-", "cancel", "-"},
                    kCaptures,
                    {"-", "copy_last_transcript", "-", "settings", "feedback_help", "feedback_open",
                     "check_updates", "-", "quit"}}));
}

TEST(TrayMenu, ReadyUpdateLockedChecksAndWarning) {
  TraySnapshot s;
  s.update_version = "1.4.0";
  s.updates_locked = true;
  s.secure_input_warning = true;
  s.app_language = "ja";
  const BuiltMenu m = build_tray_menu(s);
  const auto got = ids(m.entries);
  EXPECT_EQ(got[0], "update_open");
  EXPECT_EQ(got[1], "-");
  EXPECT_EQ(got[2], "version");
  EXPECT_EQ(got[3], "open");
  EXPECT_EQ(got[4], "-");
  EXPECT_EQ(got[5], "secure_input_warning");
  EXPECT_EQ(got[6], "-");
  EXPECT_EQ(std::count(got.begin(), got.end(), "check_updates"), 0);
  EXPECT_EQ(entry(m.entries, "update_open")->text, "Update to Pravik 1.4.0…");
  EXPECT_EQ(entry(m.entries, "settings")->text, "設定…");
  EXPECT_EQ(entry(m.entries, "feedback_help")->text, "Help");
  EXPECT_EQ(tray_tooltip(m, "⚠ w"), "Pravik v1.0.0 — ⚠ w");
  EXPECT_EQ(tray_tooltip(m, std::nullopt), "Pravik v1.0.0 — ");
  s.update_version.reset();
  s.updates_locked = false;
  s.update_checks_enabled = false;
  EXPECT_FALSE(entry(build_tray_menu(s).entries, "check_updates")->enabled);
}

TEST(TrayMenu, IconKeys) {
  using S = TrayStatus;
  struct Case {
    S status;
    bool dark, warning, update;
    const char* key;
  };
  for (const auto& c : {Case{S::idle, false, false, false, "resources/tray_idle.png"},
                        Case{S::idle, true, false, true, "resources/tray_idle_dark.png#update"},
                        Case{S::idle, false, true, true, "resources/tray_idle_warning.png"},
                        Case{S::recording, false, false, true, "resources/tray_recording.png"},
                        Case{S::transcribing, true, true, false, "resources/tray_transcribing_dark.png"}})
    EXPECT_EQ(tray_icon_key(c.status, c.dark, c.warning, c.update), c.key);
}

namespace {

class FakeOutput : public TrayOutput {
 public:
  Status set_icon(const std::string& key, const updates::RgbaImage&) override {
    icons.push_back(key);
    return {};
  }
  Status set_menu(const std::vector<MenuEntry>& entries) override {
    ++menus;
    last_menu = entries;
    return {};
  }
  Status set_tooltip(const std::string& t) override {
    tooltip = t;
    return {};
  }
  std::optional<std::string> item_text(const std::string& id) const override {
    const MenuEntry* e = entry(last_menu, id);
    if (!e) return std::nullopt;
    return e->text;
  }
  Status set_visible(bool) override { return {}; }
  std::vector<std::string> icons;
  int menus = 0;
  std::vector<MenuEntry> last_menu;
  std::string tooltip;
};

// A main queue the test runs by hand, so the order of applies is visible.
struct MainQueue {
  std::mutex m;
  std::deque<std::function<void()>> jobs;
  Status post(std::function<void()> job) {
    std::lock_guard l(m);
    jobs.push_back(std::move(job));
    return {};
  }
  std::size_t run() {
    std::size_t n = 0;
    for (;;) {
      std::function<void()> job;
      {
        std::lock_guard l(m);
        if (jobs.empty()) return n;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();
      ++n;
    }
  }
  std::size_t size() {
    std::lock_guard l(m);
    return jobs.size();
  }
};

struct Rig {
  MainQueue queue;
  std::shared_ptr<FakeOutput> out = std::make_shared<FakeOutput>();
  std::optional<std::string> update;
  std::set<std::string> missing;
  std::unique_ptr<Tray> tray;
  explicit Rig(std::chrono::milliseconds pace = std::chrono::milliseconds(150)) {
    TrayHooks h;
    h.build_snapshot = [this](TrayStatus st) {
      TraySnapshot s;
      s.update_version = update;
      s.icon = tray_icon_key(st, false, false, update.has_value());
      return s;
    };
    h.load_png = [this](const std::string& key) -> Result<updates::RgbaImage> {
      if (missing.contains(key)) return make_error("no such file");
      return updates::RgbaImage{std::vector<std::uint8_t>(64 * 64 * 4, 255), 64, 64};
    };
    h.post_to_main = [this](std::function<void()> job) { return queue.post(std::move(job)); };
    h.pace = pace;
    tray = std::make_unique<Tray>(std::move(h), out);
  }
};

}  // namespace

TEST(TrayApply, RequestsFoldIntoOneApplyAndOnlyChangesAreApplied) {
  Rig r;
  r.tray->refresh();
  r.tray->refresh();
  r.tray->refresh();
  EXPECT_EQ(r.queue.size(), 1u) << "at most one apply waits";
  r.queue.run();
  EXPECT_EQ(r.out->icons, std::vector<std::string>{"resources/tray_idle.png"});
  EXPECT_EQ(r.out->menus, 1);
  EXPECT_EQ(r.out->tooltip, "Pravik v1.0.0");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  r.tray->set_state(TrayStatus::idle);
  r.queue.run();
  EXPECT_EQ(r.out->menus, 1) << "nothing changed";
  EXPECT_EQ(r.out->icons.size(), 1u);
}

TEST(TrayApply, ChangesSoonerThanThePaceAreFoldedIntoOneLateApply) {
  Rig r;
  r.tray->refresh();
  r.queue.run();
  // A dictation starts and stops within the pace: the recording icon is never shown.
  r.tray->set_state(TrayStatus::recording);
  r.queue.run();
  r.tray->set_state(TrayStatus::transcribing);
  r.queue.run();
  EXPECT_EQ(r.out->icons.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  r.queue.run();
  EXPECT_EQ(r.out->icons,
            (std::vector<std::string>{"resources/tray_idle.png", "resources/tray_transcribing.png"}));
  EXPECT_EQ(r.tray->status(), TrayStatus::transcribing);
}

TEST(TrayApply, TheDotWaitsForIdleAndAMissingIconKeepsThePreviousOne) {
  Rig r(std::chrono::milliseconds(0));
  r.tray->set_state(TrayStatus::recording);
  r.queue.run();
  r.update = "1.2.0";
  r.tray->refresh();
  r.queue.run();
  EXPECT_EQ(r.out->icons.back(), "resources/tray_recording.png") << "no dot while recording";
  EXPECT_NE(entry(r.out->last_menu, "update_open"), nullptr) << "but the menu offers the update";
  r.tray->set_state(TrayStatus::idle);
  r.queue.run();
  EXPECT_EQ(r.out->icons.back(), "resources/tray_idle.png#update");
  r.missing.insert("resources/tray_transcribing.png");
  const int menus = r.out->menus;
  r.tray->set_state(TrayStatus::transcribing);
  r.queue.run();
  EXPECT_EQ(r.out->icons.back(), "resources/tray_idle.png#update") << "the previous icon stays";
  EXPECT_EQ(r.out->menus, menus + 1) << "the menu still changes (busy)";
}

// "Copy last transcript": which entry's text reaches the clipboard, and what is said otherwise.
TEST(TrayCopyLastTranscript, TakesTheNewestFinishedTextAndSaysWhyWhenItCannot) {
  struct Row {
    std::int64_t at;
    std::string text;
    std::optional<std::string> tidied;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    bool clipboard_fails;
    std::optional<std::string> copied;
    std::string said;
  };
  const std::vector<Case> cases = {
      {"no entries",
       {},
       false,
       std::nullopt,
       "No completed transcription history entries available for tray copy."},
      {"only failed dictations",
       {{100, "", std::nullopt}},
       false,
       std::nullopt,
       "No completed transcription history entries available for tray copy."},
      {"newest by time, not by row, untrimmed",
       {{300, " later words ", std::nullopt}, {200, "earlier", std::nullopt}, {400, "", std::nullopt}},
       false,
       " later words ",
       "Copied last transcript to clipboard via tray."},
      {"the tidied text first",
       {{100, "raw", std::string("Tidied.")}},
       false,
       "Tidied.",
       "Copied last transcript to clipboard via tray."},
      {"an empty tidy falls back to the words",
       {{100, "raw", std::string()}},
       false,
       "raw",
       "Copied last transcript to clipboard via tray."},
      {"white space only",
       {{100, " \n\t", std::nullopt}},
       false,
       std::nullopt,
       "Last completed transcription is empty; skipping tray copy."},
      {"the clipboard refuses",
       {{100, "words", std::nullopt}},
       true,
       std::nullopt,
       "Failed to copy last transcript to clipboard: no owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pravik::testing::TempDir dir("tray-copy");
    std::int64_t now = 0;
    history::HistoryOptions options;
    options.data_dir = dir.path();
    options.load_settings = [] { return settings::AppSettings{}; };
    options.emit = [](const history::HistoryUpdatePayload&) -> Status { return {}; };
    options.now = [&] { return now; };
    auto manager = history::HistoryManager::create(options);
    ASSERT_TRUE(manager) << manager.message();
    for (std::size_t i = 0; i < c.rows.size(); ++i) {
      now = c.rows[i].at;
      ASSERT_TRUE((*manager)->save_history_entry("r" + std::to_string(i) + ".wav", c.rows[i].text,
                                                 c.rows[i].tidied.has_value(), c.rows[i].tidied));
    }
    std::vector<std::string> lines;
    const int sink = log::add_sink([](log::Level, std::string_view) { return true; },
                                   [&](const log::Record& r) { lines.emplace_back(r.message); });
    std::optional<std::string> copied;
    copy_last_transcript(manager->get(), [&](const std::string& text) -> Status {
      if (c.clipboard_fails) return make_error("no owner");
      copied = text;
      return {};
    });
    log::remove_sink(sink);
    EXPECT_EQ(copied, c.copied);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.said), lines.end()) << c.said;
  }
  std::vector<std::string> lines;
  const int sink = log::add_sink([](log::Level, std::string_view) { return true; },
                                 [&](const log::Record& r) { lines.emplace_back(r.message); });
  copy_last_transcript(nullptr, [](const std::string&) -> Status { return {}; });
  log::remove_sink(sink);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to fetch last completed transcription entry: ")) << lines[0];
}
