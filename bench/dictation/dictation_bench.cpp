// Time from the stop of a dictation to the text handed to the paste step, for 5 s and 10 s of
// speech, with the shipped demo model and with a model at Whisper's tiny geometry, with the live
// preview on and off. The microphone is headless and runs faster than real time, so only the stop
// path is waited for. Prints the median and the 90th percentile, and the best run (the figure
// bench_whisper gives for the transcription alone); asserts nothing.
//
//   bench_dictation [--tiny PATH_TO_TINY_GGUF] [--runs N] [--trace]
//   bench_dictation --model M.gguf [--seconds S ...] [--live off|on] [--realtime] [--runs N] [--pause S]
//                   [--mute] [--press-at-load] [--press-into-ready MS]
// The second form times one model of any family (bench/models/run.sh gives it the catalogue's
// recommended ones), prints its load time, the process's CPU time and the warnings logged while
// recording, the minor page faults from the stop to the text, the first (uncounted) run's time and
// faults (after the run that readies it following the load; --press-at-load starts it at once) and,
// at the end, the process's resident peak beside the model file's size. --pause S leaves
// the program idle for S seconds between runs, as a user does between dictations. --mute turns on
// mute_while_recording with the sound server's own tool (wpctl or pactl): run it under a sound
// server of its own (a PulseAudio null sink). --press-into-ready MS presses MS milliseconds after the
// run that readies the first dictation began, and prints how long that run took to give way.
// A tiny-geometry model is made by tools/whisper/make_whisper_model.py --geometry tiny --seed 4
// --eot-after 40 (random weights that end their text, as the Whisper tests' tiny-f16.gguf does).
#include <sndfile.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/audio/manager.h"
#include "app/dictation/dictation.h"
#include "app/history/history_manager.h"
#include "app/models/model_manager.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"
#include "platform/audio/headless_host.h"
#include "platform/audio/system_tools.h"

namespace fs = std::filesystem;
using namespace pravik;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<float> read_mono(const fs::path& p) {
  SF_INFO info{};
  SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
  if (!f) return {};
  std::vector<float> s(static_cast<size_t>(info.frames));
  sf_readf_float(f, s.data(), info.frames);
  sf_close(f);
  return s;
}

// The demo sample over and over, to the length asked for.
std::vector<float> speech(double seconds) {
  const auto clip = read_mono(fs::path(PRAVIK_SOURCE_DIR) / "resources/samples/sample-en.wav");
  std::vector<float> out;
  while (out.size() < size_t(seconds * 16000)) {
    out.insert(out.end(), clip.begin(), clip.end());
    out.insert(out.end(), 3200, 0.0f);
  }
  out.resize(size_t(seconds * 16000));
  return out;
}

// When the current run's stop was asked for, so that --trace can stamp each line with the time since.
std::atomic<int64_t> g_stop_ns{0};

double ms_since_stop() {
  const int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  return static_cast<double>(now - g_stop_ns.load()) * 1e-6;
}

struct Run {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Clock::time_point> pasted_at;
  bool finished = false;
  long faults_at_paste = 0;  // the process's minor page faults when the text reached the paste step
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5));
  return v[i];
}

// How much faster than real time the microphone delivers. A model that streams always runs its
// live preview while recording, which a microphone at 40 times real time leaves far behind; with
// --realtime (1) the preview meets the speaker's pace, as in use.
double g_speed = 40.0;

// mute_while_recording, through the sound server's tool.
bool g_mute = false;

// The load of the latest measure(), in milliseconds, and the wait after it for the run that readies
// the first dictation.
double g_load_ms = 0;
double g_ready_ms = 0;
bool g_press_at_load = false;
// --press-into-ready: the press's delay after the run after the load began (negative: not asked),
// when that run began, and how long after the first press it ended.
double g_press_into_ready_ms = -1;
std::atomic<std::int64_t> g_ready_began_ns{0};
double g_gave_way_ms = -1;

