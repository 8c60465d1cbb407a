// The Whisper family against the PyTorch reference in tools/whisper: model files written by the
// tool (GGUF and legacy, tiny and base geometry, F32/F16/Q8_0), the reference's encoder output and
// first-step logits for the same mel, and the greedy token sequence of a whole run. Also the
// refusal of files whose geometry or tensors do not fit, and the report of a cut-short decode.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../../support/whisper_greedy.h"
#include "../log_capture.h"
#include "../reference_util.h"
#include "core/dump.h"
#include "transcribe_graph_abort.h"
#include "whisper.h"

namespace w = transcribe::whisper;

namespace {

using transcribe_test::compare;
using transcribe_test::Diff;
using transcribe_test::json_bool;
using transcribe_test::json_ints;
using transcribe_test::json_number;
using transcribe_test::json_string;
using transcribe_test::load;
using transcribe_test::read_f32;
using transcribe_test::read_text;

struct Loaded : transcribe_test::LoadedAs<w::WhisperModel, w::WhisperSession> {};

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/whisper_fixtures/" + name;
}

using transcribe_test::LogCapture;

std::vector<float> frame_major(const std::vector<float>& band_major, int mels) {
  const size_t frames = band_major.size() / static_cast<size_t>(mels);
  std::vector<float> out(band_major.size());
  for (int b = 0; b < mels; ++b)
    for (size_t t = 0; t < frames; ++t) out[t * mels + b] = band_major[b * frames + t];
  return out;
}

// Encoder output [E, T] and the raw logits after the forced prompt, through the family's graphs.
int reference_pass(Loaded& l, const std::vector<float>& mel_fm, const std::vector<int32_t>& prompt,
                   std::vector<float>& enc, std::vector<float>& logits) {
  w::WhisperSession& s = l.s();
  w::WhisperModel& m = l.m();
  const auto& hp = m.hparams;
  int32_t T = 0;
  int rc = w::encode(s, m, mel_fm.data(), hp.num_mel_bins,
                     static_cast<int32_t>(mel_fm.size() / hp.num_mel_bins), false, T);
  if (rc != 0) return rc;
  enc.resize(static_cast<size_t>(hp.enc_d_model) * T);
  ggml_backend_tensor_get(s.enc_out.tensor, enc.data(), 0, enc.size() * sizeof(float));
  if (!w::kv_cache_init(s.kv, m.backend.primary, hp.max_target_positions, T, hp.dec_d_model, hp.dec_n_layers,
                        0))
    return 8;
  if (!w::ensure_compute_ctx(s, 16u << 20)) return 4;
  w::CrossGraph cg = w::build_cross_kv(s.compute_ctx, m.weights, hp, s.kv, s.enc_out.tensor, T);
  if (cg.graph == nullptr) return 4;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) return 4;
  if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return 4;
  const int32_t P = static_cast<int32_t>(prompt.size());
  if (!w::ensure_compute_ctx(s, 16u << 20)) return 4;
  w::DecoderGraph g =
      w::build_decoder_kv(s.compute_ctx, m.weights, hp, s.kv, P, 0, T, 1, w::kDecoderRawLogitsOnly);
  if (g.graph == nullptr) return 4;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return 4;
  std::vector<int32_t> pos(prompt.size());
  for (int32_t i = 0; i < P; ++i) pos[i] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * 4);
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * 4);
  if (g.causal_mask != nullptr) {
    std::vector<float> mask(static_cast<size_t>(g.span) * P, -1e9f);
    for (int32_t r = 0; r < P; ++r)
      for (int32_t c = 0; c <= r; ++c) mask[static_cast<size_t>(r) * g.span + c] = 0.0f;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * 4);
  }
  if (g.cross_mask != nullptr) {
    const int32_t C = s.kv.cross_capacity;
    std::vector<float> mask(static_cast<size_t>(C) * P, -1e9f);
    for (int32_t r = 0; r < P; ++r)
      for (int32_t c = 0; c < T; ++c) mask[static_cast<size_t>(r) * C + c] = 0.0f;
    ggml_backend_tensor_set(g.cross_mask, mask.data(), 0, mask.size() * 4);
  }
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return 4;
  logits.resize(static_cast<size_t>(hp.vocab_size));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), static_cast<size_t>(P - 1) * g.logits_raw->nb[1],
                          logits.size() * sizeof(float));
  return 0;
}

