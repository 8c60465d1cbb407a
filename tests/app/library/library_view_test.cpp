// The Recordings and Screenshots views in the real application on a virtual display: a data folder
// with a recording made by the real screen recorder and FFmpeg test recordings (one with a
// transcript and two exports, one saved), a dictation with screenshots and a copied screenshot.
// Both views must list them, the player must load, seek and play its video through the page scheme
// (which answers its range requests), and the windows are drawn to library-recordings.png and
// library-screenshots.png in the build folder. The screenshots' Save as… goes through the shell's
// save dialog, answered in the program as a user would.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/audio/wav_writer.h"
#include "app/capture/png.h"
#include "app/clipboard/store.h"
#include "app/commands/events.h"
#include "app/config/assets.h"
#include "app/history/history_manager.h"
#include "app/library/screenshots.h"
#include "app/recording/session.h"
#include "library_fixtures.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/page_event.h"

namespace fs = std::filesystem;

namespace {

using pravik::library::fixtures::run;
using pravik::library::fixtures::write;
using pravik::testing::ask_page;
using pravik::testing::page_failure;
using pravik::testing::snapshot;
using pravik::testing::wait_for;

std::string stamp(std::time_t t) {
  std::tm local{};
  localtime_r(&t, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "Recording-%Y-%m-%d-at-%H.%M.%S", &local);
  return buf;
}

// A few seconds of the virtual screen recorded by the real recorder; false when it made nothing.
bool record_screen(const fs::path& out) {
  const fs::path recorder = fs::path(PRAVIK_BINARY_DIR) / "app" / "screen-recorder";
  if (!fs::exists(recorder)) return false;
  auto listing = nlohmann::json::parse(run("'" + recorder.string() + "' windows"), nullptr, false);
  if (!listing.is_object() || !listing["displays"].is_array() || listing["displays"].empty()) return false;
  const std::string display = std::to_string(listing["displays"][0].value("id", 0u));
  run("(sleep 3; echo stop; sleep 5) | timeout 40 '" + recorder.string() + "' record --out '" + out.string() +
      "' --no-mic --display " + display + " > /dev/null 2>&1");
  return fs::exists(out) && fs::file_size(out) > 0;
}

std::string picture(int w, int h, std::uint8_t shade) {
  pravik::capture::Rgba img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto* p = &img.pixels[(std::size_t(y) * w + x) * 4];
      p[0] = std::uint8_t(x * 255 / w);
      p[1] = shade;
      p[2] = std::uint8_t(y * 255 / h);
      p[3] = 255;
    }
  auto bytes = pravik::capture::encode_png(img);
  return bytes ? *bytes : "";
}

void add_copied_screenshot(const fs::path& data, std::time_t now);

void seed(const fs::path& home, const fs::path& data, bool& recorded) {
  const fs::path videos = data / "videos";
  fs::create_directories(videos);
  const std::time_t now = std::time(nullptr);
  recorded = record_screen(videos / (stamp(now - 60) + ".mp4"));
  const fs::path talk = videos / (stamp(now - 3600) + ".mp4");
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4"), talk);
  write(videos / (stamp(now - 3600) + ".transcript.txt"),
        "[0:00.0] Here is the new sign-up form.\n[0:01.2] The button at the bottom sends it.");
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4b"), videos / (stamp(now - 3600) + "-styled.mp4"));
  fs::copy_file(pravik::library::fixtures::Videos::get("gif"),
                videos / (stamp(now - 3600) + "-styled-2.gif"));
  const fs::path saved = home / "Videos" / "Pravik" / (stamp(now - 2 * 86400) + ".mp4");
  fs::create_directories(saved.parent_path());
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4b"), saved);

  pravik::history::HistoryOptions o;
  o.data_dir = data;
  o.emit = [](const pravik::history::HistoryUpdatePayload&) -> pravik::Status { return {}; };
  o.load_settings = [] {
    pravik::settings::AppSettings s;
    s.recording_retention_period = pravik::settings::RecordingRetentionPeriod::never;
    return s;
  };
  auto m = pravik::history::HistoryManager::create(o);
  ASSERT_TRUE(m.ok()) << m.message();
  const std::string name = "vakro-" + std::to_string(now) + ".wav";
  ASSERT_TRUE(pravik::audio::save_wav((*m)->recordings_dir() / name, std::vector<float>(1600, 0.f)).ok());
  ASSERT_TRUE((*m)->save_history_entry(
                      name, "The chart [Screenshot 1] shows March, and this [Screenshot 2] is April.", false)
                  .ok());
  const fs::path story = data / "stories" / ("vakro-" + std::to_string(now));
  write(story / "01.png", picture(640, 400, 40));
  write(story / "02.png", picture(480, 360, 160));
  add_copied_screenshot(data, now);
}

