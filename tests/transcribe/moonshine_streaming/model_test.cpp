// The streaming Moonshine family against the PyTorch reference in tools/moonshine_streaming: model
// files written by the tool at a small geometry (F32 and F16, heads padded from 20 to 32, an
// adapter projection) and at the real one, the reference's encoder output, adapted frames and
// first-step logits, the greedy tokens of one-shot runs, and the stream fed in 100 ms chunks with
// its tokens after every re-decode. Also the loader's refusals, the stream's extension record and
// arithmetic, and the batch.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "core/dump.h"
#include "moonshine_streaming.h"

namespace mss = transcribe::moonshine_streaming;
using Json = nlohmann::json;
using transcribe_test::LogCapture;

namespace {

using transcribe_test::read_f32;
using transcribe_test::rel_diff;

struct Loaded : transcribe_test::LoadedAs<mss::MoonshineStreamingModel, mss::MoonshineStreamingSession> {};

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/moonshine_streaming_fixtures/" + name;
}

Json read_json(const std::string& path) {
  std::ifstream f(path);
  if (!f) return Json::object();
  return Json::parse(f, nullptr, false);
}

std::vector<int32_t> ints(const Json& j) {
  std::vector<int32_t> v;
  for (const auto& x : j) v.push_back(x.get<int32_t>());
  return v;
}

int load(const std::string& path, Loaded& l, uint32_t third_field = 0, int32_t pretend_kind = 0) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(path.c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  // The batch path follows the backend kind; the CPU model can pose as another backend's.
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

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

std::vector<int32_t> run_tokens(const mss::MoonshineStreamingSession& s) {
  return mss::token_ids_of(s);
}

// ---------------------------------------------------------------------------------------------
// Loading.

struct LoadCase {
  const char* mutation;
  int status;
  const char* message;  // a part of the logged refusal
};

class StreamingLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(StreamingLoad, AcceptsOrRefusesWithItsMessage) {
  const LoadCase& c = GetParam();
  transcribe_test::expect_load_outcome<Loaded>(
      [&](Loaded& l) { return load(fixture(std::string("micro-") + c.mutation + ".gguf"), l); }, c.status,
      c.message);
}

INSTANTIATE_TEST_SUITE_P(
    Files, StreamingLoad,
    testing::Values(
        LoadCase{"no_kv_heads", 0, ""}, LoadCase{"rotary_one", 0, ""}, LoadCase{"windows_int32", 0, ""},
        LoadCase{"proj_unused", 0, ""}, LoadCase{"extra_dim", 0, ""}, LoadCase{"with_variant", 0, ""},
        LoadCase{"tie_true", 4, "moonshine_streaming: tie_word_embeddings=true is not supported"},
        LoadCase{"rotary_zero", 4, "moonshine_streaming: invalid partial_rotary_factor=0 (expected (0, 1])"},
        LoadCase{"rotary_big", 4,
                 "moonshine_streaming: invalid partial_rotary_factor=1.01 (expected (0, 1])"},
        LoadCase{
            "windows_f32", 4,
            "moonshine_streaming: KV stt.moonshine_streaming.encoder.sliding_windows array element type is "
            "not u32/i32 (got 6)"},
        LoadCase{"windows_short", 4,
                 "moonshine_streaming: encoder.sliding_windows length 3 != 2 * n_layers (2)"},
        LoadCase{"windows_missing", 4,
                 "moonshine_streaming: missing required KV stt.moonshine_streaming.encoder.sliding_windows"},
        LoadCase{"eos_all_ones", 4, "moonshine_streaming: special token IDs must be set"},
        LoadCase{"eos_past_vocab", 4, "token ids must be below vocab_size (96)"},
        LoadCase{"enc_narrow", 4, "moonshine_streaming: encoder d_model (30) < n_heads (2) * head_dim (20)"},
        LoadCase{"dec_width", 4, "moonshine_streaming: decoder d_model (42) != n_heads (2) * head_dim (20)"},
        LoadCase{"hidden_size", 4,
                 "moonshine_streaming: encoder_hidden_size (49) disagrees with encoder.d_model (48)"},
        LoadCase{"relu", 4, "moonshine_streaming: only \"gelu\" encoder activation supported (got \"relu\")"},
        LoadCase{"gelu_dec", 4,
                 "moonshine_streaming: only \"silu\" decoder activation supported (got \"gelu\")"},
        LoadCase{"attn_bias", 4, "moonshine_streaming: attention_bias=true is not supported"},
        LoadCase{"mel_frontend", 4, "moonshine_streaming: unsupported frontend type \"mel\" (only \"raw\")"},
        LoadCase{"rate_8k", 4, "moonshine_streaming: unsupported sample_rate=8000 (only 16000 Hz)"},
        LoadCase{"frame_zero", 4, "moonshine_streaming: invalid encoder frame_len=0"},
        LoadCase{
            "signed_layers", 4,
            "moonshine_streaming: required KV \"stt.moonshine_streaming.encoder.n_layers\" missing or wrong "
            "type"},
        LoadCase{"missing_vocab", 4, "required KV \"stt.moonshine_streaming.decoder.vocab_size\" missing"},
        LoadCase{"rope_wrong_type", 4,
                 "moonshine_streaming: KV stt.moonshine_streaming.rope_theta has wrong type"},
        LoadCase{"bool_wrong_type", 4,
                 "optional KV \"stt.moonshine_streaming.attention_bias\" has wrong type"},
        LoadCase{"missing_head", 4, "missing tensor \"dec.lm_head.weight\""},
        LoadCase{"bad_linear", 4, "\"enc.embedder.linear.weight\" shape mismatch"},
        LoadCase{"log_k_f16", 4, "\"enc.embedder.comp.log_k\" type mismatch"},
        LoadCase{"no_tensors", 4, "missing tensor \"enc.embedder.comp.log_k\""},
        LoadCase{"huge_layers", 4, "missing tensor \"dec.blocks.2.norm_self.weight\""}),
    [](const testing::TestParamInfo<LoadCase>& i) { return std::string(i.param.mutation); });

TEST(StreamingModel, AnnouncesItsCapabilitiesAndConstants) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_EQ(caps.timestamp_kind, static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_NONE));
  EXPECT_FALSE(caps.translate);
  EXPECT_TRUE(caps.streaming);
  EXPECT_EQ(caps.max_audio_ms, 250 * 256);
  EXPECT_NE(l.m().features & (1ull << 3), 0u);
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "moonshine-streaming");
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "moonshine_streaming");
  mss::Hparams hp = l.m().hparams;
  EXPECT_EQ(mss::rotary_dims(hp), 16);  // 0.8 * 20
  EXPECT_EQ(mss::padded_head_dim(hp, 20), 32);
  hp.dec_head_dim = 64;
  EXPECT_EQ(mss::rotary_dims(hp), 50);  // 51.2, down to even
  // Frames through the two stride-2 convolutions: ceil(ceil(c / 2) / 2).
  for (auto [c, T] : {std::pair{1, 1}, {4, 1}, {5, 2}, {8, 2}, {9, 3}})
    EXPECT_EQ(mss::encoder_frames(hp, c * hp.frame_len), T) << c;
  // Position cap 256: one second gives the budget, 100 seconds the cap.
  bool cap = true;
  EXPECT_EQ(mss::decode_limit(hp, 50, cap), 30);
  EXPECT_FALSE(cap);
  EXPECT_EQ(mss::decode_limit(hp, 5000, cap), 256);
  EXPECT_TRUE(cap);
  EXPECT_EQ(mss::copy_padded(std::vector<float>(100, 1.0f).data(), 100, 80).size(), 160u);
  EXPECT_EQ(mss::copy_padded(std::vector<float>(160, 1.0f).data(), 160, 80).size(), 160u);
  // Dumped layers of a deep stack: ends and quarters, ties to even (5.5 goes to 6).
  std::vector<size_t> picked;
  for (size_t i = 0; i < 12; ++i)
    if (mss::dump_block_selected(i, 12)) picked.push_back(i);
  EXPECT_EQ(picked, (std::vector<size_t>{0, 3, 6, 8, 11}));
  {
    Loaded v;
    ASSERT_EQ(load(fixture("micro-with_variant.gguf"), v), 0);
    EXPECT_STREQ(transcribe_model_variant_string(v.model), "streaming-test");
  }
}