struct ModelCase {
  const char* file;  // model file in the fixture folder
  const char* stem;  // reference outputs: <stem>-<input>.*
  double enc_tol;    // largest relative error allowed (F32) ...
  double l2_tol;     // ... or relative L2 error (reduced-precision weights)
};

class WhisperReference : public ::testing::TestWithParam<ModelCase> {};

TEST_P(WhisperReference, EncoderAndFirstLogitsMatchTheReference) {
  const ModelCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(c.file), l), 0) << c.file;
  for (const char* input : {"speech", "silence"}) {
    SCOPED_TRACE(std::string(c.file) + " " + input);
    const std::string stem = fixture(std::string(c.stem) + "-" + input);
    const std::vector<float> mel = frame_major(read_f32(fixture(std::string("mel_") + input + ".f32")), 80);
    const std::vector<int32_t> prompt = json_ints(read_text(stem + ".json"), "prompt");
    ASSERT_FALSE(prompt.empty());
    std::vector<float> enc, logits;
    ASSERT_EQ(reference_pass(l, mel, prompt, enc, logits), 0);
    const std::vector<float> want_enc = read_f32(stem + ".enc.f32");
    const std::vector<float> want_logits = read_f32(stem + ".logits.f32");
    ASSERT_EQ(enc.size(), want_enc.size());
    ASSERT_EQ(logits.size(), want_logits.size());
    const Diff de = compare(enc, want_enc), dl = compare(logits, want_logits);
    if (c.enc_tol > 0) {
      EXPECT_LE(de.max_rel, c.enc_tol);
      EXPECT_LE(dl.max_rel, c.enc_tol);
    } else {
      EXPECT_LE(de.rel_l2, c.l2_tol);
      EXPECT_LE(dl.rel_l2, c.l2_tol);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, WhisperReference,
                         ::testing::Values(ModelCase{"tiny-f32.gguf", "tiny-f32", 1e-3, 0},
                                           ModelCase{"tiny-f32.bin", "tiny-f32", 1e-3, 0},
                                           ModelCase{"tiny_en-f32.gguf", "tiny_en-f32", 1e-3, 0},
                                           ModelCase{"tiny_en-f32.bin", "tiny_en-f32", 1e-3, 0},
                                           ModelCase{"base-f32.gguf", "base-f32", 1e-3, 0},
                                           ModelCase{"base-f32.bin", "base-f32", 1e-3, 0},
                                           ModelCase{"tiny-f16.gguf", "tiny-f16", 0, 1e-2},
                                           ModelCase{"tiny-q8_0.gguf", "tiny-q8_0", 0, 3e-2},
                                           ModelCase{"tiny-q8_0.bin", "tiny-q8_0", 0, 3e-2},
                                           ModelCase{"base-q8_0.gguf", "base-q8_0", 0, 3e-2}),
                         [](const auto& test_info) {
                           std::string n = test_info.param.file;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// The thread count changes no bit of a run: the encoder's output, the first step's logits and the
// text of a whole greedy run at 3 and 8 threads are those of one thread, in F32 and over Q8_0
// weights. (ctest runs this once more on the baseline kernels with oneDNN held to AVX.)
TEST(WhisperThreads, EncoderLogitsAndTextKeepTheirBitsAtEveryThreadCount) {
  for (const char* file : {"tiny-f32.gguf", "tiny-q8_0.gguf"}) {
    struct Outcome {
      std::vector<float> enc, logits;
      int rc = -1;
      std::string text;
    };
    auto run = [&](int threads) {
      Loaded l;
      Outcome o;
      EXPECT_EQ(load(fixture(file), l, threads), 0);
      if (l.session == nullptr) return o;
      const std::string stem = fixture(std::string(file).substr(0, std::string(file).find('.')) + "-speech");
      const std::vector<float> mel = frame_major(read_f32(fixture("mel_speech.f32")), 80);
      EXPECT_EQ(reference_pass(l, mel, json_ints(read_text(stem + ".json"), "prompt"), o.enc, o.logits), 0);
      const std::vector<float> samples = read_f32(fixture("speech_en.f32"));
      o.rc = run_whisper_greedy(l.session, samples.data(), static_cast<int>(samples.size()));
      o.text = transcribe_raw_text(l.session);
      return o;
    };
    const Outcome one = run(1);
    ASSERT_FALSE(one.enc.empty()) << file;
    ASSERT_FALSE(one.text.empty()) << file;
    for (int threads : {3, 8}) {
      SCOPED_TRACE(std::string(file) + " at " + std::to_string(threads) + " threads");
      const Outcome got = run(threads);
      ASSERT_EQ(got.enc.size(), one.enc.size());
      ASSERT_EQ(got.logits.size(), one.logits.size());
      EXPECT_EQ(std::memcmp(got.enc.data(), one.enc.data(), one.enc.size() * sizeof(float)), 0);
      EXPECT_EQ(std::memcmp(got.logits.data(), one.logits.data(), one.logits.size() * sizeof(float)), 0);
      EXPECT_EQ(got.rc, one.rc);
      EXPECT_EQ(got.text, one.text);
    }
  }
}

// With dumps on, the first convolution's output is dumped as [E, frames] although the encoder itself
// keeps it time-first, and the encoder's result is the same as without dumps.
TEST(WhisperDump, FirstConvolutionIsDumpedChannelFirstAndTheEncoderIsUnchanged) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  w::WhisperSession& s = l.s();
  w::WhisperModel& m = l.m();
  const auto& hp = m.hparams;
  const int M = hp.num_mel_bins;
  const std::vector<float> mel = frame_major(read_f32(fixture("mel_speech.f32")), M);
  const int32_t frames = static_cast<int32_t>(mel.size() / static_cast<size_t>(M));
  int32_t T = 0;
  ASSERT_EQ(w::encode(s, m, mel.data(), M, frames, false, T), 0);
  std::vector<float> plain(static_cast<size_t>(hp.enc_d_model) * T);
  ggml_backend_tensor_get(s.enc_out.tensor, plain.data(), 0, plain.size() * sizeof(float));

  const std::filesystem::path dir = std::filesystem::path(PRAVIK_BINARY_DIR) / "whisper_dump_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  const bool on = transcribe::dump_init();
  unsetenv("TRANSCRIBE_DUMP_DIR");
  if (!on) GTEST_SKIP() << "dumps were decided off earlier in this process";
  ASSERT_EQ(w::encode(s, m, mel.data(), M, frames, true, T), 0);
  std::vector<float> dumped_run(plain.size());
  ggml_backend_tensor_get(s.enc_out.tensor, dumped_run.data(), 0, dumped_run.size() * sizeof(float));
  EXPECT_EQ(dumped_run, plain);

  std::string conv1_file;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.find("enc.conv1.out") != std::string::npos && e.path().extension() == ".f32")
      conv1_file = e.path();
  }
  ASSERT_FALSE(conv1_file.empty());
  const std::vector<float> conv1 = read_f32(conv1_file);
  const int64_t E = hp.enc_d_model;
  ASSERT_EQ(conv1.size(), static_cast<size_t>(E) * frames);
  // gelu(bias + kernel-3 convolution with one frame of zero padding), by hand.
  ASSERT_EQ(m.weights.conv1_w->type, GGML_TYPE_F32);
  std::vector<float> wk(static_cast<size_t>(ggml_nelements(m.weights.conv1_w)));
  std::vector<float> bias(static_cast<size_t>(E));
  ggml_backend_tensor_get(m.weights.conv1_w, wk.data(), 0, wk.size() * sizeof(float));
  ggml_backend_tensor_get(m.weights.conv1_b, bias.data(), 0, bias.size() * sizeof(float));
  for (int32_t t : {0, 1, 1234, frames - 1}) {
    for (int64_t e : {int64_t{0}, int64_t{7}, E - 1}) {
      double y = bias[static_cast<size_t>(e)];
      for (int c = 0; c < M; ++c)
        for (int k = 0; k < 3; ++k) {
          const int32_t src = t + k - 1;
          if (src < 0 || src >= frames) continue;
          y += static_cast<double>(wk[static_cast<size_t>((e * M + c) * 3 + k)]) *
               mel[static_cast<size_t>(src) * M + c];
        }
      const double want = 0.5 * y * (1.0 + std::erf(y / std::sqrt(2.0)));
      EXPECT_NEAR(conv1[static_cast<size_t>(t) * E + e], want, 1e-4 * std::max(1.0, std::fabs(want)))
          << "frame " << t << " channel " << e;
    }
  }
  std::filesystem::remove_all(dir);
}

