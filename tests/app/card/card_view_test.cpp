// The finished-recording card in the real application on a virtual desktop (openbox, a private
// session bus): finishing an Instant take of a short MP4 opens the card window with its page; a copy
// with an xterm in front offers the guide's INDEX.md, with one of this program's windows in front
// the recording (read back with xclip); Delete then Undo on the page keeps every side file; reveal
// reaches a stand-in file manager on the bus. The desktop is drawn to card-*.png in the build folder
// for a person to look at.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/card/card.h"
#include "app/card/desktop.h"
#include "app/config/assets.h"
#include "app/recording/session.h"
#include "app/recording/video_settings.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

template <class F>
bool eventually(F&& f, std::chrono::seconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return f();
}

std::string output_of(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return "";
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

std::string quoted(const fs::path& p) {
  std::string out = "'";
  for (char c : p.string()) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string clipboard(const std::string& target) {
  return output_of("timeout 10 xclip -o -selection clipboard -t " + target + " 2>/dev/null");
}

void shoot(const std::string& name) {
  const fs::path png = fs::path(PRAVIK_BINARY_DIR) / name;
  std::this_thread::sleep_for(400ms);  // let the last change be painted
  (void)std::system(("xwd -root -silent | convert xwd:- png:" + png.string() + " 2>/dev/null").c_str());
}

std::string ask_window(pravik::shell::Shell* shell, const std::string& label, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([=] {
    shell->evaluate(label, script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(10s) != std::future_status::ready) return "";
  return future.get();
}

bool page_holds(pravik::shell::Shell* shell, const std::string& condition) {
  return eventually(
      [&] { return ask_window(shell, pravik::card::kCardLabel, "!!(" + condition + ")") == "true"; });
}

bool click(pravik::shell::Shell* shell, const std::string& text) {
  const std::string script =
      "(() => { const b = [...document.querySelectorAll('button')].find(b => b.innerText.trim()"
      ".startsWith(" +
      nlohmann::json(text).dump() + ")); if (!b) return false; b.click(); return true; })()";
  return eventually([&] { return ask_window(shell, pravik::card::kCardLabel, script) == "true"; });
}

bool visible(pravik::shell::Shell* shell, const std::string& label) {
  auto v = pravik::shell::run_on_main<bool>([=] {
    auto r = shell->is_visible(label);
    return r && *r;
  });
  return v && *v;
}

std::string active_class() {
  return output_of("xprop -id $(xprop -root _NET_ACTIVE_WINDOW | awk '{print $NF}') WM_CLASS 2>/dev/null");
}

// A stand-in file manager on the session bus: answers ShowItems and remembers what it was shown.
struct FileManagerStandIn {
  std::mutex m;
  std::vector<std::string> shown;
  std::atomic<bool> owned{false};
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;

  void start() {
    thread = std::thread([this] {
      context = g_main_context_new();
      g_main_context_push_thread_default(context);
      loop = g_main_loop_new(context, FALSE);
      static const char* xml =
          "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
          "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup' direction='in'/>"
          "</method></interface></node>";
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
      static const GDBusInterfaceVTable vtable = {
          [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
             GDBusMethodInvocation* call, gpointer self) {
            auto* me = static_cast<FileManagerStandIn*>(self);
            GVariantIter* it = nullptr;
            const gchar* startup = nullptr;
            g_variant_get(params, "(as&s)", &it, &startup);
            const gchar* uri = nullptr;
            {
              std::lock_guard l(me->m);
              while (g_variant_iter_next(it, "&s", &uri)) me->shown.push_back(uri);
            }
            g_variant_iter_free(it);
            g_dbus_method_invocation_return_value(call, nullptr);
          },
          nullptr,
          nullptr,
          {}};
      g_bus_own_name(
          G_BUS_TYPE_SESSION, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
          [](GDBusConnection* c, const gchar*, gpointer self) {
            auto* me = static_cast<FileManagerStandIn*>(self);
            GDBusNodeInfo* i = g_dbus_node_info_new_for_xml(xml, nullptr);
            g_dbus_connection_register_object(c, "/org/freedesktop/FileManager1", i->interfaces[0], &vtable,
                                              me, nullptr, nullptr);
            g_dbus_node_info_unref(i);
          },
          [](GDBusConnection*, const gchar*, gpointer self) {
            static_cast<FileManagerStandIn*>(self)->owned = true;
          },
          nullptr, this, nullptr);
      g_dbus_node_info_unref(info);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }
  void stop() {
    if (loop) g_main_loop_quit(loop);
    if (thread.joinable()) thread.join();
  }
};

}  // namespace

TEST(CardView, AFinishedTakeOpensTheCardAndItsActionsWork) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no recording pages in this build");
  pravik::testing::TempDir home("card-view");
  const fs::path data = pravik::testing::private_home(home);
  const fs::path videos = data / "videos";
  fs::create_directories(videos);
  const fs::path rec = videos / "Recording-2026-12-27-at-10.00.00.mp4";
  ASSERT_EQ(std::system(
                ("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=640x360:rate=30 -t 2 -pix_fmt yuv420p " +
                 quoted(rec))
                    .c_str()),
            0);
  // Side files a finished recording has once its transcript and guide are written.
  std::ofstream(rec.string() + ".events.json") << "{}";
  std::ofstream(rec.string() + ".edit.json") << "{}";
  const fs::path transcript = videos / "Recording-2026-12-27-at-10.00.00.transcript.txt";
  std::ofstream(transcript) << "[0:00.0] hello there\n";
  const fs::path guide = pravik::card::card_guide_dir(rec);
  fs::create_directories(guide);
  std::ofstream(guide / "INDEX.md") << "# The recording\n";
  const std::uint64_t bytes = fs::file_size(rec);

  int status = pravik::testing::run_main_window(
      "",
      [&](pravik::shell::Shell* shell) {
        FileManagerStandIn files;
        files.start();
        struct Stop {
          FileManagerStandIn& f;
          ~Stop() { f.stop(); }
        } stop{files};
        // The take was made the Instant way.
        auto d = pravik::card::card_desktop();
        d.take_instant = [] { return true; };
        pravik::card::set_card_desktop(d);
        auto hooks = pravik::recording::session_hooks();
        if (!hooks.finish_take) return 50;
        hooks.finish_take(rec, bytes, 2.0);
        if (!eventually([&] { return visible(shell, pravik::card::kCardLabel); })) return 51;
        if (!page_holds(shell, "document.querySelector('.vc-card .vc-primary')")) return 52;
        if (!page_holds(shell,
                        "document.body.innerText.includes('Show in folder') && "
                        "document.body.innerText.includes('Ctrl+C')"))
          return 53;
        shoot("card-open.png");
        pravik::testing::snapshot(shell, pravik::card::kCardLabel,
                                  fs::path(PRAVIK_BINARY_DIR) / "card-page.png");
        if (fs::exists(rec.string() + ".media/instant.txt") == false) return 54;

        // Copy with an xterm in front: the terminal gets the guide.
        pid_t term = -1;
        {
          const char* argv[] = {"xterm", "-geometry", "60x10+10+10", "-e", "sleep", "120", nullptr};
          if (::posix_spawnp(&term, "xterm", nullptr, nullptr, const_cast<char* const*>(argv), environ) != 0)
            return 59;
        }
        if (!eventually([] { return active_class().find("XTerm") != std::string::npos; })) return 60;
        if (!pravik::card::video_copy()) return 61;
        const std::string index_uri = pravik::card::file_uri(guide / "INDEX.md");
        if (!eventually([&] { return clipboard("text/uri-list").find(index_uri) != std::string::npos; })) {
          std::fprintf(stderr, "uri-list: %s\n", clipboard("text/uri-list").c_str());
          return 62;
        }
        const std::string targets = clipboard("TARGETS");
        if (targets.find("x-special/gnome-copied-files") == std::string::npos ||
            targets.find("UTF8_STRING") == std::string::npos)
          return 63;
        if (clipboard("UTF8_STRING").find("If you are an AI agent, read") == std::string::npos) return 64;
        ::kill(term, SIGTERM);
        ::waitpid(term, nullptr, 0);

        // With this program's own window in front the copy names the recording.
        (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
        if (!eventually([] { return active_class().find("XTerm") == std::string::npos; })) return 65;
        if (!pravik::card::video_copy()) return 66;
        const std::string rec_uri = pravik::card::file_uri(rec);
        if (!eventually([&] {
              const std::string list = clipboard("text/uri-list");
              return list.find(rec_uri) != std::string::npos && list.find("INDEX.md") == std::string::npos;
            }))
          return 67;

        // Reveal reaches the file manager on the bus.
        if (!eventually([&] { return files.owned.load(); })) return 70;
        if (!pravik::card::video_reveal()) return 71;
        if (!eventually([&] {
              std::lock_guard l(files.m);
              return files.shown.size() == 1 && files.shown[0] == rec_uri;
            }))
          return 72;

        // Delete on the page, then Undo within the five seconds: every file stays.
        pravik::card::show_video_card(*pravik::card::current_card());
        if (!page_holds(shell, "document.querySelector('.vc-more')")) return 80;
        if (!click(shell, "···")) return 81;
        if (!page_holds(shell, "document.querySelector('.vc-menu')")) return 79;
        pravik::testing::snapshot(shell, pravik::card::kCardLabel,
                                  fs::path(PRAVIK_BINARY_DIR) / "card-menu.png");
        if (!click(shell, "Delete recording")) return 82;
        if (!page_holds(shell, "document.body.innerText.includes('Gone for good in')")) return 83;
        pravik::testing::snapshot(shell, pravik::card::kCardLabel,
                                  fs::path(PRAVIK_BINARY_DIR) / "card-deleted.png");
        if (!click(shell, "Undo")) return 84;
        if (!page_holds(shell, "document.querySelector('.vc-primary')")) return 85;
        std::this_thread::sleep_for(6s);  // past the delete's own wait: nothing may go
        for (const auto& p :
             {rec, fs::path(rec.string() + ".events.json"), fs::path(rec.string() + ".edit.json"),
              fs::path(rec.string() + ".media/instant.txt"), transcript, guide / "INDEX.md"})
          if (!fs::exists(p)) {
            std::fprintf(stderr, "gone: %s\n", p.c_str());
            return 86;
          }
        if (!visible(shell, pravik::card::kCardLabel)) return 87;
        // Close hides the window and empties the card.
        if (!click(shell, "···") || !click(shell, "Close")) return 88;
        if (!eventually([&] { return !visible(shell, pravik::card::kCardLabel); })) return 89;
        if (pravik::card::current_card()) return 90;
        return 0;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(status, 0);
}

namespace {

// Where a card page's element is on the screen: its middle, or the point at a share of its width.
std::optional<std::pair<int, int>> on_screen(pravik::shell::Shell* shell, const std::string& selector,
                                             double share = 0.5) {
  const std::string rect =
      ask_window(shell, pravik::card::kCardLabel,
                 "(() => { const e = document.querySelector(" + nlohmann::json(selector).dump() +
                     "); if (!e) return null; const r = e.getBoundingClientRect(); "
                     "return [r.left, r.top, r.width, r.height]; })()");
  double l = 0, t = 0, w = 0, h = 0;
  if (std::sscanf(rect.c_str(), "[%lf,%lf,%lf,%lf]", &l, &t, &w, &h) != 4 || w <= 0) return std::nullopt;
  auto origin = pravik::shell::run_on_main<std::optional<std::pair<int, int>>>(
      [shell]() -> std::optional<std::pair<int, int>> {
        WebKitWebView* v = shell->web_view(pravik::card::kCardLabel);
        GdkWindow* win = v ? gtk_widget_get_window(GTK_WIDGET(v)) : nullptr;
        if (!win) return std::nullopt;
        int x = 0, y = 0;
        gdk_window_get_origin(win, &x, &y);
        return std::pair{x, y};
      });
  if (!origin || !*origin) return std::nullopt;
  return std::pair{(*origin)->first + int(l + w * share), (*origin)->second + int(t + h / 2)};
}

bool pointer_to(const std::pair<int, int>& at, bool click = false) {
  return std::system(("xdotool mousemove " + std::to_string(at.first) + " " + std::to_string(at.second) +
                      (click ? " click 1" : ""))
                         .c_str()) == 0;
}

// The video's clock and what the preview's time line says, read together.
struct Clock {
  double time = -1;
  bool paused = true;
  std::string shown;
};
Clock clock_of(pravik::shell::Shell* shell) {
  const std::string got = ask_window(
      shell, pravik::card::kCardLabel,
      "(() => { const v = document.querySelector('.vc-preview video'); if (!v) return null; return {t: "
      "v.currentTime, p: v.paused, s: document.querySelector('.vc-time').innerText.replace(/\\s+/g, ' ')}; "
      "})()");
  auto j = nlohmann::json::parse(got, nullptr, false);
  if (!j.is_object()) return {};
  return {j.value("t", -1.0), j.value("p", true), j.value("s", std::string())};
}

void make_recording(const fs::path& rec, int seconds) {
  // A recording as a finished take is: H.264 pictures and AAC sound, the index at the front.
  ASSERT_EQ(std::system(("ffmpeg -loglevel error -y -f lavfi -i testsrc=size=1280x720:rate=30 -f lavfi -i "
                         "sine=frequency=440:sample_rate=48000 -t " +
                         std::to_string(seconds) +
                         " -c:v libx264 -pix_fmt yuv420p -c:a aac -movflags +faststart " + quoted(rec))
                            .c_str()),
            0);
}

}  // namespace

// The preview in the real program with the real pointer: over it the video plays and its time runs
// past 0:02; a click pauses it and the clock stands; a press on its bar seeks there; the next
// card, for another recording, plays as well. The desktop is drawn to card-playing.png.
TEST(CardView, ThePreviewPlaysPausesAndSeeksUnderThePointer) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no recording pages in this build");
  pravik::testing::TempDir home("card-play");
  const fs::path data = pravik::testing::private_home(home);
  const fs::path videos = data / "videos";
  fs::create_directories(videos);
  const fs::path first = videos / "Recording-2026-12-27-at-11.00.00.mp4";
  const fs::path second = videos / "Recording-2026-12-27-at-11.05.00.mp4";
  make_recording(first, 8);
  make_recording(second, 6);
  int status = pravik::testing::run_main_window(
      "",
      [&](pravik::shell::Shell* shell) {
        auto d = pravik::card::card_desktop();
        d.take_instant = [] { return true; };
        pravik::card::set_card_desktop(d);
        auto hooks = pravik::recording::session_hooks();
        if (!hooks.finish_take) return 50;
        hooks.finish_take(first, fs::file_size(first), 8.0);
        if (!eventually([&] { return visible(shell, pravik::card::kCardLabel); })) return 51;
        if (!page_holds(shell, "document.querySelector('.vc-preview video')?.readyState >= 2")) return 52;
        // Read from the program's media server in parts, not fetched whole into a blob first.
        if (!page_holds(shell,
                        "document.querySelector('.vc-preview video').src.startsWith('http://127.0.0.1:')"))
          return 59;
        (void)pointer_to({0, 0});
        auto middle = on_screen(shell, ".vc-preview");
        if (!middle || !pointer_to(*middle)) return 53;
        Clock c;
        if (!eventually([&] {
              c = clock_of(shell);
              return !c.paused && c.time > 2.1 && c.shown.find("0:02 / 0:08") != std::string::npos;
            })) {
          std::fprintf(stderr, "the preview stood at %.2f s (%s), showing \"%s\"\n", c.time,
                       c.paused ? "paused" : "playing", c.shown.c_str());
          return 54;
        }
        shoot("card-playing.png");
        pravik::testing::snapshot(shell, pravik::card::kCardLabel,
                                  fs::path(PRAVIK_BINARY_DIR) / "card-playing-page.png");

        // A click pauses it where it is; the clock stands.
        if (!pointer_to(*middle, true)) return 55;
        if (!eventually([&] { return clock_of(shell).paused; })) return 56;
        const double stood = clock_of(shell).time;
        std::this_thread::sleep_for(1s);
        if (clock_of(shell).time != stood) return 57;

        // A press three quarters along the bar seeks to 0:06 of 0:08.
        auto along = on_screen(shell, ".vc-progress", 0.75);
        if (!along || !pointer_to(*along, true)) return 58;
        if (!eventually([&] {
              c = clock_of(shell);
              return c.time > 5.7 && c.time < 6.5 && c.shown.find("0:06 / 0:08") != std::string::npos;
            })) {
          std::fprintf(stderr, "after the seek: %.2f s, showing \"%s\"\n", c.time, c.shown.c_str());
          return 59;
        }

        // Away and back: a later card, of another recording, plays too.
        (void)pointer_to({0, 0});
        hooks.finish_take(second, fs::file_size(second), 6.0);
        if (!page_holds(shell, "document.body.innerText.includes('0:06')")) return 60;
        if (!page_holds(shell, "document.querySelector('.vc-preview video')?.readyState >= 2")) return 61;
        middle = on_screen(shell, ".vc-preview");
        if (!middle || !pointer_to(*middle)) return 62;
        if (!eventually([&] {
              c = clock_of(shell);
              return !c.paused && c.time > 1.1 && c.shown.find("/ 0:06") != std::string::npos;
            })) {
          std::fprintf(stderr, "the second card stood at %.2f s, showing \"%s\"\n", c.time, c.shown.c_str());
          return 63;
        }
        return 0;
      },
      std::chrono::seconds(240));
  EXPECT_EQ(status, 0);
}
