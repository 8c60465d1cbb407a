// The first-run set-up and the recording pill in the real program on a virtual display, with a
// private sound server standing in for the microphone: every set-up step drawn to a PNG, a practice
// dictation spoken into the null sink and transcribed by the shipped demo model, the pill in its
// listening, working and notice states, and a text field of another window that keeps the keyboard
// focus while the pill shows and is clicked.
#include <cairo.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/capture/large.h"
#include "app/capture/pill_bar.h"
#include "app/capture/story.h"
#include "app/commands/events.h"
#include "app/config/assets.h"
#include "app/dictation/dictation.h"
#include "app/overlay/overlay.h"
#include "app/settings/commands.h"
#include "app/startup/core_services.h"
#include "app/startup/dictation_link.h"
#include "app/startup/main_window.h"
#include "app/startup/run.h"
#include "base/text_file.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/panels/panels.h"
#include "support/ci_skip.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/private_home.h"
#include "support/temp_dir.h"

// Xlib last: its macros (Status, None, Bool) would clash with the headers above.
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#undef Status

namespace fs = std::filesystem;

namespace {

using pravik::shell::Shell;
constexpr const char* kOverlay = "recording_overlay";

// The user folders in `home` with the first-run set-up not yet ended, which these tests go through.
fs::path first_run_home(const pravik::testing::TempDir& home) {
  const fs::path data = pravik::testing::point_user_folders(home);
  // The resources are found beside the test program, as beside the program itself.
  ::unsetenv("PRAVIK_RESOURCE_DIR");
  // ALSA reaches the private sound server through its pulse plugin.
  std::ofstream(home.str() + "/.asoundrc") << "pcm.!default { type pulse }\nctl.!default { type pulse }\n";
  return data;
}

std::string ask(Shell* shell, const std::string& label, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([shell, label, script, answer] {
    shell->evaluate(label, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

bool wait_until(Shell* shell, const std::string& label, const std::string& condition, int seconds = 30) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ask(shell, label, "!!(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

void snap(Shell* shell, const std::string& label, const fs::path& png) {
  pravik::testing::snapshot(shell, label, png);
}

void screen_shot(const fs::path& png) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string cmd = "import -window root '" + png.string() + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

// A small picture with a pattern, as a screenshot would be.
fs::path pattern_png(const fs::path& dir, const std::string& name) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 320, 200);
  cairo_t* cr = cairo_create(surface);
  cairo_set_source_rgb(cr, 0.95, 0.95, 0.97);
  cairo_paint(cr);
  cairo_set_source_rgb(cr, 0.2, 0.35, 0.85);
  cairo_rectangle(cr, 30, 30, 160, 90);
  cairo_fill(cr);
  cairo_set_source_rgb(cr, 0.9, 0.3, 0.2);
  cairo_arc(cr, 240, 130, 45, 0, 6.3);
  cairo_fill(cr);
  cairo_destroy(cr);
  const fs::path png = dir / name;
  cairo_surface_write_to_png(surface, png.c_str());
  cairo_surface_destroy(surface);
  return png;
}

int overlay_height(Shell* shell) {
  return pravik::shell::run_on_main<int>([shell] {
           int width = 0, height = 0;
           gtk_window_get_size(GTK_WINDOW(shell->native_window(kOverlay)), &width, &height);
           return height;
         })
      .value_or(0);
}

// While the practice records: a copied text and a screenshot join it; the set-up's guide marks
// them done and shows them; the pill shows the shot's stack, opens its previews on hover, and
// opens the shot large from its thumbnail.
int practice_captures(Shell* shell, const fs::path& out, const fs::path& data) {
  auto session = pravik::capture::story_session_open();
  if (!session) return 90;
  if (!wait_until(shell, "main", "document.querySelector('[data-testid=practice-guide]')")) return 91;
  auto text = pravik::capture::add_story_text("the quarterly figures", 900);
  if (!text) return 92;
  (void)pravik::testing::send_page_event(kOverlay, "story-text-added",
                                         {{"sessionId", *session}, {"id", text->id}, {"text", text->text}});
  if (!wait_until(shell, "main",
                  "document.querySelector('[data-guide=copy].done') && "
                  "document.querySelector('[data-testid=practice-added]').innerText.includes('quarterly')"))
    return 93;
  auto shot = pravik::capture::add_story_shot(data, *session, 1300, pattern_png(out, "practice-shot.png"));
  if (!shot) return 94;
  const fs::path folder = pravik::capture::session_story_dir(data, *session);
  (void)pravik::testing::send_page_event(
      kOverlay, "story-shot-added",
      {{"sessionId", *session},
       {"n", shot->n},
       {"image", (folder / pravik::capture::shot_file_name(shot->n)).string()},
       {"thumb", (folder / pravik::capture::shot_thumb_name(shot->n)).string()}});
  if (!wait_until(
          shell, "main",
          "document.querySelector('[data-guide=shot].done') && "
          "[...document.querySelectorAll('[data-testid=practice-added] img')].some(i => i.naturalWidth > 0)"))
    return 95;
  snap(shell, "main", out / "setup-5-dictate-captures.png");
  // The pill: the stack of what joined, its picture loaded.
  if (!wait_until(
          shell, kOverlay,
          "[...document.querySelectorAll('[data-testid=story-stack] img')].some(i => i.naturalWidth > 0) && "
          "document.querySelector('.story-count').innerText === '2'"))
    return 96;
  snap(shell, kOverlay, out / "pill-story-stack.png");
  // The page told the pointer watch where the stack is, so that hovering it opens the previews.
  bool zoned = false;
  for (int i = 0; i < 100 && !zoned; ++i) {
    auto zone = pravik::capture::story_hover_zone();
    zoned = zone && zone->width >= 20 && zone->height >= 20 && zone->x > 0;
    if (!zoned) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!zoned) return 103;
  const int plain = overlay_height(shell);
  (void)pravik::testing::send_page_event(kOverlay, "story-hover", {{"inside", true}});
  if (!wait_until(
          shell, kOverlay,
          "[...document.querySelectorAll('[data-testid=story-previews] img')].some(i => i.naturalWidth > 0)"))
    return 97;
  if (overlay_height(shell) != plain + 112) return 98;
  snap(shell, kOverlay, out / "pill-story-previews.png");
  screen_shot(out / "pill-story-previews-screen.png");
  (void)ask(shell, kOverlay, "(() => { document.querySelector('.story-thumb').click(); return true; })()");
  bool large = false;
  for (int i = 0; i < 100 && !large; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    large = pravik::capture::large_view_open().load() &&
            pravik::shell::run_on_main<bool>([shell] {
              return shell->is_visible("story_large").value_or(false);
            }).value_or(false);
  }
  if (!large) return 99;
  if (!wait_until(shell, "story_large",
                  "[...document.querySelectorAll('img')].some(i => i.naturalWidth > 0)"))
    return 100;
  snap(shell, "story_large", out / "story-large-from-pill.png");
  // The large view closes the previews: the pill is back to its plain size.
  if (overlay_height(shell) != plain) return 101;
  pravik::capture::close_large_view();
  return 42;
}

std::string main_button_click() {
  return "(() => { document.querySelector('[data-testid=setup-main]').click(); return true; })()";
}

// A window of the test's own with a text field, as the application the words go to.
struct EntryWindow {
  GtkWidget* window = nullptr;
  GtkWidget* entry = nullptr;
};

// The X window that holds the keyboard focus.
unsigned long x_focus() {
  auto r = pravik::shell::run_on_main<unsigned long>([] {
    Display* d = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
    Window w = 0;
    int revert = 0;
    XGetInputFocus(d, &w, &revert);
    return static_cast<unsigned long>(w);
  });
  return r.value_or(0);
}

// Runs the whole sequence; answers 42 when every check held, another code naming the first that
// failed.
int drive(Shell* shell, const fs::path& out, const fs::path& data) {
  if (!wait_until(shell, "main", "document.querySelector('.su-frame[data-step=welcome]')", 30)) return 50;
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
  snap(shell, "main", out / "setup-1-welcome.png");
  (void)ask(shell, "main", main_button_click());

  if (!wait_until(shell, "main",
                  "document.querySelector('.su-frame[data-step=permissions]') && "
                  "document.querySelector('[data-perm=microphone][data-state=allowed]') && "
                  "document.querySelector('[data-perm=accessibility][data-state=allowed]')"))
    return 51;
  snap(shell, "main", out / "setup-2-permissions.png");
  (void)ask(shell, "main", main_button_click());

  if (!wait_until(shell, "main", "document.querySelector('.su-frame[data-step=language]')")) return 52;
  snap(shell, "main", out / "setup-3-language.png");
  (void)ask(shell, "main", main_button_click());

  if (!wait_until(shell, "main",
                  "document.querySelector('.su-frame[data-step=model]') && "
                  "document.querySelector('.su-model.active[data-model=\"pravik-demo-en\"]')"))
    return 53;
  snap(shell, "main", out / "setup-4-model.png");
  (void)ask(shell, "main", main_button_click());

  if (!wait_until(shell, "main", "document.querySelector('.su-practice-pill[data-stage=tap]')")) return 54;
  snap(shell, "main", out / "setup-5-dictate-tap.png");

  // The practice counts only while the set-up's window holds the focus, as when the user presses
  // the shortcut there.
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->focus("main").ok(); });
  for (int i = 0; i < 50 && !pravik::startup::main_window_focused(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!pravik::startup::main_window_focused()) return 55;
  auto app = pravik::startup::dictation_app();
  if (!app) return 56;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  app->send_transcription_toggle("transcribe", "test");
  if (!wait_until(shell, "main", "document.querySelector('.su-practice-pill[data-stage=recording]')")) {
    std::fprintf(stderr, "practice armed %u, current %u, focused %d\n", app->practice_token.load(),
                 app->current_practice_token.load(), int(pravik::startup::main_window_focused()));
    return 57;
  }
  if (!wait_until(shell, kOverlay, "document.querySelector('.stage[data-shown=true][data-state=recording]')"))
    return 58;
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const fs::path speech = out / "practice-speech.wav";
  const std::string say = "espeak-ng -w '" + speech.string() + "' 'best country every cut take town'";
  const std::string play = "paplay '" + speech.string() + "'";
  if (std::system(say.c_str()) != 0) return 59;
  std::thread player([play] { (void)std::system(play.c_str()); });
  // Both meters follow the real levels: some bar stands well above the floor while the words play.
  const bool pill_moves = wait_until(
      shell, kOverlay,
      "[...document.querySelectorAll('.bar')].some(b => parseFloat(b.style.getPropertyValue('--h')) > 0.3)",
      5);
  const bool practice_moves = wait_until(shell, "main",
                                         "[...document.querySelectorAll('.su-bars span')].some(b => "
                                         "/scaleY\\(0\\.[3-9]|scaleY\\(1/.test(b.style.transform))",
                                         5);
  snap(shell, "main", out / "setup-5-dictate-recording.png");
  snap(shell, kOverlay, out / "pill-recording.png");
  screen_shot(out / "pill-recording-screen.png");
  player.join();
  if (int code = practice_captures(shell, out, data); code != 42) return code;
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  app->send_transcription_toggle("transcribe", "test");
  if (!wait_until(shell, "main", "document.querySelector('[data-testid=practice-text]')", 30)) return 60;
  // The result holds the words with the screenshot among them, still shown after the session went.
  if (!wait_until(shell, "main",
                  "[...document.querySelectorAll('[data-testid=practice-pieces] img')].some(i => "
                  "i.naturalWidth > 0)"))
    return 102;
  const std::string words =
      ask(shell, "main", "document.querySelector('[data-testid=practice-text]').innerText");
  snap(shell, "main", out / "setup-5-dictate-result.png");
  if (!pill_moves) return 61;
  if (!practice_moves) return 72;
  int heard = 0;
  for (const char* w : {"best", "country", "every", "cut", "take", "town"})
    if (words.find(w) != std::string::npos) ++heard;
  if (heard < 4) return 62;
  (void)ask(shell, "main", main_button_click());

  if (!wait_until(shell, "main", "document.querySelector('.su-frame[data-step=capture]')")) return 63;
  snap(shell, "main", out / "setup-6-capture.png");
  (void)ask(shell, "main", main_button_click());
  if (!wait_until(shell, "main", "document.querySelector('.su-frame[data-step=finish]')")) return 64;
  snap(shell, "main", out / "setup-7-finish.png");
  (void)ask(shell, "main", main_button_click());
  if (!wait_until(shell, "main", "document.querySelector('.sidebar')")) return 65;
  snap(shell, "main", out / "setup-done-frame.png");
  auto state = pravik::read_text_file(data / "setup-state");
  if (!state || *state != "ended") return 66;
  if (ask(shell, "main", "localStorage.getItem('pravik-onboarding-v1')") != "null") return 67;

  // The pill's other states, through the events the pipeline sends.
  pravik::overlay::show_recording_overlay("transcribing");
  if (!wait_until(shell, kOverlay,
                  "document.querySelector('.stage[data-shown=true][data-state=transcribing]')"))
    return 68;
  snap(shell, kOverlay, out / "pill-transcribing.png");
  (void)pravik::testing::send_page_event(kOverlay, "overlay-notice", nlohmann::json("micNotAllowed").dump());
  if (!wait_until(shell, kOverlay, "document.querySelector('.notice-button')")) return 69;
  snap(shell, kOverlay, out / "pill-notice-button.png");
  (void)pravik::testing::send_page_event(kOverlay, "overlay-notice", "nothingHeard");
  if (!wait_until(shell, kOverlay, "document.body.innerText.includes('Nothing was heard')")) return 70;
  snap(shell, kOverlay, out / "pill-notice.png");
  // Out of minutes: the pill grows its card with the two ways on, and takes it back after.
  const int before_card = overlay_height(shell);
  (void)pravik::testing::send_page_event(kOverlay, "overlay-notice", "minutesOut");
  if (!wait_until(
          shell, kOverlay,
          "document.querySelector('[data-testid=minutes-card]') && "
          "document.querySelector('[data-testid=minutes-card]').innerText.includes('Out of Pravik minutes')"))
    return 77;
  for (int i = 0; i < 30 && overlay_height(shell) <= before_card; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (overlay_height(shell) <= before_card) return 78;
  snap(shell, kOverlay, out / "pill-minutes-card.png");
  (void)pravik::testing::send_page_event(kOverlay, "overlay-notice", "nothingHeard");
  if (!wait_until(shell, kOverlay, "!document.querySelector('[data-testid=minutes-card]')")) return 79;
  // Live text while streaming, in the taller panel.
  pravik::overlay::show_recording_overlay("streaming");
  if (!wait_until(shell, kOverlay, "document.querySelector('.stage[data-shown=true][data-state=streaming]')"))
    return 73;
  (void)pravik::testing::send_page_event(
      kOverlay, "stream-text-event", {{"committed", "Best country every cut "}, {"tentative", "take town"}});
  if (!wait_until(shell, kOverlay, "document.body.innerText.includes('take town')")) return 74;
  snap(shell, kOverlay, out / "pill-streaming.png");
  // The minimal style on the right side: the narrow bar at the screen's right edge.
  (void)pravik::settings::set_overlay_style("minimal");
  pravik::overlay::save_pill_side({true, std::nullopt});
  pravik::overlay::show_recording_overlay("recording");
  if (!wait_until(shell, kOverlay, "document.querySelector('.stage[data-shown=true][data-side=right]')"))
    return 75;
  auto bar = pravik::shell::run_on_main<std::pair<int, int>>([shell] {
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(shell->native_window(kOverlay)), &width, &height);
    return std::pair{width, height};
  });
  snap(shell, kOverlay, out / "pill-right-bar.png");
  screen_shot(out / "pill-right-bar-screen.png");
  if (!bar || *bar != std::pair{86, 248}) return 76;
  (void)pravik::settings::set_overlay_style("live");
  pravik::overlay::save_pill_side({false, std::nullopt});
  pravik::overlay::hide_recording_overlay();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  auto hidden =
      pravik::shell::run_on_main<bool>([shell] { return !shell->is_visible(kOverlay).value_or(true); });
  if (!hidden || !*hidden) return 71;
  return 42;
}

// The focus check: a text field of another window holds the focus; the pill shows, takes level
// events and is clicked; the field still holds the focus and the pill never has it.
int check_focus(Shell* shell, const fs::path& out) {
  auto made = pravik::shell::run_on_main<EntryWindow*>([] {
    auto* e = new EntryWindow;
    e->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(e->window), "Notes");
    gtk_window_set_default_size(GTK_WINDOW(e->window), 500, 200);
    gtk_window_move(GTK_WINDOW(e->window), 100, 100);
    e->entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(e->window), e->entry);
    gtk_widget_show_all(e->window);
    gtk_window_present(GTK_WINDOW(e->window));
    gtk_widget_grab_focus(e->entry);
    return e;
  });
  if (!made || !*made) return 80;
  EntryWindow* e = *made;
  auto entry_xid = [e] {
    return pravik::shell::run_on_main<unsigned long>(
               [e] { return static_cast<unsigned long>(GDK_WINDOW_XID(gtk_widget_get_window(e->window))); })
        .value_or(1);
  };
  const unsigned long xid = entry_xid();
  for (int i = 0; i < 50 && x_focus() != xid; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (x_focus() != xid) return 81;

  pravik::overlay::show_recording_overlay("recording");
  if (!wait_until(shell, kOverlay, "document.querySelector('.stage[data-shown=true][data-state=recording]')"))
    return 82;
  for (int i = 0; i < 20; ++i) {
    nlohmann::json levels = nlohmann::json::array();
    for (int b = 0; b < 16; ++b) levels.push_back(0.05 * ((b + i) % 16));
    (void)pravik::testing::send_page_event(kOverlay, "mic-level", levels);
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
  // A click on the pill's card, as a user would press it.
  auto rect = pravik::shell::run_on_main<std::pair<int, int>>([shell] {
    GtkWidget* w = shell->native_window(kOverlay);
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(GTK_WINDOW(w), &x, &y);
    gtk_window_get_size(GTK_WINDOW(w), &width, &height);
    return std::pair{x + width / 2, y + height / 2};
  });
  if (!rect) return 83;
  const std::string click = "xdotool mousemove " + std::to_string(rect->first) + " " +
                            std::to_string(rect->second) + " sleep 0.3 click 1";
  (void)std::system(click.c_str());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  screen_shot(out / "pill-over-other-window.png");
  const bool entry_kept = x_focus() == xid;
  auto field = pravik::shell::run_on_main<bool>([e] { return gtk_widget_has_focus(e->entry) == TRUE; });
  auto pill_focused = pravik::shell::run_on_main<bool>(
      [shell] { return pravik::shell::panels::has_focus(*shell, kOverlay); });
  pravik::overlay::hide_recording_overlay();
  if (!entry_kept) return 84;
  if (!field || !*field) return 85;
  if (!pill_focused || *pill_focused) return 86;
  return 42;
}

}  // namespace

TEST(SetupAndPill, FirstRunPracticeAndPillStatesKeepTheFocusWhereTheTextGoes) {
  if (!pravik::config::AssetTable::compiled().find("/src/overlay/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  if (std::system("command -v paplay >/dev/null && command -v espeak-ng >/dev/null") != 0)
    PRAVIK_SKIP_UNLESS_CI("paplay or espeak-ng is missing");
  pravik::testing::TempDir home("setup-pill-view");
  const fs::path data = first_run_home(home);
  const fs::path out = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::in_child(
      [out, data] {
        pravik::startup::install_core_services();
        pravik::add_setup_step("drive the set-up and the pill",
                               [out, data](pravik::AppContext& app) -> pravik::Status {
                                 std::thread([shell = app.shell, out, data] {
                                   int code = drive(shell, out, data);
                                   if (code != 42) snap(shell, "main", out / "setup-failure.png");
                                   if (code == 42) code = check_focus(shell, out);
                                   shell->quit(code);
                                 }).detach();
                                 return {};
                               });
        pravik::CliArgs args;
        return pravik::run(args);
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42);
}