TEST(WhisperFrontEnd, LogMelMatchesTheReference) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  std::vector<float> samples = read_f32(fixture("speech_en.f32"));
  samples.resize(480000, 0.0f);
  std::vector<float> out;
  int32_t mels = 0, frames = 0;
  ASSERT_EQ(
      l.m().mel_frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), out, mels, frames, 0),
      0);
  EXPECT_EQ(mels, 80);
  EXPECT_EQ(frames, 3000);
  EXPECT_LE(compare(out, read_f32(fixture("mel_speech.f32"))).max_rel, 1e-4);
}

struct RunCase {
  const char* file;
  const char* stem;
  const char* input;
};

class WhisperGreedyRun : public ::testing::TestWithParam<RunCase> {};

// A whole run (front end, encoder, prompt, greedy steps) gives the reference's token sequence.
TEST_P(WhisperGreedyRun, TextIsTheReferenceTokenSequence) {
  const RunCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(c.file), l), 0);
  const std::string json = read_text(fixture(std::string(c.stem) + "-" + c.input + ".json"));
  const std::vector<int32_t> want = json_ints(json, "tokens");
  const bool ended = json_bool(json, "ended");
  std::vector<float> samples = std::string(c.input) == "speech" ? read_f32(fixture("speech_en.f32"))
                                                                : std::vector<float>(160000, 0.0f);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;  // one greedy attempt, whatever its scores
  ext.seed = 1;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;  // the reference decodes after <|notimestamps|>
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  const int rc = transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
  // A decode cut by the step limit keeps its text but is never reported as a complete success.
  EXPECT_EQ(rc, ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_TRUNCATED);
  const int32_t ts_begin = l.m().hparams.no_timestamps_token_id + 1;
  EXPECT_EQ(std::string(transcribe_full_text(l.session)),
            w::segment_text(l.m().tok, want.data(), want.size(), l.m().tok.eos_id));
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)),
            w::timestamped_text(l.m().tok, want, ts_begin, l.m().tok.eos_id));
  ASSERT_EQ(transcribe_whisper_n_chunk_traces(l.session), 1);
  transcribe_whisper_chunk_trace tr;
  transcribe_whisper_chunk_trace_init(&tr);
  ASSERT_EQ(transcribe_whisper_get_chunk_trace(l.session, 0, &tr), 0);
  EXPECT_EQ(tr.fallback_index, 0);
  EXPECT_NEAR(tr.no_speech_prob, json_number(json, "no_speech_prob"), 1e-3);
  EXPECT_FALSE(tr.skipped);
}