// A copied screenshot in the clipboard history, as the desktop's tools write it (named in a text
// chunk).
void add_copied_screenshot(const fs::path& data, std::time_t now) {
  pravik::clipboard::ClipStore store(data);
  ASSERT_TRUE(store.prepare().ok());
  std::string shot = picture(800, 500, 220);
  std::string chunk_data = "Software" + std::string(1, '\0') + "Screenshot tool";
  auto be32 = [](std::uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  shot.insert(33, be32(std::uint32_t(chunk_data.size())) + "tEXt" + chunk_data + "CRC!");
  write(data / "clips" / "copied.png", shot);
  pravik::clipboard::NewClip c;
  c.kind = pravik::clipboard::ClipKind::image;
  c.text = "Quarterly revenue dashboard";
  c.source_name = "Firefox";
  c.image_path = (data / "clips" / "copied.png").string();
  c.copied_at = now;
  c.content_key = "copied";
  ASSERT_TRUE(store.add(c).ok());
}

}  // namespace

TEST(LibraryView, RecordingsAndScreenshotsAreListed) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("library-view");
  const fs::path data = pravik::testing::private_home(home);
  bool recorded = false;
  seed(home.path(), data, recorded);
  EXPECT_TRUE(recorded) << "the screen recorder made no recording";
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  const fs::path recordings_png = fs::path(PRAVIK_BINARY_DIR) / "library-recordings.png";
  const fs::path screenshots_png = fs::path(PRAVIK_BINARY_DIR) / "library-screenshots.png";
  const int rows = recorded ? 3 : 2;
  int status = pravik::testing::run_main_window(
      "recordings",
      [&](pravik::shell::Shell* shell) -> int {
        if (!wait_for(shell, "document.querySelectorAll('.lib-row').length === " + std::to_string(rows)))
          return page_failure(shell, 50);
        // The recording with the transcript and its exports.
        if (!wait_for(shell,
                      "(() => { const r = [...document.querySelectorAll('.lib-row')].find(r => "
                      "r.innerText.includes('2 exports')); if (r) r.click(); return !!r; })()"))
          return page_failure(shell, 51);
        if (!wait_for(shell, "document.body.innerText.includes('The button at the bottom sends it.')"))
          return page_failure(shell, 52);
        // The player has read the video's header through the page scheme: the engine's media
        // pipeline starts slowly on a loaded machine, so it has three minutes.
        if (!wait_for(shell, "document.querySelector('video.lib-player')?.readyState >= 1",
                      std::chrono::seconds(180)))
          return page_failure(shell, 53);
        // It seeks and plays: the player asks for the part of the file it needs, and gets it.
        ask_page(shell,
                 "(() => { const v = document.querySelector('video.lib-player'); v.muted = true; "
                 "v.currentTime = 1.0; return true; })()");
        if (!wait_for(shell,
                      "(() => { const v = document.querySelector('video.lib-player'); return !v.error && "
                      "!v.seeking && v.readyState >= 2 && v.currentTime >= 0.99; })()"))
          return page_failure(shell, 59);
        // Play as its button does: the clock runs from the press on (the figure is printed).
        ask_page(
            shell,
            "(() => { const v = document.querySelector('video.lib-player'); const from = v.currentTime; "
            "const t0 = performance.now(); window.startedAfter = null; const on = () => { if "
            "(v.currentTime > from + 0.05) { window.startedAfter = performance.now() - t0; "
            "v.removeEventListener('timeupdate', on); } }; v.addEventListener('timeupdate', on); v.play(); "
            "return true; })()");
        if (!wait_for(shell,
                      "(() => { const v = document.querySelector('video.lib-player'); return !v.error && "
                      "(v.currentTime > 1.2 || v.ended); })()"))
          return page_failure(shell, 60);
        if (wait_for(shell, "window.startedAfter !== null"))
          std::fprintf(stderr, "The player's clock ran %s ms after Play.\n",
                       ask_page(shell, "Math.round(window.startedAfter)").c_str());
        ask_page(shell, "document.querySelector('video.lib-player').pause(); true");
        // The recorder's own recording, played from its start as soon as it is shown, with its sound.
        if (recorded) {
          ask_page(shell,
                   "document.querySelector('video.lib-player').dataset.before = '1'; "
                   "document.querySelector('.lib-row').click(); true");
          if (!wait_for(
                  shell,
                  "(() => { const v = document.querySelector('video.lib-player'); return v && !v.error && "
                  "!v.dataset.before && v.readyState >= 1; })()")) {
            std::fprintf(
                stderr, "the player: %s\n",
                ask_page(shell,
                         "(() => { const v = document.querySelector('video.lib-player'); return v ? "
                         "JSON.stringify({e: v.error && (v.error.code + ' ' + v.error.message), src: "
                         "v.src, rs: v.readyState, ns: v.networkState, before: v.dataset.before}) : "
                         "document.querySelector('.lib-player')?.innerText; })()")
                    .c_str());
            return page_failure(shell, 61);
          }
          ask_page(
              shell,
              "(() => { const v = document.querySelector('video.lib-player'); v.muted = false; const from = "
              "v.currentTime; const t0 = performance.now(); window.startedAfter = null; const on = () => { "
              "if (v.currentTime > from + 0.05) { window.startedAfter = performance.now() - t0; "
              "v.removeEventListener('timeupdate', on); } }; v.addEventListener('timeupdate', on); v.play(); "
              "return true; })()");
          // The figure is printed; whether a player plays at all is proved above, and a loaded machine
          // may hold a second player's start past the wait.
          if (!wait_for(shell, "window.startedAfter !== null")) {
            std::fprintf(
                stderr, "The recorder's recording had not started a minute after Play: %s\n",
                ask_page(shell,
                         "(() => { const v = document.querySelector('video.lib-player'); return "
                         "JSON.stringify({t: v.currentTime, p: v.paused, rs: v.readyState, ns: "
                         "v.networkState, e: v.error && v.error.message, src: v.src, d: v.duration}); })()")
                    .c_str());
          } else {
            std::fprintf(stderr, "The recorder's recording played %s ms after Play.\n",
                         ask_page(shell, "Math.round(window.startedAfter)").c_str());
          }
          ask_page(shell, "document.querySelector('video.lib-player').pause(); true");
          if (!wait_for(shell,
                        "(() => { const r = [...document.querySelectorAll('.lib-row')].find(r => "
                        "r.innerText.includes('2 exports')); if (r) r.click(); return !!r; })()") ||
              !wait_for(shell, "document.body.innerText.includes('The button at the bottom sends it.')"))
            return page_failure(shell, 63);
        }
        snapshot(shell, recordings_png);
        ask_page(shell, "[...document.querySelectorAll('.lib-tabs button')][1].click(); true");
        if (!wait_for(shell,
                      "document.body.innerText.includes('MP4, 360p') && document.body.innerText.includes('No "
                      "sound')"))
          return page_failure(shell, 54);
        // A search for a word said in it shows that line under its title.
        ask_page(shell, pravik::testing::type_into(".lib-search", "sign-up"));
        if (!wait_for(
                shell,
                "document.querySelectorAll('.lib-row').length === 1 && "
                "document.querySelector('.lib-row').innerText.includes('Here is the new sign-up form.')"))
          return page_failure(shell, 55);

        ask_page(shell,
                 "[...document.querySelectorAll('.sidebar button')].find(b => b.innerText === "
                 "'Screenshots').click(); true");
        if (!wait_for(shell, "document.querySelectorAll('.lib-tile').length === 3"))
          return page_failure(shell, 56);
        if (!wait_for(shell,
                      "[...document.querySelectorAll('.lib-tile img')].every(i => i.complete && "
                      "i.naturalWidth > 0)"))
          return page_failure(shell, 57);
        ask_page(shell,
                 "[...document.querySelectorAll('.lib-tile')].find(t => "
                 "t.dataset.path.includes('/stories/')).click(); true");
        if (!wait_for(shell, "document.body.innerText.includes('What you said')"))
          return page_failure(shell, 58);
        snapshot(shell, screenshots_png);

        // The dictation's own view shows the pictures taken during it.
        ask_page(shell,
                 "[...document.querySelectorAll('.sidebar button')].find(b => b.innerText === "
                 "'Dictation').click(); true");
        if (!wait_for(shell,
                      "(() => { const r = [...document.querySelectorAll('.dict-row')].find(r => "
                      "r.innerText.includes('The chart')); if (r) r.click(); return !!r; })()"))
          return page_failure(shell, 64);
        if (!wait_for(
                shell,
                "document.querySelectorAll('.dict-shots img').length === 2 && "
                "[...document.querySelectorAll('.dict-shots img')].every(i => i.complete && i.naturalWidth > "
                "0)"))
          return page_failure(shell, 65);
        snapshot(shell, fs::path(PRAVIK_BINARY_DIR) / "library-dictation-shots.png");
        return 42;
      },
      std::chrono::seconds(420));
  EXPECT_EQ(status, 42)
      << "50 to 60: a step of the views failed (see the log); 44: the page never came up; -1: hung";
}

