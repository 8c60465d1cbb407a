// The realtime Voxtral family against the PyTorch reference in tools/voxtral_realtime: model files
// written by the tool at a small geometry (F32 and F16), the reference's log-mel features, audio
// tokens and first-step logits for the same samples, the greedy tokens of whole runs (to the last
// audio token, to the end token, or ending at the first token), and a stream fed a quarter second
// at a time, whose tokens must be the offline run's, feed by feed. Also the loader's refusals, the
// graph builders' argument checks, the teacher-forced pass, the stream's extension checks and the
// batched run.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "voxtral_realtime.h"

namespace vr = transcribe::voxtral_realtime;

namespace {

using transcribe_test::json_int;
using transcribe_test::json_ints;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;

struct Loaded : transcribe_test::LoadedAs<vr::Model, vr::Session> {};

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/voxtral_realtime_fixtures/" + name;
}

using transcribe_test::LogCapture;

int load(const std::string& name, Loaded& l) {
  return transcribe_test::load(fixture(name), l);
}

transcribe_run_params run_params(int verify = -1) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.n_verify_tokens = verify;
  return rp;
}

// Stream parameters carrying `ext`, filled in as the record of `size` bytes with this delay and
// interval.
transcribe_stream_params stream_params(vr::StreamExt& ext, int32_t delay, int32_t interval,
                                       size_t size = sizeof(vr::StreamExt)) {
  ext = vr::StreamExt{};
  ext.header.struct_size = size;
  ext.header.kind = vr::kStreamExtKind;
  ext.delay_tokens = delay;
  ext.step_interval_ms = interval;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = &ext.header;
  return sp;
}

// The prefill logits of the prompt over the session's last audio tokens: its last row's, or with
// every_row those of each row, one after another.
std::vector<float> prefill_logits(Loaded& l, bool every_row = false) {
  vr::Session& s = l.s();
  const vr::Model& m = l.m();
  std::vector<int32_t> prompt;
  vr::prompt_ids(m, m.hparams.default_num_delay_tokens, prompt);
  const int P = static_cast<int>(prompt.size());
  std::vector<float> out;
  if (!vr::ensure_sched(s, m) || !vr::reset_compute_ctx(s, 64)) return out;
  vr::PrefillGraph g = vr::build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, s.ada_scale, P,
                                                 s.flash_decoder, every_row);
  if (g.graph == nullptr) return out;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return out;
  std::vector<int32_t> pos(static_cast<size_t>(P));
  for (int i = 0; i < P; ++i) pos[static_cast<size_t>(i)] = i;
  const auto mask = vr::make_mask(P, P, [](int i, int j) { return j <= i; });
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.audio_in, s.audio_embd.data(), 0,
                          static_cast<size_t>(P * m.hparams.dec_hidden_size) * sizeof(float));
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return out;
  out.resize(static_cast<size_t>(ggml_nelements(g.logits)));
  ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
  ggml_backend_sched_reset(s.sched);
  return out;
}

struct RefCase {
  const char* model;
  const char* stem;
  const char* input;
  double tol;
};

class Reference : public ::testing::TestWithParam<RefCase> {};