INSTANTIATE_TEST_SUITE_P(Files, WhisperGreedyRun,
                         ::testing::Values(RunCase{"tiny-f32.gguf", "tiny-f32", "speech"},
                                           RunCase{"tiny-f32.bin", "tiny-f32", "speech"},
                                           RunCase{"tiny-f32.gguf", "tiny-f32", "silence"},
                                           RunCase{"tiny_en-f32.gguf", "tiny_en-f32", "speech"},
                                           RunCase{"base-f32.gguf", "base-f32", "speech"},
                                           RunCase{"base-f32.bin", "base-f32", "silence"}),
                         [](const auto& test_info) {
                           std::string n = std::string(test_info.param.file) + "_" + test_info.param.input;
                           for (char& ch : n)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return n;
                         });

// What a run leaves that the step graph decides: the tokens with their timestamps, the text and,
// per window, the chosen attempt's temperature and average log-probability.
struct RunOutcome {
  int rc = 0;
  std::string raw, text;
  std::vector<std::pair<int32_t, uint32_t>> windows;  // fallback index, avg log-probability bits
};

RunOutcome run_outcome(Loaded& l, const std::vector<float>& samples, bool fallback, const char* prompt) {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.seed = 7;
  if (fallback)
    ext.logprob_threshold = 0.0f;  // every attempt falls back: all temperatures sample
  else
    ext.temperature_increment = 0.0f;
  ext.initial_prompt = prompt;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  RunOutcome o;
  o.rc = transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
  o.raw = transcribe_raw_text(l.session);
  o.text = transcribe_full_text(l.session);
  for (int i = 0; i < transcribe_whisper_n_chunk_traces(l.session); ++i) {
    transcribe_whisper_chunk_trace tr;
    transcribe_whisper_chunk_trace_init(&tr);
    EXPECT_EQ(transcribe_whisper_get_chunk_trace(l.session, i, &tr), 0);
    o.windows.emplace_back(tr.fallback_index, std::bit_cast<uint32_t>(tr.avg_logprob));
  }
  return o;
}