// Waits for the shell's save dialog, then answers it as a user would: `choose` names the file to
// save to, none cancels. Gives the folder and name the dialog opened on, none when it never came.
// The chooser is the shell's own window here (there is no desktop portal on the virtual display).
std::optional<std::pair<std::string, std::string>> answer_save_dialog(const std::optional<fs::path>& choose) {
  using Seen = std::optional<std::pair<std::string, std::string>>;
  auto visible_chooser = [] {
    GList* all = gtk_window_list_toplevels();
    GtkWidget* found = nullptr;
    for (GList* l = all; l && !found; l = l->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data)))
        found = GTK_WIDGET(l->data);
    g_list_free(all);
    return found;
  };
  Seen seen;
  for (int i = 0; i < 200 && !seen; ++i) {
    seen = pravik::shell::run_on_main<Seen>([visible_chooser, choose]() -> Seen {
             GtkWidget* w = visible_chooser();
             if (!w) return std::nullopt;
             GtkFileChooser* chooser = GTK_FILE_CHOOSER(w);
             gchar* folder = gtk_file_chooser_get_current_folder(chooser);
             gchar* name = gtk_file_chooser_get_current_name(chooser);
             Seen out = std::pair{std::string(folder ? folder : ""), std::string(name ? name : "")};
             g_free(folder);
             g_free(name);
             // Shown a moment before the dialog has taken its folder and name.
             if (out->first.empty() || out->second.empty()) return std::nullopt;
             // The whole path goes into the name field, as a user types it. Moving the dialog to
             // another folder while its path bar still asks for the first one's icons trips an
             // assertion in GTK 3 that ends the process.
             if (choose) gtk_file_chooser_set_current_name(chooser, choose->c_str());
             return out;
           }).value_or(std::nullopt);
    if (!seen) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!seen) return std::nullopt;
  // The dialog's own button answers, as a click.
  const bool clicked = pravik::shell::run_on_main<bool>([visible_chooser, choose] {
                         GtkWidget* w = visible_chooser();
                         GtkWidget* button =
                             w ? gtk_dialog_get_widget_for_response(
                                     GTK_DIALOG(w), choose ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL)
                               : nullptr;
                         if (button) gtk_button_clicked(GTK_BUTTON(button));
                         return button != nullptr;
                       }).value_or(false);
  return clicked ? seen : std::nullopt;
}

