// The start-up rules a user notices: which launches keep the main window hidden, the window's size
// for a display and the set-up state, the logging switches, what a second launch asks of the running
// copy, and the page answers of the general commands (paths as text, the log level).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <tuple>

#include "app/config/app_dirs.h"
#include "app/logging/log_output.h"
#include "app/settings/settings.h"
#include "app/startup/dock.h"
#include "app/startup/front_app.h"
#include "app/startup/general_commands.h"
#include "app/startup/login_item.h"
#include "app/startup/menu_events.h"
#include "app/startup/second_launch.h"
#include "app/startup/setup_hook.h"
#include "platform/secrets/secrets.h"
#include "shell/services/store/store.h"
#include "support/temp_dir.h"

namespace pravik::startup {
namespace {

TEST(StartHidden, OnlyAUsableTrayLetsTheWindowStayHidden) {
  struct Case {
    bool cli_hidden, cli_no_tray, setting_hidden, show_tray;
    LaunchKind kind;
    bool hidden;
  };
  const Case cases[] = {
      {false, false, false, true, LaunchKind::ByHand, false},
      {true, false, false, true, LaunchKind::ByHand, true},
      {false, false, true, true, LaunchKind::NoEvent, true},
      {false, false, false, true, LaunchKind::LoginItem, true},
      {false, false, false, false, LaunchKind::LoginItem, false},  // no tray: always shown
      {true, true, false, true, LaunchKind::ByHand, false},        // --no-tray wins over hidden
      {true, false, true, false, LaunchKind::ByHand, false},
  };
  for (const auto& c : cases) {
    CliArgs args;
    args.start_hidden = c.cli_hidden;
    args.no_tray = c.cli_no_tray;
    settings::AppSettings s;
    s.start_hidden = c.setting_hidden;
    s.show_tray_icon = c.show_tray;
    EXPECT_EQ(main_window_starts_hidden(args, s, c.kind), c.hidden)
        << c.cli_hidden << c.cli_no_tray << c.setting_hidden << c.show_tray << int(c.kind);
  }
}

TEST(LaunchKind, TheLoginEntrysMarkIsReadOnceAndNotPassedOn) {
  ::setenv(kLaunchedByVariable, kLaunchedByLoginItem, 1);
  EXPECT_EQ(read_launch_kind(), LaunchKind::LoginItem);
  EXPECT_EQ(std::getenv(kLaunchedByVariable), nullptr);
  EXPECT_EQ(launch_kind(), LaunchKind::LoginItem);
  EXPECT_EQ(read_launch_kind(), LaunchKind::NoEvent);
  ::setenv(kLaunchedByVariable, "menu", 1);
  EXPECT_EQ(read_launch_kind(), LaunchKind::ByHand);
  EXPECT_EQ(launch_kind_text(LaunchKind::ByHand), "opened by hand");
}

TEST(SetupState, EndedOnlyWhenTheFileSaysSo) {
  testing::TempDir dir("setup");
  const auto file = dir.path() / kSetupStateFile;
  struct Case {
    const char* text;  // nullptr: no file
    bool onboarding_completed;
    bool pending;
  };
  const Case cases[] = {{"ended\n", false, false}, {"  ended ", false, false}, {"Ended", true, true},
                        {"started", true, true},   {"", true, true},           {nullptr, true, false},
                        {nullptr, false, true}};
  for (const auto& c : cases) {
    std::filesystem::remove(file);
    if (c.text) std::ofstream(file) << c.text;
    EXPECT_EQ(read_setup_state(dir.path(), c.onboarding_completed), c.pending)
        << (c.text ? c.text : "(none)");
  }
  EXPECT_TRUE(read_setup_state(std::nullopt, false));
}

// The main window comes back where and as large as the user left it, as long as that still fits
// the display; a file that is not one of ours is no saved window.
TEST(MainWindowGeometry, TheSavedPlaceAndSizeComeBackWhenTheyFit) {
  const ScreenBounds screen{0, 0, 1920, 1080};
  const MainWindowGeometry fresh = main_window_geometry(false, screen);
  struct Case {
    const char* what;
    std::optional<SavedWindow> saved;
    int x, y, width, height;
  };
  for (const Case& c : {
           Case{"nothing saved", std::nullopt, *fresh.x, *fresh.y, fresh.width, fresh.height},
           Case{"a place on the display", SavedWindow{300, 120, 1200, 800, false}, 300, 120, 1200, 800},
           Case{"partly off the right edge", SavedWindow{1500, 100, 1200, 800, false}, 720, 100, 1200, 800},
           Case{"larger than the display", SavedWindow{-50, -50, 3000, 2000, false}, 0, 0, 1920, 1080},
           Case{"below the minimum", SavedWindow{10, 10, 300, 200, false}, 10, 10, 1000, 700},
           Case{"on a display that is gone", SavedWindow{2500, 100, 1200, 800, false}, *fresh.x, *fresh.y,
                fresh.width, fresh.height},
       }) {
    const MainWindowGeometry g = restored_geometry(fresh, c.saved, screen);
    EXPECT_EQ(std::tie(*g.x, *g.y, g.width, g.height), std::tie(c.x, c.y, c.width, c.height)) << c.what;
  }
  const SavedWindow w{12, 34, 1100, 750, true};
  EXPECT_EQ(parse_saved_window(saved_window_text(w)), w);
  for (const char* bad :
       {"", "[]", "{\"x\":1}", "{\"x\":1,\"y\":2,\"width\":0,\"height\":5}",
        "{\"x\":\"1\",\"y\":2,\"width\":3,\"height\":5}", "{\"x\":1e9,\"y\":2,\"width\":3,\"height\":5}"})
    EXPECT_FALSE(parse_saved_window(bad)) << bad;
}

TEST(MainWindowGeometry, AShownAgainWindowStaysInsideItsMonitorsWorkArea) {
  // A 1080-point display with a 30-point panel along its top edge, and a second one to its right.
  const ScreenBounds left{0, 30, 1920, 1050}, right{1920, 0, 1280, 1024};
  struct Case {
    const char* what;
    ScreenBounds area;
    SavedWindow in;
    int x, y, width, height;
  };
  for (const Case& c : {
           Case{"inside stays put", left, {100, 100, 1200, 800}, 100, 100, 1200, 800},
           Case{"bottom past the screen's edge", left, {10, 238, 1400, 866}, 10, 180, 1400, 866},
           Case{"under the panel", left, {50, 0, 1000, 700}, 50, 30, 1000, 700},
           Case{"taller than the work area", left, {0, 0, 1400, 1200}, 0, 30, 1400, 1016},
           Case{"wider than the work area", left, {-300, 40, 2500, 700}, 0, 40, 1920, 700},
           Case{"off the second monitor's right edge", right, {2800, 100, 1000, 700}, 2200, 100, 1000, 700},
       }) {
    const SavedWindow out = fit_in_work_area(c.in, c.area, 34);
    EXPECT_EQ(std::tie(out.x, out.y, out.width, out.height), std::tie(c.x, c.y, c.width, c.height)) << c.what;
  }
  const SavedWindow w{5, 5, 800, 600, false};
  EXPECT_EQ(fit_in_work_area(w, ScreenBounds{}, 34), w) << "no work area known: left alone";
}

TEST(MainWindowGeometry, FitsTheDisplayAndTheSetUpState) {
  // A 2560 by 1440 display at scale 2.
  const ScreenBounds screen{0, 0, 1280, 720};
  auto pending = main_window_geometry(true, screen);
  EXPECT_EQ(pending.width, 1024);
  EXPECT_EQ(pending.height, 648);
  EXPECT_EQ(*pending.x, 128);
  EXPECT_EQ(*pending.y, 36);
  EXPECT_EQ(pending.min_width, 500);
  EXPECT_EQ(pending.min_height, 450);
  auto ended = main_window_geometry(false, screen);
  EXPECT_EQ(ended.width, 1280);
  EXPECT_EQ(ended.height, 720);
  EXPECT_EQ(*ended.x, 0);
  EXPECT_EQ(*ended.y, 0);
  EXPECT_EQ(ended.min_width, 1000);
  EXPECT_EQ(ended.min_height, 700);
  // A small second-monitor origin and a screen smaller than the least sizes.
  auto tiny = main_window_geometry(true, ScreenBounds{100, 50, 640, 480});
  EXPECT_EQ(tiny.width, 640);
  EXPECT_EQ(tiny.height, 480);
  EXPECT_EQ(*tiny.x, 100);
  EXPECT_EQ(tiny.min_height, 450);
  auto unknown = main_window_geometry(false, std::nullopt);
  EXPECT_EQ(unknown.width, 1400);
  EXPECT_FALSE(unknown.x.has_value());
}

TEST(LoggingSwitches, DebugFlagWinsForThisRunOnly) {
  settings::AppSettings s;
  s.log_level = settings::LogLevel::error;
  s.debug_mode = false;
  CliArgs args;
  EXPECT_EQ(logging_switches(args, s).file_log_level, 1);
  EXPECT_FALSE(logging_switches(args, s).debug_logging);
  args.debug = true;
  EXPECT_EQ(logging_switches(args, s).file_log_level, 5);
  EXPECT_TRUE(logging_switches(args, s).debug_logging);
  EXPECT_EQ(s.log_level, settings::LogLevel::error);
}

TEST(SecondLaunch, TheFirstMatchingRuleWins) {
  using K = SecondLaunch::Kind;
  struct Case {
    std::vector<std::string> argv;
    K kind;
  };
  const Case cases[] = {
      {{"pravik"}, K::show_main_window},
      {{"pravik", "--toggle-post-process", "--toggle-transcription"}, K::toggle_transcription},
      {{"pravik", "--toggle-post-process"}, K::toggle_post_process},
      {{"pravik", "--close-editor", "--cancel"}, K::cancel},
      {{"pravik", "--close-editor"}, K::close_editor},
      {{"pravik", "--edit-recording=/a.mp4"}, K::show_main_window},
      {{"pravik", "--debug", "--start-hidden", "--no-tray"}, K::show_main_window},
      {{"pravik", "--edit-recording"}, K::edit_recording_without_path},
      {{"--cancel"}, K::show_main_window},  // the program path is never an option
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_second_launch(c.argv, "/home/u").kind, c.kind) << ::testing::PrintToString(c.argv);
  }
}

TEST(SecondLaunch, ARecordingPathMeansTheSecondLaunchsFolder) {
  auto r = read_second_launch({"pravik", "--quietly", "--edit-recording", "clips/a.mp4"}, "/home/u/videos");
  EXPECT_EQ(r.kind, SecondLaunch::Kind::edit_recording);
  EXPECT_EQ(r.recording, std::filesystem::path("/home/u/videos/clips/a.mp4"));
  EXPECT_FALSE(r.bring_to_front);
  // Taken verbatim, even when it looks like an option.
  r = read_second_launch({"pravik", "--edit-recording", "--cancel2", "x"}, "/w");
  EXPECT_EQ(r.recording, std::filesystem::path("/w/--cancel2"));
  EXPECT_TRUE(r.bring_to_front);
  r = read_second_launch({"pravik", "--edit-recording", "/abs/b.mp4"}, "/w");
  EXPECT_EQ(r.recording, std::filesystem::path("/abs/b.mp4"));
}

TEST(SecondLaunch, EditorRequestsReachTheEditorHooks) {
  std::filesystem::path opened, events;
  bool front = false, closed = false;
  testing::TempDir dir("edit");
  std::ofstream(dir.path() / "a.events.json") << "{}";
  set_editor_hooks({[&](const std::filesystem::path& p, const std::filesystem::path& e, bool f) -> Status {
                      opened = p;
                      events = e;
                      front = f;
                      return {};
                    },
                    [&] { closed = true; }});
  run_editor_request(read_second_launch({"pravik", "--edit-recording", "a.mp4"}, dir.str()));
  EXPECT_EQ(opened, dir.path() / "a.mp4");
  EXPECT_EQ(events, dir.path() / "a.events.json");
  EXPECT_TRUE(front);
  run_editor_request(read_second_launch({"pravik", "--edit-recording", "b.mp4"}, dir.str()));
  EXPECT_TRUE(events.empty());
  run_editor_request(read_second_launch({"pravik", "--close-editor"}, dir.str()));
  EXPECT_TRUE(closed);
  // Without an editor both are only logged.
  set_editor_hooks({});
  run_editor_request(read_second_launch({"pravik", "--close-editor"}, dir.str()));
}

TEST(GeneralCommands, PathsReachThePagesAsValidText) {
  EXPECT_EQ(lossy_path_text("/home/ünï/data"), "/home/ünï/data");
  EXPECT_EQ(lossy_path_text(std::string("/a\xff/b")), "/a\xEF\xBF\xBD/b");
  EXPECT_EQ(lossy_path_text(std::string("/\xC0\xAF")), "/\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong '/'
  EXPECT_EQ(lossy_path_text(std::string("/\xE2\x82")), "/\xEF\xBF\xBD\xEF\xBF\xBD");  // cut short
}

TEST(GeneralCommands, SetLogLevelReadsWordsInAnyCaseOrOneToFive) {
  testing::TempDir home("loglevel");
  ::setenv("HOME", home.str().c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home.str() + "/data").c_str(), 1);
  shell::store::reset_for_tests();
  shell::store::set_data_folder([] { return app_data_dir(); });
  settings::set_secret_store(std::make_shared<secrets::MemorySecretStore>());
  struct Case {
    nlohmann::json level;
    int file_level;  // 0: refused
  };
  const Case cases[] = {{"WARN", 2},    {"warn", 2},
                        {4, 2},         {"trace", 5},
                        {"Error", 1},   {1, 5},
                        {0, 0},         {6, 0},
                        {-1, 0},        {4.0, 0},
                        {"verbose", 0}, {nullptr, 0},
                        {true, 0},      {nlohmann::json::array(), 0}};
  for (const auto& c : cases) {
    logging::set_file_log_level(3);
    Status s = set_log_level(c.level);
    EXPECT_EQ(s.ok(), c.file_level != 0) << c.level.dump() << " " << (s ? "" : s.message());
    EXPECT_EQ(logging::file_log_level(), c.file_level ? c.file_level : 3) << c.level.dump();
  }
  // The last accepted level ("trace" as 1) survives a restart; refused values changed nothing.
  EXPECT_EQ(settings::load_settings().log_level, settings::LogLevel::trace);
  (void)shell::store::flush_all();
  shell::store::reset_for_tests();
}

}  // namespace
}  // namespace pravik::startup

