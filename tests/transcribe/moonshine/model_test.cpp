// The Moonshine family against the PyTorch reference in tools/moonshine: model files written by the
// tool at a small geometry (F32 and F16, heads padded from 36 to 64) and at the real one, the
// reference's encoder output and first-step logits for the same samples, and the greedy tokens of
// whole runs. Also the loader's refusals, the fixed-window step path and the lockstep batch (which
// only other backends take, so the tests mark the CPU model as one), and the cache reuse.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "core/dump.h"
#include "moonshine.h"

namespace ms = transcribe::moonshine;

namespace {

using transcribe_test::json_bool;
using transcribe_test::json_ints;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;

struct Loaded : transcribe_test::LoadedAs<ms::MoonshineModel, ms::MoonshineSession> {};

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/moonshine_fixtures/" + name;
}

using transcribe_test::LogCapture;

int load(const std::string& path, Loaded& l, uint32_t third_field = 0, int32_t pretend_kind = 0) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  // The decode path follows the backend kind; the CPU model can pose as another backend's.
  if (pretend_kind != 0) l.m().backend.kind = pretend_kind;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.flash_attn = third_field;
  return transcribe_session_init(l.model, &sp, &l.session);
}

transcribe_run_params run_params() {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return rp;
}

// The raw logits of the first decode step after a run (the cross cache is in place).
std::vector<float> first_step_logits(Loaded& l) {
  ms::MoonshineSession& s = l.s();
  const ms::MoonshineModel& m = l.m();
  std::vector<float> out;
  if (!ms::new_compute_ctx(s, 4u << 20)) return out;
  ms::DecoderGraph g = ms::build_decoder_kv(s.compute_ctx, m.weights, m.hparams, s.kv, 1, 0, s.t_enc, false,
                                            s.decoder_use_flash);
  if (g.graph == nullptr) return out;
  out = transcribe_test::compute_graph_output(m.backend.backends, g.graph, g.logits_raw, [&] {
    const int32_t tok = m.hparams.decoder_start_token_id, pos = 0;
    ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof tok);
    ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
  });
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(g.logits_raw->ne[0]));
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

// ---------------------------------------------------------------------------------------------
// Loading.

struct LoadCase {
  const char* mutation;
  int status;
  const char* message;  // a part of the logged refusal
};

class MoonshineLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(MoonshineLoad, AcceptsOrRefusesWithItsMessage) {
  const LoadCase& c = GetParam();
  transcribe_test::expect_load_outcome<Loaded>(
      [&](Loaded& l) { return load(fixture(std::string("micro-") + c.mutation + ".gguf"), l); }, c.status,
      c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MoonshineLoad,
    testing::Values(
        LoadCase{"no_tie_key", 0, ""}, LoadCase{"rotary_one", 0, ""}, LoadCase{"stem_int32", 0, ""},
        LoadCase{"kv_heads", 0, ""}, LoadCase{"extra_dim", 0, ""},
        LoadCase{"tie_false", 4,
                 "moonshine: stt.moonshine.decoder.tie_word_embeddings=false is not supported (no separate "
                 "lm_head "
                 "tensor)"},
        LoadCase{"rotary_zero", 4, "moonshine: invalid partial_rotary_factor=0 (expected (0, 1])"},
        LoadCase{"rotary_big", 4, "moonshine: invalid partial_rotary_factor=1.5 (expected (0, 1])"},
        LoadCase{"stem_channels", 4,
                 "moonshine: conv stem channels [72, 144, 80] disagree with enc_d_model=72"},
        LoadCase{"stem_two", 4,
                 "moonshine: conv stem expected 3 entries each (channels=3, kernel_sizes=3, strides=2)"},
        LoadCase{"signed_layers", 4,
                 "moonshine: required KV \"stt.moonshine.encoder.n_layers\" missing or wrong type"},
        LoadCase{"missing_vocab", 4,
                 "required KV \"stt.moonshine.decoder.vocab_size\" missing or wrong type"},
        LoadCase{"heads_not_divisor", 4, "moonshine: enc d_model (72) not divisible by n_heads (5)"},
        LoadCase{"width_mismatch", 4,
                 "moonshine: encoder d_model (72) != decoder d_model (80); cross-attn would mismatch"},
        LoadCase{"relu", 4, "moonshine: only \"gelu\" encoder activation is supported (got \"relu\")"},
        LoadCase{"attn_bias", 4, "moonshine: stt.moonshine.attention_bias=true is not supported"},
        LoadCase{"mel_frontend", 4, "moonshine: unsupported frontend type \"mel\" (only \"raw\")"},
        LoadCase{"rate_8k", 4, "moonshine: unsupported sample_rate=8000 (only 16000 Hz)"},
        LoadCase{"groups_two", 4, "moonshine: only num_groups=1 GroupNorm is supported (got 2)"},
        LoadCase{"rotary_wrong_type", 4, "moonshine: KV stt.moonshine.partial_rotary_factor has wrong type"},
        LoadCase{"bad_fc1_shape", 4, "\"enc.blocks.0.ffn.fc1.weight\" shape mismatch"},
        LoadCase{"missing_tensor", 4, "missing tensor \"dec.final_norm.weight\""},
        LoadCase{"norm_f16", 4, "\"enc.final_norm.weight\" type mismatch"},
        LoadCase{"no_tensors", 4, "missing tensor \"enc.conv.0.weight\""},
        LoadCase{"huge_layers", 4, "missing tensor \"enc.blocks.2.norm_attn.weight\""}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.mutation); });

