// The window composer on a private virtual display: what windows draw, where they move, what is
// left out, the pointer, and the frame clock while encoding lags; read through shared memory and
// over the X socket alike.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "recorder/composer.h"

// After the test framework, whose names Xlib's macros (None, Bool) would clash with.
#include <X11/Xlib.h>
#undef Status

namespace recorder {
namespace {

using namespace std::chrono_literals;

constexpr unsigned long kBlue = 0x0000ff, kGreen = 0x00ff00, kYellow = 0xffff00, kWhite = 0xffffff,
                        kRed = 0xff0000, kMagenta = 0xff00ff, kCyan = 0x00ffff;
constexpr int kW = 320, kH = 240;

std::uint32_t rgb_at(const AVFrame& f, int x, int y) {
  std::uint32_t v;
  std::memcpy(&v, f.data[0] + y * f.linesize[0] + x * 4, 4);
  return v & 0xffffff;
}

class ComposerOnScreen : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr) << "no X display";
    // The pointer out of the way unless a test moves it.
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, kW + 100, kH + 100);
    backdrop_ = window(DefaultRootWindow(dpy_), 0, 0, kW, kH, kBlue);
  }
  void TearDown() override {
    {
      std::lock_guard lock(m_);
      hold_ = false;
      watch_ = nullptr;
    }
    cv_.notify_all();
    composer_.stop();
    if (dpy_) XCloseDisplay(dpy_);
  }

  Window window(Window parent, int x, int y, int w, int h, unsigned long colour) {
    XSetWindowAttributes a{};
    a.background_pixel = colour;
    a.override_redirect = True;
    Window win = XCreateWindow(dpy_, parent, x, y, unsigned(w), unsigned(h), 0, CopyFromParent, InputOutput,
                               CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
    XMapWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }
  void fill(Window w, unsigned long colour, int x, int y, int width, int height) {
    GC gc = XCreateGC(dpy_, w, 0, nullptr);
    XSetForeground(dpy_, gc, colour);
    XFillRectangle(dpy_, w, gc, x, y, unsigned(width), unsigned(height));
    XFreeGC(dpy_, gc);
    XSync(dpy_, False);
  }

  void start(std::set<std::uint32_t> excluded = {}, bool pointer = false) {
    composer_.use_shared_memory(GetParam());
    ASSERT_TRUE(composer_.open(0, 0, kW, kH, 60, std::move(excluded), pointer));
    ASSERT_TRUE(composer_.start([this](const AVFrame& f, double) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return !hold_; });
      if (watch_) watch_(f);
      last_.reset(av_frame_clone(&f));
      ++frames_;
      cv_.notify_all();
    }));
    ComposerStats s = composer_.stats();
    EXPECT_EQ(s.shared_memory, GetParam());
    EXPECT_TRUE(s.damage);
  }

  // Waits, with a generous limit, for a frame for which `ok` holds.
  ::testing::AssertionResult frame_shows(const std::function<bool(const AVFrame&)>& ok, const char* what) {
    std::unique_lock lock(m_);
    if (cv_.wait_for(lock, 30s, [&] { return last_ && ok(*last_); })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no frame shows " << what;
  }
  ::testing::AssertionResult shows(std::vector<std::tuple<int, int, unsigned long>> pixels,
                                   const char* what) {
    auto result = frame_shows(
        [&](const AVFrame& f) {
          for (auto [x, y, c] : pixels)
            if (rgb_at(f, x, y) != c) return false;
          return true;
        },
        what);
    if (!result) {
      std::lock_guard lock(m_);
      for (auto [x, y, c] : pixels)
        result << "; at " << x << "," << y << " " << (last_ ? rgb_at(*last_, x, y) : 0) << " not " << c;
    }
    return result;
  }

  Display* dpy_ = nullptr;
  Window backdrop_ = 0;
  WindowComposer composer_;
  std::mutex m_;
  std::condition_variable cv_;
  FramePtr last_;
  long frames_ = 0;
  bool hold_ = false;
  long red_frames_ = 0;
  std::function<void(const AVFrame&)> watch_;
};

TEST_P(ComposerOnScreen, WhatWindowsDrawShowsWhereTheyAre) {
  Window a = window(DefaultRootWindow(dpy_), 20, 20, 60, 60, kGreen);
  start();
  ASSERT_TRUE(shows({{30, 30, kGreen}, {200, 200, kBlue}}, "the window over the backdrop"));
  fill(a, kYellow, 0, 0, 60, 60);
  ASSERT_TRUE(shows({{30, 30, kYellow}, {79, 79, kYellow}, {80, 80, kBlue}}, "the window painted again"));
  // A small change inside the window lands at its place, and the rest stays.
  fill(a, kWhite, 50, 5, 4, 3);
  ASSERT_TRUE(
      shows({{70, 25, kWhite}, {73, 27, kWhite}, {74, 27, kYellow}, {70, 28, kYellow}, {30, 30, kYellow}},
            "a small change in its corner"));
  // A window inside another (as a client in a window manager's frame) is seen through its parent.
  Window child = window(backdrop_, 150, 150, 40, 40, kMagenta);
  ASSERT_TRUE(shows({{160, 160, kMagenta}, {200, 200, kBlue}}, "the inner window once mapped"));
  fill(child, kCyan, 0, 0, 40, 40);
  ASSERT_TRUE(shows({{160, 160, kCyan}}, "the inner window painted again"));
  // Moved, raised under another, and gone.
  XMoveWindow(dpy_, a, 200, 20);
  XSync(dpy_, False);
  ASSERT_TRUE(shows({{30, 30, kBlue}, {230, 50, kYellow}, {252, 26, kWhite}}, "the window at its new place"));
  XLowerWindow(dpy_, a);
  XSync(dpy_, False);
  ASSERT_TRUE(shows({{230, 50, kBlue}}, "the window below the backdrop"));
  XRaiseWindow(dpy_, a);
  XUnmapWindow(dpy_, child);
  XSync(dpy_, False);
  ASSERT_TRUE(shows({{230, 50, kYellow}, {160, 160, kBlue}}, "the window raised, the inner one unmapped"));
  XUnmapWindow(dpy_, a);
  XSync(dpy_, False);
  ASSERT_TRUE(shows({{230, 50, kBlue}}, "the backdrop once the window is unmapped"));
}