namespace pravik::startup {
namespace {

TEST(KeepInDock, OnlyOneBooleanKeepMemberSaysNo) {
  const struct {
    const char* text;
    bool keep;
  } cases[] = {{R"({"keep":false})", false},
               {R"({"keep":true})", true},
               {R"({"keep":"no"})", true},
               {"{}", true},
               {"not json", true},
               {R"({"keep":false,"keep":false})", true},
               {"[false]", true},
               {R"({"a":{"keep":false},"keep":false})", false},
               {"", true}};
  for (const auto& c : cases) EXPECT_EQ(parse_keep_in_dock(c.text), c.keep) << c.text;
}

TEST(KeepInDock, SettingItWritesTheCompactFileAndTheCacheFollows) {
  testing::TempDir dir("dock");
  ASSERT_TRUE(set_keep_in_dock_in(dir.path(), false).ok());
  std::ifstream in(dir.path() / kDockFile);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"({"keep":false})");
  EXPECT_FALSE(load_keep_in_dock());
  // A folder that cannot take the file leaves the cache as it was.
  EXPECT_FALSE(set_keep_in_dock_in(dir.path() / "missing" / "deeper", true).ok());
  EXPECT_FALSE(load_keep_in_dock());
  reset_keep_in_dock_cache();
}

TEST(KeepInDock, TheDockIconShowsForAnyOfItsReasons) {
  EXPECT_FALSE(dock_icon_wanted(false, false, false, false));
  EXPECT_TRUE(dock_icon_wanted(true, false, false, false));
  EXPECT_TRUE(dock_icon_wanted(false, true, false, false));
  EXPECT_TRUE(dock_icon_wanted(false, false, true, false));
  EXPECT_TRUE(dock_icon_wanted(false, false, false, true));
}

}  // namespace
}  // namespace pravik::startup