// Features, audio tokens, first logits and greedy tokens against the reference, with one position
// per computation and with proposed tokens verified several at a time (the same tokens either way).
TEST_P(Reference, MatchesTheReference) {
  const RefCase c = GetParam();
  Loaded l;
  ASSERT_EQ(load(c.model, l), 0);
  const std::vector<float> audio = read_f32(fixture(std::string(c.input) + ".f32"));
  ASSERT_FALSE(audio.empty());
  const std::string json = read_text(fixture(std::string(c.stem) + ".json"));
  const std::vector<int> want = json_ints(json, "tokens");
  ASSERT_FALSE(want.empty());
  for (int verify : {1, 0, 8}) {
    SCOPED_TRACE("verify tokens " + std::to_string(verify));
    transcribe_run_params rp = run_params(verify);
    ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), 0);
    const std::vector<int> got(l.s().generated.begin(), l.s().generated.end());
    EXPECT_EQ(got, want);
    if (verify != 1) continue;
    const std::vector<float> mel = read_f32(fixture(std::string(c.stem) + ".mel.f32"));
    EXPECT_LT(rel_diff(l.s().mel.data(), l.s().mel.size(), mel), 1e-4);
    const std::vector<float> enc = read_f32(fixture(std::string(c.stem) + ".enc.f32"));
    EXPECT_LT(rel_diff(l.s().audio_embd.data(), enc.size(), enc), c.tol);
    // The verify pass reads one row of zeros past the last audio token.
    EXPECT_EQ(static_cast<int>(l.s().audio_embd.size()) / l.m().hparams.dec_hidden_size,
              json_int(json, "n_audio") + 1);
    const std::vector<float> logits = prefill_logits(l);
    EXPECT_LT(rel_diff(logits.data(), logits.size(), read_f32(fixture(std::string(c.stem) + ".logits.f32"))),
              c.tol);
    // The end of the one segment is the unpadded clip's length.
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t1_ms, static_cast<int64_t>(audio.size()) * 1000 / 16000);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, Reference,
                         ::testing::Values(RefCase{"micro-f32.gguf", "micro-f32-speech", "speech", 1e-3},
                                           RefCase{"micro-f16.gguf", "micro-f16-speech", "speech", 1e-2},
                                           RefCase{"micro-f32.gguf", "micro-f32-one", "one", 1e-3},
                                           RefCase{"micro-stops.gguf", "micro-stops-speech", "speech", 1e-3},
                                           RefCase{"micro-stops.gguf", "micro-stops-short", "short", 1e-3},
                                           RefCase{"micro-first.gguf", "micro-first-speech", "speech", 1e-3}),
                         [](const ::testing::TestParamInfo<RefCase>& i) {
                           std::string n = i.param.stem;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(VoxtralRealtimeRun, AFirstEndTokenEndsDecodingAtOnce) {
  Loaded l;
  ASSERT_EQ(load("micro-first.gguf", l), 0);
  const std::vector<float> audio = read_f32(fixture("speech.f32"));
  transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), 0);
  ASSERT_EQ(l.s().generated.size(), 1u);
  EXPECT_EQ(l.s().generated[0], l.m().control.eos);
  // A second run with the same delay keeps the delay scale it computed.
  const ggml_tensor* scale = l.s().ada_scale;
  ASSERT_NE(scale, nullptr);
  ASSERT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), 0);
  EXPECT_EQ(l.s().ada_scale, scale);
  EXPECT_EQ(l.s().ada_delay, l.m().hparams.default_num_delay_tokens);
}

TEST(VoxtralRealtimeRun, TextDropsControlTokensButRawTextKeepsThem) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const vr::Model& m = l.m();
  const std::vector<int32_t> ids = {m.control.bos,       m.tok.token_id("\xC4\xA0"),
                                    m.tok.token_id("h"), m.control.streaming_pad,
                                    m.tok.token_id("i"), m.tok.token_id("\xC4\xA0")};
  EXPECT_EQ(vr::decode_text(m, ids), "hi");
  EXPECT_EQ(m.tok.decode(ids.data(), static_cast<int>(ids.size())), "<s> h[STREAMING_PAD]i ");
}

TEST(VoxtralRealtimeRun, AbortDuringDecodingLeavesNoResult) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> audio = read_f32(fixture("speech.f32"));
  static int calls = 0;
  calls = 0;
  // The run asks once before it starts; the third question comes from inside the decode loop.
  transcribe_session_set_abort_callback(
      l.session, [](void*) { return ++calls >= 3 ? 1 : 0; }, nullptr);
  transcribe_run_params rp = run_params(0);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), 13);
  EXPECT_EQ(l.s().text, "");
  EXPECT_FALSE(l.s().has_result);
}