TEST(StreamingModel, TheSlidingWindowMaskOpensLeftMinusOneEarlierAndRightMinusOneLaterFrames) {
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> m(16);
  mss::build_swa_mask(4, 2, 2, m.data());
  const std::vector<float> want = {0, 0, -inf, -inf, 0, 0, 0, -inf, -inf, 0, 0, 0, -inf, -inf, 0, 0};
  EXPECT_EQ(m, want);
  mss::build_swa_mask(4, 1, 1, m.data());
  for (int t = 0; t < 4; ++t)
    for (int j = 0; j < 4; ++j) EXPECT_EQ(m[static_cast<size_t>(t * 4 + j)], t == j ? 0.0f : -inf);
}

// ---------------------------------------------------------------------------------------------
// One-shot runs against the reference.

struct RunCase {
  const char* file;
  const char* stem;
  const char* input;
};

class StreamingRun : public testing::TestWithParam<RunCase> {};

TEST_P(StreamingRun, MatchesTheReference) {
  const RunCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(c.file), l), 0);
  const std::string stem = std::string(c.stem) + "-" + c.input;
  const Json want = read_json(fixture(stem + ".json"));
  ASSERT_TRUE(want.contains("tokens")) << stem;
  const std::vector<float> samples = input(c.input);
  const transcribe::moonshine_streaming::Hparams& hp = l.m().hparams;

  // The encoder and adapter of the whole utterance.
  const std::vector<float> padded =
      mss::copy_padded(samples.data(), static_cast<int>(samples.size()), hp.frame_len);
  std::vector<float> frames, adapted;
  int T = 0;
  ASSERT_EQ(
      mss::encode_window(l.s(), l.m(), padded.data(), static_cast<int>(padded.size()), false, frames, T), 0);
  EXPECT_EQ(T, want["t_enc"].get<int>());
  EXPECT_LT(rel_diff(frames, read_f32(fixture(stem + ".enc.f32"))), 1e-3);
  ASSERT_EQ(mss::apply_adapter(l.s(), l.m(), frames, T, 0, false, adapted), 0);
  EXPECT_LT(rel_diff(adapted, read_f32(fixture(stem + ".adapted.f32"))), 1e-3);

  // The whole run; then the first step's raw logits over the cross cache it left.
  const int rc = transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr);
  EXPECT_EQ(rc, want["ended"].get<bool>() ? TRANSCRIBE_OK : TRANSCRIBE_ERR_TRUNCATED);
  const std::vector<int32_t> tokens = ints(want["tokens"]);
  EXPECT_EQ(run_tokens(l.s()), tokens);
  EXPECT_EQ(l.s().raw_text, l.m().tok.decode(tokens.data(), static_cast<int>(tokens.size())));
  EXPECT_EQ(l.s().has_result, !tokens.empty());
  if (!tokens.empty()) {
    ASSERT_EQ(l.s().segments.size(), 1u);
    const std::string& raw = l.s().raw_text;
    EXPECT_EQ(l.s().text, raw[0] == ' ' ? raw.substr(1) : raw);
    EXPECT_EQ(l.s().segments[0].n_tokens, static_cast<int>(tokens.size()));
    EXPECT_EQ(l.s().tokens[0].text, l.m().tok.decode(&tokens[0], 1));
  } else {
    EXPECT_TRUE(l.s().segments.empty());
    EXPECT_STREQ(transcribe_full_text(l.session), "");
  }

  ASSERT_TRUE(mss::ensure_sched(l.s(), l.m()));
  ASSERT_TRUE(mss::new_compute_ctx(l.s(), 4u << 20));
  mss::DecoderGraph g = mss::build_decoder_kv(l.s().compute_ctx, l.m().weights, hp, l.s().kv, 1, 0, T, false,
                                              l.s().decoder_use_flash);
  ASSERT_NE(g.graph, nullptr);
  ggml_backend_sched_reset(l.s().sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.s().sched, g.graph));
  const int32_t tok = hp.decoder_start_token_id, pos = 0;
  ggml_backend_tensor_set(g.token_ids, &tok, 0, sizeof tok);
  ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
  ASSERT_EQ(ggml_backend_sched_graph_compute(l.s().sched, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> logits(static_cast<size_t>(g.logits_raw->ne[0]));
  ggml_backend_tensor_get(g.logits_raw, logits.data(), 0, logits.size() * sizeof(float));
  EXPECT_LT(rel_diff(logits, read_f32(fixture(stem + ".logits.f32"))), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Files, StreamingRun,
                         testing::Values(RunCase{"micro-f32.gguf", "micro-f32", "speech"},
                                         RunCase{"micro-f32.gguf", "micro-f32", "one_s"},
                                         RunCase{"micro-f16.gguf", "micro-f16", "speech"},
                                         RunCase{"micro-stops.gguf", "micro-stops", "speech"},
                                         RunCase{"micro-stops.gguf", "micro-stops", "one_s"},
                                         RunCase{"micro-first.gguf", "micro-first", "speech"},
                                         RunCase{"tiny-f16.gguf", "tiny-f16", "speech"}),
                         [](const testing::TestParamInfo<RunCase>& i) {
                           std::string n = std::string(i.param.stem) + "_" + i.param.input;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(StreamingRun, TruncationNamesItsLimitAndPlainAttentionAndAnF16CacheAgree) {
  const std::vector<float> samples = input("speech");
  const std::vector<int32_t> want = ints(read_json(fixture("micro-f32-speech.json"))["tokens"]);
  {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 2), 0);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr),
              TRANSCRIBE_ERR_TRUNCATED);
    ASSERT_NE(l.s().kv.self_k, nullptr);
    EXPECT_EQ(l.s().kv.self_k->type, GGML_TYPE_F16);
    EXPECT_EQ(run_tokens(l.s()), want);
    EXPECT_FALSE(std::string(transcribe_full_text(l.session)).empty());
    EXPECT_NE(log.all().find("output truncated at 45 tokens — decode reached the generation budget (45)"),
              std::string::npos)
        << log.all();
  }
  {
    setenv("TRANSCRIBE_NO_FLASH", "1", 1);
    Loaded l;
    const int rc = load(fixture("micro-f32.gguf"), l);
    unsetenv("TRANSCRIBE_NO_FLASH");
    ASSERT_EQ(rc, 0);
    EXPECT_FALSE(l.s().encoder_use_flash);
    EXPECT_FALSE(l.s().decoder_use_flash);
    transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr);
    EXPECT_EQ(run_tokens(l.s()), want);
  }
}