TEST(MoonshineModel, AnnouncesItsCapabilities) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_EQ(caps.timestamp_kind, static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_NONE));
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(caps.streaming);
  EXPECT_EQ(caps.max_audio_ms, 250 * 40);  // 250 ms per decoder position
  EXPECT_EQ(caps.n_languages, 0);
  EXPECT_NE(l.m().features & (1ull << 3), 0u);
  EXPECT_EQ(l.m().variant, "moonshine");
  EXPECT_EQ(ms::rotary_dims(l.m().hparams, 36), 32);  // 36 * 0.9 = 32.4, down to even
  EXPECT_EQ(ms::padded_head_dim(l.m().hparams, 36), 64);
  {
    ms::Hparams hp = l.m().hparams;
    EXPECT_EQ(ms::encoder_frames(hp, 16000), 40);  // 249, 81, 40 frames through the stem
    EXPECT_EQ(ms::encoder_frames(hp, 126), 0);
    hp.partial_rotary_factor = 0.5f;
    EXPECT_EQ(ms::rotary_dims(hp, 36), 18);
    hp.pad_head_dim_to_multiple_of = 1;
    EXPECT_EQ(ms::padded_head_dim(hp, 36), 36);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs against the reference.

struct RunCase {
  const char* file;
  const char* stem;
  const char* input;
  int32_t pretend_kind;  // 0: the CPU's serial path
};

class MoonshineRun : public testing::TestWithParam<RunCase> {};

TEST_P(MoonshineRun, MatchesTheReference) {
  const RunCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(c.file), l, 0, c.pretend_kind), 0);
  const std::string stem = std::string(c.stem) + "-" + c.input;
  const std::string json = read_text(fixture(stem + ".json"));
  ASSERT_FALSE(json.empty()) << stem;
  const std::vector<int32_t> want = json_ints(json, "tokens");
  const bool ended = json_bool(json, "ended");
  const std::vector<float> samples = input(c.input);
  transcribe_run_params rp = run_params();
  // The family's own run keeps the scheduler, so the test can go on to the first decode step.
  const int rc = ms::run(l.session, samples.data(), static_cast<int>(samples.size()), rp);
  EXPECT_EQ(rc, ended ? TRANSCRIBE_OK : TRANSCRIBE_ERR_TRUNCATED);
  const std::vector<float> enc = read_f32(fixture(stem + ".enc.f32"));
  EXPECT_LT(rel_diff(l.s().enc_host, enc), 1e-3);
  const std::vector<float> logits = first_step_logits(l);
  EXPECT_LT(rel_diff(logits, read_f32(fixture(stem + ".logits.f32"))), 1e-3);

  // The text is the tokens' text: compare the tokens through the tokenizer's decode of the reference.
  const std::string want_text = l.m().tok.decode(want.data(), static_cast<int>(want.size()));
  EXPECT_EQ(l.s().raw_text, want_text);
  EXPECT_EQ(l.s().has_result, !want.empty());
  if (want.empty()) {
    EXPECT_TRUE(l.s().segments.empty());
    EXPECT_EQ(l.s().text, "");
  } else {
    ASSERT_EQ(l.s().segments.size(), 1u);
    const std::string stripped = want_text[0] == ' ' ? want_text.substr(1) : want_text;
    EXPECT_EQ(l.s().text, stripped);
    EXPECT_EQ(l.s().segments[0].text, stripped);
  }
  EXPECT_EQ(l.s().truncated, !ended);
}