// Past the decoder's position cap a clip is refused with 17 and the cap in the message; in a batch
// only that clip is, and the others are transcribed.
TEST(VoxtralRealtimeRun, ClipsPastThePositionCapAreRefused) {
  Loaded l;
  ASSERT_EQ(load("micro-position_cap_60.gguf", l), 0);
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  const std::vector<float> one = read_f32(fixture("one.f32"));
  transcribe_run_params rp = run_params();
  {
    LogCapture log;
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 17);
    EXPECT_NE(log.all().find("clip needs 92 positions > model max 60 (dec_max_position, ~2.9 h)"),
              std::string::npos)
        << log.all();
  }
  const float* clips[2] = {speech.data(), one.data()};
  const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(one.size())};
  LogCapture log;
  ASSERT_EQ(vr::run_batch(l.session, clips, counts, 2, rp), 0);
  transcribe::release_compute(l.s());
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  EXPECT_EQ(l.s().batch_results[0].status, 17);
  EXPECT_EQ(l.s().batch_results[1].status, 0);
  EXPECT_TRUE(l.s().batch_results[1].has_result);
  EXPECT_NE(log.all().find("utterance 0 input too long"), std::string::npos) << log.all();
}

// A stream that reaches the cap keeps its text and answers "truncated" (18) instead of success.
TEST(VoxtralRealtimeStream, ReachingThePositionCapIsReportedWithTheTextKept) {
  Loaded l;
  ASSERT_EQ(load("micro-position_cap_60.gguf", l), 0);
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_stream_begin(l.session, &rp, nullptr), 0);
  LogCapture log;
  const int rc = transcribe_stream_feed(l.session, speech.data(), static_cast<int>(speech.size()), nullptr);
  int final_rc = rc;
  if (rc == 0) final_rc = transcribe_stream_finalize(l.session, nullptr);
  EXPECT_EQ(final_rc, 18);
  EXPECT_EQ(l.s().dec_pos, 60);
  EXPECT_EQ(l.s().generated.size(), static_cast<size_t>(60 - 39 + 1));
  EXPECT_EQ(l.s().text, vr::decode_text(l.m(), l.s().generated));
  EXPECT_NE(log.all().find("output truncated at the 60-token context cap"), std::string::npos) << log.all();
}

// A stream fed a quarter second at a time, a step on every feed: after each feed the audio tokens
// produced are the reference's count for that much audio, and the tokens decoded so far are the
// offline run's first tokens; finalising decodes every audio token of the padded clip.
TEST(VoxtralRealtimeStream, FeedByFeedTokensAreTheOfflineTokens) {
  for (const char* stem : {"micro-f32-speech", "micro-stops-speech"}) {
    SCOPED_TRACE(stem);
    Loaded l;
    ASSERT_EQ(load(std::string(stem) == "micro-f32-speech" ? "micro-f32.gguf" : "micro-stops.gguf", l), 0);
    const std::vector<float> audio = read_f32(fixture("speech.f32"));
    const std::string json = read_text(fixture(std::string(stem) + ".json"));
    const std::vector<int> want = json_ints(json, "tokens");
    const std::vector<int> produced = json_ints(json, "produced", "stream");
    const int chunk = json_int(json, "chunk_samples");
    ASSERT_GT(chunk, 0);
    ASSERT_FALSE(produced.empty());
    vr::StreamExt ext;
    transcribe_stream_params sp = stream_params(ext, -1, 0);
    transcribe_run_params rp = run_params();
    ASSERT_EQ(transcribe_stream_begin(l.session, &rp, &sp), 0);
    const int P = 1 + vr::kLeftPadTokens + l.m().hparams.default_num_delay_tokens;
    size_t step = 0;
    const auto check = [&](bool final) {
      ASSERT_LT(step, produced.size());
      EXPECT_EQ(l.s().tokens_produced, produced[step]) << "step " << step;
      const int n = std::max(0, produced[step] - P + 1);
      std::vector<int> prefix(want.begin(),
                              want.begin() + std::min<size_t>(want.size(), static_cast<size_t>(n)));
      if (final) prefix = want;
      std::vector<int> got(l.s().generated.begin(), l.s().generated.end());
      // A stream that met the end token stops; its tokens are then all the offline run's.
      if (got.size() < prefix.size() || !l.s().finished) {
        EXPECT_EQ(got, prefix) << "step " << step;
      }
      if (got.empty()) {
        EXPECT_EQ(l.s().text, "");
      }
      ++step;
    };
    for (size_t at = 0; at < audio.size(); at += static_cast<size_t>(chunk)) {
      const int n = static_cast<int>(std::min(audio.size() - at, static_cast<size_t>(chunk)));
      transcribe_stream_update up;
      transcribe_stream_update_init(&up);
      ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + at, n, &up), 0);
      check(false);
      EXPECT_EQ(up.received_ms, static_cast<int64_t>(at + static_cast<size_t>(n)) * 1000 / 16000);
      EXPECT_LE(up.processed_ms, up.received_ms);
    }
    transcribe_stream_update up;
    transcribe_stream_update_init(&up);
    ASSERT_EQ(transcribe_stream_finalize(l.session, &up), 0);
    check(true);
    EXPECT_TRUE(up.final);
    EXPECT_EQ(std::string(l.s().text), read_text(fixture(std::string(stem) + ".text")));
    // Only audio the next step needs stays in memory.
    EXPECT_LT(l.s().pcm.size(), audio.size());
  }
}