// The step graph kept and re-bound from step to step, attempt to attempt and window to window
// decodes bit for bit as a graph built anew for every step, and a second run in the same session
// (its graph kept from the first) repeats the first.
TEST(WhisperStepGraph, ReusedGraphDecodesAsAFreshOneBitForBit) {
  Loaded reused, fresh;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), reused), 0);
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), fresh), 0);
  fresh.s().reuse_step_graph = false;
  // Over 30 s, so the decode crosses a window boundary with a previous-text prompt.
  const std::vector<float> speech = read_f32(fixture("speech_en.f32"));
  std::vector<float> samples;
  while (samples.size() < 16000u * 40u) samples.insert(samples.end(), speech.begin(), speech.end());
  struct Case {
    bool fallback;
    const char* prompt;
    bool flash;  // the decoder's fused attention, or the soft-max over the masked span
  };
  const char* prompt = "Numbers, names and places.";
  for (const Case& c : {Case{false, nullptr, true}, Case{false, prompt, true}, Case{true, nullptr, true},
                        Case{true, prompt, true}, Case{false, nullptr, false}, Case{true, prompt, false}}) {
    SCOPED_TRACE(std::string(c.fallback ? "fallback" : "greedy") + (c.prompt ? " with a prompt" : "") +
                 (c.flash ? "" : " without fused attention"));
    reused.s().flash_attn_decoder = fresh.s().flash_attn_decoder = c.flash;
    const RunOutcome a = run_outcome(reused, samples, c.fallback, c.prompt);
    const RunOutcome b = run_outcome(fresh, samples, c.fallback, c.prompt);
    const RunOutcome again = run_outcome(reused, samples, c.fallback, c.prompt);
    ASSERT_TRUE(a.rc == TRANSCRIBE_OK || a.rc == TRANSCRIBE_ERR_TRUNCATED) << a.rc;
    ASSERT_GE(a.windows.size(), 2u);
    EXPECT_FALSE(a.text.empty());
    if (c.fallback) {
      EXPECT_GT(a.windows[0].first, 0);
    }
    for (const RunOutcome* o : {&b, &again}) {
      EXPECT_EQ(o->rc, a.rc);
      EXPECT_EQ(o->raw, a.raw);
      EXPECT_EQ(o->text, a.text);
      EXPECT_EQ(o->windows, a.windows);
    }
  }
}

// The key/value cache outlives a run: a run after a longer one (two windows, many more rows written)
// finds the old rows past its position in the cache and must decode exactly as a fresh session does,
// with the fused attention and with the soft-max over the masked span.
TEST(WhisperKvCache, RowsLeftByAnEarlierRunChangeNothing) {
  const std::vector<float> speech = read_f32(fixture("speech_en.f32"));
  ASSERT_FALSE(speech.empty());
  std::vector<float> long_audio;
  while (long_audio.size() < 16000u * 40u) long_audio.insert(long_audio.end(), speech.begin(), speech.end());
  const std::vector<float> short_audio(speech.begin(),
                                       speech.begin() + std::min<size_t>(speech.size(), 16000u * 3u));
  for (const bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "fused attention" : "soft-max over the masked span");
    Loaded kept, fresh;
    ASSERT_EQ(load(fixture("tiny-f32.gguf"), kept), 0);
    ASSERT_EQ(load(fixture("tiny-f32.gguf"), fresh), 0);
    kept.s().flash_attn_decoder = fresh.s().flash_attn_decoder = flash;
    const RunOutcome first = run_outcome(kept, long_audio, false, nullptr);
    ASSERT_TRUE(first.rc == TRANSCRIBE_OK || first.rc == TRANSCRIBE_ERR_TRUNCATED) << first.rc;
    ASSERT_GE(first.windows.size(), 2u);
    ASSERT_NE(kept.s().kv.buffer, nullptr) << "the cache is kept for the next run";
    const RunOutcome after = run_outcome(kept, short_audio, false, nullptr);
    const RunOutcome alone = run_outcome(fresh, short_audio, false, nullptr);
    ASSERT_TRUE(alone.rc == TRANSCRIBE_OK || alone.rc == TRANSCRIBE_ERR_TRUNCATED) << alone.rc;
    EXPECT_FALSE(alone.raw.empty());
    EXPECT_EQ(after.rc, alone.rc);
    EXPECT_EQ(after.raw, alone.raw);
    EXPECT_EQ(after.text, alone.text);
    EXPECT_EQ(after.windows, alone.windows);
  }
}