TEST_P(ComposerOnScreen, NothingChangedReadsNothing) {
  Window a = window(DefaultRootWindow(dpy_), 20, 20, 60, 60, kGreen);
  start();
  ASSERT_TRUE(shows({{30, 30, kGreen}}, "the window"));
  // Twenty frames in a row without a repaint: only changes are read.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  ComposerStats before = composer_.stats();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    ComposerStats now = composer_.stats();
    if (now.repainted != before.repainted) {
      before = now;
      continue;
    }
    if (now.frames - before.frames >= 20) break;
  }
  ComposerStats idle = composer_.stats();
  ASSERT_EQ(idle.repainted, before.repainted) << "every frame is read again";
  ASSERT_GE(idle.frames - before.frames, 20);
  // And a change after the quiet still shows.
  fill(a, kYellow, 0, 0, 10, 10);
  EXPECT_TRUE(shows({{25, 25, kYellow}, {35, 35, kGreen}}, "the change after a quiet spell"));
}

TEST_P(ComposerOnScreen, ALeftOutWindowIsInNoFrame) {
  Window hidden = window(DefaultRootWindow(dpy_), 100, 100, 50, 50, kRed);
  // One that is there from the start and one mapped later: both are left out however they paint.
  Window later = 0;
  {
    std::lock_guard lock(m_);
    watch_ = [this](const AVFrame& f) {
      for (auto [x, y] : {std::pair{120, 120}, std::pair{230, 170}})
        if (rgb_at(f, x, y) == kRed) ++red_frames_;
    };
  }
  XSetWindowAttributes a{};
  a.background_pixel = kRed;
  a.override_redirect = True;
  later = XCreateWindow(dpy_, DefaultRootWindow(dpy_), 210, 150, 40, 40, 0, CopyFromParent, InputOutput,
                        CopyFromParent, CWBackPixel | CWOverrideRedirect, &a);
  XSync(dpy_, False);
  start({std::uint32_t(hidden), std::uint32_t(later)});
  ASSERT_TRUE(shows({{120, 120, kBlue}}, "the backdrop where the left-out window is"));
  XMapWindow(dpy_, later);
  XSync(dpy_, False);
  for (int i = 0; i < 5; ++i) {
    fill(hidden, kRed, 0, 0, 50, 50);
    fill(later, kRed, 0, 0, 40, 40);
    fill(backdrop_, kBlue, 0, 0, kW, kH);
  }
  XMoveWindow(dpy_, hidden, 120, 110);
  XSync(dpy_, False);
  fill(backdrop_, kGreen, 0, 0, 10, 10);
  ASSERT_TRUE(
      shows({{5, 5, kGreen}, {120, 120, kBlue}, {230, 170, kBlue}}, "the backdrop after the changes"));
  // A few frames more, which would show a late change of either.
  std::unique_lock lock(m_);
  const long seen = frames_;
  EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return frames_ >= seen + 10; }));
  EXPECT_EQ(red_frames_, 0);
}

TEST_P(ComposerOnScreen, ThePointerMovesWithoutATrail) {
  start({}, true);
  auto near_blue = [](const AVFrame& f, int x0, int y0) {
    for (int y = y0; y < y0 + 12; ++y)
      for (int x = x0; x < x0 + 12; ++x)
        if (rgb_at(f, x, y) != kBlue) return false;
    return true;
  };
  ASSERT_TRUE(frame_shows([&](const AVFrame& f) { return near_blue(f, 96, 96); }, "the backdrop alone"));
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, 100, 100);
  XSync(dpy_, False);
  ASSERT_TRUE(frame_shows([&](const AVFrame& f) { return !near_blue(f, 96, 96); }, "the pointer"));
  XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, 250, 180);
  XSync(dpy_, False);
  ASSERT_TRUE(frame_shows([&](const AVFrame& f) { return near_blue(f, 96, 96) && !near_blue(f, 246, 176); },
                          "the pointer at its new place and nothing left at the old"));
}

TEST_P(ComposerOnScreen, TheFrameClockRunsOnWhileEncodingLags) {
  start();
  {
    std::lock_guard lock(m_);
    hold_ = true;
  }
  // The encoder stands still; frames go on being made, and those that do not fit are dropped.
  auto deadline = std::chrono::steady_clock::now() + 30s;
  ComposerStats before = composer_.stats(), now = before;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    now = composer_.stats();
    if (now.frames - before.frames >= 20 && now.dropped > before.dropped + 5) break;
  }
  EXPECT_GE(now.frames - before.frames, 20);
  EXPECT_GT(now.dropped, before.dropped + 5);
  long delivered = 0;
  {
    std::lock_guard lock(m_);
    hold_ = false;
    delivered = frames_;
    cv_.notify_all();
  }
  // Once the encoder moves again, it gets frames again.
  std::unique_lock lock(m_);
  EXPECT_TRUE(cv_.wait_for(lock, 30s, [&] { return frames_ > delivered + 5; }));
}

INSTANTIATE_TEST_SUITE_P(Reads, ComposerOnScreen, ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "SharedMemory" : "OverTheSocket"; });

}  // namespace
}  // namespace recorder