// Forty seconds streamed a second at a time: the encoder's key/value ring fills and slides (it
// holds 1536 frames, 30 s), and the stream still decodes exactly the offline run's tokens.
TEST(VoxtralRealtimeStream, LongStreamSlidesTheEncoderCacheAndKeepsTheTokens) {
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  ASSERT_FALSE(speech.empty());
  std::vector<float> audio;
  while (audio.size() < 40u * 16000u) audio.insert(audio.end(), speech.begin(), speech.end());
  Loaded offline;
  ASSERT_EQ(load("micro-f32.gguf", offline), 0);
  transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(offline.session, audio.data(), static_cast<int>(audio.size()), &rp), 0);
  const std::vector<int32_t> want = offline.s().generated;
  ASSERT_GT(want.size(), 400u);
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  ASSERT_EQ(transcribe_stream_begin(l.session, &rp, nullptr), 0);
  bool slid = false;
  for (size_t at = 0; at < audio.size(); at += 16000) {
    const int n = static_cast<int>(std::min<size_t>(audio.size() - at, 16000));
    ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + at, n, nullptr), 0);
    slid = slid || l.s().enc_kv_base > 0;
  }
  ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), 0);
  EXPECT_TRUE(slid);
  EXPECT_EQ(l.s().generated, want);
  EXPECT_EQ(l.s().text, offline.s().text);
}