// What the latest measure()'s counted runs cost while they recorded: the process's CPU seconds from
// the start to the stop, and the warnings and errors logged in that time (a preview that works
// hard for nothing shows in both).
std::vector<double> g_record_cpu_s;
std::vector<double> g_record_warnings;
// The minor page faults of each counted run from the stop to the paste: memory the run maps and
// touches anew (fresh pages cost the kernel's work while the user waits).
std::vector<double> g_stop_faults;
// The first run of a measure() (uncounted: the process's first dictation of the model, which no
// earlier run prepared for), and the idle pause between runs (--pause).
double g_first_ms = 0, g_first_faults = 0;
double g_pause_s = 0;
// The process's resident memory a second after the last run, idle with its model loaded.
double g_idle_mb = 0;

double resident_mb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  double kb = 0;
  while (in >> key) {
    if (key == "VmRSS:" && in >> kb) return kb / 1000.0;
  }
  return 0;
}

double process_cpu_s() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

std::optional<std::vector<double>> measure(const fs::path& model_file, const std::string& model_id,
                                           double seconds, bool live, int runs, const fs::path& work) {
  auto host = std::make_shared<platform::audio::HeadlessHost>();
  platform::audio::StreamConfig cfg;
  cfg.channels = 1;
  cfg.sample_rate = 16000;
  platform::audio::HeadlessDevice mic{"Bench Mic", false, cfg};
  const auto id = host->add_device(mic);
  host->set_default_input(id);
  // Fast enough that a 10 s recording fills in well under a second.
  host->set_speed(g_speed);
  // At the speaker's pace the microphone hands over 5 ms pieces, as the program asks the sound
  // server to for its record streams: the recorder's stop waits for the piece in flight, so the
  // headless default of 30 ms would add a wait no user has.
  if (g_speed == 1.0) host->set_block_frames(80);

  audio::AudioSettings as;
  as.vad_enabled = false;
  as.audio_feedback = false;
  as.vad_backend = audio::VadBackend::builtin;
  as.mute_while_recording = g_mute;
  audio::AudioContext ctx;
  if (g_mute) {
    ctx.muter = platform::audio::make_sound_server_muter();
    if (!ctx.muter->available() || !ctx.muter->query_muted()) {
      std::fprintf(stderr, "--mute: no sound server answers its tool (wpctl or pactl)\n");
      return std::nullopt;
    }
  }
  ctx.host = host;
  ctx.settings = audio::memory_settings(as);
  ctx.lid_closed = [] { return false; };
  ctx.claim_headset = false;
  std::shared_ptr<dictation::DictationApp> app;
  ctx.live_audio = [&app](std::span<const float> s) {
    if (app && app->live()) app->live()->feed(s);
  };
  auto recorder = audio::AudioRecordingManager::create(ctx);
  if (!recorder) {
    std::fprintf(stderr, "no recorder: %s\n", recorder.message().c_str());
    return std::nullopt;
  }

  fs::remove_all(work);
  fs::create_directories(work / "models");
  // A link where the file system allows it: a released model is gigabytes.
  std::error_code link_error;
  fs::create_hard_link(model_file, work / "models" / (model_id + ".gguf"), link_error);
  if (link_error) fs::copy_file(model_file, work / "models" / (model_id + ".gguf"));
  settings::AppSettings s;
  s.selected_model = model_id;
  s.model_unload_timeout = settings::ModelUnloadTimeout::never;
  s.overlay_style = settings::OverlayStyle::live;
  models::ModelManagerOptions options;
  options.models_dir = work / "models";
  options.settings.load = [s] { return models::ModelSettings{s.selected_model, true, false}; };
  options.settings.write = [](const models::ModelSettings&) {};
  auto mm = models::ModelManager::create(std::move(options));
  if (!mm) return std::nullopt;
  transcription::TranscriptionHooks hooks;
  hooks.start_watcher = false;
  hooks.load_settings = [s] { return s; };
  g_ready_began_ns = 0;
  hooks.before_rehearsal = [] {
    g_ready_began_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
  };
  auto tm = transcription::TranscriptionManager::create(*mm, hooks);
  const auto load_start = Clock::now();
  if (auto st = tm->load_model(model_id); !st) {
    std::fprintf(stderr, "model %s did not load: %s\n", model_id.c_str(), st.message().c_str());
    return std::nullopt;
  }
  g_load_ms = std::chrono::duration<double, std::milli>(Clock::now() - load_start).count();
  // The run after the load that readies the first dictation, as it goes before a user's first press
  // (--press-at-load starts the first dictation beside it instead).
  const auto ready_start = Clock::now();
  const bool into_ready = g_press_into_ready_ms >= 0;
  while (!g_press_at_load && !into_ready && tm->rehearsing() && Clock::now() - ready_start < 120s)
    std::this_thread::sleep_for(1ms);
  if (into_ready) {
    while (g_ready_began_ns.load() == 0 && tm->rehearsing() && Clock::now() - ready_start < 120s)
      std::this_thread::sleep_for(100us);
    const Clock::time_point began{std::chrono::nanoseconds(g_ready_began_ns.load())};
    std::this_thread::sleep_until(began + std::chrono::duration<double, std::milli>(g_press_into_ready_ms));
  }
  g_ready_ms = std::chrono::duration<double, std::milli>(Clock::now() - ready_start).count();

  Run run;
  dictation::DictationServices svc;
  svc.load_settings = [s] { return s; };
  // The program's own history store and counts, in the work folder: their rows are written between
  // the stop and the paste as they are in use.
  history::HistoryOptions ho;
  ho.data_dir = work;
  ho.load_settings = [s] { return s; };
  ho.emit = [](const history::HistoryUpdatePayload&) { return Status{}; };
  auto hm = history::HistoryManager::create(std::move(ho));
  if (!hm) {
    std::fprintf(stderr, "no history store: %s\n", hm.message().c_str());
    return std::nullopt;
  }
  std::shared_ptr<history::HistoryManager> history = *hm;
  svc.history.recordings_dir = [history]() -> Result<fs::path> { return history->recordings_dir(); };
  svc.history.save_history_entry = [history](const dictation::HistoryRow& row) -> Status {
    auto saved =
        history->save_history_entry(row.file_name, row.transcription_text, row.post_process_requested,
                                    row.post_processed_text, row.post_process_prompt);
    if (!saved) return saved.error();
    return {};
  };
  svc.stats_dir = [work]() -> Result<fs::path> { return work; };
  svc.paste = [&run](const std::string&) -> Status {
    std::lock_guard l(run.m);
    run.pasted_at = Clock::now();
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    run.faults_at_paste = ru.ru_minflt;
    return {};
  };
  svc.on_processing_finished = [&run] {
    std::lock_guard l(run.m);
    run.finished = true;
    run.cv.notify_all();
  };
  app = dictation::DictationApp::create(*recorder, tm, svc);

  const auto samples = speech(seconds);
  std::vector<double> ms;
  g_record_cpu_s.clear();
  g_record_warnings.clear();
  g_stop_faults.clear();
  std::atomic<int> warnings{0};
  const int warning_sink =
      log::add_sink([](log::Level level, std::string_view) { return level <= log::Level::warn; },
                    [&warnings](const log::Record&) { ++warnings; });
  for (int i = 0; i < runs + 1; ++i) {
    host->set_source(id, platform::audio::buffer_source(samples));
    {
      std::lock_guard l(run.m);
      run.pasted_at.reset();
      run.finished = false;
    }
    warnings = 0;
    const double cpu_at_start = process_cpu_s();
    const auto pressed = Clock::now();
    app->run_action({dictation::ActionRequest::Kind::start, "transcribe", "bench"});
    if (i == 0 && into_ready) {
      // The press stops the run after the load; it gives way at its next check.
      while (tm->rehearsing() && Clock::now() - pressed < 120s) std::this_thread::sleep_for(100us);
      g_gave_way_ms = std::chrono::duration<double, std::milli>(Clock::now() - pressed).count();
    }
    if (live) app->live()->start_stream();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds / g_speed + 0.15));
    const double record_cpu = process_cpu_s() - cpu_at_start;
    const int record_warnings = warnings.load();
    rusage ru_stop{};
    getrusage(RUSAGE_SELF, &ru_stop);
    const auto stop = Clock::now();
    g_stop_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(stop.time_since_epoch()).count());
    app->run_action({dictation::ActionRequest::Kind::stop, "transcribe", "bench"});
    std::unique_lock l(run.m);
    // A released model at one thread takes minutes over 30 s of speech.
    run.cv.wait_for(l, 600s, [&] { return run.finished; });
    if (!run.pasted_at) {
      std::fprintf(stderr, "run %d pasted nothing\n", i);
      continue;
    }
    // The first run warms the caches and is not counted.
    if (i == 0) {
      g_first_ms = std::chrono::duration<double, std::milli>(*run.pasted_at - stop).count();
      g_first_faults = double(run.faults_at_paste - ru_stop.ru_minflt);
    }
    if (i > 0) {
      ms.push_back(std::chrono::duration<double, std::milli>(*run.pasted_at - stop).count());
      g_record_cpu_s.push_back(record_cpu);
      g_record_warnings.push_back(record_warnings);
      g_stop_faults.push_back(double(run.faults_at_paste - ru_stop.ru_minflt));
    }
    if (g_pause_s > 0 && i < runs) std::this_thread::sleep_for(std::chrono::duration<double>(g_pause_s));
  }
  log::remove_sink(warning_sink);
  std::this_thread::sleep_for(1s);
  g_idle_mb = resident_mb();
  app.reset();
  return ms;
}

}  // namespace

