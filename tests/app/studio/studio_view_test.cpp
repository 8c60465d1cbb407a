// The recording editor in the real application on a virtual display, on a fixture recording with
// an events file, timed words and a transcript: the page over the native preview (the window drawn
// to a PNG and checked for both), the clock and scrubber following playback to its end, a struck
// word saved as a cut, and an export that lands in the save
// folder under the first free name with its re-timed transcript.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/config/assets.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/store.h"
#include "app/recording/video_settings.h"
#include "app/studio/edit.h"
#include "app/studio/window.h"
#include "shell/core/shell.h"
#include "support/ci_skip.h"
#include "support/main_window.h"
#include "support/page_driver.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

using pravik::testing::private_home;

std::string ask_studio(pravik::shell::Shell* shell, const std::string& script) {
  auto answer = std::make_shared<std::promise<std::string>>();
  auto future = answer->get_future();
  (void)pravik::shell::run_on_main<bool>([shell, script, answer] {
    if (!shell->has_window("video_studio")) {
      answer->set_value("");
      return true;
    }
    shell->evaluate("video_studio", script,
                    [answer](pravik::Result<std::string> r) { answer->set_value(r ? *r : ""); });
    return true;
  });
  if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return "";
  return future.get();
}

bool wait_studio(pravik::shell::Shell* shell, const std::string& condition, int seconds = 30) {
  for (int i = 0; i < seconds * 10; ++i) {
    if (ask_studio(shell, "!!(" + condition + ")") == "true") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

bool wait_file(const fs::path& p, int seconds = 120) {
  for (int i = 0; i < seconds * 10; ++i) {
    std::error_code ec;
    if (fs::exists(p, ec)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

struct Grab {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgba;  // four bytes a pixel; opaque where the window has no alpha
  std::array<int, 3> at(double fx, double fy) const {
    int x = int(fx * width), y = int(fy * height);
    const std::uint8_t* p = &rgba[std::size_t((y * width + x) * 4)];
    return {p[0], p[1], p[2]};
  }
  int alpha(double fx, double fy) const {
    int x = int(fx * width), y = int(fy * height);
    return rgba[std::size_t((y * width + x) * 4 + 3)];
  }
};

// The editor window as the screen shows it (page and preview together), written to `png`.
Grab grab_window(pravik::shell::Shell* shell, const fs::path& png) {
  return pravik::shell::run_on_main<Grab>([shell, png] {
           Grab g;
           GtkWidget* w = shell->native_window("video_studio");
           if (!w) return g;
           GdkWindow* gw = gtk_widget_get_window(w);
           if (!gw) return g;
           int width = gdk_window_get_width(gw), height = gdk_window_get_height(gw);
           GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, 0, 0, width, height);
           if (!pb) return g;
           gdk_pixbuf_save(pb, png.c_str(), "png", nullptr, nullptr);
           g.width = gdk_pixbuf_get_width(pb), g.height = gdk_pixbuf_get_height(pb);
           const int n = gdk_pixbuf_get_n_channels(pb), stride = gdk_pixbuf_get_rowstride(pb);
           const guchar* px = gdk_pixbuf_get_pixels(pb);
           for (int y = 0; y < g.height; ++y)
             for (int x = 0; x < g.width; ++x) {
               for (int c = 0; c < 3; ++c) g.rgba.push_back(px[y * stride + x * n + c]);
               g.rgba.push_back(n == 4 ? px[y * stride + x * n + 3] : 255);
             }
           g_object_unref(pb);
           return g;
         })
      .value_or(Grab{});
}

// The page paints some time after its elements exist, and the preview's first frame some time after
// "ready": grabs again until `shown` holds (or the limit passes) and answers the last grab.
template <class Shown>
Grab grab_when(pravik::shell::Shell* shell, const fs::path& png, Shown shown, int seconds = 60) {
  Grab g;
  for (int i = 0; i < seconds * 4; ++i) {
    g = grab_window(shell, png);
    if (g.width > 0 && shown(g)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return g;
}

}  // namespace

TEST(StudioView, EditorOverItsPreviewSavesCutsAndExports) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/studio/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("studio-view");
  const fs::path data = private_home(home);
  const fs::path rec = data / "videos" / "Demo.mp4";
  fs::create_directories(rec.parent_path());
  const std::string make = std::string(PRAVIK_FFMPEG) +
                           " -nostdin -y -f lavfi -i testsrc=size=640x360:rate=30:duration=4 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p '" +
                           rec.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  std::ofstream(rec.string() + ".events.json")
      << R"({"version":1,"duration":4.0,"width":640,"height":360,"cursor":[[0,10,10],[2,300,200]],"clicks":[[1.0,320,180]]})";
  fs::create_directories(rec.string() + ".media");
  std::ofstream(rec.string() + ".media/words.json")
      << R"({"version":2,"words":[[200,500,"Hello"],[600,900,"and"],[1000,1300,"welcome"],[2600,3000,"everyone"]]})";
  std::ofstream(pravik::recording::transcript_path(rec)) << "[0:00.2] Hello and welcome\n[0:02.6] everyone\n";
  // The default save folder, as the program finds it under this home.
  const auto save_dir = pravik::recording::recordings_save_dir(pravik::recording::VideoSettings{});
  ASSERT_TRUE(save_dir);
  const fs::path saved = *save_dir;
  fs::create_directories(saved);
  std::ofstream(saved / "Demo-styled.mp4") << "an earlier export of the user's";

  const fs::path out = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "",
      [&](pravik::shell::Shell* shell) {
        if (!pravik::studio::open_studio_window(rec.string(), rec.string() + ".events.json", true)) return 50;
        if (!wait_studio(
                shell,
                "document.querySelector('.studio-panel') && document.body.innerText.includes('welcome')"))
          return 51;
        // The preview reports "ready" once the recording is open off the main thread.
        if (!wait_studio(shell, "document.body.dataset.preview === 'ready'", 60)) return 59;
        // The panel is the page's own dark colour, painted; the stage shows the preview's picture
        // there: testsrc's colour bars, not the window's empty white or the page's colour.
        auto panel_shown = [](const Grab& g) {
          auto panel = g.at(0.95, 0.5);
          return g.alpha(0.95, 0.5) == 255 && panel[0] < 60 && panel[1] < 60 && panel[2] < 70;
        };
        auto stage_shown = [](const Grab& g) {
          auto stage = g.at(0.35, 0.35);
          return stage != g.at(0.95, 0.5) && stage != std::array<int, 3>{255, 255, 255};
        };
        Grab g = grab_when(shell, out / "studio-editor.png",
                           [&](const Grab& grab) { return panel_shown(grab) && stage_shown(grab); });
        if (g.width < 900 || g.height < 620) return 52;
        if (!panel_shown(g)) return 53;
        if (!stage_shown(g)) return 54;
        // Play: the clock and the scrubber follow the player, and the button comes back to Play at
        // the end of the recording.
        (void)ask_studio(shell,
                         "[...document.querySelectorAll('.transport button')].find(b => b.innerText === "
                         "'Play').click(); true");
        if (!wait_studio(shell,
                         "Number(document.querySelector('.transport input[type=range]').value) > 0.3 && "
                         "!document.querySelector('.transport .clock').innerText.startsWith('0:00.0 ')"))
          return 60;
        if (!wait_studio(shell, "document.querySelector('.transport button').innerText === 'Play'", 60)) {
          // What the page shows, so a failure says whether the clock stood still or the page went.
          std::fprintf(stderr, "transport after a minute: '%s'\n",
                       ask_studio(shell, "document.querySelector('.transport').innerText").c_str());
          return 61;
        }
        // Striking the word "and" cuts it: saved 250 ms later with the clips that leave it out.
        (void)ask_studio(shell, "[...document.querySelectorAll('.word')][1].click(); true");
        if (!wait_studio(shell, "document.querySelector('.word.struck')")) return 55;
        const fs::path edit = rec.string() + ".edit.json";
        for (int i = 0; i < 100; ++i) {
          auto e = pravik::studio::read_studio_edit(edit);
          if (e && e->struck.size() == 1 && e->clips.size() == 2) break;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (i == 99) return 56;
        }
        (void)grab_when(shell, out / "studio-editor-struck.png", panel_shown, 10);
        // Export: the user's earlier file of that name stays, the export takes the next free name.
        (void)ask_studio(
            shell,
            "[...document.querySelectorAll('button')].find(b => b.textContent === 'Export').click(); true");
        if (!wait_file(saved / "Demo-styled-2.mp4")) return 57;
        if (!wait_studio(shell, "document.body.innerText.includes('Exported to')", 120)) return 58;
        (void)grab_when(shell, out / "studio-editor-exported.png", panel_shown, 10);
        return 42;
      },
      std::chrono::seconds(240));
  ASSERT_EQ(status, 42);
  std::ifstream kept(saved / "Demo-styled.mp4");
  std::string first;
  std::getline(kept, first);
  EXPECT_EQ(first, "an earlier export of the user's");
  EXPECT_TRUE(fs::exists(saved / "Demo-styled-2.mp4.edit.json"));
  std::ifstream t(pravik::recording::transcript_path(saved / "Demo-styled-2.mp4"));
  std::string line;
  std::getline(t, line);
  EXPECT_EQ(line, "[0:00.2] Hello and welcome");
}

// The editor opened on a recording whose side files another program swapped for FIFOs with no
// writer: the page gets its data, the preview opens the video, and nothing waits for a writer.
TEST(StudioView, PlacedSideFilesNeitherFreezeTheEditorNorItsPreview) {
  if (!pravik::config::AssetTable::compiled().find("/src/brindlewave/capture/video/studio/index.html"))
    PRAVIK_SKIP_UNLESS_CI("no pages in this build");
  pravik::testing::TempDir home("studio-planted");
  const fs::path data = private_home(home);
  const fs::path rec = data / "videos" / "Demo.mp4";
  fs::create_directories(rec.string() + ".media");
  const std::string make = std::string(PRAVIK_FFMPEG) +
                           " -nostdin -y -f lavfi -i testsrc=size=640x360:rate=30:duration=2 -c:v libx264 "
                           "-preset ultrafast -pix_fmt yuv420p '" +
                           rec.string() + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(make.c_str()), 0);
  for (const std::string& side : {rec.string() + ".events.json", rec.string() + ".edit.json",
                                  rec.string() + ".media/words.json", rec.string() + ".media/camera.json"})
    ASSERT_EQ(::mkfifo(side.c_str(), 0600), 0) << side;
  const fs::path out = fs::path(PRAVIK_BINARY_DIR);
  int status = pravik::testing::run_main_window(
      "",
      [&](pravik::shell::Shell* shell) {
        if (!pravik::studio::open_studio_window(rec.string(), rec.string() + ".events.json", true)) return 50;
        if (!wait_studio(shell, "document.querySelector('.studio-panel')")) return 51;
        if (!wait_studio(shell, "document.body.dataset.preview === 'ready'", 60)) return 52;
        // Drawn once the page's panel is painted, for a person to look at.
        auto panel_shown = [](const Grab& g) {
          auto panel = g.at(0.95, 0.5);
          auto stage = g.at(0.35, 0.35);
          return g.alpha(0.95, 0.5) == 255 && panel[0] < 60 && panel[1] < 60 && panel[2] < 70 &&
                 stage != std::array<int, 3>{255, 255, 255};
        };
        (void)grab_when(shell, out / "studio-editor-placed.png", panel_shown, 20);
        return 42;
      },
      std::chrono::seconds(120));
  EXPECT_EQ(status, 42) << "51: the page got no data; 52: the preview did not open; -1: hung";
}