INSTANTIATE_TEST_SUITE_P(
    Files, MoonshineRun,
    testing::Values(RunCase{"micro-f32.gguf", "micro-f32", "speech", 0},
                    RunCase{"micro-f32.gguf", "micro-f32", "one_s", 0},
                    RunCase{"micro-f16.gguf", "micro-f16", "speech", 0},
                    RunCase{"micro-stops.gguf", "micro-stops", "speech", 0},
                    RunCase{"micro-stops.gguf", "micro-stops", "one_s", 0},
                    RunCase{"micro-first.gguf", "micro-first", "speech", 0},
                    RunCase{"micro-f32.gguf", "micro-f32", "speech", transcribe::KIND_VULKAN},
                    RunCase{"micro-stops.gguf", "micro-stops", "speech", transcribe::KIND_VULKAN},
                    RunCase{"micro-stops.gguf", "micro-stops", "one_s", transcribe::KIND_METAL},
                    RunCase{"tiny-f16.gguf", "tiny-f16", "speech", 0}),
    [](const testing::TestParamInfo<RunCase>& i) {
      std::string n =
          std::string(i.param.stem) + "_" + i.param.input + (i.param.pretend_kind ? "_fixed" : "");
      for (char& ch : n)
        if (ch == '-') ch = '_';
      return n;
    });

TEST(MoonshineRun, TheCInterfaceRunsAndReportsTruncation) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> samples = input("speech");
  const transcribe_run_params rp = run_params();
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
            TRANSCRIBE_ERR_TRUNCATED);
  const std::string text = transcribe_full_text(l.session);
  EXPECT_FALSE(text.empty());
  const std::string all = log.all();
  const std::string warning =
      "moonshine run: output truncated at 40 tokens — decode reached the position cap (40)";
  const size_t at = all.find(warning);
  EXPECT_NE(at, std::string::npos) << all;
  EXPECT_EQ(all.find(warning, at + 1), std::string::npos);  // once
}

TEST(MoonshineRun, PlainAttentionAndAnF16CacheGiveTheSameTokens) {
  const std::string json = read_text(fixture("micro-stops-speech.json"));
  const std::vector<int32_t> want = json_ints(json, "tokens");
  const std::vector<float> samples = input("speech");
  const transcribe_run_params rp = run_params();
  {
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    Loaded l;
    const int rc = load(fixture("micro-stops.gguf"), l);
    unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(l.s().encoder_use_flash);
    EXPECT_FALSE(l.s().decoder_use_flash);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
              TRANSCRIBE_OK);
    EXPECT_EQ(l.s().raw_text, l.m().tok.decode(want.data(), static_cast<int>(want.size())));
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("micro-stops.gguf"), l, 2), 0);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
              TRANSCRIBE_OK);
    ASSERT_NE(l.s().kv.self_k, nullptr);
    EXPECT_EQ(l.s().kv.self_k->type, GGML_TYPE_F16);
    EXPECT_EQ(l.s().raw_text, l.m().tok.decode(want.data(), static_cast<int>(want.size())));
  }
}

// The dump switch is read once per process; ctest runs each test in a process of its own.
TEST(MoonshineRun, DumpsTakeTheSerialPathAndKeepTheTwentiethLogits) {
  const std::filesystem::path dir = std::filesystem::path(PRAVIK_BINARY_DIR) / "moonshine_dump_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  const bool on = transcribe::dump_init();
  unsetenv("TRANSCRIBE_DUMP_DIR");
  if (!on) GTEST_SKIP() << "dumps were decided off earlier in this process";
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 0, transcribe::KIND_VULKAN), 0);
  const std::vector<float> samples = input("speech");
  const transcribe_run_params rp = run_params();
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
            TRANSCRIBE_ERR_TRUNCATED);
  const std::vector<int32_t> want = json_ints(read_text(fixture("micro-f32-speech.json")), "tokens");
  EXPECT_EQ(l.s().raw_text, l.m().tok.decode(want.data(), static_cast<int>(want.size())));
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names += e.path().filename().string() + " ";
  for (const char* part : {"dec.logits_raw.gen20", "encoder.final", "encoder.conv1", "dec.block.1.out",
                           "enc.block.0.out", "decoder.logits"})
    EXPECT_NE(names.find(part), std::string::npos) << part << " not among: " << names;
  EXPECT_EQ(log.all().find("has no data"), std::string::npos) << log.all();
  std::filesystem::remove_all(dir);
}

TEST(MoonshineRun, TheCacheIsKeptForInputsOfTheSameLength) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  const std::vector<float> speech = input("speech");
  const std::vector<float> one = input("one_s");
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &rp), TRANSCRIBE_OK);
  const ggml_backend_buffer* first = l.s().kv.buffer;
  const std::string text = l.s().text;
  ASSERT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.buffer, first);
  EXPECT_EQ(l.s().text, text);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.t_enc, 135);
  ASSERT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &rp), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.t_enc, 40);
  EXPECT_EQ(l.s().text, text);
}