// Fed in 160 ms pieces at the default interval, every feed works on its audio as a stream that
// steps at every piece does, so no feed is left a second's work; the text goes out only once a
// second of audio has come since it last did, and is then that stream's text, as is the lag.
TEST(VoxtralRealtimeStream, FeedsWorkAsTheyComeAndPublishAtTheInterval) {
  Loaded every, second;
  ASSERT_EQ(load("micro-f32.gguf", every), 0);
  ASSERT_EQ(load("micro-f32.gguf", second), 0);
  const std::vector<float> audio = read_f32(fixture("speech.f32"));
  ASSERT_GT(audio.size(), 32000u);
  transcribe_run_params rp = run_params();
  vr::StreamExt ext;
  transcribe_stream_params sp = stream_params(ext, -1, 0);
  ASSERT_EQ(transcribe_stream_begin(every.session, &rp, &sp), 0);
  ASSERT_EQ(transcribe_stream_begin(second.session, &rp, nullptr), 0);  // 1000 ms between texts
  // The start has encoded the leading silence and prefilled the positions that see only it.
  const int lead = second.s().tokens_produced;
  EXPECT_GT(lead, 0);
  EXPECT_EQ(second.s().prefix_rows,
            std::min(lead, vr::kLeftPadTokens + second.m().hparams.default_num_delay_tokens));
  const size_t piece = 2560;  // 160 ms
  size_t since = 0;
  int published = 0;
  std::string text;
  for (size_t at = 0; at < audio.size(); at += piece) {
    SCOPED_TRACE("at " + std::to_string(at));
    const int n = static_cast<int>(std::min(audio.size() - at, piece));
    transcribe_stream_update a, b;
    transcribe_stream_update_init(&a);
    transcribe_stream_update_init(&b);
    ASSERT_EQ(transcribe_stream_feed(every.session, audio.data() + at, n, &a), 0);
    ASSERT_EQ(transcribe_stream_feed(second.session, audio.data() + at, n, &b), 0);
    EXPECT_EQ(second.s().tokens_produced, every.s().tokens_produced);
    EXPECT_EQ(second.s().generated, every.s().generated);
    since += static_cast<size_t>(n);
    if (since >= 16000) {
      since = 0;
      ++published;
      text = every.s().text;
      EXPECT_EQ(b.processed_ms, a.processed_ms);
    }
    EXPECT_EQ(std::string(second.s().text), text);
    EXPECT_LE(b.processed_ms, a.processed_ms);
  }
  EXPECT_GE(published, 2);
  EXPECT_GT(second.s().tokens_produced, lead);
  ASSERT_EQ(transcribe_stream_finalize(every.session, nullptr), 0);
  ASSERT_EQ(transcribe_stream_finalize(second.session, nullptr), 0);
  EXPECT_EQ(std::string(second.s().text), std::string(every.s().text));
  EXPECT_FALSE(std::string(second.s().text).empty());
}

// The prompt's positions after the silence run as their audio tokens arrive, so no feed runs them
// all; a second stream of a session begins from the start the first kept (no encoder work at its
// begin) and writes what a fresh session writes, and a stream of another delay works out its own.
TEST(VoxtralRealtimeStream, ThePromptRunsAsItsAudioComesAndTheStartIsKept) {
  const std::vector<float> audio = read_f32(fixture("speech.f32"));
  ASSERT_GT(audio.size(), 32000u);
  transcribe_run_params rp = run_params();
  struct Stream {
    std::vector<int32_t> tokens;
    int64_t begin_encoder_us = -1;
  };
  const auto stream = [&](Loaded& l, int32_t delay) {
    Stream out;
    vr::StreamExt ext;
    transcribe_stream_params sp = stream_params(ext, delay, 0);
    EXPECT_EQ(transcribe_stream_begin(l.session, &rp, &sp), 0);
    out.begin_encoder_us = l.s().t_enc_us;
    const int P = 1 + vr::kLeftPadTokens + (delay < 0 ? l.m().hparams.default_num_delay_tokens : delay);
    EXPECT_GT(l.s().prefix_rows, 0);
    for (size_t at = 0; at < audio.size(); at += 2560) {
      const bool prompt_left = l.s().prefix_rows < P;
      const int n = static_cast<int>(std::min<size_t>(audio.size() - at, 2560));
      EXPECT_EQ(transcribe_stream_feed(l.session, audio.data() + at, n, nullptr), 0);
      if (prompt_left) {
        EXPECT_EQ(l.s().prefix_rows, std::min(l.s().tokens_produced, P)) << "at " << at;
        EXPECT_EQ(l.s().prefilled, l.s().prefix_rows == P) << "at " << at;
      }
    }
    EXPECT_EQ(transcribe_stream_finalize(l.session, nullptr), 0);
    EXPECT_TRUE(l.s().prefilled);
    out.tokens = l.s().generated;
    transcribe_stream_reset(l.session);
    return out;
  };
  Loaded kept, fresh;
  ASSERT_EQ(load("micro-f32.gguf", kept), 0);
  ASSERT_EQ(load("micro-f32.gguf", fresh), 0);
  const Stream first = stream(kept, -1);
  const Stream second = stream(kept, -1);
  EXPECT_GT(first.begin_encoder_us, 0);
  EXPECT_EQ(second.begin_encoder_us, 0);
  EXPECT_FALSE(first.tokens.empty());
  EXPECT_EQ(second.tokens, first.tokens);
  const Stream other = stream(kept, 3);
  EXPECT_GT(other.begin_encoder_us, 0);
  EXPECT_EQ(other.tokens, stream(fresh, 3).tokens);
}

