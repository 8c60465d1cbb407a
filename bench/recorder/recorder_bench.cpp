// bench_recorder [SECONDS]: records a moving 1920x1080 picture at 30 and then 60 frames a second
// and prints the frames dropped and the milliseconds per frame to convert and encode; then the
// milliseconds of one grab and of one composed frame, each run as fast as it goes. Under an X display
// (xvfb-run -s "-screen 0 1920x1080x24") it grabs the real screen, on which it animates a window of
// its own, and also times the window composer used when windows are left out: the milliseconds to
// make a frame, of all frames and of those in which windows were read again, and the frames its
// encoding queue turned away.
#include <X11/Xlib.h>
#undef Status

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "recorder/capture.h"
#include "recorder/composer.h"

extern "C" {
#include <libavutil/log.h>
}

using namespace recorder;
namespace fs = std::filesystem;

namespace {

constexpr int kW = 1920, kH = 1080;

struct Tally {
  std::mutex m;
  double encode_ms = 0;
  long frames = 0;
};

// A window over the whole screen with a bar sweeping across it, so every frame differs.
void animate(std::atomic<bool>& stop) {
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) return;
  Window w = XCreateSimpleWindow(dpy, DefaultRootWindow(dpy), 0, 0, kW, kH, 0, 0, 0x303030);
  XMapWindow(dpy, w);
  GC gc = XCreateGC(dpy, w, 0, nullptr);
  for (long f = 0; !stop; ++f) {
    XSetForeground(dpy, gc, 0x303030);
    XFillRectangle(dpy, w, gc, 0, 0, kW, kH);
    XSetForeground(dpy, gc, 0xffffff ^ unsigned(f * 2654435761u));
    XFillRectangle(dpy, w, gc, int((f * 24) % kW), 0, 160, kH);
    XFlush(dpy);
    std::this_thread::sleep_for(std::chrono::milliseconds(8));
  }
  XCloseDisplay(dpy);
}

void report(const char* what, int fps, double seconds, TakeWriter& writer, Tally& tally) {
  std::lock_guard lock(tally.m);
  long expected = long(seconds * fps);
  std::printf("%-10s %2d fps: %5ld frames, %4lld dropped (%.2f%%), %.2f ms per frame to convert and encode\n",
              what, fps, tally.frames, static_cast<long long>(writer.dropped()),
              100.0 * double(writer.dropped()) / double(expected),
              tally.frames ? tally.encode_ms / double(tally.frames) : 0.0);
}

template <class Source>
void run_source(const char* what, Source& source, int fps, double seconds, const fs::path& file) {
  TakeWriter writer;
  if (auto s = writer.open(file.string(), {kW, kH, fps}, 0); !s) {
    std::printf("%s: %s\n", what, s.message().c_str());
    return;
  }
  Tally tally;
  double start = steady_seconds();
  auto started = source.start([&](const AVFrame& f, double t) {
    auto a = std::chrono::steady_clock::now();
    (void)writer.add_picture(f, std::int64_t((t - start) * fps + 0.5));
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count();
    std::lock_guard lock(tally.m);
    tally.encode_ms += ms;
    ++tally.frames;
  });
  if (!started) {
    std::printf("%s: %s\n", what, started.message().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  source.stop();
  report(what, fps, seconds, writer, tally);
  (void)writer.finish();
}

// Frames a source delivers when nothing holds it back: the cost of one grab or one composed frame.
template <class Source>
void run_unthrottled(const char* what, Source& source, double seconds) {
  std::atomic<long> frames{0};
  double start = steady_seconds();
  if (auto started = source.start([&](const AVFrame&, double) { ++frames; }); !started) {
    std::printf("%s: %s\n", what, started.message().c_str());
    return;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  source.stop();
  double elapsed = steady_seconds() - start;
  std::printf("%-10s alone: %5ld frames, %.2f ms per frame\n", what, frames.load(),
              frames ? 1000.0 * elapsed / double(frames) : 0.0);
}

void report_composer(const char* what, const WindowComposer& composer) {
  ComposerStats s = composer.stats();
  std::printf(
      "%-10s %s: %ld frames made, %.2f ms each; %ld repainted (%ld whole), %.2f ms each; %lld turned "
      "away by the queue; %s, %s\n",
      "composer", what, s.frames, s.frames ? s.compose_ms / double(s.frames) : 0.0, s.repainted, s.full,
      s.repainted ? s.repaint_ms / double(s.repainted) : 0.0, static_cast<long long>(s.dropped),
      s.shared_memory ? "shared memory" : "over the socket", s.damage ? "damage" : "no damage");
}

bool open_grab(Grabber& grab, int fps) {
  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "framerate", std::to_string(fps).c_str(), 0);
  av_dict_set(&opts, "video_size", "1920x1080", 0);
  auto s = grab.open("x11grab", std::getenv("DISPLAY"), &opts, AVMEDIA_TYPE_VIDEO);
  av_dict_free(&opts);
  if (!s) std::printf("x11grab: %s\n", s.message().c_str());
  return bool(s);
}

}  // namespace

int main(int argc, char** argv) {
  av_log_set_level(AV_LOG_ERROR);
  double seconds = argc > 1 ? std::atof(argv[1]) : 5.0;
  fs::path file = fs::temp_directory_path() / ("bench-recorder-" + std::to_string(::getpid()) + ".mp4");
  for (int fps : {30, 60}) {
    if (std::getenv("DISPLAY")) {
      std::atomic<bool> stop{false};
      std::thread painter(animate, std::ref(stop));
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      Grabber grab;
      if (open_grab(grab, fps)) run_source("x11grab", grab, fps, seconds, file);
      WindowComposer composer;
      if (auto c = composer.open(0, 0, kW, kH, fps, {}); c) {
        run_source("composer", composer, fps, seconds, file);
        report_composer(fps == 30 ? "30 fps" : "60 fps", composer);
      } else
        std::printf("composer: %s\n", c.message().c_str());
      if (fps == 60) {
        // The grab and the composer alone, asked for far more frames than they can give.
        Grabber fast;
        if (open_grab(fast, 1000)) run_unthrottled("x11grab", fast, seconds / 2);
        WindowComposer fast_composer;
        if (fast_composer.open(0, 0, kW, kH, 1000, {})) {
          run_unthrottled("composer", fast_composer, seconds / 2);
          report_composer(" alone", fast_composer);
        }
      }
      stop = true;
      painter.join();
    } else {
      std::printf("No X display: run under xvfb-run -s \"-screen 0 1920x1080x24\" to time the grab.\n");
      return 0;
    }
  }
  std::error_code ec;
  fs::remove(file, ec);
  return 0;
}
