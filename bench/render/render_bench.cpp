// Prints the median time of one preview frame (1080p source, drawn at the preview's largest size,
// 1600x1200, with backdrop, shadow, a moving zoom with its blur, the drawn pointer and a caption)
// and the real-time factor of exporting a 1080p recording to MP4. Frames and export use every core
// (the render workers and the encoder size themselves to the machine); run under taskset to measure
// fewer. Needs ffmpeg on the PATH to make the recording.
//   bench_render [export seconds, default 60] [frames, default 60]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/log.h>
}

#include "render/canvas.h"
#include "render/export.h"
#include "render/frame.h"
#include "render/media.h"
#include "render/preview.h"

using namespace pravik::render;
using Clock = std::chrono::steady_clock;

namespace {

std::string pointer_base64() {
  Picture p = Picture::blank(32, 48);
  cairo_t* cr = cairo_create(p.surface());
  cairo_move_to(cr, 1, 1);
  cairo_line_to(cr, 1, 40);
  cairo_line_to(cr, 28, 28);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_fill(cr);
  cairo_destroy(cr);
  std::string bytes;
  cairo_surface_write_to_png_stream(
      p.surface(),
      [](void* c, const unsigned char* d, unsigned int n) {
        static_cast<std::string*>(c)->append(reinterpret_cast<const char*>(d), n);
        return CAIRO_STATUS_SUCCESS;
      },
      &bytes);
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t n = std::uint8_t(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= std::uint8_t(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) n |= std::uint8_t(bytes[i + 2]);
    out += abc[(n >> 18) & 63];
    out += abc[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? abc[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? abc[n & 63] : '=';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);  // the encoder's own summary would bury the two lines
  int seconds = argc > 1 ? std::max(std::atoi(argv[1]), 1) : 60;
  int frames = argc > 2 ? std::max(std::atoi(argv[2]), 1) : 60;
  std::string pattern = (std::filesystem::temp_directory_path() / "render-bench-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  std::filesystem::path dir = pattern;
  std::string cmd =
      "ffmpeg -nostdin -y -loglevel error -f lavfi -i testsrc2=size=1920x1080:rate=60:duration=" +
      std::to_string(seconds) + " -f lavfi -i sine=frequency=440:duration=" + std::to_string(seconds) +
      " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest '" + (dir / "rec.mp4").string() +
      "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "bench_render: ffmpeg could not make the recording\n");
    return 1;
  }
  std::string rec = (dir / "rec.mp4").string();

  // The look shared by both measures; the preview frame is drawn on the 4:3 ("classic") canvas, so
  // that the preview's largest size, 1600x1200, is filled; the export keeps the recording's shape.
  const std::string look =
      R"("background":{"kind":"gradient","colors":["#1d2b64","#f8cdda"]},"cornerRadius":24,
          "shadow":0.6,"zooms":[{"start":0.3,"end":5,"level":2,"x":900,"y":500,"follow":false}],"pointer":{},
          "captions":{"lines":[{"start":0,"end":5,"words":[{"text":"Every","start":0.2},{"text":"layer","start":0.6},
          {"text":"at","start":0.9},{"text":"once","start":1.1}]}]})";
  RenderPlan plan = *read_render_plan(R"({"input":")" + rec + R"(","shape":"classic",)" + look + "}");
  RenderPlan exported = *read_render_plan(R"({"input":")" + rec + R"(",)" + look + "}");
  EventsFile events;
  events.cursor = std::vector<Row>{{0, 200, 200}, {1, 900, 500}, {2, 1400, 800}, {5, 300, 900}};
  events.clicks = std::vector<Row>{{0.5, 700, 400}};
  events.pointers = std::vector<PointerShape>{{16, 24, 1, 1, pointer_base64()}};
  auto reader = VideoReader::open(rec);
  if (!reader.ok()) return 1;
  auto scene = build_scene(plan, events, true, (*reader)->width(), (*reader)->height(), (*reader)->duration(),
                           (*reader)->picture_starts());
  auto [w, h] = output_size(*scene, kPreviewMaxWidth, kPreviewMaxHeight);
  std::vector<double> ms;
  for (int i = 0; i < frames; ++i) {
    double t = 0.35 + i / 60.0;  // while the zoom moves
    Picture source = (*reader)->frame_at(t);
    auto start = Clock::now();
    Picture frame = render_frame(source, t, w, h, *scene);
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!frame) return 1;
  }
  std::sort(ms.begin(), ms.end());
  std::printf(
      "preview frame %dx%d from 1920x1080 (backdrop, shadow, zoom, pointer, caption): median %.2f ms, "
      "90th %.2f ms over %d frames (aim: under 16 ms)\n",
      int(w), int(h), ms[ms.size() / 2], ms[ms.size() * 9 / 10], frames);

  ExportRequest request;
  request.plan = exported;
  request.plan.output = (dir / "out.mp4").string();
  request.plan.pointer.reset();
  auto start = Clock::now();
  auto result = export_video(request, nullptr);
  double took = std::chrono::duration<double>(Clock::now() - start).count();
  if (!result.ok()) {
    std::fprintf(stderr, "bench_render: %s\n", result.message().c_str());
    return 1;
  }
  std::printf("export of %d s of 1080p to MP4 at 60 fps: %.1f s, real-time factor %.2f (aim: at most 1)\n",
              seconds, took, took / result->seconds);
  std::filesystem::remove_all(dir);
  return 0;
}