TEST(VoxtralRealtimeStream, ExtensionValuesAreChecked) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  struct Case {
    int32_t delay, interval;
    size_t size;
    int rc;
  };
  const Case cases[] = {{0, -1, 24, 1},  {16, -1, 24, 1}, {29, -1, 24, 1}, {-1, -1, 24, 0}, {1, -1, 24, 0},
                        {15, -1, 24, 0}, {30, -1, 24, 0}, {-1, -2, 24, 1}, {-1, 0, 24, 0},  {-1, -1, 20, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.delay) + "/" + std::to_string(c.interval) + "/" + std::to_string(c.size));
    vr::StreamExt ext;
    transcribe_stream_params sp = stream_params(ext, c.delay, c.interval, c.size);
    transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_stream_begin(l.session, &rp, &sp), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(l.s().delay_tokens, c.delay == -1 ? l.m().hparams.default_num_delay_tokens : c.delay);
      EXPECT_EQ(l.s().ada_delay, l.s().delay_tokens);  // a new delay recomputes the scale
    }
    transcribe_stream_reset(l.session);
  }
}

struct LoadCase {
  const char* mutation;
  int rc;
  const char* message;
};

class Loading : public ::testing::TestWithParam<LoadCase> {};

TEST_P(Loading, AcceptsOrRefusesWithItsMessage) {
  const LoadCase c = GetParam();
  transcribe_test::expect_load_outcome<Loaded>(
      [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.rc, c.message,
      transcribe_test::MessageOf::EveryLoad);
}

INSTANTIATE_TEST_SUITE_P(
    Mutations, Loading,
    ::testing::Values(
        LoadCase{"swish", 0, ""}, LoadCase{"no_tie_key", 0, ""}, LoadCase{"no_frontend_tensors", 0, ""},
        LoadCase{"no_optional_frontend", 0, ""}, LoadCase{"no_variant", 0, ""},
        LoadCase{"pad_string", 4, "voxtral_realtime: streaming_pad_token_id wrong type"},
        LoadCase{"untied", 4, "voxtral_realtime: decoder expects tied lm_head"},
        LoadCase{"heads_30", 4, "voxtral_realtime: n_heads (30) not divisible by n_kv_heads (8)"},
        LoadCase{"enc_gqa", 4, "voxtral_realtime: encoder expects full MHA (n_heads==n_kv_heads)"},
        LoadCase{"input_dim", 4,
                 "voxtral_realtime: projector input_dim (100) != enc_d_model*downsample (128)"},
        LoadCase{"time_dim", 4, "voxtral_realtime: time_embed_dim (32) != dec_hidden (64)"},
        LoadCase{"enc_gelu", 4, "voxtral_realtime: unsupported encoder hidden_act \"gelu\""},
        LoadCase{"proj_relu", 4, "voxtral_realtime: unsupported projector hidden_act \"relu\""},
        LoadCase{"raw_frontend", 4, "voxtral_realtime: unsupported frontend type \"raw\""},
        LoadCase{"vocab_minus_one", 4, "voxtral_realtime: tokenizer vocab (512) != decoder vocab_size (511)"},
        LoadCase{"no_eos", 4, "voxtral_realtime: tokenizer missing bos/eos id"},
        LoadCase{"conv_bf16", 4, "enc.conv.0.weight"},
        LoadCase{"enc_gate_up", 4, "voxtral_realtime: enc ffn gate/up dtype mismatch at layer 0"},
        LoadCase{"dec_gate_up", 4, "voxtral_realtime: dec ffn gate/up dtype mismatch at layer 1"},
        LoadCase{"bad_shape", 4, "proj.linear_1.weight"},
        LoadCase{"huge_layers", 4, "enc.blocks.2.norm_attn.weight"},
        LoadCase{"no_inv_freq", 4, "dec.time_embed.inv_freq"}, LoadCase{"filterbank_f16", 4, ""},
        LoadCase{"odd_head_dim", 4, "head dims even"}, LoadCase{"downsample_zero", 4, "downsample_factor"},
        LoadCase{"pad_beyond_vocab", 4, "voxtral_realtime: invalid streaming_pad token id"}),
    [](const ::testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.mutation); });