// The graph a decode checks its draft on, four tokens a pass, writes in every layer the cache rows
// that one-token steps write, to the bit, and predicts what each step predicts; so does a step over
// a window of the cache whose later rows hold anything. Past the first vector's worth of keys, so
// that a query summing more keys than it sees would show. Heads padded for the kernels (micro) and
// read in place (tiny).
TEST(StreamingRun, AFourTokenPassHasTheBitsOfOneTokenSteps) {
  for (const char* file : {"micro-f32.gguf", "tiny-f16.gguf"}) {
    Loaded l;
    ASSERT_EQ(load(fixture(file), l), 0);
    const std::vector<float> samples = input("speech");
    transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr);
    mss::KvCache& kv = l.s().kv;
    ASSERT_TRUE(kv.cross_ready) << file;
    ASSERT_EQ(kv.self_k->type, GGML_TYPE_F32);
    const mss::Hparams& hp = l.m().hparams;
    const int T = kv.t_enc, window = 40, D = hp.dec_d_model, first = 20;
    std::vector<int32_t> ids = {hp.decoder_start_token_id};
    for (int i = 1; i < first + 4; ++i) ids.push_back(3 + (i * 7) % (hp.vocab_size - 3));
    // Rows [first, first + 4) of every layer.
    auto rows = [&] {
      std::vector<float> out;
      for (ggml_tensor* t : {kv.self_k, kv.self_v})
        for (int layer = 0; layer < hp.dec_n_layers; ++layer) {
          std::vector<float> r(static_cast<size_t>(4 * D));
          ggml_backend_tensor_get(t, r.data(),
                                  (static_cast<size_t>(layer) * kv.n_ctx + first) * D * sizeof(float),
                                  r.size() * sizeof(float));
          out.insert(out.end(), r.begin(), r.end());
        }
      return out;
    };
    // Rows from `first` on hold what an earlier decode left, or anything.
    auto spoil = [&](uint8_t byte) {
      for (ggml_tensor* t : {kv.self_k, kv.self_v})
        for (int layer = 0; layer < hp.dec_n_layers; ++layer)
          ggml_backend_tensor_memset(t, byte,
                                     (static_cast<size_t>(layer) * kv.n_ctx + first) * D * sizeof(float),
                                     static_cast<size_t>(kv.n_ctx - first) * D * sizeof(float));
    };
    auto pass = [&](int n, int at, std::vector<int32_t>& next) {
      ASSERT_TRUE(mss::ensure_sched(l.s(), l.m()));
      ASSERT_TRUE(mss::new_compute_ctx(l.s(), 4u << 20));
      mss::StepGraph g = mss::build_decoder_step(l.s().compute_ctx, l.m().weights, hp, kv, window, T, n);
      ASSERT_NE(g.graph, nullptr);
      ggml_backend_sched_reset(l.s().sched);
      ASSERT_TRUE(ggml_backend_sched_alloc_graph(l.s().sched, g.graph));
      std::vector<int32_t> pos(static_cast<size_t>(n));
      std::vector<int64_t> row(static_cast<size_t>(n));
      std::vector<ggml_fp16_t> mask(static_cast<size_t>(window * n));
      for (int i = 0; i < n; ++i) {
        pos[static_cast<size_t>(i)] = at + i;
        row[static_cast<size_t>(i)] = at + i;
        for (int j = 0; j < window; ++j)
          mask[static_cast<size_t>(i * window + j)] = ggml_fp32_to_fp16(j <= at + i ? 0.0f : -INFINITY);
      }
      ggml_backend_tensor_set(g.token_ids, ids.data() + at, 0, static_cast<size_t>(n) * sizeof(int32_t));
      ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
      ggml_backend_tensor_set(g.kv_idx, row.data(), 0, row.size() * sizeof(int64_t));
      ggml_backend_tensor_set(g.self_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      ASSERT_EQ(ggml_backend_sched_graph_compute(l.s().sched, g.graph), GGML_STATUS_SUCCESS);
      next.resize(static_cast<size_t>(n));
      ggml_backend_tensor_get(g.argmax, next.data(), 0, next.size() * sizeof(int32_t));
    };
    spoil(0x7f);
    std::vector<int32_t> stepped;
    for (int i = 0; i < first + 4; ++i) {
      std::vector<int32_t> next;
      ASSERT_NO_FATAL_FAILURE(pass(1, i, next));
      if (i >= first) stepped.push_back(next[0]);
    }
    const std::vector<float> step_rows = rows();
    spoil(0xff);
    std::vector<int32_t> passed;
    ASSERT_NO_FATAL_FAILURE(pass(4, first, passed));
    EXPECT_EQ(passed, stepped) << file;
    const std::vector<float> pass_rows = rows();
    ASSERT_EQ(pass_rows.size(), step_rows.size());
    EXPECT_EQ(std::memcmp(pass_rows.data(), step_rows.data(), pass_rows.size() * sizeof(float)), 0) << file;
  }
}