TEST(WhisperLanguage, DetectedOnTheFirstWindowWhenNoneIsGiven) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  const std::string want = json_string(read_text(fixture("tiny-f32-speech.json")), "language");
  ASSERT_FALSE(want.empty());
  std::vector<float> samples = read_f32(fixture("speech_en.f32"));
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  const int rc = transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
  EXPECT_EQ(std::string(transcribe_detected_language(l.session)), want);
  // Given a language, none is reported as detected.
  rp.language = "de";
  transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
  EXPECT_EQ(std::string(transcribe_detected_language(l.session)), "");
}

TEST(WhisperModelInfo, CapabilitiesOfMultilingualAndEnglishOnlyFiles) {
  struct Case {
    const char* file;
    const char* variant;
    bool multilingual;
    int n_languages;
  };
  for (const Case& c :
       {Case{"tiny-f32.gguf", "whisper-tiny", true, 99}, Case{"tiny-f32.bin", "whisper-tiny", true, 99},
        Case{"tiny_en-f32.gguf", "whisper-tiny.en", false, 1},
        Case{"tiny_en-f32.bin", "whisper-tiny.en", false, 1},
        Case{"base-f32.bin", "whisper-base", true, 99}}) {
    SCOPED_TRACE(c.file);
    Loaded l;
    ASSERT_EQ(load(fixture(c.file), l), 0);
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "whisper");
    EXPECT_STREQ(transcribe_model_variant_string(l.model), c.variant);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.lang_detect, c.multilingual);
    EXPECT_EQ(caps.translate, c.multilingual);
    EXPECT_EQ(caps.n_languages, c.n_languages);
    EXPECT_EQ(caps.sample_rate, 16000u);
  }
}

TEST(WhisperRun, EnglishOnlyModelRefusesTranslationAndOtherLanguages) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny_en-f32.gguf"), l), 0);
  std::vector<float> samples(16000, 0.0f);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "de";
  // The library refuses a language outside the model's list before the family sees the run.
  EXPECT_NE(transcribe_run(l.session, samples.data(), 16000, &rp), TRANSCRIBE_OK);
  EXPECT_FALSE(transcribe_full_text(l.session) != nullptr && transcribe_full_text(l.session)[0] != '\0');
  rp.language = "en";
  rp.task = 1;
  EXPECT_NE(transcribe_run(l.session, samples.data(), 16000, &rp), TRANSCRIBE_OK);
  rp.task = 0;
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_NE(transcribe_run(l.session, samples.data(), 16000, &rp), TRANSCRIBE_OK);
}