TEST(VoxtralRealtimeModel, CapabilitiesDefaultsAndVariant) {
  Loaded l;
  ASSERT_EQ(load("micro-no_variant.gguf", l), 0);
  EXPECT_EQ(l.m().variant, "voxtral-mini-4b-realtime-2602");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_TRUE(caps.streaming);
  EXPECT_TRUE(caps.realtime);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.max_audio_ms, 0);
  Loaded d;
  ASSERT_EQ(load("micro-no_pad_key.gguf", d), 0);
  EXPECT_EQ(d.m().control.streaming_pad, 32);
  Loaded o;
  ASSERT_EQ(load("micro-no_optional_frontend.gguf", o), 0);
  EXPECT_EQ(o.m().hparams.fe.pad_mode, "reflect");
  EXPECT_EQ(o.m().hparams.fe.mel_norm, "slaney");
  EXPECT_TRUE(o.m().hparams.fe.center);
}

// The teacher-forced pass behind the dumps gives the logits of every prompt row, the last of them
// the prompt's own.
TEST(VoxtralRealtimeGraphs, EveryRowLogitsEndWithThePromptsOwn) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  const transcribe_run_params rp = run_params(0);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  std::vector<int32_t> prompt;
  vr::prompt_ids(l.m(), l.m().hparams.default_num_delay_tokens, prompt);
  const size_t V = static_cast<size_t>(l.m().hparams.vocab_size), P = prompt.size();
  const std::vector<float> last = prefill_logits(l);
  const std::vector<float> every = prefill_logits(l, true);
  ASSERT_EQ(last.size(), V);
  ASSERT_EQ(every.size(), P * V);
  EXPECT_LT(rel_diff(every.data() + (P - 1) * V, V, last), 1e-5);
  EXPECT_GT(rel_diff(every.data() + (P - 2) * V, V, last), 1e-3);
}

