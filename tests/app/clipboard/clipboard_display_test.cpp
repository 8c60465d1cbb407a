// The clipboard history in the real application on a virtual display with a window manager: xclip
// copies a text, a link, a PNG and a file list, and each is filed once with its kind; the paste
// panel opens by its key (XTest), a search narrows it, and the picked clip is pasted into a GTK
// text field of another program. The panel and the main window's Clipboard view are drawn to
// clipboard-panel.png and clipboard-view.png in the build folder for a person to look at.
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/clipboard/linux_desktop.h"
#include "app/clipboard/payload.h"
#include "app/clipboard/service.h"
#include "app/clipboard/store.h"
#include "app/commands/events.h"
#include "app/config/assets.h"
#include "app/paste/paste.h"
#include "app/setup/setup.h"
#include "platform/front_app/front_app.h"
#include "platform/x11/keyboard.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/page_event.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/words_picture.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using pravik::testing::wait_until;

using pravik::testing::ask_page;

pid_t spawn(const std::vector<std::string>& argv, const std::string& stdin_file = "") {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (!stdin_file.empty()) posix_spawn_file_actions_addopen(&fa, 0, stdin_file.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int r = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  return r == 0 ? pid : -1;
}

// xclip serves the clipboard from a child of its own until another program takes it over.
bool copy_with_xclip(const fs::path& input, const std::string& target) {
  std::vector<std::string> argv{"xclip", "-selection", "clipboard", "-i", input.string()};
  if (!target.empty()) argv.insert(argv.end(), {"-t", target});
  pid_t pid = spawn(argv);
  if (pid < 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

[[maybe_unused]] void screen_shot(const fs::path& png) {
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const std::string cmd = "import -window root '" + png.string() + "' 2>/dev/null";
  (void)std::system(cmd.c_str());
}

std::string ask_panel(pravik::shell::Shell* shell, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([shell, script, answer] {
    shell->evaluate(pravik::clipboard::kPanelLabel, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

// The paste panel's key, Super+Shift+V, pressed and let go as a user does.
void press_panel_key(pravik::x11::XTestKeyboard& keys) {
  const unsigned long chord[] = {0xffeb, 0xffe1, 0x76};  // Super_L, Shift_L, v
  for (unsigned long k : chord) (void)keys.press(k);
  for (auto k = std::rbegin(chord); k != std::rend(chord); ++k) (void)keys.release(*k);
}

std::vector<pravik::clipboard::Clip> clips() {
  auto s = pravik::clipboard::clipboard_service();
  if (!s) return {};
  auto all = s->store().list_clips("", std::nullopt, std::nullopt);
  return all ? *all : std::vector<pravik::clipboard::Clip>{};
}

std::string read(const fs::path& p) {
  std::ifstream f(p);
  return std::string((std::istreambuf_iterator<char>(f)), {});
}

void draw_window(pravik::shell::Shell* shell, const std::string& label, const fs::path& png) {
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  auto drawn = std::make_shared<std::promise<bool>>();
  (void)pravik::shell::run_on_main<bool>([shell, label, png, drawn] {
    shell->snapshot(label, [png, drawn](cairo_surface_t* s) {
      drawn->set_value(s && cairo_surface_write_to_png(s, png.c_str()) == CAIRO_STATUS_SUCCESS);
    });
    return true;
  });
  (void)drawn->get_future().wait_for(std::chrono::seconds(10));
}

// The steps, run beside the application; the answer is the child's exit status.
int steps(pravik::shell::Shell* shell, const fs::path& work) {
  using pravik::clipboard::ClipKind;
  // 1. Four copies by another program, each filed once with its kind.
  const fs::path text = work / "text.txt", link = work / "link.txt", list = work / "list.txt";
  std::ofstream(text) << "Remember the milk and the eggs";
  std::ofstream(link) << "https://example.org/clipboard-test";
  const fs::path doc1 = work / "Report 2026.pdf", doc2 = work / "notes.txt";
  std::ofstream(doc1) << "pdf";
  std::ofstream(doc2) << "notes";
  std::ofstream(list) << pravik::clipboard::file_uri(doc1.string()) << "\r\n"
                      << pravik::clipboard::file_uri(doc2.string()) << "\r\n";
  // A picture with words in it, which the text reader should find.
  const fs::path png = work / "words.png";
  if (!pravik::testing::write_words_picture(png, "QUARTERLY PLAN"))
    return 50;  // as a copy whose file is missing
  const std::vector<std::tuple<fs::path, std::string, ClipKind>> copies{
      {text, "", ClipKind::text},
      {link, "", ClipKind::link},
      {png, "image/png", ClipKind::image},
      {list, "text/uri-list", ClipKind::files}};
  std::size_t want = 0;
  for (const auto& [file, target, kind] : copies) {
    if (!fs::exists(file)) return 50;
    if (!copy_with_xclip(file, target)) return 51;
    ++want;
    if (!wait_until([&] { return clips().size() >= want; })) return 52;
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    auto now = clips();
    if (now.size() != want) return 53;  // filed more than once
    if (now.front().kind != kind) return 54;
  }
  auto filed = clips();
  if (filed[3].text != "Remember the milk and the eggs") return 55;
  if (filed[0].file_paths != std::vector<std::string>{doc1.string(), doc2.string()}) return 56;
  if (!filed[1].image_path || !fs::exists(*filed[1].image_path) || !filed[1].thumb_path) return 57;
  if (filed[1].text.find("QUARTERLY") == std::string::npos) return 58;  // the words in the picture

  // 2. The paste target takes the keyboard; the panel's key opens the panel over it.
  const fs::path typed = work / "typed.txt";
  pid_t target = spawn({PRAVIK_PASTE_TARGET, typed.string()});
  if (target < 0) return 60;
  struct Stop {
    pid_t pid;
    ~Stop() { end(); }
    void end() {
      if (pid <= 0) return;
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  } stop{target};
  if (!wait_until([&] { return fs::exists(typed.string() + ".ready"); })) return 61;
  auto keys = pravik::x11::XTestKeyboard::open();
  if (!keys) return 62;
  if (!wait_until([&] { return (*keys)->active_window().find("Paste target") != std::string::npos; }))
    return 63;
  // The panel's page must have loaded once before it can be searched: open and close it first.
  press_panel_key(**keys);
  if (!wait_until([] { return pravik::clipboard::paste_panel_visible(); })) return 64;
  if (!wait_until([&] {
        return ask_panel(shell, "document.querySelectorAll('[data-testid=clip-row]').length") == "4";
      }))
    return 65;
  // The window manager names the panel active a moment before the keyboard moves there; typed keys
  // go where the X input focus is.
  auto front = pravik::platform::front_app::open_x11();
  if (!front) return 66;
  if (!wait_until([&] {
        return (*keys)->active_window().find("Clipboard") != std::string::npos &&
               front->focused_pid() == static_cast<int32_t>(::getpid());
      }))
    return 66;

  // 3. A search narrows the list to the link.
  if (!wait_until([&] {
        return ask_panel(shell, "document.activeElement?.dataset?.testid ?? ''") == "\"clip-search\"";
      }))
    return 67;
  // Synthetic keys can be lost by a loaded X server; the search field's own value says whether
  // they all arrived, and a short field is typed again from empty.
  const auto search_value = [&] { return ask_panel(shell, "document.activeElement?.value ?? ''"); };
  for (int attempt = 0; attempt < 3; ++attempt) {
    (void)(*keys)->type_text("example.org");
    if (wait_until([&] { return search_value() == "\"example.org\""; }, std::chrono::seconds(10))) break;
    std::fprintf(stderr, "The search field holds %s after typing; typing again\n", search_value().c_str());
    (void)ask_panel(shell,
                    "(() => { const e = document.activeElement; const set = Object.getOwnPropertyDescriptor("
                    "HTMLInputElement.prototype, 'value').set; set.call(e, ''); "
                    "e.dispatchEvent(new Event('input', {bubbles: true})); return 1; })()");
  }
  if (!wait_until([&] {
        return ask_panel(shell,
                         "[...document.querySelectorAll('[data-testid=clip-row]')].map(r => r.innerText)"
                         ".join('|').includes('example.org') && "
                         "document.querySelectorAll('[data-testid=clip-row]').length === 1") == "true";
      }))
    return 68;
  draw_window(shell, pravik::clipboard::kPanelLabel, fs::path(PRAVIK_BINARY_DIR) / "clipboard-panel.png");

  // 4. Enter pastes it into the field that had the keyboard.
  (void)(*keys)->press(0xff0d);
  (void)(*keys)->release(0xff0d);
  if (!wait_until([&] { return read(typed) == "https://example.org/clipboard-test"; })) {
    std::fprintf(stderr, "The paste target holds: \"%s\"; the front window is %s\n", read(typed).c_str(),
                 (*keys)->active_window().c_str());
    for (const auto& c : clips())
      if (c.kind == ClipKind::link && c.paste_count == 1) return 74;  // pasted, but the keys went astray
    return 70;
  }
  if (pravik::clipboard::paste_panel_visible()) return 71;
  if (clips().size() != 4) return 72;  // the paste's own clipboard write is not filed again
  // The clip's paste was counted.
  if (!wait_until([] {
        for (const auto& c : clips())
          if (c.kind == ClipKind::link) return c.paste_count == 1;
        return false;
      }))
    return 73;

  // 4b. A second paste asked for while the first still waits for the window in front: only the later
  // clip is pasted, once, and the first is not counted.
  std::int64_t link_id = 0, text_id = 0;
  for (const auto& c : clips()) {
    if (c.kind == ClipKind::link) link_id = c.id;
    if (c.kind == ClipKind::text) text_id = c.id;
  }
  {
    auto service = pravik::clipboard::clipboard_service();
    if (!service || !link_id || !text_id) return 79;
    // The first from a worker, as the panel's command runs; the second, from the main thread, as
    // soon as the first is on the clipboard, well within the first's wait for the window in front.
    const auto offered = pravik::paste::last_own_change_count().load();
    auto first = std::async(std::launch::async, [&] { return service->paste(link_id, false).ok(); });
    const auto asked = std::chrono::steady_clock::now();
    while (pravik::paste::last_own_change_count().load() == offered) {
      if (std::chrono::steady_clock::now() - asked > std::chrono::seconds(30)) return 79;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!pravik::shell::run_on_main<bool>([&] {
           return service->paste(text_id, false).ok();
         }).value_or(false))
      return 79;
    if (!first.get()) return 79;
  }
  const std::string both = "https://example.org/clipboard-testRemember the milk and the eggs";
  if (!wait_until([&] { return read(typed) == both; })) {
    std::fprintf(stderr, "After two pastes the target holds: \"%s\"\n", read(typed).c_str());
    return 69;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // no late paste of the first
  if (read(typed) != both) return 69;
  for (const auto& c : clips())
    if ((c.kind == ClipKind::link && c.paste_count != 1) || (c.kind == ClipKind::text && c.paste_count != 1))
      return 69;

  // 5. A dictation's paste files its text once, as a dictation, and none of the paste's own
  // clipboard writes.
  // On the main thread, as the dictation pastes: the paste works GTK's clipboard.
  if (!pravik::shell::run_on_main<bool>([] { return pravik::paste::paste(" Dictated hello").ok(); },
                                        std::chrono::seconds(20))
           .value_or(false))
    return 75;
  if (!wait_until([&] { return read(typed) == both + " Dictated hello"; })) return 76;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  {
    auto now = clips();
    if (now.size() != 5) return 77;
    if (now.front().kind != ClipKind::dictation || now.front().text != "Dictated hello") return 78;
  }

  // 6. The main window's Clipboard view lists the same clips.
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
  (void)pravik::testing::send_page_event("main", "shell-go", {{"route", "clipboard"}, {"item", nullptr}});
  if (!wait_until([&] {
        return ask_page(shell,
                        "document.querySelectorAll('.clipboard-view [data-testid=clip-row]').length") == "5";
      }))
    return 80;
  pravik::testing::snapshot(shell, fs::path(PRAVIK_BINARY_DIR) / "clipboard-view.png");

  // 7. While the set-up is open and in front a copy is its practice and is not kept; once the
  // set-up is closed the next copy is filed again.
  pravik::setup::setup_open().store(true);
  struct Close {
    ~Close() { pravik::setup::setup_open().store(false); }
  } close;
  stop.end();  // the paste target gives the keyboard back, and the main window takes it
  (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
  if (!wait_until([] { return pravik::setup::is_frontmost_app(); })) return 90;
  const fs::path practice = work / "practice.txt", after = work / "after.txt";
  std::ofstream(practice) << "Practice copy";
  std::ofstream(after) << "Copied after the set-up";
  if (!copy_with_xclip(practice, "")) return 91;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  if (clips().size() != 5) return 92;
  pravik::setup::setup_open().store(false);
  if (!copy_with_xclip(after, "")) return 93;
  if (!wait_until([&] { return clips().size() == 6; })) return 94;
  if (clips().front().text != "Copied after the set-up") return 95;

#ifdef PRAVIK_FFMPEG
  // 8. A copied video is filed with its first frame, drawn by the recorder program, and the panel
  // shows that frame.
  const fs::path film = work / "Recording-test.mp4", film_list = work / "film.txt";
  const std::string make =
      std::string(PRAVIK_FFMPEG) +
      " -loglevel error -f lavfi -i testsrc=size=320x240:rate=10 -t 2 -pix_fmt yuv420p '" + film.string() +
      "'";
  if (std::system(make.c_str()) != 0) return 96;
  std::ofstream(film_list) << pravik::clipboard::file_uri(film.string()) << "\r\n";
  if (!copy_with_xclip(film_list, "text/uri-list")) return 97;
  if (!wait_until([&] { return clips().size() == 7; }, std::chrono::seconds(90))) return 98;
  const auto video = clips().front();
  if (video.kind != ClipKind::video) return 99;
  if (!video.thumb_path || !fs::exists(*video.thumb_path) || !video.image_path) return 100;
  // The main window's Clipboard view shows the frame in the video's row.
  if (!wait_until([&] {
        return ask_page(
                   shell,
                   "[...document.querySelectorAll('.clipboard-view [data-testid=clip-row] img.clip-thumb')]"
                   ".some(i => i.naturalWidth > 0 && i.closest('[data-testid=clip-row]').innerText"
                   ".includes('Recording-test'))") == "true";
      }))
    return 101;
  pravik::testing::snapshot(shell, fs::path(PRAVIK_BINARY_DIR) / "clipboard-view-video.png");
  // The paste panel over the main window, as the screen shows it.
  press_panel_key(**keys);
  if (!wait_until([] { return pravik::clipboard::paste_panel_visible(); })) return 102;
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  screen_shot(fs::path(PRAVIK_BINARY_DIR) / "clipboard-panel-screen.png");
#endif
  return 42;
}

}  // namespace

TEST(ClipboardDisplay, CopiesAreFiledAndThePanelPastesOne) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/clipboard/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no clipboard page in this build");
  pravik::testing::TempDir home("clipboard-display");
  const fs::path data = pravik::testing::private_home(home);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  const fs::path work = home.path() / "work";
  fs::create_directories(work);
  // No view is opened first: the steps open the paste panel, then the main window themselves.
  int status = pravik::testing::run_main_window(
      "", [work](pravik::shell::Shell* shell) { return steps(shell, work); }, std::chrono::seconds(300));
  EXPECT_EQ(status, 42)
      << "5x: copies not filed as expected; 6x: the panel did not open or take the keyboard; "
         "68: the search did not narrow; 7x: the paste did not arrive; 69: two quick pastes pasted "
         "the first or twice; 80: the view; "
         "44: the page never came up; -1: hung";
}

namespace {

// The main window's frame and the work area of the monitor it is on, read on the main thread:
// {top, bottom, work-area top, work-area bottom}; empty when it is not shown.
std::vector<int> main_frame_and_area(pravik::shell::Shell* shell) {
  auto got = pravik::shell::run_on_main<std::vector<int>>([shell]() -> std::vector<int> {
    GtkWidget* w = shell->native_window("main");
    if (!w || !gtk_widget_get_visible(w)) return {};
    GdkWindow* g = gtk_widget_get_window(w);
    if (!g) return {};
    GdkRectangle frame{}, area{};
    gdk_window_get_frame_extents(g, &frame);
    GdkMonitor* m = gdk_display_get_monitor_at_window(gdk_display_get_default(), g);
    if (!m) return {};
    gdk_monitor_get_workarea(m, &area);
    return {frame.y, frame.y + frame.height, area.y, area.y + area.height};
  });
  return got ? *got : std::vector<int>{};
}

}  // namespace

// A main window left with its bottom past the screen's edge and closed comes back inside the work
// area when the paste panel's "Show in Pravik" shows a dictation in it, as from every other way of
// showing it.
TEST(ClipboardDisplay, ShowInPravikBringsTheMainWindowBackInsideTheWorkArea) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/clipboard/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no clipboard page in this build");
  pravik::testing::TempDir home("clipboard-show");
  const fs::path data = pravik::testing::private_home(home);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  {
    pravik::clipboard::ClipStore store(data);
    ASSERT_TRUE(store.prepare().ok());
    pravik::clipboard::NewClip c;
    c.kind = pravik::clipboard::ClipKind::dictation;
    c.text = "Dictated a moment ago";
    c.copied_at = std::time(nullptr);
    c.content_key = "dictated";
    ASSERT_TRUE(store.add(c).ok());
  }
  int status = pravik::testing::run_main_window(
      "",
      [](pravik::shell::Shell* shell) -> int {
        // Left where a window manager may leave it: its bottom below the screen's edge.
        // Moved from outside the program, as a user or the window manager would; a title of its own for
        // the moment names it.
        (void)pravik::shell::run_on_main<bool>([shell] {
          GtkWidget* w = shell->native_window("main");
          if (w) gtk_window_set_title(GTK_WINDOW(w), "Pravik main window under test");
          return w != nullptr;
        });
        if (std::system(
                "id=$(timeout 30 xdotool search --sync --name '^Pravik main window under test$' | head -n 1) "
                "&& "
                "xdotool windowsize --sync \"$id\" 1000 866 && xdotool windowmove --sync \"$id\" 10 238") !=
            0)
          return 60;
        std::vector<int> left;
        if (!wait_until([&] {
              left = main_frame_and_area(shell);
              return left.size() == 4 && left[1] > left[3];
            })) {
          std::fprintf(stderr, "the window stood at %s\n", nlohmann::json(left).dump().c_str());
          return 60;
        }
        (void)pravik::shell::run_on_main<bool>([shell] { return shell->hide("main").ok(); });
        if (!wait_until([&] { return main_frame_and_area(shell).empty(); })) return 61;
        auto keys = pravik::x11::XTestKeyboard::open();
        if (!keys) return 62;
        press_panel_key(**keys);
        if (!wait_until([] { return pravik::clipboard::paste_panel_visible(); })) return 63;
        if (!wait_until([&] {
              return ask_panel(shell,
                               "(() => { const b = [...document.querySelectorAll('button')].find(b => "
                               "b.innerText === 'Show in Pravik'); if (b) b.click(); return !!b; })()") ==
                     "true";
            }))
          return 64;
        std::vector<int> f;
        if (!wait_until([&] {
              f = main_frame_and_area(shell);
              return f.size() == 4;
            }))
          return 65;
        std::this_thread::sleep_for(std::chrono::milliseconds(500));  // where the window manager put it
        f = main_frame_and_area(shell);
        std::fprintf(stderr, "shown again: top %d, bottom %d in a work area from %d to %d\n", f[0], f[1],
                     f[2], f[3]);
        if (f[0] < f[2] || f[1] > f[3]) return 66;
        return 42;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(status, 42) << "60, 61: the window could not be set up; 62 to 65: the panel did not show it; "
                           "66: it came back past the work area; 44: the page never came up; -1: hung";
}