TEST(WhisperRun, AnInitialPromptWithTheEndTokenIsRefused) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  std::vector<float> samples(16000, 0.0f);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  ext.initial_prompt = "  hello <|endoftext|> ";
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  LogCapture log;
  EXPECT_EQ(transcribe_run(l.session, samples.data(), 16000, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_NE(log.all().find("initial_prompt contains disallowed special token \"<|endoftext|>\""),
            std::string::npos);
}

struct RefusalCase {
  const char* file;
  int status;
  const char* message;
};

class WhisperRefusal : public ::testing::TestWithParam<RefusalCase> {};

// Files that do not fit are refused with their message; the process never aborts.
TEST_P(WhisperRefusal, FileIsRefusedWithItsMessage) {
  const RefusalCase& c = GetParam();
  transcribe_test::expect_load_outcome<Loaded>(
      [&](Loaded& l) { return transcribe_test::load_model(fixture(c.file), l); }, c.status, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, WhisperRefusal,
    ::testing::Values(
        RefusalCase{"micro-ok.gguf", 0, ""}, RefusalCase{"micro-ok.bin", 0, ""},
        RefusalCase{"micro-heads_not_divisor.gguf", 4,
                    "whisper: encoder d_model (64) not divisible by n_heads (5)"},
        RefusalCase{"micro-width_mismatch.gguf", 4,
                    "whisper: encoder d_model (64) != decoder d_model (128); cross-attention would mismatch"},
        RefusalCase{"micro-signed_layers.gguf", 4,
                    "whisper: required KV \"stt.whisper.encoder.n_layers\" missing or wrong type"},
        RefusalCase{"micro-dither.gguf", 4, "whisper: stt.frontend.dither=0.001 is not supported"},
        RefusalCase{"micro-window_symmetric.gguf", 4,
                    "whisper: unsupported frontend window \"hann_symmetric\""},
        RefusalCase{"micro-relu.gguf", 4,
                    "whisper: only \"gelu\" activation is supported (enc=\"relu\", dec=\"gelu\")"},
        RefusalCase{"micro-no_window_tensor.gguf", 4, "\"frontend.window\""},
        RefusalCase{"micro-bad_fc1_shape.gguf", 4, "enc.blocks.0.ffn.fc1.weight"},
        RefusalCase{"micro-bad_type.gguf", 4, "\"enc.pos_emb.weight\" type mismatch"},
        RefusalCase{"micro-missing_lang_token.gguf", 4,
                    "whisper: language 'xx' has no '<|xx|>' token in tokenizer vocab"},
        RefusalCase{"micro-vocab_51867.bin", 5, "hparams do not match a known Whisper geometry"},
        RefusalCase{"micro-filter_rows.bin", 4, "mel filter n_mel=128 disagrees with hparams n_mels=80"},
        RefusalCase{"micro-truncated.bin", 4, "decoder.blocks.0.mlp.2.bias"},
        RefusalCase{"micro-extra_tensor.bin", 4, "unconsumed .bin tensor \"decoder.unknown_head\""},
        RefusalCase{"micro-missing_tensor.bin", 4, "missing tensor \"decoder.ln.bias\""}),
    [](const auto& test_info) {
      std::string n = test_info.param.file;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

}  // namespace

namespace {

transcribe_run_params greedy_params(transcribe_whisper_run_ext& ext) {
  transcribe_whisper_run_ext_init(&ext);
  ext.temperature_increment = 0.0f;
  ext.seed = 1;
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "en";
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  rp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  return rp;
}

TEST(WhisperLongForm, AudioBeyondOneWindowIsDecodedWindowByWindow) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  const std::vector<float> speech = read_f32(fixture("speech_en.f32"));
  ASSERT_FALSE(speech.empty());
  std::vector<float> audio(496000);  // 31 s: a full window and one of 1 s, completed with zeros
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = speech[i % speech.size()];
  transcribe_whisper_run_ext ext;
  const transcribe_run_params rp = greedy_params(ext);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_whisper_n_chunk_traces(l.session), 2);
  transcribe_whisper_chunk_trace a, b;
  transcribe_whisper_chunk_trace_init(&a);
  transcribe_whisper_chunk_trace_init(&b);
  ASSERT_EQ(transcribe_whisper_get_chunk_trace(l.session, 0, &a), 0);
  ASSERT_EQ(transcribe_whisper_get_chunk_trace(l.session, 1, &b), 0);
  EXPECT_EQ(a.start_ms, 0);
  EXPECT_EQ(a.end_ms, 30000);
  EXPECT_EQ(b.start_ms, 30000);
  EXPECT_EQ(b.end_ms, 31000);
  EXPECT_EQ(transcribe_whisper_get_chunk_trace(l.session, 2, &b), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_GT(std::string(transcribe_full_text(l.session)).size(), 0u);
}

// An abort callback that answers yes from its stop_at-th call on, counting how often it is asked and,
// given the session, how often before the encoder's time is written.
struct Counter {
  int calls = 0;
  int stop_at = std::numeric_limits<int>::max();
  int before_encoded = 0;
  const w::WhisperSession* s = nullptr;
  static int poll(void* p) {
    auto* c = static_cast<Counter*>(p);
    if (c->s != nullptr && c->s->encode_us == 0) ++c->before_encoded;
    return ++c->calls >= c->stop_at ? 1 : 0;
  }
};

TEST(WhisperAbort, AStopRequestEndsTheRunWithStatus13) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  std::vector<float> samples = read_f32(fixture("speech_en.f32"));
  transcribe_whisper_run_ext ext;
  const transcribe_run_params rp = greedy_params(ext);
  for (int stop_at : {1, 10}) {  // before anything, and in the middle of the token steps
    Counter c;
    c.stop_at = stop_at;
    ASSERT_EQ(transcribe_session_set_abort_callback(l.session, &Counter::poll, &c), 0);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
              TRANSCRIBE_ERR_ABORTED)
        << stop_at;
  }
  ASSERT_EQ(transcribe_session_set_abort_callback(l.session, nullptr, nullptr), 0);
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp), TRANSCRIBE_OK);
}