TEST(MoonshineRun, RefusesInputsTheStemCannotTake) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> tiny(126, 0.1f);
  const transcribe_run_params rp = run_params();
  EXPECT_EQ(transcribe_run(l.session, tiny.data(), 126, &rp), TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_NE(log.all().find("moonshine encoder: input too short (n_samples=126 produces T_enc<=0)"),
            std::string::npos);
  EXPECT_FALSE(l.s().has_result);
  EXPECT_EQ(ms::run(l.session, nullptr, 100, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ms::run(l.session, tiny.data(), 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  // Word-level timestamps are beyond this model.
  transcribe_run_params words = run_params();
  words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  const std::vector<float> one = input("one_s");
  EXPECT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &words),
            TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
}

TEST(MoonshineRun, AnAbortStopsTheRun) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> samples = input("one_s");
  struct Counter {
    int calls = 0, stop_at = 0;
    static int poll(void* p) {
      auto* c = static_cast<Counter*>(p);
      return ++c->calls >= c->stop_at ? 1 : 0;
    }
  };
  const transcribe_run_params rp = run_params();
  for (int stop_at : {1, 5}) {
    Counter c;
    c.stop_at = stop_at;
    ASSERT_EQ(transcribe_session_set_abort_callback(l.session, &Counter::poll, &c), 0);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
              TRANSCRIBE_ERR_ABORTED);
  }
}

// ---------------------------------------------------------------------------------------------
// Batches.

class MoonshineBatch : public testing::TestWithParam<int32_t> {};

TEST_P(MoonshineBatch, EveryUtteranceGetsTheTextOfItsOwnRun) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l, 0, GetParam()), 0);
  const std::vector<float> speech = input("speech");
  const std::vector<float> one = input("one_s");
  const std::string want_speech = read_text(fixture("micro-stops-speech.json"));
  const std::string want_one = read_text(fixture("micro-stops-one_s.json"));
  const std::vector<int32_t> ts = json_ints(want_speech, "tokens"), to = json_ints(want_one, "tokens");
  const float* samples[] = {speech.data(), nullptr, one.data()};
  const int counts[] = {static_cast<int>(speech.size()), 0, static_cast<int>(one.size())};
  const transcribe_run_params rp = run_params();
  l.s().batch_results.clear();
  ASSERT_EQ(ms::run_batch(l.session, samples, counts, 3, rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  const auto& r = l.s().batch_results;
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].raw_text, l.m().tok.decode(ts.data(), static_cast<int>(ts.size())));
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[1].has_result);
  // The shorter utterance ends at its own end token while the other goes on.
  EXPECT_EQ(r[2].status, 0);
  EXPECT_EQ(r[2].raw_text, l.m().tok.decode(to.data(), static_cast<int>(to.size())));
  ASSERT_EQ(r[2].segments.size(), 1u);
  EXPECT_EQ(r[2].segments[0].text, r[2].text);
}

TEST_P(MoonshineBatch, ATruncatedUtteranceKeepsItsText) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 0, GetParam()), 0);
  const std::vector<float> speech = input("speech");
  const std::vector<float> one = input("one_s");
  const float* samples[] = {one.data(), speech.data()};
  const int counts[] = {static_cast<int>(one.size()), static_cast<int>(speech.size())};
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_TRUE(r.has_result);
    EXPECT_FALSE(r.text.empty());
  }
  const std::vector<int32_t> ws = json_ints(read_text(fixture("micro-f32-speech.json")), "tokens");
  EXPECT_EQ(l.s().batch_results[1].raw_text, l.m().tok.decode(ws.data(), static_cast<int>(ws.size())));
  if (GetParam() != 0) {
    EXPECT_NE(log.all().find("moonshine run_batch: 2 of 2 utterances truncated"), std::string::npos)
        << log.all();
  }
}

TEST_P(MoonshineBatch, ABatchWithoutAnyUsableUtteranceReportsEachOne) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 0, GetParam()), 0);
  const std::vector<float> tiny(100, 0.0f);
  const float* samples[] = {tiny.data(), nullptr};
  const int counts[] = {100, 5};
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) EXPECT_NE(r.status, 0);
  EXPECT_EQ(ms::run_batch(l.session, samples, counts, 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ms::run_batch(l.session, nullptr, counts, 2, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Paths, MoonshineBatch, testing::Values(0, transcribe::KIND_VULKAN),
                         [](const testing::TestParamInfo<int32_t>& i) {
                           return std::string(i.param == 0 ? "serial" : "lockstep");
                         });

}  // namespace