TEST(StreamingRun, RefusesWhatTheModelCannotTake) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const transcribe_run_params rp = run_params();
  EXPECT_EQ(mss::run(l.session, nullptr, 100, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_run_params words = run_params();
  words.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  const std::vector<float> one = input("one_s");
  EXPECT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &words),
            TRANSCRIBE_ERR_UNSUPPORTED_TIMESTAMPS);
  // 281 frames, past the 256 rows of the position table.
  const std::vector<float> long_audio(90000, 0.01f);
  EXPECT_EQ(transcribe_run(l.session, long_audio.data(), static_cast<int>(long_audio.size()), &rp),
            TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_NE(log.all().find("beyond the position table (256 rows)"), std::string::npos) << log.all();
  EXPECT_FALSE(l.s().has_result);
  // An encoder width unlike the decoder's without a projection: the adapter refuses.
  Loaded p;
  ASSERT_EQ(load(fixture("micro-proj_unused.gguf"), p), 0);
  EXPECT_EQ(transcribe_run(p.session, one.data(), static_cast<int>(one.size()), &rp),
            TRANSCRIBE_ERR_GGUF_LOAD);
  EXPECT_NE(
      log.all().find("moonshine_streaming adapter: enc_h (48) != dec_h (40) but adapter_has_proj=false"),
      std::string::npos);
  // The cache type request 2 is F16; a raw type of 2 is refused by the allocator.
  transcribe::blocks::EncDecKvCache c;
  EXPECT_FALSE(mss::kv_cache_init(c, l.m().backend.primary, 8, 4, 40, 2, 2));
  EXPECT_NE(log.all().find("moonshine_streaming kv_cache: unsupported kv_type=2 (only F16/F32)"),
            std::string::npos);
  ASSERT_TRUE(mss::new_compute_ctx(l.s(), 1u << 20));
  mss::KvCache empty;
  EXPECT_EQ(mss::build_cross_kv_commit(l.s().compute_ctx, l.m().hparams, empty, 3).graph, nullptr);
  EXPECT_NE(log.all().find("cross_kv_commit: invalid arg"), std::string::npos);
  EXPECT_NE(log.all().find("cache=null)"), std::string::npos);
}