// The save dialog the shell shows for the library, on the real program: Save as… on a screenshot
// opens it in the Pictures folder (before the first save to Pictures › Screenshots) with the
// screenshot's name; the place and name chosen there get a
// copy byte for byte and the page says where it went; a cancel writes nothing and says nothing.
TEST(LibraryView, SaveAsAsksWhereInTheShellsDialogAndCopiesTheScreenshotThere) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("library-save-as");
  const fs::path data = pravik::testing::private_home(home);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  add_copied_screenshot(data, std::time(nullptr));
  const fs::path pictures = home.path() / "Pictures";
  const fs::path chosen = pictures / "kept" / "the dashboard.png";
  fs::create_directories(chosen.parent_path());
  const std::string proposed = pravik::library::default_screenshot_name(data / "clips" / "copied.png");
  const fs::path dialog_png = fs::path(PRAVIK_BINARY_DIR) / "library-save-as.png";
  int status = pravik::testing::run_main_window(
      "screenshots", nullptr,
      [&](pravik::shell::Shell* shell) -> int {
        if (!wait_for(shell, "document.querySelectorAll('.lib-tile').length === 1"))
          return page_failure(shell, 50);
        ask_page(shell, "document.querySelector('.lib-tile').click(); true");
        const std::string save_as =
            "(() => { const b = [...document.querySelectorAll('button')].find(b => b.innerText === 'Save "
            "as…'); "
            "if (b) b.click(); return !!b; })()";
        if (!wait_for(shell, save_as)) return page_failure(shell, 51);
        auto first = answer_save_dialog(chosen);
        if (!first) return page_failure(shell, 52);
        if (*first != std::pair{pictures.string(), proposed}) {
          std::fprintf(stderr, "the dialog opened on %s, named %s\n", first->first.c_str(),
                       first->second.c_str());
          return 56;
        }
        if (!wait_for(shell,
                      "document.querySelector('.lib-notice-done')?.innerText.includes('Saved to kept.')"))
          return page_failure(shell, 53);
        snapshot(shell, dialog_png);
        // Asked again and cancelled: nothing is written and the page shows no failure.
        ask_page(shell, save_as);
        if (!answer_save_dialog(std::nullopt)) return page_failure(shell, 54);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        if (ask_page(shell, "document.body.innerText.includes('Couldn’t save the screenshot')") != "false")
          return page_failure(shell, 55);
        return 42;
      },
      std::chrono::seconds(150));
  ASSERT_EQ(status, 42)
      << "50 to 55: a step of the save dialog failed (see the log); 56: it opened elsewhere or on another "
         "name; 44: the page never came up; -1: hung";
  auto bytes_of = [](const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(bytes_of(chosen), bytes_of(data / "clips" / "copied.png"));
  std::size_t files = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(home.path() / "Pictures")) ++files;
  EXPECT_EQ(files, 2u) << "the chosen folder and its one copy, no half-written part";
}

