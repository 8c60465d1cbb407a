// Realtime Voxtral speed at the released widths, printed and never asserted.
//   bench_voxtral_realtime [--profile] [--streams-only] [model.gguf] [threads ...]   (default: the Q8_0 model
//   that tools/voxtral_realtime/make_voxtral_realtime_bench_model.py writes into the build folder; 1 and 4
//   threads)
// --profile times every node of the whole clip's and the 160 ms stream's graphs one by one (nothing
// fused, so the sums run a little above the plain runs) and prints them by kind and shape;
// --streams-only leaves out the whole clip.
// The default model has the released widths and vocabulary with 2 of the 32 encoder and 2 of the 26
// decoder layers (the whole model does not fit a shared test machine); the numbers for the whole
// depth are extrapolated per layer and printed as such. A 10 s input (the test recording repeated)
// is transcribed whole, streamed a second at a time and in 160 ms pieces (stepping once a second, the
// default, and at every piece); with random weights decoding runs to the last audio token, the worst
// case. The encoder is set beside the bound of its matrix products, each timed with oneDNN at the same
// shape and thread count in the same run. Then one decode step alone, beside the time the same threads take
// just to read every weight a step touches once: a step is bound by that read when the two are close.
#include <ggml-backend.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#ifdef VOXTRAL_REALTIME_BENCH_DNNL
#include <omp.h>
#include <oneapi/dnnl/dnnl.h>
#endif

#include "../audio_lm_bench.h"
#include "../gemm_bound.h"
#include "voxtral_realtime.h"

namespace bench = pravik::bench;
using pravik::bench::Gemm;
using pravik::bench::gemm_seconds;
using pravik::bench::now_s;

namespace vr = transcribe::voxtral_realtime;

namespace {

constexpr int kRealEncoderLayers = 32;
constexpr int kRealDecoderLayers = 26;

size_t layer_bytes(const vr::DecoderLayer& l) {
  size_t n = 0;
  for (const ggml_tensor* t : {l.norm_attn, l.norm_ffn, l.q, l.k, l.v, l.o, l.gate_up, l.down})
    n += ggml_nbytes(t);
  return n;
}

// Bytes of the weights one decode step reads: every decoder layer, the output norm and the tied head.
size_t step_weight_bytes(const vr::Model& m, int layers) {
  size_t n = ggml_nbytes(m.weights.token_embd) + ggml_nbytes(m.weights.output_norm);
  return n + static_cast<size_t>(layers) * layer_bytes(m.weights.dec_layers[0]);
}

// The time of one step at n_kv positions (the audio tokens of a 10 s clip), through the
// session's cache and delay scale.
bench::StepTime step_seconds(vr::Session& s, const vr::Model& m, int threads) {
  const int n_kv = 200, pos = 150;
  if (vr::compute_ada_scale(s, m, m.hparams.default_num_delay_tokens) != 0 || !vr::reset_compute_ctx(s, 16))
    return {};
  vr::StepGraph g =
      vr::build_decoder_step(s.compute_ctx, m.weights, m.hparams, s.kv, s.ada_scale, n_kv, s.flash_decoder);
  if (g.graph == nullptr || !vr::ensure_sched(s, m)) return {};
  const std::vector<float> audio(static_cast<size_t>(m.hparams.dec_hidden_size), 0.1f);
  return bench::median_step_seconds(s.sched, g, n_kv, pos, threads, [&] {
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
  });
}

// Every node's time, by kind and shape, from the scheduler's evaluation callback (called after each
// node; the first node of a graph also carries the host's work since the previous graph ended, such
// as a stream feed's mel frames, so a stem graph's first CONCAT reads high).
struct Profile {
  struct Entry {
    int64_t count = 0;
    double us = 0.0, flops = 0.0;
  };
  std::map<std::string, Entry> entries;
  int64_t last_us = -1;

