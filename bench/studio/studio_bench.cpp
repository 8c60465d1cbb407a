// Prints the median time from a changed look, taken as `video_studio_preview` takes it (decode the
// edit, build the plan, write it as text), to the preview's next frame drawn on screen, and the part
// of it spent before the plan reaches the preview. Needs a display (xvfb-run) and ffmpeg.
//   bench_studio [rebuilds, default 30]
#include <gtk/gtk.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "app/preview/preview_host.h"
#include "app/studio/edit.h"
#include "app/studio/editor.h"

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {
int drawn = 0;
bool ready = false;

gboolean after_draw(GtkWidget*, cairo_t*, gpointer) {
  ++drawn;
  return FALSE;
}

template <class F>
bool pump_until(F done, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (Clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}
}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 30;
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "bench_studio needs a display (run it under xvfb-run)\n");
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "bench-studio-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const fs::path dir = pattern;
  const std::string rec = (dir / "Bench.mp4").string();
  const std::string make =
      "ffmpeg -nostdin -y -f lavfi -i testsrc=size=1920x1080:rate=30:duration=6 -c:v libx264 "
      "-preset ultrafast -pix_fmt yuv420p '" +
      rec + "' >/dev/null 2>&1";
  if (std::system(make.c_str()) != 0) {
    std::fprintf(stderr, "ffmpeg could not make the recording\n");
    return 1;
  }
  pravik::studio::load_editor_recording(rec, std::nullopt);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 1220, 800);
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(window), overlay);
  auto host = pravik::preview::PreviewHost::create(GTK_OVERLAY(overlay), [](const std::string& m) {
    if (m.find("\"ready\"") != std::string::npos) ready = true;
  });
  // The host's own draw handler ends the area's emission, so a handler of the area's never runs;
  // the count is taken after its parent has drawn its children, the area's new frame among them.
  g_signal_connect_after(gtk_widget_get_parent(host->view()), "draw", G_CALLBACK(after_draw), nullptr);
  gtk_widget_show_all(window);
  host->set_rect(14, 60, 846, 520, 10);

  nlohmann::json spec =
      nlohmann::json::parse(R"({"background_kind":"gradient","background_colors":["#355c7d","#6c5b7b"],
    "background_angle":160,"padding":0.08,"corner_radius":12,"shadow":0.5,"follow":true,"ripples":true,
    "zooms":[{"start":1,"end":4,"level":2,"x":960,"y":540}],
    "captions":{"size":1,"position":"bottom","highlight":true}})");
  auto send = [&]() {
    auto s = pravik::studio::decode_studio_edit(spec, "video_studio_preview");
    host->apply_plan(pravik::studio::build_render_plan(*s, rec, std::nullopt, std::nullopt).dump());
  };
  send();
  if (!pump_until([] { return ready; }, 60)) {
    std::fprintf(stderr, "the preview never became ready\n");
    return 1;
  }
  pump_until([] { return false; }, 0.5);
  std::fprintf(stderr, "frames drawn before the first rebuild: %d\n", drawn);

  std::vector<double> total, core;
  for (int i = 0; i < rounds; ++i) {
    spec["padding"] = 0.05 + 0.01 * (i % 10);
    spec["background_angle"] = 90.0 + i;
    const int before = drawn;
    auto t0 = Clock::now();
    auto s = pravik::studio::decode_studio_edit(spec, "video_studio_preview");
    const std::string text = pravik::studio::build_render_plan(*s, rec, std::nullopt, std::nullopt).dump();
    auto t1 = Clock::now();
    host->apply_plan(text);
    core.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (pump_until([&] { return drawn > before; }, 2))
      total.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    pump_until([] { return false; }, 0.05);
  }
  if (total.empty())
    std::printf("preview rebuild: no frame was seen drawn on this display\n");
  else
    std::printf(
        "preview rebuild, changed look to new frame drawn: median %.2f ms over %zu rebuilds (aim: 50 ms)\n",
        median(total), total.size());
  std::printf("  of which decode + plan + text: median %.3f ms\n", median(core));
  host->tear_down();
  gtk_widget_destroy(window);
  fs::remove_all(dir);
  return 0;
}