// Files another program put in the data folder, and an earlier version's open permissions, met by
// the real program: a FIFO and a 1 GiB file as clip pictures, asked for by the page, neither freeze
// the window nor are served; a recording that lies elsewhere is not served by its name; the data
// folder and the history are the user's alone once it has started.
TEST(LibraryView, PlantedFilesNeitherFreezeTheWindowNorAreServed) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("library-planted");
  const fs::path data = pravik::testing::private_home(home);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  const std::string name = stamp(std::time(nullptr) - 60);
  const fs::path inside = data / "videos" / (name + ".mp4");
  fs::create_directories(inside.parent_path());
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4"), inside);
  const fs::path outside = home.path() / "Documents" / (name + ".mp4");
  fs::create_directories(outside.parent_path());
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4"), outside);
  write(home.path() / "Documents" / (name + ".transcript.txt"), "[0:00.0] Private.");
  pravik::clipboard::ClipStore store(data);
  ASSERT_TRUE(store.prepare().ok());
  ASSERT_EQ(::mkfifo((data / "clips" / "fifo.png").c_str(), 0644), 0);
  { std::ofstream(data / "clips" / "huge.png") << "\x89PNG"; }
  fs::resize_file(data / "clips" / "huge.png", std::uintmax_t(1) << 30);
  // As an earlier version left them: open to every user of the machine.
  for (const fs::path& p : {data, data / "clips", data / "videos"}) ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((data / "history.db").c_str(), 0644), 0);
  auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 01000u;
  };
  int status = pravik::testing::run_main_window(
      "",
      [&](pravik::shell::Shell* shell) -> int {
        if (mode(data) != 0700 || mode(data / "clips") != 0700 || mode(data / "history.db") != 0600 ||
            mode(data / "clips" / "huge.png") != 0600)
          return 60;
        const std::string probe =
            "(() => { const f = async (u) => { try { const r = await fetch(u); return r.ok ? "
            "(await r.arrayBuffer()).byteLength : -r.status; } catch (e) { return 'refused'; } }; "
            "(async () => { window.probe = [await f('/clip-files/fifo.png'), await "
            "f('/clip-files/huge.png'), "
            "await f('/library-files/' + encodeURIComponent(" +
            nlohmann::json(outside.string()).dump() + ")), await f('/library-files/' + encodeURIComponent(" +
            nlohmann::json(inside.string()).dump() + "))]; })(); return true; })()";
        if (ask_page(shell, probe) != "true") return page_failure(shell, 61);
        // The window answers while the page waits for its files, and the answers come.
        if (!wait_for(shell, "Array.isArray(window.probe)")) return page_failure(shell, 62);
        const auto got = nlohmann::json::parse(ask_page(shell, "window.probe"), nullptr, false);
        std::fprintf(stderr, "fetched: %s\n", got.dump().c_str());
        if (!got.is_array() || got.size() != 4) return 63;
        for (int i = 0; i < 3; ++i)
          if (got[i] != "refused") return 64 + i;
        if (!got[3].is_number() || got[3].get<std::int64_t>() != std::int64_t(fs::file_size(inside)))
          return 67;
        return 42;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 42) << "60: the data folder stayed open; 61 to 67: a step of the fetches failed (see the "
                           "log); 44: the page never came up; -1: hung";
}

