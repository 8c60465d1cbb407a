// What the audio-language-model benches share: the 10 s input made of the family's test recording,
// the thread counts from the command line, the model load, the timed whole-clip runs, the loop over
// thread counts around them with the resident peak of those runs, and one decode step timed beside
// the time the same threads take just to read its weights once.
#pragma once

#include <ggml-backend.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/threads.h"
#include "speech_bench.h"
#include "transcribe.h"

namespace pravik::bench {

constexpr int kTenSecondSamples = 160000;

// 10 s of `dir`/speech.f32 repeated; empty, after telling how to get the file, when the family's
// tests have not written it yet.
inline std::vector<float> ten_seconds_of_speech(const std::string& dir, const char* bench,
                                                const char* tests) {
  const std::vector<float> speech = read_f32(dir + "speech.f32");
  if (speech.empty()) {
    std::fprintf(stderr, "%s: run the %s tests first (they write %sspeech.f32)\n", bench, tests, dir.c_str());
    return {};
  }
  std::vector<float> audio(kTenSecondSamples);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  return audio;
}

// The thread counts after the model path; 1 and 4 when none is given.
inline std::vector<int> thread_counts(int argc, char** argv) {
  std::vector<int> threads;
  for (int i = 2; i < argc; ++i) threads.push_back(std::atoi(argv[i]));
  if (threads.empty()) threads = {1, 4};
  return threads;
}

// The model on the CPU with errors-only logging; null, after naming the tool that writes it, when
// it does not load.
inline transcribe_model* load_bench_model(const std::string& path, const char* bench, const char* tool) {
  transcribe_log_set(&errors_only, nullptr);
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (transcribe_model_load_file(path.c_str(), &lp, &model) != 0) {
    std::fprintf(stderr, "%s: cannot load %s (write it with %s --out %s)\n", bench, path.c_str(), tool,
                 path.c_str());
    return nullptr;
  }
  return model;
}

// The fastest of `runs` whole-clip runs, with the session's phase times of that run.
struct RunTimes {
  double seconds = 1e30;
  double mel_ms = 0, encode_ms = 0, decode_ms = 0;
  int status = 0;  // of the last run
};

template <class Session>
RunTimes time_runs(transcribe_session* session, const Session& s, const std::vector<float>& audio,
                   const transcribe_run_params& rp, int runs) {
  RunTimes best;
  for (int r = 0; r < runs; ++r) {
    const double t0 = now_s();
    best.status = transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp);
    const double t = now_s() - t0;
    if (t < best.seconds) {
      best.seconds = t;
      best.mel_ms = static_cast<double>(s.mel_us) / 1e3;
      best.encode_ms = static_cast<double>(s.encode_us) / 1e3;
      best.decode_ms = static_cast<double>(s.decode_us) / 1e3;
    }
  }
  return best;
}

// One decode step's seconds over twelve runs: the median, and the best, which on a busy machine is
// the one to set beside the best read (a thread of the step preempted for a scheduler's time slice
// holds up the others for all of it). Both -1 when the graph cannot be allocated or computed.
struct StepTime {
  double median = -1.0, best = -1.0;
};

// One decode step of a built graph (token 100 at `pos` of an `n_kv`-position window), timed twelve
// times. `set_inputs` sets what the family's step takes beyond the common inputs.
template <class StepGraph, class SetInputs>
StepTime median_step_seconds(ggml_backend_sched_t sched, const StepGraph& g, int n_kv, int pos, int threads,
                             SetInputs&& set_inputs) {
  ggml_backend_sched_reset(sched);
  if (!ggml_backend_sched_alloc_graph(sched, g.graph)) return {};
  transcribe::set_backend_threads(sched, threads);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_kv), ggml_fp32_to_fp16(-INFINITY));
  for (int j = 0; j <= pos; ++j) mask[static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  const int32_t tok = 100, position = pos;
  const int64_t row = pos;
  ggml_backend_tensor_set(g.input_id, &tok, 0, sizeof tok);
  set_inputs();
  ggml_backend_tensor_set(g.position, &position, 0, sizeof position);
  ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
  ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  std::vector<double> times;
  for (int r = 0; r < 12; ++r) {
    const double t0 = now_s();
    if (ggml_backend_sched_graph_compute(sched, g.graph) != GGML_STATUS_SUCCESS) return {};
    int32_t id = 0;
    ggml_backend_tensor_get(g.argmax, &id, 0, sizeof id);
    times.push_back(now_s() - t0);
  }
  std::sort(times.begin(), times.end());
  return {times[times.size() / 2], times.front()};
}