// One model of any family: for each length, the load time, the median, 90th percentile and best
// stop-to-text, and the best run's real-time factor (its time over the speech's length); then the
// process's resident peak beside the model file.
int measure_one(const fs::path& file, const std::vector<double>& lengths, const std::vector<bool>& lives,
                int runs, const fs::path& work) {
  std::error_code ec;
  const double file_mb = double(fs::file_size(file, ec)) / 1e6;
  if (ec) {
    std::fprintf(stderr, "no model file %s\n", file.c_str());
    return 1;
  }
  std::printf("%-7s %-6s %10s %10s %10s %10s %8s\n", "speech", "live", "load ms", "median ms", "p90 ms",
              "best ms", "RTF");
  int failed = 0;
  for (double seconds : lengths) {
    for (bool live : lives) {
      auto r = measure(file, "bench", seconds, live, runs, work);
      if (!r || r->empty()) {
        std::printf("%5.0fs  %-6s %10s %10s %10s %10s %8s\n", seconds, live ? "on" : "off", "-", "-", "-",
                    "-", "-");
        ++failed;
        continue;
      }
      const double best = percentile(*r, 0.0);
      std::printf("%5.0fs  %-6s %10.0f %10.1f %10.1f %10.1f %8.3f\n", seconds, live ? "on" : "off", g_load_ms,
                  percentile(*r, 0.5), percentile(*r, 0.9), best, best / (seconds * 1000.0));
      const double cpu = percentile(g_record_cpu_s, 0.5);
      std::printf(
          "        recording: median CPU %.2f s over %.0f s of speech (%.2f of one CPU), %.0f warnings "
          "and errors logged\n",
          cpu, seconds, cpu / (seconds / g_speed + 0.15), percentile(g_record_warnings, 0.5));
      std::printf("        stop to text: median %.0f minor page faults\n", percentile(g_stop_faults, 0.5));
      std::printf(
          "        first run (not counted): %.1f ms, %.0f minor page faults, readied %.0f ms after the "
          "load%s; "
          "idle after the runs: %.0f MB resident\n",
          g_first_ms, g_first_faults, g_ready_ms, g_press_at_load ? " (pressed at the load)" : "", g_idle_mb);
      if (g_gave_way_ms >= 0)
        std::printf(
            "        pressed %.0f ms into the run after the load, which gave way %.1f ms after the press\n",
            g_press_into_ready_ms, g_gave_way_ms);
      std::fflush(stdout);
    }
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  const double peak_mb = double(ru.ru_maxrss) * 1024.0 / 1e6;
  std::printf("resident peak %.0f MB, model file %.0f MB (%.2f times the file)\n", peak_mb, file_mb,
              peak_mb / file_mb);
  fs::remove_all(work);
  return failed ? 1 : 0;
}

int main(int argc, char** argv) {
  std::optional<fs::path> tiny, model;
  std::vector<double> lengths;
  std::vector<bool> lives{false, true};
  int runs = 15;
  bool trace = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--tiny" && i + 1 < argc) tiny = argv[++i];
    if (a == "--model" && i + 1 < argc) model = argv[++i];
    if (a == "--realtime") g_speed = 1.0;
    if (a == "--pause" && i + 1 < argc) g_pause_s = std::max(0.0, std::atof(argv[++i]));
    if (a == "--seconds")
      while (i + 1 < argc && std::atof(argv[i + 1]) > 0) lengths.push_back(std::atof(argv[++i]));
    if (a == "--live" && i + 1 < argc) {
      const std::string v = argv[++i];
      lives = v == "on" ? std::vector<bool>{true} : v == "off" ? std::vector<bool>{false} : lives;
    }
    if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    if (a == "--trace") trace = true;
    if (a == "--mute") g_mute = true;
    if (a == "--press-at-load") g_press_at_load = true;
    if (a == "--press-into-ready" && i + 1 < argc)
      g_press_into_ready_ms = std::max(0.0, std::atof(argv[++i]));
  }
  // --trace shows the pipeline's own timing lines (stop, transcription, paste) on the error stream,
  // each after the milliseconds since the latest stop (while a run records, the one before it).
  if (trace) {
    log::add_sink([](log::Level level, std::string_view) { return level <= log::Level::debug; },
                  [](const log::Record& r) {
                    std::fprintf(stderr, "%+9.3f ms %.*s: %.*s\n", ms_since_stop(), int(r.target.size()),
                                 r.target.data(), int(r.message.size()), r.message.data());
                  });
  }
  const fs::path work = fs::temp_directory_path() / ("pravik-bench-dictation-" + std::to_string(::getpid()));
  if (model)
    return measure_one(*model, lengths.empty() ? std::vector<double>{10.0} : lengths, lives, runs, work);
  struct Model {
    std::string name;
    fs::path file;
    std::string id;
  };
  std::vector<Model> models{
      {"demo", fs::path(PRAVIK_SOURCE_DIR) / "resources/models/pravik-demo-en.gguf", "demo"}};
  if (tiny)
    models.push_back({"whisper-tiny geometry", *tiny, "tiny"});
  else
    std::printf("(no --tiny model given: only the demo model is measured)\n");
  std::printf("%-22s %-7s %-6s %10s %10s %10s\n", "model", "speech", "live", "median ms", "p90 ms",
              "best ms");
  for (const auto& m : models) {
    for (double seconds : {5.0, 10.0}) {
      for (bool live : {false, true}) {
        auto r = measure(m.file, m.id, seconds, live, runs, work);
        if (!r || r->empty()) {
          std::printf("%-22s %5.0fs  %-6s %10s %10s %10s\n", m.name.c_str(), seconds, live ? "on" : "off",
                      "-", "-", "-");
          continue;
        }
        std::printf("%-22s %5.0fs  %-6s %10.1f %10.1f %10.1f\n", m.name.c_str(), seconds, live ? "on" : "off",
                    percentile(*r, 0.5), percentile(*r, 0.9), percentile(*r, 0.0));
        std::fflush(stdout);
      }
    }
  }
  fs::remove_all(work);
  return 0;
}