TEST(StreamingRun, AnAbortStopsTheRun) {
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
  for (int stop_at : {1, 2, 5}) {
    Counter c;
    c.stop_at = stop_at;
    ASSERT_EQ(transcribe_session_set_abort_callback(l.session, &Counter::poll, &c), 0);
    EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr),
              TRANSCRIBE_ERR_ABORTED)
        << stop_at;
    EXPECT_TRUE(l.s().aborted);
  }
}

// The dump switch is read once per process; ctest runs each test in a process of its own.
TEST(StreamingRun, DumpsKeepTheStagesAndTheTwentiethLogitsAndBatchesGoSerial) {
  const std::filesystem::path dir =
      std::filesystem::path(PRAVIK_BINARY_DIR) / "moonshine_streaming_dump_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  const bool on = transcribe::dump_init();
  unsetenv("TRANSCRIBE_DUMP_DIR");
  if (!on) GTEST_SKIP() << "dumps were decided off earlier in this process";
  LogCapture log;
  Loaded l;
  // A backend that would take the lockstep batch: with dumps on it runs the utterances one by one.
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 0, transcribe::KIND_VULKAN), 0);
  const std::vector<float> samples = input("speech");
  const float* two[] = {samples.data(), samples.data()};
  const int two_counts[] = {static_cast<int>(samples.size()), static_cast<int>(samples.size())};
  ASSERT_EQ(mss::run_batch(l.session, two, two_counts, 2, run_params()), 0);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  const std::vector<int32_t> want = ints(read_json(fixture("micro-f32-speech.json"))["tokens"]);
  const std::string text = l.m().tok.decode(want.data(), static_cast<int>(want.size()));
  for (const auto& r : l.s().batch_results) {
    EXPECT_EQ(r.status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r.raw_text, text);
  }
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names += e.path().filename().string() + " ";
  for (const char* part :
       {"dec.logits_raw.gen20", "encoder.final", "encoder.embedder.cmvn", "encoder.embedder.conv2",
        "encoder.block1.out", "adapter.out", "decoder.logits", "decoder.block0.out"})
    EXPECT_NE(names.find(part), std::string::npos) << part << " not among: " << names;
  EXPECT_EQ(log.all().find("has no data"), std::string::npos) << log.all();
  std::filesystem::remove_all(dir);
}

// ---------------------------------------------------------------------------------------------
// The stream.

transcribe_stream_params stream_params(const transcribe_ext_header* ext = nullptr, uint32_t agreement = 0) {
  transcribe_stream_params p;
  transcribe_stream_params_init(&p);
  p.ext = ext;
  p.agreement = agreement;
  return p;
}