template <class StepGraph>
StepTime median_step_seconds(ggml_backend_sched_t sched, const StepGraph& g, int n_kv, int pos, int threads) {
  return median_step_seconds(sched, g, n_kv, pos, threads, [] {});
}

// Bytes of the weights one decode step of a tied-head causal decoder reads: every decoder layer,
// the output norm and the token embedding that serves as the head.
template <class Model>
size_t tied_decoder_step_bytes(const Model& m) {
  size_t n = ggml_nbytes(m.weights.token_embd) + ggml_nbytes(m.weights.output_norm);
  for (const auto& l : m.weights.dec)
    for (const ggml_tensor* t :
         {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.q_norm, l.k_norm, l.gate_up, l.down})
      n += ggml_nbytes(t);
  return n;
}

// Prints the step beside the time to read its `weight_bytes` once; answers that read rate in GB/s.
inline double print_step_against_read(StepTime step, size_t weight_bytes, int threads) {
  const double read = read_seconds(weight_bytes, threads);
  const double gbps = static_cast<double>(weight_bytes) / read / 1e9;
  std::printf(
      "  one decode step: %.2f ms (best %.2f ms); reading its %.1f MB of weights once: %.2f ms (%.1f GB/s); "
      "step / read = %.2f (best %.2f)\n",
      step.median * 1e3, step.best * 1e3, static_cast<double>(weight_bytes) / 1e6, read * 1e3, gbps,
      step.median / read, step.best / read);
  return gbps;
}

// For a bench model with fewer decoder layers than the released one: the least time a released
// step needs to read its `released_bytes` at the rate `gbps` measured beside it.
inline void print_released_read(size_t released_bytes, double gbps) {
  std::printf("  at the released depth a step reads %.1f MB: at least %.1f ms at %.1f GB/s\n",
              static_cast<double>(released_bytes) / 1e6,
              static_cast<double>(released_bytes) / (gbps * 1e9) * 1e3, gbps);
}

// What a family's bench names: its fixtures folder (ending in '/') and default model there, its own
// name for messages, whose tests write the recording, the tool that writes the model, and how many
// whole-clip runs each thread count times.
struct AudioLmBench {
  std::string dir;
  std::string model;
  const char* bench;
  const char* tests;
  const char* tool;
  int runs;
};

// The whole bench: the model (the first argument or the default one) on the CPU, then for each
// thread count a session of that many threads, its fastest run handed to `report(m, s, threads,
// run)` to print. 1 when the input, the model or a session is missing.
template <class Model, class Session, class Report>
int run_audio_lm_bench(int argc, char** argv, const AudioLmBench& b, Report&& report) {
  const std::string path = argc > 1 ? argv[1] : b.dir + b.model;
  const std::vector<int> threads = thread_counts(argc, argv);
  const std::vector<float> audio = ten_seconds_of_speech(b.dir, b.bench, b.tests);
  if (audio.empty()) return 1;
  transcribe_model* model = load_bench_model(path, b.bench, b.tool);
  if (model == nullptr) return 1;
  const auto& m = *static_cast<const Model*>(model);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    transcribe_session* session = nullptr;
    if (transcribe_session_init(model, &sp, &session) != 0) {
      transcribe_model_free(model);
      return 1;
    }
    auto& s = *static_cast<Session*>(session);
    const RunTimes run = time_runs(session, s, audio, rp, b.runs);
    // Before the step's read below, whose buffer is the size of the step's weights.
    double rss = 0.0, peak = 0.0;
    resident_bytes(&rss, &peak);
    std::error_code ec;
    const double file = static_cast<double>(std::filesystem::file_size(path, ec));
    std::printf("resident peak over the runs: %.2f GB, %.2f times the %.2f GB model file\n", peak / 1e9,
                ec ? 0.0 : peak / file, ec ? 0.0 : file / 1e9);
    report(m, s, n, run);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}

}  // namespace pravik::bench
