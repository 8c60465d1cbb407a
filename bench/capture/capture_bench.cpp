// A full-screen capture as the key runs it, less the clipboard's own offer: the grab of the root
// window, the PNG and its file; then the text reader on that picture, once cold (the warm-up) and
// then warm. Prints milliseconds (aims: the capture under 150 ms at 1920x1080, the read under 1 s);
// asserts nothing.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "app/capture/png.h"
#include "app/clipboard/linux_desktop.h"
#include "platform/screen/screen.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  auto screen = pravik::platform::screen::open_x11_screen();
  if (!screen) {
    std::fprintf(stderr, "bench_capture: %s\n", screen.message().c_str());
    return 1;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "pravik-bench-capture-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  const auto file = dir / "capture.png";

  std::vector<double> grab_ms, png_ms, total_ms;
  int width = 0, height = 0;
  for (int i = 0; i < 15; ++i) {
    const auto start = Clock::now();
    auto image = (*screen)->grab(std::nullopt);
    if (!image) return 1;
    grab_ms.push_back(ms_since(start));
    width = image->width;
    height = image->height;
    const auto encode = Clock::now();
    pravik::capture::Rgba rgba{image->width, image->height, std::move(image->rgba)};
    if (!pravik::capture::write_png_file(file, rgba)) return 1;
    png_ms.push_back(ms_since(encode));
    total_ms.push_back(ms_since(start));
  }
  std::printf("full-screen capture %dx%d: grab %.1f ms, PNG and file %.1f ms, total %.1f ms (median of 15)\n",
              width, height, median(grab_ms), median(png_ms), median(total_ms));

  const auto cold = Clock::now();
  (void)pravik::clipboard::recognize_text(file);
  std::printf("text reader warm-up (first read, engine loaded): %.0f ms\n", ms_since(cold));
  std::vector<double> read_ms;
  for (int i = 0; i < 3; ++i) {
    const auto t = Clock::now();
    (void)pravik::clipboard::recognize_text(file);
    read_ms.push_back(ms_since(t));
  }
  std::printf("text read of the capture: %.0f ms (median of 3)\n", median(read_ms));
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