mss::StreamExt interval_ext(int32_t ms) {
  mss::StreamExt e{};
  e.header.struct_size = sizeof e;
  e.header.kind = mss::kStreamExtKind;
  e.decode_interval_ms = ms;
  return e;
}

class StreamingStream : public testing::TestWithParam<const char*> {};

// Fed in the reference's chunks, the stream commits the same frames and decodes the same tokens
// after every re-decode; its host keys equal the reference's, and finalize gives the final tokens.
TEST_P(StreamingStream, FollowsTheReferenceChunkByChunk) {
  const std::string stem = GetParam();
  const Json want = read_json(fixture(stem + ".json"));
  ASSERT_TRUE(want.contains("stream")) << stem;
  const Json& st = want["stream"];
  Loaded l;
  ASSERT_EQ(load(fixture(stem.substr(0, stem.rfind('-')) + ".gguf"), l), 0);
  const std::vector<float> samples = input(stem.substr(stem.rfind('-') + 1));
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), 0);
  EXPECT_EQ(l.s().left_context, st["left_context"].get<int>());
  EXPECT_EQ(l.s().lookahead, st["lookahead"].get<int>());
  EXPECT_EQ(l.s().decode_interval, st["interval"].get<int>());
  const size_t chunk = st["chunk"].get<size_t>();
  size_t feed = 0;
  int32_t last_revision = 0;
  size_t stable = 0;
  for (size_t off = 0; off < samples.size(); off += chunk, ++feed) {
    const int n = static_cast<int>(std::min(chunk, samples.size() - off));
    transcribe_stream_update u;
    transcribe_stream_update_init(&u);
    ASSERT_EQ(transcribe_stream_feed(l.session, samples.data() + off, n, &u), 0) << feed;
    ASSERT_LT(feed, st["feeds"].size());
    const Json& rec = st["feeds"][feed];
    EXPECT_EQ(l.s().committed_frames, rec["committed"].get<int>()) << feed;
    if (rec.contains("tokens")) {
      EXPECT_EQ(run_tokens(l.s()), ints(rec["tokens"])) << "feed " << feed;
    }
    EXPECT_GE(u.revision, last_revision);
    last_revision = u.revision;
    // Committed audio is whole encoder frames (20 ms each) and never runs ahead of what was received.
    EXPECT_EQ(u.processed_ms, static_cast<int64_t>(l.s().committed_frames) * 20);
    EXPECT_LE(u.processed_ms, u.received_ms);
    EXPECT_EQ(u.lag_ms, (l.s().received_us - l.s().processed_us) / 1000);
    EXPECT_GE(static_cast<size_t>(l.s().final_tokens), stable);
    stable = static_cast<size_t>(l.s().final_tokens);
    // Only the audio later windows still need is kept.
    const int64_t keep = std::max(l.s().committed_frames - l.s().left_context - 4, 0) * 320;
    EXPECT_LE(l.s().pcm_start, keep);
  }
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), 0);
  EXPECT_TRUE(u.final);
  EXPECT_EQ(l.s().committed_frames, st["frames"].get<int>());
  EXPECT_EQ(run_tokens(l.s()), ints(st["final"]));
  EXPECT_EQ(u.received_ms, u.processed_ms);
  EXPECT_EQ(u.lag_ms, 0);
  EXPECT_LT(rel_diff(l.s().cross_k_host[0], read_f32(fixture(stem + ".stream_k0.f32"))), 1e-3);
  transcribe_stream_text t;
  transcribe_stream_text_init(&t);
  ASSERT_EQ(transcribe_stream_get_text(l.session, &t), 0);
  // Everything is committed at the end (text committed earlier stays, even where the last
  // hypothesis went another way).
  EXPECT_EQ(std::string(t.text, t.text_len), l.s().text);
  EXPECT_EQ(t.committed_len > 0, !l.s().text.empty());
  EXPECT_EQ(t.pending_len, 0u);
  EXPECT_NE(transcribe_stream_finalize(l.session, &u), 0);  // finished: the core refuses a second one
}