  void reset() {
    entries.clear();
    last_us = -1;
  }
  static std::string key(const ggml_tensor* t, double* flops) {
    char buf[160];
    const ggml_tensor* a = t->src[0];
    const ggml_tensor* b = t->src[1];
    *flops = 0.0;
    if (t->op == GGML_OP_MUL_MAT && a != nullptr && b != nullptr) {
      const int64_t rows = b->ne[1] * b->ne[2] * b->ne[3];
      *flops =
          2.0 * static_cast<double>(a->ne[0]) * static_cast<double>(a->ne[1]) * static_cast<double>(rows);
      std::snprintf(buf, sizeof buf, "MUL_MAT %s [%lld x %lld] x %s %lld rows", ggml_type_name(a->type),
                    static_cast<long long>(a->ne[0]), static_cast<long long>(a->ne[1]),
                    ggml_type_name(b->type), static_cast<long long>(rows));
    } else if (t->op == GGML_OP_FLASH_ATTN_EXT && a != nullptr && b != nullptr) {
      *flops = 4.0 * static_cast<double>(a->ne[0]) * static_cast<double>(a->ne[1]) *
               static_cast<double>(b->ne[1]) * static_cast<double>(a->ne[2] * a->ne[3]);
      // A stream's keys grow a feed at a time: counted in blocks of 128, so its nodes add up.
      std::snprintf(buf, sizeof buf, "FLASH_ATTN_EXT q %lld x %lld heads, keys up to %lld %s",
                    static_cast<long long>(a->ne[1]), static_cast<long long>(a->ne[2]),
                    static_cast<long long>((b->ne[1] + 127) / 128 * 128), ggml_type_name(b->type));
    } else {
      std::snprintf(buf, sizeof buf, "%s %s", ggml_op_desc(t), ggml_type_name(t->type));
    }
    return buf;
  }
  static bool callback(ggml_tensor* t, bool ask, void* user) {
    if (ask) return true;
    auto& p = *static_cast<Profile*>(user);
    const int64_t now = ggml_time_us();
    if (p.last_us >= 0) {
      double flops = 0.0;
      Entry& e = p.entries[key(t, &flops)];
      e.count += 1;
      e.us += static_cast<double>(now - p.last_us);
      e.flops += flops;
    }
    p.last_us = now;
    return true;
  }
  void print(const char* what) const {
    std::vector<std::pair<std::string, Entry>> v(entries.begin(), entries.end());
    std::sort(v.begin(), v.end(), [](const auto& x, const auto& y) { return x.second.us > y.second.us; });
    double total = 0.0;
    for (const auto& [k, e] : v) total += e.us;
    std::printf("    profile of %s: %.1f ms in %zu kinds of node\n", what, total / 1e3, v.size());
    for (const auto& [k, e] : v) {
      if (e.us < 0.002 * total) break;
      if (e.flops > 0)
        std::printf("      %9.1f ms %6lld x  %-60s %7.1f GFLOP/s\n", e.us / 1e3,
                    static_cast<long long>(e.count), k.c_str(), e.flops / e.us * 1e-3);
      else
        std::printf("      %9.1f ms %6lld x  %s\n", e.us / 1e3, static_cast<long long>(e.count), k.c_str());
    }
  }
};

#ifdef VOXTRAL_REALTIME_BENCH_DNNL
// The encoder's and projector's matrix products over n_mel mel frames: the two convolutions as
// products over their im2col columns, each layer's projections and feed-forward, its attention's
// scores and value sums over the frames each query sees (all earlier ones within the window: the
// causal half of the square, counted as half its products), and the projector.
std::vector<Gemm> encoder_gemms(const vr::Hparams& hp, int n_mel) {
  const int64_t T = vr::encoder_frames(n_mel), M = hp.enc_num_mel_bins, E = hp.enc_d_model,
                F = hp.enc_ffn_dim, L = hp.enc_n_layers, H = hp.enc_n_heads, hd = hp.enc_head_dim,
                k = hp.proj_downsample_factor, D = hp.dec_hidden_size;
  const int64_t seen = std::min<int64_t>(T, hp.enc_sliding_window);
  const int64_t m = T / k;
  return {
      {n_mel, E, 3 * M, 1},
      {T, E, 3 * E, 1},
      {T, H * hd, E, 3 * L},
      {T, E, H * hd, L},
      {T, F, E, 2 * L},
      {T, E, F, L},
      {T, seen, hd, H * L / 2 > 0 ? H * L / 2 : 1},
      {T, hd, seen, H * L / 2 > 0 ? H * L / 2 : 1},
      {m, D, E * k, 1},
      {m, D, D, 1},
  };
}

// The whole clip's encoder beside its product bound: the bound's products and the clip take turns,
// each keeping its best, so a spell of load from elsewhere slows both.
void print_encoder_bound(transcribe_session* session, const vr::Session& s, const vr::Model& m,
                         const std::vector<float>& audio, const transcribe_run_params& rp, int threads) {
  const int64_t spt = vr::samples_per_token(m.hparams);
  const int64_t tokens = (static_cast<int64_t>(audio.size()) + spt - 1) / spt + vr::kLeftPadTokens +
                         m.hparams.default_num_delay_tokens + vr::kRightPadTokens;
  const int n_mel = static_cast<int>(tokens * spt / m.hparams.fe.hop_length);
  const std::vector<Gemm> gemms = encoder_gemms(m.hparams, n_mel);
  std::vector<double> best(gemms.size(), 1e30);
  double enc = 1e30;
  for (int turn = 0; turn < 2; ++turn) {
    omp_set_num_threads(threads);
    for (size_t i = 0; i < gemms.size(); ++i) best[i] = std::min(best[i], gemm_seconds(gemms[i], 2));
    if (transcribe_run(session, audio.data(), static_cast<int>(audio.size()), &rp) != 0) return;
    enc = std::min(enc, static_cast<double>(s.encode_us) * 1e-6);
  }
  double bound = 0.0, flops = 0.0;
  for (size_t i = 0; i < gemms.size(); ++i) {
    bound += best[i] * static_cast<double>(gemms[i].repeat);
    flops += 2.0 * static_cast<double>(gemms[i].m * gemms[i].n * gemms[i].k * gemms[i].repeat);
  }
  std::printf(
      "  encoder over %lld frames: %.1f ms, product bound %.1f ms (%.1f GFLOP at %.1f GFLOP/s, oneDNN F32), "
      "ratio %.2f\n",
      static_cast<long long>(vr::encoder_frames(n_mel)), enc * 1e3, bound * 1e3, flops * 1e-9,
      flops / bound * 1e-9, enc / bound);
}
#endif

// One stream of the 10 s in pieces of `piece` samples, its text published every `interval_ms` (-1:
// the default, a second): its whole time, its slowest feed, and how the feeds that made audio tokens
// spent theirs.
void print_stream(transcribe_session* session, vr::Session& s, const std::vector<float>& audio,
                  const transcribe_run_params& rp, int piece, int interval_ms) {
  vr::StreamExt ext{};
  ext.header.struct_size = sizeof ext;
  ext.header.kind = vr::kStreamExtKind;
  ext.delay_tokens = -1;
  ext.step_interval_ms = interval_ms;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = &ext.header;
  const int n = static_cast<int>(audio.size());
  const double t0 = now_s();
  double slowest = 0, stepping = 0;
  int steps = 0, slow_tokens = 0, slow_positions = 0;
  transcribe_stream_begin(session, &rp, &sp);
  const double begun = now_s() - t0;
  // A stream after the session's first begins from the start that one kept: no encoder work.
  const bool kept = s.t_enc_us == 0;
  for (int at = 0; at < n; at += piece) {
    const int tokens = s.tokens_produced, pos = s.dec_pos;
    const double f0 = now_s();
    transcribe_stream_feed(session, audio.data() + at, std::min(piece, n - at), nullptr);
    const double f = now_s() - f0;
    if (s.tokens_produced != tokens) {
      ++steps;
      stepping += f;
    }
    if (f > slowest) {
      slowest = f;
      slow_tokens = s.tokens_produced - tokens;
      slow_positions = s.dec_pos - pos;
    }
  }
  const double f0 = now_s();
  transcribe_stream_finalize(session, nullptr);
  const double fin = now_s() - f0;
  const double streamed = now_s() - t0;
  char every[48];
  if (interval_ms < 0)
    std::snprintf(every, sizeof every, "the text a second at a time");
  else
    std::snprintf(every, sizeof every, "the text every %d ms", interval_ms);
  std::printf(
      "  streamed in %d ms pieces, %s: %.1f ms, slowest feed %.1f ms (+%d audio tokens, +%d positions), "
      "real-time factor %.4f\n",
      piece / 16, every, streamed * 1e3, slowest * 1e3, slow_tokens, slow_positions, streamed / 10.0);
  std::printf(
      "    begin %.1f ms%s; %d feeds with new audio tokens, %.1f ms on average; finalize %.1f ms; in all mel "
      "%.0f, stem "
      "%.0f, "
      "encoder %.0f (its graphs %.0f), decoder %.0f ms\n",
      begun * 1e3, kept ? " (from the session's kept start)" : "", steps,
      steps > 0 ? stepping / steps * 1e3 : 0.0, fin * 1e3, s.t_mel_us / 1e3, s.t_conv_us / 1e3,
      s.t_enc_us / 1e3, s.t_enc_compute_us / 1e3, s.t_dec_us / 1e3);
  transcribe_stream_reset(session);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  bool profile = false, streams_only = false;
  for (; argc > 1 && std::strncmp(argv[1], "--", 2) == 0; --argc, ++argv) {
    profile = profile || std::strcmp(argv[1], "--profile") == 0;
    streams_only = streams_only || std::strcmp(argv[1], "--streams-only") == 0;
  }
  const std::string dir = std::string(PRAVIK_BINARY_DIR) + "/voxtral_realtime_fixtures/";
  const std::string path = argc > 1 ? argv[1] : dir + "bench-q8.gguf";
  const std::vector<int> threads = bench::thread_counts(argc, argv);
  const std::vector<float> audio =
      bench::ten_seconds_of_speech(dir, "bench_voxtral_realtime", "voxtral_realtime");
  if (audio.empty()) return 1;
  constexpr int kSamples = bench::kTenSecondSamples;
  transcribe_model* model = bench::load_bench_model(
      path, "bench_voxtral_realtime", "tools/voxtral_realtime/make_voxtral_realtime_bench_model.py");
  if (model == nullptr) return 1;
  const auto& m = *static_cast<const vr::Model*>(model);
  const int enc_layers = m.hparams.enc_n_layers, dec_layers = m.hparams.dec_n_layers;
  std::printf(
      "voxtral_realtime: %d encoder and %d decoder layers of widths %d and %d (released: %d and %d)\n",
      enc_layers, dec_layers, m.hparams.enc_d_model, m.hparams.dec_hidden_size, kRealEncoderLayers,
      kRealDecoderLayers);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  for (int n : threads) {
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = n;
    // The whole clip and the streams each in a session of their own, so that the streams' caches
    // do not come on top of the whole clip's largest graph.
    transcribe_session* session = nullptr;
    if (!streams_only) {
      if (transcribe_session_init(model, &sp, &session) != 0) return 1;
      auto& s = *static_cast<vr::Session*>(session);
      const bench::RunTimes run = bench::time_runs(session, s, audio, rp, 2);
      const double best = run.seconds, mel = run.mel_ms, enc = run.encode_ms, dec = run.decode_ms;
      const size_t tokens = s.generated.size();
      // The encoder and decoder phases scale with their layer counts; the front end does not.
      const double full = mel + enc * kRealEncoderLayers / enc_layers + dec * kRealDecoderLayers / dec_layers;
      std::printf(
          "  10 s input, %d thread(s), whole clip: %.1f ms (mel %.1f, encoder %.1f, decode of %zu tokens "
          "%.1f), "
          "real-time factor %.4f; at the released depth about %.0f ms, real-time factor %.3f\n",
          n, best * 1e3, mel, enc, tokens, dec, best / 10.0, full, full / 1e4);
#ifdef VOXTRAL_REALTIME_BENCH_DNNL
      print_encoder_bound(session, s, m, audio, rp, n);
#endif
      if (profile && vr::ensure_sched(s, m)) {
        Profile p;
        ggml_backend_sched_set_eval_callback(s.sched, &Profile::callback, &p);
        transcribe_run(session, audio.data(), kSamples, &rp);
        p.print("the whole clip");
        ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
      }
      transcribe_session_free(session);
    }
    if (transcribe_session_init(model, &sp, &session) != 0) return 1;
    auto& s = *static_cast<vr::Session*>(session);
    // Fed as a live preview feeds it: a second at a time, then in 160 ms pieces (with the slowest
    // feed, which must stay below the piece's length for the preview to keep up), stepping once a
    // second and at every piece.
    print_stream(session, s, audio, rp, 16000, -1);
    print_stream(session, s, audio, rp, 2560, -1);
    print_stream(session, s, audio, rp, 2560, 160);
    if (profile && vr::ensure_sched(s, m)) {
      Profile p;
      ggml_backend_sched_set_eval_callback(s.sched, &Profile::callback, &p);
      for (const int interval : {-1, 160}) {
        p.reset();
        print_stream(session, s, audio, rp, 2560, interval);
        p.print(interval < 0 ? "the stream in 160 ms pieces, the text a second at a time"
                             : "the stream in 160 ms pieces, the text every 160 ms");
      }
      ggml_backend_sched_set_eval_callback(s.sched, nullptr, nullptr);
    }
    const double gbps =
        bench::print_step_against_read(step_seconds(s, m, n), step_weight_bytes(m, dec_layers), n);
    bench::print_released_read(step_weight_bytes(m, kRealDecoderLayers), gbps);
    transcribe_session_free(session);
  }
  transcribe_model_free(model);
  return 0;
}