// The builders' argument checks, on graphs that are built but never computed.
TEST(VoxtralRealtimeGraphs, BuildersCheckTheirArguments) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const vr::Model& m = l.m();
  vr::Session& s = l.s();
  LogCapture log;
  const auto ctx = [&] { return vr::reset_compute_ctx(s, 64) ? s.compute_ctx : nullptr; };
  EXPECT_EQ(vr::build_encoder_graph(ctx(), m.weights, m.hparams, 5, true).graph, nullptr);
  EXPECT_NE(log.all().find("voxtral_realtime encoder: T_enc=2 too small"), std::string::npos);
  for (int n : {3000, 3001}) {
    const vr::EncoderGraph g = vr::build_encoder_graph(ctx(), m.weights, m.hparams, n, true);
    EXPECT_NE(g.graph, nullptr);
    EXPECT_EQ(g.t_enc, 1500);
    EXPECT_EQ(g.n_audio, 375);
  }
  EXPECT_EQ(vr::build_embedder_chunk(ctx(), m.weights, m.hparams, 7).graph, nullptr);
  const vr::EmbedderChunkGraph e = vr::build_embedder_chunk(ctx(), m.weights, m.hparams, 8);
  EXPECT_NE(e.graph, nullptr);
  EXPECT_EQ(e.n_out, 4);
  transcribe::blocks::KvCache ring;
  ASSERT_TRUE(transcribe::blocks::causal_lm::kv_init(ring, m.backends.primary, 64, m.hparams.enc_n_heads,
                                                     m.hparams.enc_head_dim, m.hparams.enc_n_layers, 0));
  EXPECT_EQ(vr::build_encoder_chunk(ctx(), m.weights, m.hparams, ring, 6, 0, 0, 6, true).graph, nullptr);
  EXPECT_EQ(vr::build_encoder_chunk(ctx(), m.weights, m.hparams, ring, 8, 60, 0, 8, true).graph, nullptr);
  EXPECT_NE(vr::build_encoder_chunk(ctx(), m.weights, m.hparams, ring, 8, 56, 40, 24, true).graph, nullptr);
  EXPECT_NE(log.all().find("voxtral_realtime enc-chunk: invalid arg (n_new=8 write_slot=60"),
            std::string::npos);
  ring.release();
  const int cap = s.kv.capacity;
  EXPECT_NE(vr::build_decoder_prefill(ctx(), m.weights, m.hparams, s.kv, nullptr, cap, true, false).graph,
            nullptr);
  EXPECT_EQ(vr::build_decoder_prefill(ctx(), m.weights, m.hparams, s.kv, nullptr, cap + 1, true, false).graph,
            nullptr);
  for (bool all_logits : {false, true}) {
    const vr::PrefillGraph g =
        vr::build_decoder_prefill(ctx(), m.weights, m.hparams, s.kv, nullptr, 5, true, all_logits);
    ASSERT_NE(g.logits, nullptr);
    EXPECT_EQ(ggml_nelements(g.logits), (all_logits ? 5 : 1) * m.hparams.vocab_size);
  }
  transcribe::blocks::KvCache three;
  ASSERT_TRUE(transcribe::blocks::causal_lm::kv_init_batched(three, m.backends.primary, 16,
                                                             m.hparams.dec_n_kv_heads, m.hparams.dec_head_dim,
                                                             m.hparams.dec_n_layers, 3, 1));
  EXPECT_EQ(vr::build_decoder_step_batched(ctx(), m.weights, m.hparams, three, nullptr, 16, 4, true).graph,
            nullptr);
  EXPECT_NE(vr::build_decoder_step_batched(ctx(), m.weights, m.hparams, three, nullptr, 16, 3, true).graph,
            nullptr);
  EXPECT_EQ(vr::build_decoder_step_batched(ctx(), m.weights, m.hparams, three, nullptr, 16, 3, false).graph,
            nullptr);
  EXPECT_NE(log.all().find("voxtral_realtime step(batched): invalid arg (max_n_kv=16, n_batch=4)"),
            std::string::npos);
  three.release();
}

// Several clips in one call: the batched path and the one-at-a-time path give each clip the text
// of its own run; an empty clip gets a result with status 1 and the others go on.
TEST(VoxtralRealtimeBatch, EachClipGetsItsOwnRunsText) {
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l), 0);
  const std::vector<float> speech = read_f32(fixture("speech.f32"));
  const std::vector<float> shorter = read_f32(fixture("short.f32"));
  const std::string want_speech = read_text(fixture("micro-stops-speech.text"));
  const std::string want_short = read_text(fixture("micro-stops-short.text"));
  const float* clips[3] = {speech.data(), nullptr, shorter.data()};
  const int counts[3] = {static_cast<int>(speech.size()), 0, static_cast<int>(shorter.size())};
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "batched" : "one at a time");
    l.s().flash_decoder = flash;
    l.s().batch_results.clear();
    transcribe_run_params rp = run_params();
    ASSERT_EQ(vr::run_batch(l.session, clips, counts, 3, rp), 0);
    transcribe::release_compute(l.s());
    ASSERT_EQ(l.s().batch_results.size(), 3u);
    EXPECT_EQ(l.s().batch_results[0].status, 0);
    EXPECT_EQ(l.s().batch_results[0].text, want_speech);
    EXPECT_EQ(l.s().batch_results[1].status, 1);
    EXPECT_EQ(l.s().batch_results[2].status, 0);
    EXPECT_EQ(l.s().batch_results[2].text, want_short);
    ASSERT_EQ(l.s().batch_results[2].segments.size(), 1u);
    EXPECT_EQ(l.s().batch_results[2].segments[0].t1_ms, static_cast<int64_t>(shorter.size()) * 1000 / 16000);
  }
}

}  // namespace