INSTANTIATE_TEST_SUITE_P(Files, StreamingStream,
                         testing::Values("micro-f32-speech", "micro-f32-one_s", "micro-stops-speech",
                                         "micro-stops-one_s"),
                         [](const testing::TestParamInfo<const char*>& i) {
                           std::string n = i.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(StreamingStream, TheExtensionRecordSetsTheDecodeInterval) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  struct Case {
    int32_t ms;
    size_t size;
    uint32_t kind;
    int status;
    int interval;
  };
  const uint32_t other = TRANSCRIBE_KIND('S', 'F', 'S', 'T');
  for (const Case& c : {Case{-1, 24, mss::kStreamExtKind, 0, 12}, Case{0, 24, mss::kStreamExtKind, 0, 1},
                        Case{100, 24, mss::kStreamExtKind, 0, 5}, Case{-2, 24, mss::kStreamExtKind, 1, 0},
                        Case{240, 16, mss::kStreamExtKind, 14, 0}, Case{240, 24, other, 1, 0}}) {
    mss::StreamExt e = interval_ext(c.ms);
    e.header.struct_size = c.size;
    e.header.kind = c.kind;
    const transcribe_stream_params p = stream_params(&e.header);
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &p), c.status) << c.ms << " " << c.size;
    if (c.status == 0) {
      EXPECT_EQ(l.s().decode_interval, c.interval) << c.ms;
      transcribe_stream_reset(l.session);
    }
  }
  // A run refuses the stream's record.
  mss::StreamExt e = interval_ext(-1);
  transcribe_run_params rp = run_params();
  rp.ext = &e.header;
  const std::vector<float> one = input("one_s");
  EXPECT_EQ(transcribe_run(l.session, one.data(), static_cast<int>(one.size()), &rp),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(StreamingStream, CommitsAFrameOnlyOnceItsLookaheadHasArrived) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  mss::StreamExt e = interval_ext(0);
  const transcribe_stream_params p = stream_params(&e.header, 1);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, &p), 0);
  const std::vector<float> speech = input("speech");
  const int spf = 320, look = l.s().lookahead;
  ASSERT_EQ(look, 3);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  // The lookahead's frames alone commit nothing; one more frame commits frame 0 and, with an
  // interval of 0 ms and agreement 1, decodes at once with every token stable.
  ASSERT_EQ(transcribe_stream_feed(l.session, speech.data(), look * spf, &u), 0);
  EXPECT_EQ(l.s().committed_frames, 0);
  EXPECT_EQ(u.processed_ms, 0);
  ASSERT_EQ(transcribe_stream_feed(l.session, speech.data() + look * spf, spf, &u), 0);
  EXPECT_EQ(l.s().committed_frames, 1);
  EXPECT_EQ(l.s().decoded_frames, 1);
  EXPECT_EQ(u.processed_ms, 20);
  EXPECT_EQ(static_cast<size_t>(l.s().final_tokens), l.s().tokens.size());
  // Received audio counts each feed's samples (integer microseconds per call).
  const int64_t before = l.s().received_us;
  ASSERT_EQ(transcribe_stream_feed(l.session, speech.data() + 4 * spf, 100, &u), 0);
  ASSERT_EQ(transcribe_stream_feed(l.session, speech.data() + 4 * spf + 100, 1, &u), 0);
  EXPECT_EQ(l.s().received_us - before, 6250 + 62);
  transcribe_stream_reset(l.session);
  EXPECT_EQ(l.s().committed_frames, 0);
  EXPECT_TRUE(l.s().pcm.empty());
}

TEST(StreamingStream, AnAbortFailsTheStreamAndAResetMakesItUsableAgain) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  int stop = 1;
  ASSERT_EQ(transcribe_session_set_abort_callback(
                l.session, [](void* p) { return *static_cast<int*>(p); }, &stop),
            0);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), 0);
  const std::vector<float> speech = input("speech");
  EXPECT_EQ(transcribe_stream_feed(l.session, speech.data(), 1600, nullptr), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  EXPECT_NE(transcribe_stream_feed(l.session, speech.data(), 1600, nullptr), 0);  // the stream failed
  transcribe_stream_reset(l.session);
  stop = 0;
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), 0);
  for (size_t off = 0; off < speech.size(); off += 1600)
    ASSERT_EQ(transcribe_stream_feed(l.session, speech.data() + off,
                                     static_cast<int>(std::min<size_t>(1600, speech.size() - off)), nullptr),
              0);
  ASSERT_EQ(transcribe_stream_finalize(l.session, nullptr), 0);
  EXPECT_EQ(run_tokens(l.s()), ints(read_json(fixture("micro-stops-speech.json"))["stream"]["final"]));
}

TEST(StreamingStream, AFinalizeWithoutAWholeFrameGivesNoTextAndStatusZero) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), 0);
  // 200 samples pad to 240, less than the 320 of one encoder frame.
  const std::vector<float> few(200, 0.1f);
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(transcribe_stream_feed(l.session, few.data(), 200, &u), 0);
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), 0);
  EXPECT_FALSE(l.s().has_result);
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  EXPECT_EQ(u.received_ms, u.processed_ms);
}

TEST(StreamingStream, AStreamLongerThanThePositionTableFailsInsteadOfReadingPastIt) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  mss::StreamExt e = interval_ext(100000);  // no re-decode: only the commits
  const transcribe_stream_params p = stream_params(&e.header);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, &p), 0);
  const std::vector<float> second(16000, 0.02f);
  int rc = 0;
  for (int i = 0; i < 8 && rc == 0; ++i)
    rc = transcribe_stream_feed(l.session, second.data(), 16000, nullptr);
  EXPECT_EQ(rc, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_LE(l.s().committed_frames, 256);
  EXPECT_NE(log.all().find("beyond the position table"), std::string::npos);
}

