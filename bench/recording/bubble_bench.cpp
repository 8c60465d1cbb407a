// The camera bubble's frame from camera to screen: a 1280x720 YUV 4:2:0 frame (what V4L2 cameras
// and the test camera give) scaled and cut to the bubble's size, then painted mirrored and clipped
// as the window draws it. Then the ink watcher's poll (XQueryKeymap and XQueryPointer) as CPU time
// per second of polling every 16 ms. Prints milliseconds and shares of a core (aims: the frame
// under 8 ms, the poll under 2 % of one core); asserts nothing.
extern "C" {
#include <libavutil/frame.h>
}
#include <X11/Xlib.h>
#include <cairo.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/recording/camera_feed.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double cpu_seconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + ts.tv_nsec / 1e9;
}

AVFrame* camera_frame(int n) {
  AVFrame* f = av_frame_alloc();
  f->width = 1280;
  f->height = 720;
  f->format = AV_PIX_FMT_YUV420P;
  av_frame_get_buffer(f, 0);
  for (int y = 0; y < f->height; ++y)
    for (int x = 0; x < f->width; ++x)
      f->data[0][y * f->linesize[0] + x] = std::uint8_t((x + y + n * 7) & 255);
  for (int p = 1; p < 3; ++p)
    for (int y = 0; y < f->height / 2; ++y)
      for (int x = 0; x < f->width / 2; ++x)
        f->data[p][y * f->linesize[p] + x] = std::uint8_t((x * p + y) & 255);
  return f;
}

void draw(const pravik::recording::CameraPicture& p, cairo_t* cr, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create_for_data(const_cast<unsigned char*>(p.pixels.data()),
                                                           CAIRO_FORMAT_RGB24, p.width, p.height, p.stride);
  cairo_save(cr);
  cairo_arc(cr, w / 2.0, h / 2.0, w / 2.0, 0, 2 * M_PI);
  cairo_clip(cr);
  cairo_translate(cr, w, 0);
  cairo_scale(cr, -1, 1);
  cairo_set_source_surface(cr, s, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(s);
}

}  // namespace

int main() {
  std::vector<AVFrame*> frames;
  for (int i = 0; i < 8; ++i) frames.push_back(camera_frame(i));
  for (auto [w, h] : {std::pair{200, 200}, std::pair{360, 480}, std::pair{720, 960}}) {
    pravik::recording::CoverScaler scaler;
    pravik::recording::CameraPicture picture;
    cairo_surface_t* screen = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w, h);
    cairo_t* cr = cairo_create(screen);
    std::vector<double> times;
    for (int i = 0; i < 240; ++i) {
      auto t = Clock::now();
      scaler.scale(*frames[i % frames.size()], w, h, picture);
      draw(picture, cr, w, h);
      cairo_surface_flush(screen);
      times.push_back(ms_since(t));
    }
    std::sort(times.begin(), times.end());
    std::printf("bubble %dx%d from 1280x720: median %.2f ms, 95th %.2f ms (aim under 8 ms)\n", w, h,
                times[times.size() / 2], times[times.size() * 95 / 100]);
    cairo_destroy(cr);
    cairo_surface_destroy(screen);
  }
  for (auto* f : frames) av_frame_free(&f);

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::printf("ink watcher poll: no display, skipped\n");
    return 0;
  }
  double cpu0 = cpu_seconds();
  auto t0 = Clock::now();
  int polls = 0;
  while (ms_since(t0) < 3000) {
    char map[32];
    XQueryKeymap(dpy, map);
    Window root, child;
    int rx, ry, wx, wy;
    unsigned mask;
    XQueryPointer(dpy, DefaultRootWindow(dpy), &root, &child, &rx, &ry, &wx, &wy, &mask);
    ++polls;
    std::this_thread::sleep_for(std::chrono::milliseconds(16));
  }
  double share = (cpu_seconds() - cpu0) / (ms_since(t0) / 1000);
  std::printf("ink watcher poll: %d polls in 3 s, %.2f %% of one core (aim under 2 %%)\n", polls,
              share * 100);
  XCloseDisplay(dpy);
  return 0;
}