// The graph abort is asked between the nodes of every graph of the run, so a stop that comes while
// the encoder runs ends the run there, not after the whole encoder (about 0.4 s on Medium). Stopped
// anywhere, the run ends with status 13 at once and the session's next run is as good as ever.
TEST(WhisperAbort, AStopInsideAGraphEndsTheRunThere) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  std::vector<float> samples = read_f32(fixture("speech_en.f32"));
  transcribe_whisper_run_ext ext;
  const transcribe_run_params rp = greedy_params(ext);
  const int n = static_cast<int>(samples.size());
  Counter whole;
  whole.s = &l.s();
  ASSERT_EQ(transcribe_session_set_graph_abort_callback(l.session, &Counter::poll, &whole), 0);
  ASSERT_EQ(transcribe_run(l.session, samples.data(), n, &rp), TRANSCRIBE_OK);
  const std::string text = transcribe_full_text(l.session);
  ASSERT_FALSE(text.empty());
  EXPECT_GT(whole.before_encoded, 20) << "the encoder's graph was not asked between its nodes";
  for (int stop_at : {1, whole.before_encoded / 2, whole.before_encoded + 1, whole.calls / 2,
                      whole.calls * 7 / 8, whole.calls}) {
    Counter c;
    c.stop_at = stop_at;
    ASSERT_EQ(transcribe_session_set_graph_abort_callback(l.session, &Counter::poll, &c), 0);
    LogCapture log;
    EXPECT_EQ(transcribe_run(l.session, samples.data(), n, &rp), TRANSCRIBE_ERR_ABORTED) << stop_at;
    EXPECT_EQ(c.calls, stop_at) << "the run went on after its stop was seen";
    EXPECT_TRUE(l.s().aborted);
    EXPECT_EQ(log.all().find("failed"), std::string::npos) << "a stop asked for is no failure:\n"
                                                           << log.all();
  }
  ASSERT_EQ(transcribe_session_set_graph_abort_callback(l.session, nullptr, nullptr), 0);
  EXPECT_EQ(transcribe_run(l.session, samples.data(), n, &rp), TRANSCRIBE_OK);
  EXPECT_EQ(transcribe_full_text(l.session), text);
}

TEST(WhisperBatch, EveryUtteranceGetsItsOwnResultInInputOrder) {
  Loaded l;
  ASSERT_EQ(load(fixture("tiny-f32.gguf"), l), 0);
  const std::vector<float> speech = read_f32(fixture("speech_en.f32"));
  const std::vector<float> silence(32000, 0.0f);
  transcribe_whisper_run_ext ext;
  const transcribe_run_params rp = greedy_params(ext);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), TRANSCRIBE_OK);
  const std::string speech_text = transcribe_full_text(l.session);
  const float* samples[] = {speech.data(), nullptr, silence.data()};
  const int counts[] = {static_cast<int>(speech.size()), 0, static_cast<int>(silence.size())};
  l.s().batch_results.clear();
  ASSERT_EQ(w::whisper_run_batch(l.session, samples, counts, 3, rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[0].status, 0);
  EXPECT_EQ(l.s().batch_results[0].text, speech_text);
  EXPECT_EQ(l.s().batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(l.s().batch_results[1].has_result);
  EXPECT_EQ(l.s().batch_results[2].status, 0);
  EXPECT_TRUE(l.s().batch_results[2].has_result);
}

}  // namespace
