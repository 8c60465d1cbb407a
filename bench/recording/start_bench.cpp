// From the pick to the recorder's "started" in the Instant way (the session's start, the
// recorder's launch and its "ready", then "go"), five times; prints milliseconds (aim: under
// 400 ms) and asserts nothing. The window steps are left out: there is no application here.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/recording/session.h"
#include "base/log.h"

namespace rec = pravik::recording;
using Clock = std::chrono::steady_clock;

int main() {
  const std::filesystem::path program = std::filesystem::path(PRAVIK_BINARY_DIR) / "app" / "screen-recorder";
  std::string pattern = (std::filesystem::temp_directory_path() / "pravik-bench-recording-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  auto listed = rec::run_recorder(program, {"windows"}, rec::kListLimit);
  if (!listed) {
    std::fprintf(stderr, "bench_recording_start: %s\n", listed.message().c_str());
    return 1;
  }
  auto shareable = rec::read_shareable(listed->out);
  if (!shareable || shareable->displays.empty()) return 1;
  const std::uint32_t display = shareable->displays.front().id;
  rec::set_chooser_listing(std::move(shareable));
  rec::SessionHooks h;
  h.data_dir = [dir]() -> pravik::Result<std::filesystem::path> { return dir; };
  h.recorder_path = [program]() -> pravik::Result<std::filesystem::path> { return program; };
  h.load_video_settings = [] {
    rec::VideoSettings s;
    s.mic_off = true;
    return s;
  };
  h.audio_feedback_on = [] { return false; };
  rec::set_session_hooks(h);
  // The session logs each step of a start with its time since the pick: print the last take's.
  std::mutex steps_mutex;
  std::vector<std::string> steps;
  pravik::log::add_sink(
      [](pravik::log::Level level, std::string_view) { return level <= pravik::log::Level::debug; },
      [&](const pravik::log::Record& r) {
        if (r.message.find(" after the pick") == std::string_view::npos) return;
        std::lock_guard l(steps_mutex);
        steps.emplace_back(r.message);
      });
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    rec::set_video_phase(rec::Phase::choosing);
    const auto t0 = Clock::now();
    rec::video_choose({rec::Target::Kind::screen, display});
    while (rec::video_phase() != rec::Phase::recording) {
      if (Clock::now() - t0 > std::chrono::seconds(10)) {
        std::fprintf(stderr, "bench_recording_start: the recorder never started\n");
        return 1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    rec::throw_take_away();
    while (rec::video_phase() != rec::Phase::idle) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  {
    std::lock_guard l(steps_mutex);
    const std::size_t from = steps.size() > 4 ? steps.size() - 4 : 0;
    for (std::size_t i = from; i < steps.size(); ++i) std::printf("  %s\n", steps[i].c_str());
  }
  std::sort(times.begin(), times.end());
  std::printf("pick to started (Instant): median %.0f ms, best %.0f ms, worst %.0f ms (aim: under 400 ms)\n",
              times[times.size() / 2], times.front(), times.back());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