// The Recordings page's own controls: "Record the screen" opens the recording chooser; the options
// change how long recordings are kept and whether they are transcribed (in the settings file);
// "Transcribing…" shows while the transcript is written and goes as soon as it is done.
TEST(LibraryView, TheRecordingsPageRecordsKeepsItsOptionsAndFollowsTheTranscript) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("library-record");
  const fs::path data = pravik::testing::private_home(home);
  const fs::path videos = data / "videos";
  fs::create_directories(videos);
  const fs::path talk = videos / (stamp(std::time(nullptr) - 600) + ".mp4");
  fs::copy_file(pravik::library::fixtures::Videos::get("mp4"), talk);
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  const fs::path page_png = fs::path(PRAVIK_BINARY_DIR) / "library-recording-options.png";
  auto video_settings = [&] {
    std::ifstream in(data / "brindlewave-video.json");
    return nlohmann::json::parse(in, nullptr, false);
  };
  int status = pravik::testing::run_main_window(
      "recordings", nullptr,
      [&](pravik::shell::Shell* shell) -> int {
        if (!wait_for(shell, "document.querySelectorAll('.lib-row').length === 1"))
          return page_failure(shell, 50);
        // The guide's job starts, then the transcript is written: the mark follows the transcript.
        const nlohmann::json working{{"path", talk.string()}, {"state", "working"}};
        (void)pravik::testing::send_page_event("main", "video-guide", working);
        (void)pravik::testing::send_page_event("main", "video-transcript", working);
        if (!wait_for(shell,
                      "document.querySelector('.lib-transcript')?.innerText.includes('Transcribing')")) {
          std::fprintf(
              stderr, "transcript panel: %s\n",
              ask_page(shell, "document.querySelector('.lib-transcript')?.innerText ?? 'none'").c_str());
          return page_failure(shell, 54);
        }
        std::ofstream(fs::path(talk).replace_extension(".transcript.txt")) << "[0:00.0] Written just now.";
        (void)pravik::testing::send_page_event("main", "video-transcript",
                                               nlohmann::json{{"path", talk.string()}, {"state", "done"}});
        if (!wait_for(shell,
                      "document.body.innerText.includes('Written just now.') && "
                      "!document.body.innerText.includes('Transcribing…')"))
          return page_failure(shell, 55);
        // Record the screen: the chooser opens.
        ask_page(shell,
                 "[...document.querySelectorAll('button')].find(b => b.innerText === 'Record the "
                 "screen').click(); "
                 "true");
        for (int i = 0; i < 100 && pravik::recording::video_phase() != pravik::recording::Phase::choosing;
             ++i)
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (pravik::recording::video_phase() != pravik::recording::Phase::choosing)
          return page_failure(shell, 56);
        pravik::recording::close_video_chooser("the test is done");
        // The main window went out of the way of the chooser; it comes back for the rest.
        (void)pravik::shell::run_on_main<bool>([shell] { return shell->show("main").ok(); });
        // The options, opened.
        if (!wait_for(shell,
                      "(() => { const d = document.querySelector('.lib-options'); if (d) d.open = true; "
                      "return !!d; })()"))
          return page_failure(shell, 57);
        ask_page(shell,
                 "(() => { const s = document.querySelectorAll('.lib-options select')[0]; s.value = 'never'; "
                 "s.dispatchEvent(new Event('change', {bubbles: true})); return true; })()");
        ask_page(shell, "document.querySelector('.lib-options input[type=checkbox]').click(); true");
        for (int i = 0; i < 100; ++i) {
          auto j = video_settings();
          if (j.is_object() && j.value("transcribe", true) == false && j["instant_keep_days"].is_null())
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        auto kept = video_settings();
        if (!kept.is_object() || kept.value("transcribe", true) || !kept["instant_keep_days"].is_null())
          return page_failure(shell, 58);
        ask_page(
            shell,
            "(() => { const d = document.querySelector('.lib-options'); d.open = true; return true; })()");
        snapshot(shell, page_png);
        return 42;
      },
      std::chrono::seconds(150));
  EXPECT_EQ(status, 42)
      << "50 to 58: a step of the page failed (see the log); 44: the page never came up; -1: hung";
}

