// Word error rate, load time and speed of the demo model on synthetic clips, through the public
// library, printed and never asserted.
//   bench_demo_model [--program] CLIPS [model.gguf]
// CLIPS is a directory with 16 kHz mono 16-bit WAV files and a texts.tsv index (file, tab, text),
// as tools/demo_model/wer.py --write-wavs and make_data.py write them, or an index file of its
// own (the WAV files beside it); the model defaults to the shipped one. Without --program every
// clip gets one greedy attempt without timestamps, as the scoring script decodes; with it the
// run is the program's own (timestamps, so that a long recording seeks from window to window,
// and the temperature fallback), which is what a dictation gets.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "../../tests/support/word_errors.h"
#include "../speech_bench.h"
#include "transcribe.h"
#include "transcribe_whisper.h"

namespace {

using word_errors::edit_distance;

}  // namespace

int main(int argc, char** argv) {
  bool program = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--program") == 0)
      program = true;
    else
      args.emplace_back(argv[i]);
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: %s [--program] CLIPS [model.gguf]\n", argv[0]);
    return 2;
  }
  std::string dir = args[0];
  std::string index_path = dir + "/texts.tsv";
  if (dir.size() > 4 && dir.compare(dir.size() - 4, 4, ".tsv") == 0) {
    index_path = dir;
    const size_t slash = dir.find_last_of('/');
    dir = slash == std::string::npos ? "." : dir.substr(0, slash);
  }
  const std::string model_path =
      args.size() > 1 ? args[1] : std::string(PRAVIK_SOURCE_DIR) + "/resources/models/pravik-demo-en.gguf";
  const double load_t0 = pravik::bench::now_s();
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  transcribe_model* model = nullptr;
  if (int rc = transcribe_model_load_file(model_path.c_str(), &lp, &model); rc != TRANSCRIBE_OK) {
    std::fprintf(stderr, "cannot load %s: %s\n", model_path.c_str(), transcribe_status_string(rc));
    return 1;
  }
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 4;
  transcribe_session* session = nullptr;
  if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) return 1;
  const double load_s = pravik::bench::now_s() - load_t0;

  // One greedy attempt per clip, as the scoring script decodes.
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  if (!program) ext.temperature_increment = 0.0f;
  ext.seed = 1;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.timestamps = program ? TRANSCRIBE_TIMESTAMPS_AUTO : TRANSCRIBE_TIMESTAMPS_NONE;
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);

  std::ifstream index(index_path);
  size_t clips = 0, n_words = 0, errors = 0, wrong = 0, failed = 0;
  double audio_s = 0, run_s = 0;
  // Clips of about ten seconds, the length a dictation's speed is quoted for.
  double ten_audio_s = 0, ten_run_s = 0;
  for (std::string line; std::getline(index, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::vector<float> samples = word_errors::read_riff_pcm16(dir + "/" + line.substr(0, tab));
    const std::vector<std::string> ref = word_errors::words_of(line.substr(tab + 1));
    if (samples.empty()) continue;
    const auto t0 = std::chrono::steady_clock::now();
    const int rc = transcribe_run(session, samples.data(), static_cast<int>(samples.size()), &rp);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run_s += took;
    audio_s += samples.size() / 16000.0;
    if (samples.size() >= 9 * 16000 && samples.size() <= 11 * 16000) {
      ten_audio_s += samples.size() / 16000.0;
      ten_run_s += took;
    }
    const std::vector<std::string> hyp = rc == TRANSCRIBE_OK
                                             ? word_errors::words_of(transcribe_full_text(session))
                                             : std::vector<std::string>{};
    failed += rc != TRANSCRIBE_OK;
    const size_t e = edit_distance(ref, hyp);
    errors += e;
    if (e != 0 && wrong < 5) {
      std::printf("ref: %s\nhyp: %s\n", line.substr(tab + 1).c_str(),
                  rc == TRANSCRIBE_OK ? transcribe_full_text(session) : transcribe_status_string(rc));
    }
    wrong += e != 0;
    n_words += ref.size();
    ++clips;
  }
  if (clips == 0) {
    std::fprintf(stderr, "no clips in %s\n", index_path.c_str());
    return 1;
  }
  std::printf("demo model: %zu clips, %zu words, %zu errors, %zu failed runs\n", clips, n_words, errors,
              failed);
  std::printf("WER %.2f%%  sentence error rate %.2f%%\n", 100.0 * errors / n_words, 100.0 * wrong / clips);
  std::printf("%.1f s of audio in %.1f s (%.1fx real time, %d threads)\n", audio_s, run_s, audio_s / run_s,
              sp.n_threads);
  if (ten_run_s > 0)
    std::printf("clips of 9 to 11 s: %.1f s of audio in %.2f s (%.1fx real time)\n", ten_audio_s, ten_run_s,
                ten_audio_s / ten_run_s);
  std::printf("model load and session start: %.1f ms\n", 1000.0 * load_s);
  transcribe_session_free(session);
  transcribe_model_free(model);
  return 0;
}