namespace pravik::startup {
namespace {

TEST(FrontApp, ThisProcessAndUnknownOwnersAreNoFrontApplication) {
  auto fake = std::make_shared<platform::front_app::HeadlessFrontApp>();
  set_front_app_source(fake);
  const struct {
    std::optional<int32_t> front;
    std::optional<int32_t> remembered;
  } cases[] = {{4242, 4242},
               {std::nullopt, std::nullopt},
               {0, std::nullopt},
               {-3, std::nullopt},
               {static_cast<int32_t>(::getpid()), std::nullopt}};
  for (const auto& c : cases) {
    fake->front = c.front;
    EXPECT_EQ(front_app_pid(), c.remembered) << (c.front ? *c.front : -1);
  }
  // Without a desktop to ask (Wayland, no display), nothing is remembered.
  set_front_app_source(nullptr);
  EXPECT_EQ(front_app_pid(), std::nullopt);
}

}  // namespace
}  // namespace pravik::startup

namespace pravik::startup {
namespace {

TEST(MenuEvents, EachIdRunsItsActionAndNothingElse) {
  std::vector<std::string> ran;
  MenuActions a;
  a.quit = [&] { ran.push_back("quit"); };
  a.show_main_window = [&] { ran.push_back("show"); };
  a.cancel = [&] { ran.push_back("cancel"); };
  a.open_route = [&](const std::string& r) { ran.push_back("route " + r); };
  a.select_model = [&](const std::string& m) { ran.push_back("model " + m); };
  a.start_capture = [&](int k) { ran.push_back("capture " + std::to_string(k)); };
  a.toggle_paste_panel = [&] { ran.push_back("paste panel"); };
  const struct {
    const char* id;
    const char* action;  // "" : nothing runs
  } cases[] = {{"quit", "quit"},
               {"open", "show"},
               {"settings", "route settings"},
               {"secure_input_warning", "route settings"},
               {"cancel", "cancel"},
               {"feedback_open", "route feedback"},
               {"feedback_help", "route help"},
               {"model_select:whisper-small", "model whisper-small"},
               {"capture_screenshot", "capture 0"},
               {"capture_annotatescreen", "capture 5"},
               {"capture_text", "capture 3"},
               {"capture_Screenshot", ""},
               {"capture_clipboard", "paste panel"},
               {"capture_video", ""},  // no video chooser here: only logged
               {"version", ""},
               {"Quit", ""}};
  for (const auto& c : cases) {
    ran.clear();
    on_menu_event(c.id, a);
    EXPECT_EQ(ran,
              std::string(c.action).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.action})
        << c.id;
  }
}

}  // namespace
}  // namespace pravik::startup

namespace pravik::startup {
namespace {

TEST(LoginItem, TheEntryFollowsTheSettingAndMarksItsLaunches) {
  testing::TempDir config("autostart");
  ::setenv("XDG_CONFIG_HOME", config.str().c_str(), 1);
  const auto entry = config.path() / "autostart" / "com.pravik.desktop.desktop";
  set_autostart(true, "/opt/Pravik Apps/pravik");
  std::ifstream in(entry);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The program path with its blank is one quoted argument after the launch mark.
  EXPECT_NE(text.find("Exec=/usr/bin/env PRAVIK_LAUNCHED_BY=login-item \"/opt/Pravik Apps/pravik\""),
            std::string::npos)
      << text;
  set_autostart(false, "/opt/Pravik Apps/pravik");
  EXPECT_FALSE(std::filesystem::exists(entry));
  set_autostart(false, "/opt/Pravik Apps/pravik");  // nothing to remove: no error
  EXPECT_FALSE(std::filesystem::exists(entry));
}

}  // namespace
}  // namespace pravik::startup
