// The Settings view in the real application on a virtual display: every group opens and is drawn
// to a PNG in the build folder for a person to look at, and one setting of each kind is changed
// through the page (a switch, a choice, a number, and a shortcut recorded from keys pressed through
// XTest), each checked in the settings file on disk.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/events.h"
#include "app/config/assets.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/temp_dir.h"
// After the project's headers: Xlib defines Status and None as macros.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace fs = std::filesystem;

namespace {

using pravik::testing::ask_page;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

using pravik::testing::private_home;

nlohmann::json stored_settings(const fs::path& data) {
  std::ifstream in(data / "settings_store.json");
  auto j = nlohmann::json::parse(in, nullptr, false);
  return j.is_object() && j.contains("settings") ? j["settings"] : nlohmann::json();
}

// Polls the settings file until `check` holds (the store writes shortly after a change).
template <class F>
bool stored_soon(const fs::path& data, F check) {
  for (int i = 0; i < 100; ++i) {
    auto s = stored_settings(data);
    if (!s.is_null() && check(s)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string open_group(const std::string& id) {
  return "(() => { const b = document.querySelector('[data-group=\"" + id +
         "\"]'); if (!b) return false; b.click(); return true; })()";
}

// The row whose label reads `label`: its switch, select or text field.
std::string control_of(const std::string& label, const std::string& what) {
  return "[...document.querySelectorAll('.st-row')].find(r => r.querySelector('.st-row-label')?.textContent "
         "=== '" +
         label + "')?.querySelector('" + what + "')";
}

std::string set_select(const std::string& label, const std::string& value) {
  return "(() => { const s = " + control_of(label, "select") + "; if (!s) return false; s.value = '" + value +
         "'; s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()";
}

std::string type_number(const std::string& label, const std::string& text) {
  return "(() => { const i = " + control_of(label, "input") +
         "; if (!i) return false; Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "
         "'value').set.call(i, '" +
         text +
         "'); i.dispatchEvent(new Event('input', {bubbles: true}));"
         " i.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); return true; })()";
}

// Presses the keys in order and lets them go in reverse, through XTest.
bool press(std::initializer_list<KeySym> keys) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return false;
  auto key = [&](KeySym s, bool down) {
    XTestFakeKeyEvent(dpy, XKeysymToKeycode(dpy, s), down, CurrentTime);
    XSync(dpy, False);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
  };
  for (KeySym k : keys) key(k, true);
  for (auto it = std::rbegin(keys); it != std::rend(keys); ++it) key(*it, false);
  XCloseDisplay(dpy);
  return true;
}

constexpr const char* kGroups[] = {"general", "microphone", "shortcuts", "transcription", "paste",
                                   "tidy",    "history",    "folders",   "updates",       "privacy"};

}  // namespace

TEST(SettingsView, EveryGroupOpensAndEachKindOfSettingIsSaved) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("settings-view");
  ::unsetenv("WAYLAND_DISPLAY");  // the virtual display is an X11 session
  ::setenv("XDG_CURRENT_DESKTOP", "GNOME", 1);
  const fs::path data = private_home(home);
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "settings", "general",
      [dir, data](pravik::shell::Shell* shell) {
        int code = 42;
        auto fail = [&](int c, const char* why) {
          if (code == 42) {
            std::fprintf(stderr, "settings view: %s\n", why);
            code = c;
          }
        };
        if (!wait_for(shell, "document.querySelector('.st-page[data-page=\"general\"] .st-group')"))
          fail(45, "the General group did not show");

        // Every group draws rows, never an empty page or an error in their place.
        for (const char* id : kGroups) {
          if (code != 42) break;
          if (ask_page(shell, open_group(id)) != "true") fail(46, id);
          const std::string shown = std::string("document.querySelector('.st-page[data-page=\"") + id +
                                    "\"]') && document.querySelectorAll('.st-page .st-row, .st-page "
                                    ".fb-setting').length > 0 && !document.querySelector('.section-fault')";
          if (!wait_for(shell, shown)) fail(47, id);
          snapshot(shell, dir / (std::string("settings-") + id + ".png"));
        }

        // A switch.
        (void)ask_page(shell, open_group("general"));
        if (code == 42 && !wait_for(shell, control_of("Start hidden", "input"))) fail(48, "no Start hidden");
        if (code == 42) (void)ask_page(shell, control_of("Start hidden", "input") + ".click(); true");
        if (code == 42 &&
            !stored_soon(data, [](const nlohmann::json& s) { return s["start_hidden"] == true; }))
          fail(49, "start_hidden was not stored");

        // A choice and a number.
        (void)ask_page(shell, open_group("paste"));
        if (code == 42 && !wait_for(shell, control_of("Put the text in by", "select")))
          fail(50, "no paste method");
        if (code == 42 && ask_page(shell, set_select("Put the text in by", "ctrl_shift_v")) != "true")
          fail(51, "paste method not set");
        if (code == 42 &&
            !stored_soon(data, [](const nlohmann::json& s) { return s["paste_method"] == "ctrl_shift_v"; }))
          fail(52, "paste_method was not stored");
        if (code == 42 && ask_page(shell, type_number("Wait before pasting", "250")) != "true")
          fail(53, "paste delay not typed");
        if (code == 42 &&
            !stored_soon(data, [](const nlohmann::json& s) { return s["paste_delay_ms"] == 250; }))
          fail(54, "paste_delay_ms was not stored");
        // A number out of range is explained and not sent.
        if (code == 42) (void)ask_page(shell, type_number("Wait after pasting", "999999"));
        if (code == 42 &&
            !wait_for(shell, "document.body.innerText.includes('Enter a whole number from 0 to 5000.')"))
          fail(55, "no range message");
        snapshot(shell, dir / "settings-paste-invalid.png");

        // The paste page says which way the text goes here and why; on GNOME the shortcuts page
        // says where GNOME's own settings give dictation a key.
        const std::string route =
            "[...document.querySelectorAll('.st-page .st-row')].find(r => r.textContent.includes('The text "
            "reaches the window by') && r.textContent.includes('X11'))";
        if (code == 42 && !wait_for(shell, route)) fail(78, "the paste page does not say how the text goes");
        (void)ask_page(shell, open_group("shortcuts"));
        const std::string advice =
            "[...document.querySelectorAll('.st-page .st-row')].find(r => r.textContent.includes('Settings › "
            "Keyboard › View and Customize Shortcuts › Custom Shortcuts') && "
            "r.textContent.includes('pravik --toggle-transcription'))";
        if (code == 42 && !wait_for(shell, advice))
          fail(79, "the shortcuts page does not say where GNOME gives a key");
        if (code == 42) {
          (void)ask_page(shell, advice + ".scrollIntoView(); true");
          snapshot(shell, dir / "settings-shortcuts-desktop.png");
        }
        if (code == 42 && stored_settings(data)["paste_delay_after_ms"] != 60)
          fail(56, "a bad number was stored");

        // A shortcut, recorded from keys pressed on the keyboard.
        (void)ask_page(shell, open_group("shortcuts"));
        if (code == 42 && !wait_for(shell, "document.querySelector('[data-shortcut=\"transcribe\"]')"))
          fail(57, "no transcribe row");
        if (code == 42)
          (void)ask_page(shell, "document.querySelector('[data-shortcut=\"transcribe\"]').click(); true");
        if (code == 42 && !wait_for(shell, "document.body.innerText.includes('Press the new keys')"))
          fail(58, "the capture did not start");
        snapshot(shell, dir / "settings-shortcut-capture.png");
        if (code == 42 && !press({XK_Control_L, XK_Shift_L, XK_k})) fail(59, "no X display");
        if (code == 42 && !stored_soon(data, [](const nlohmann::json& s) {
              return s["bindings"]["transcribe"]["current_binding"] == "ctrl+shift+k";
            }))
          fail(60, "the recorded shortcut was not stored");
        if (code == 42 && !wait_for(shell, "document.body.innerText.includes('Reset')")) fail(61, "no Reset");
        snapshot(shell, dir / "settings-shortcut-changed.png");
        // Keys the shortcut rules refuse: the notice says why and the stored keys stay.
        if (code == 42)
          (void)ask_page(shell, "document.querySelector('[data-shortcut=\"transcribe\"]').click(); true");
        if (code == 42 && !wait_for(shell, "document.body.innerText.includes('Press the new keys')"))
          fail(68, "the second capture did not start");
        if (code == 42 && !press({XK_k})) fail(69, "no X display");
        if (code == 42 &&
            !wait_for(shell,
                      "document.querySelector('.st-notice')?.innerText.includes('Couldn’t save "
                      "that change') && document.querySelector('.st-notice').innerText.includes('Ctrl, "
                      "Alt, Shift or Super')"))
          fail(70, "no notice for refused keys");
        snapshot(shell, dir / "settings-shortcut-refused.png");
        if (code == 42 &&
            stored_settings(data)["bindings"]["transcribe"]["current_binding"] != "ctrl+shift+k")
          fail(71, "refused keys changed the stored binding");

        // Debug mode shows the recent log lines.
        (void)ask_page(shell, open_group("folders"));
        if (code == 42 && !wait_for(shell, control_of("Debug mode", "input"))) fail(72, "no Debug mode");
        if (code == 42) (void)ask_page(shell, control_of("Debug mode", "input") + ".click(); true");
        if (code == 42 && !stored_soon(data, [](const nlohmann::json& s) { return s["debug_mode"] == true; }))
          fail(73, "debug_mode was not stored");
        if (code == 42 && !wait_for(shell, "document.querySelector('.st-log-lines')"))
          fail(74, "no log view");
        // A change that the audio side logs: the voice detector.
        (void)ask_page(shell, open_group("microphone"));
        if (code == 42 && !wait_for(shell, control_of("Voice detector", "select")))
          fail(75, "no voice detector");
        if (code == 42) (void)ask_page(shell, set_select("Voice detector", "builtin"));
        if (code == 42 &&
            !stored_soon(data, [](const nlohmann::json& s) { return s["vad_backend"] == "builtin"; }))
          fail(77, "vad_backend was not stored");
        (void)ask_page(shell, open_group("folders"));
        if (code == 42 &&
            !wait_for(shell, "document.querySelector('.st-log-lines')?.innerText.includes('INFO')"))
          fail(76, "no log line reached the page");
        snapshot(shell, dir / "settings-folders-debug.png");

        // The dark palette.
        (void)ask_page(shell, open_group("general"));
        if (code == 42 && ask_page(shell, set_select("Appearance", "dark")) != "true") fail(62, "no theme");
        if (code == 42 && !wait_for(shell, "document.documentElement.getAttribute('data-theme') === 'dark'"))
          fail(63, "the theme was not applied");
        if (code == 42 && !stored_soon(data, [](const nlohmann::json& s) { return s["theme"] == "dark"; }))
          fail(64, "theme was not stored");
        snapshot(shell, dir / "settings-general-dark.png");
        (void)ask_page(shell, open_group("tidy"));
        snapshot(shell, dir / "settings-tidy-dark.png");

        // Payloads the page cannot use leave it drawn and working.
        (void)pravik::testing::send_page_event("main", "settings-changed", "garbage");
        (void)pravik::testing::send_page_event("main", "mic-level", {{"x", 1}});
        (void)pravik::testing::send_page_event("main", "vakro-keys-event", nullptr);
        (void)pravik::testing::send_page_event("main", "capture-shortcuts-changed", 42);
        (void)pravik::testing::send_page_event("main", "shell-go", nlohmann::json::array({1, 2}));
        if (code == 42 &&
            !wait_for(shell,
                      "document.querySelector('.sidebar') && document.body.innerText.includes('Home')"))
          fail(65, "a bad payload blanked the window");
        (void)pravik::testing::send_page_event("main", "shell-go",
                                               {{"route", "settings"}, {"item", "microphone"}});
        if (code == 42 &&
            !wait_for(shell, "document.querySelector('.st-page[data-page=\"microphone\"] .st-row')"))
          fail(66, "the window did not come back after bad payloads");
        // A view that keeps its own light colours stays readable in the dark palette.
        (void)pravik::testing::send_page_event("main", "shell-go",
                                               {{"route", "feedback"}, {"item", nullptr}});
        if (code == 42 && !wait_for(shell, "document.querySelector('.content.light-only')"))
          fail(67, "Send feedback is not kept light");
        snapshot(shell, dir / "feedback-dark.png");
        return code;
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42);
}

// What a user is told and what is offered: a settings file that could not be read is said once
// above the views; "Translate to English" cannot be switched on with the demo model and says why;
// the keyboard check counts the keys typed while it runs; the custom-sound check names the missing
// file.
TEST(SettingsView, RescuesChecksAndOptionsTheModelCannotHonourAreSaid) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("settings-view-said");
  ::unsetenv("WAYLAND_DISPLAY");
  const fs::path data = private_home(home);
  std::ofstream(data / "settings_store.json") << "{ this is not json";
  std::ofstream(data / "custom_start.wav") << "RIFF";
  const fs::path dir = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "settings", "transcription",
      [dir](pravik::shell::Shell* shell) {
        if (!wait_for(shell, "document.querySelector('[data-testid=rescue-notice]')"))
          return pravik::testing::page_failure(shell, 50);
        const std::string rescue =
            ask_page(shell, "document.querySelector('[data-testid=rescue-notice]').innerText");
        if (rescue.find("settings file") == std::string::npos || rescue.find("kept as") == std::string::npos)
          return pravik::testing::page_failure(shell, 51);
        if (!wait_for(shell, control_of("Translate to English", "input") +
                                 "?.disabled === true && "
                                 "document.body.innerText.includes('cannot translate')"))
          return pravik::testing::page_failure(shell, 52);
        snapshot(shell, dir / "settings-said-transcription.png");
        // The notice is said once: closing it leaves nothing behind.
        (void)ask_page(shell, "document.querySelector('[data-testid=rescue-notice] button').click(); true");
        if (!wait_for(shell, "!document.querySelector('[data-testid=rescue-notice]')"))
          return pravik::testing::page_failure(shell, 53);

        // The keyboard check, with keys typed through XTest while it listens.
        (void)ask_page(shell, open_group("shortcuts"));
        if (!wait_for(shell, "document.querySelector('[data-testid=keyboard-check]')"))
          return pravik::testing::page_failure(shell, 54);
        (void)ask_page(shell,
                       "[...document.querySelectorAll('.st-row')].find(r => r.innerText.includes("
                       "'Check the keyboard')).querySelector('button').click(); true");
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        for (int i = 0; i < 3; ++i) press({XK_Shift_L, XK_a});
        bool answered = false;
        for (int i = 0; i < 300 && !answered; ++i) {
          answered = ask_page(shell,
                              "document.querySelector('[data-testid=keyboard-check]').innerText.includes("
                              "'Pravik saw')") == "true";
          if (!answered) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        (void)ask_page(shell,
                       "document.querySelector('[data-testid=keyboard-check]').scrollIntoView(); true");
        snapshot(shell, dir / "settings-keyboard-check.png");
        const std::string said =
            ask_page(shell, "document.querySelector('[data-testid=keyboard-check]').innerText");
        std::fprintf(stderr, "keyboard check: %s\n", said.c_str());
        if (!answered || said.find("key press") == std::string::npos)
          return pravik::testing::page_failure(shell, 55);

        // My own sounds: the data folder holds only the start sound.
        (void)ask_page(shell, open_group("general"));
        if (!wait_for(shell, set_select("Sound set", "custom")))
          return pravik::testing::page_failure(shell, 56);
        if (!wait_for(shell, "document.body.innerText.includes('has no custom_stop.wav')"))
          return pravik::testing::page_failure(shell, 57);
        snapshot(shell, dir / "settings-said-sounds.png");
        return 42;
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42);
}