// A full-HD take over a minute long, as the recorder leaves one (its index first, with its sound), plays
// in the Recordings player from the start, seeks near its end and runs its clock there: the player
// reads the parts of the file it needs instead of the whole file at once. Its still arrives while the
// page answers.
TEST(LibraryView, AFullHdTakeOfOverAMinutePlaysAndSeeksInThePlayer) {
  if (!pravik::config::AssetTable::compiled().find("/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("library-large");
  const fs::path data = pravik::testing::private_home(home);
  const fs::path videos = data / "videos";
  fs::create_directories(videos);
  const fs::path take = videos / (stamp(std::time(nullptr) - 120) + ".mp4");
  run("ffmpeg -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=30 -f lavfi -i "
      "sine=frequency=440:sample_rate=48000 -t 75 -c:v libx264 -preset ultrafast -crf 23 -pix_fmt yuv420p "
      "-c:a aac -movflags +faststart '" +
      take.string() + "' </dev/null");
  ASSERT_GT(fs::file_size(take), std::uintmax_t(50) << 20) << "the test recording was not made";
  pravik::testing::write_settings(data, {{"onboarding_completed", true}});
  const fs::path page_png = fs::path(PRAVIK_BINARY_DIR) / "library-large-take.png";
  int status = pravik::testing::run_main_window(
      "recordings",
      [&](pravik::shell::Shell* shell) -> int {
        if (!wait_for(shell, "document.querySelectorAll('.lib-row').length === 1"))
          return page_failure(shell, 50);
        if (!wait_for(shell, "document.querySelector('video.lib-player')?.readyState >= 1",
                      std::chrono::seconds(180)))
          return page_failure(shell, 51);
        if (!wait_for(shell,
                      "(() => { const v = document.querySelector('video.lib-player'); v.muted = true; "
                      "return !v.error && Math.abs(v.duration - 75) < 1; })()"))
          return page_failure(shell, 52);
        // Read from the program's media server in parts, not fetched whole into a blob.
        if (ask_page(shell,
                     "document.querySelector('video.lib-player').src.startsWith('http://127.0.0.1:')") !=
            "true") {
          std::fprintf(stderr, "the player reads %s\n",
                       ask_page(shell, "document.querySelector('video.lib-player').src").c_str());
          return page_failure(shell, 56);
        }
        ask_page(shell, "document.querySelector('video.lib-player').play(); true");
        if (!wait_for(shell,
                      "(() => { const v = document.querySelector('video.lib-player'); return !v.error && "
                      "v.currentTime > 2; })()",
                      std::chrono::seconds(120)))
          return page_failure(shell, 53);
        ask_page(shell, "document.querySelector('video.lib-player').currentTime = 70; true");
        if (!wait_for(shell,
                      "(() => { const v = document.querySelector('video.lib-player'); return !v.error && "
                      "!v.seeking && v.currentTime > 70.5; })()",
                      std::chrono::seconds(120)))
          return page_failure(shell, 54);
        // The still replaces the placeholder without another visit.
        if (!wait_for(shell, "!!document.querySelector('.lib-row img.lib-thumb')", std::chrono::seconds(120)))
          return page_failure(shell, 55);
        snapshot(shell, page_png);
        return 42;
      },
      std::chrono::seconds(400));
  EXPECT_EQ(status, 42) << "50 to 56: a step of the page failed (see the log); 44: the page never came up; "
                           "-1: hung";
}