TEST(StreamingStream, StableTokensAreTheAgreedPrefixOfTheLastHypotheses) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l), 0);
  l.s().agreement = 3;
  l.s().hypotheses.clear();
  EXPECT_EQ(mss::stable_token_count(l.s(), {5, 9, 7}), 0);
  EXPECT_EQ(mss::stable_token_count(l.s(), {5, 9, 8}), 0);
  EXPECT_EQ(mss::stable_token_count(l.s(), {5, 9, 8, 2}), 2);
  EXPECT_EQ(mss::stable_token_count(l.s(), {5, 1}), 1);
  l.s().agreement = 1;
  EXPECT_EQ(mss::stable_token_count(l.s(), {4, 4, 4}), 3);
}

// A re-decode checks the previous hypothesis in one pass and keeps what greedy decoding reproduces:
// whatever the draft, right, wrong from some token on, short, long or past the budget, the tokens are
// those of a decode without one.
TEST(StreamingStream, AReDecodeGivesTheGreedyTokensWhateverItsDraft) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> samples = input("speech");
  ASSERT_FALSE(samples.empty());
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), 0);
  ASSERT_EQ(transcribe_stream_feed(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  ASSERT_GT(l.s().committed_frames, 0);
  auto redecode = [&](const std::vector<int32_t>& draft) {
    l.s().tokens.clear();
    for (int32_t id : draft) {
      transcribe::TokenResult t;
      t.id = id;
      l.s().tokens.push_back(t);
    }
    EXPECT_EQ(mss::cross_kv_commit(l.s(), l.m(), false), 0);
    return run_tokens(l.s());
  };
  const std::vector<int32_t> greedy = redecode({});
  ASSERT_GE(greedy.size(), 4u);
  std::vector<int32_t> changed = greedy;
  changed[changed.size() / 2] = changed[changed.size() / 2] == 1 ? 2 : 1;
  std::vector<int32_t> longer = greedy;
  longer.insert(longer.end(), {3, 4, 5});
  const std::vector<int32_t> half(greedy.begin(),
                                  greedy.begin() + static_cast<std::ptrdiff_t>(greedy.size() / 2));
  const std::vector<int32_t> past_budget(1000, greedy[0]);
  const std::vector<std::pair<const char*, std::vector<int32_t>>> drafts = {{"the same", greedy},
                                                                            {"one token changed", changed},
                                                                            {"longer", longer},
                                                                            {"half", half},
                                                                            {"past the budget", past_budget}};
  for (const auto& [name, draft] : drafts) EXPECT_EQ(redecode(draft), greedy) << name;
}

// ---------------------------------------------------------------------------------------------
// Batches.

class StreamingBatch : public testing::TestWithParam<int32_t> {};

TEST_P(StreamingBatch, EveryUtteranceGetsTheTextOfItsOwnRun) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-stops.gguf"), l, 0, GetParam()), 0);
  const std::vector<float> speech = input("speech");
  const std::vector<float> one = input("one_s");
  const std::vector<int32_t> ts = ints(read_json(fixture("micro-stops-speech.json"))["tokens"]);
  const std::vector<int32_t> to = ints(read_json(fixture("micro-stops-one_s.json"))["tokens"]);
  const float* samples[] = {speech.data(), nullptr, one.data()};
  const int counts[] = {static_cast<int>(speech.size()), 0, static_cast<int>(one.size())};
  l.s().batch_results.clear();
  ASSERT_EQ(mss::run_batch(l.session, samples, counts, 3, run_params()), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  const auto& r = l.s().batch_results;
  EXPECT_EQ(r[0].status, 0);
  EXPECT_EQ(r[0].raw_text, l.m().tok.decode(ts.data(), static_cast<int>(ts.size())));
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(r[1].has_result);
  EXPECT_TRUE(r[2].has_result);
  if (GetParam() == 0) {
    // The serial path keeps the one-shot budget, so the cut-short transcript matches the run.
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[2].raw_text, l.m().tok.decode(to.data(), static_cast<int>(to.size())));
  } else {
    // The lockstep path decodes to its position cap: the reference's tokens are where it starts.
    const std::string prefix = l.m().tok.decode(to.data(), static_cast<int>(to.size()));
    EXPECT_EQ(r[2].raw_text.substr(0, prefix.size()), prefix);
  }
}

TEST_P(StreamingBatch, ABatchWithoutAnyUsableUtteranceReportsEachOne) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l, 0, GetParam()), 0);
  const float* samples[] = {nullptr, nullptr};
  const int counts[] = {100, 5};
  ASSERT_EQ(mss::run_batch(l.session, samples, counts, 2, run_params()), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(mss::run_batch(l.session, samples, counts, 0, run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(mss::run_batch(l.session, nullptr, counts, 2, run_params()), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Paths, StreamingBatch, testing::Values(0, transcribe::KIND_VULKAN),
                         [](const testing::TestParamInfo<int32_t>& i) {
                           return std::string(i.param == 0 ? "serial" : "lockstep");
                         });

}  // namespace
