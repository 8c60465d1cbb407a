// The cohere family against the PyTorch reference (tools/cohere): log-mel features, projected
// encoder output, the prompt's last logits and the greedy transcript of two models (relu with the
// English prompt, silu with the German one); the run's budget, truncation, abort and cache rules;
// the serial batch; and the refusal of model files that do not fit.
#include "core/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../family_suite.h"
#include "cohere.h"
#include "transcribe.h"

namespace c = transcribe::cohere;
namespace ed = transcribe::blocks::encdec;
using namespace transcribe_test::suite;

namespace {

std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("cohere", name);
}

struct Loaded : transcribe_test::LoadedAs<c::CohereModel, c::CohereSession> {};

int load(const std::string& path, Loaded& l, int n_ctx = 0, int kv_type = 0) {
  return transcribe_test::load_on(TRANSCRIBE_BACKEND_AUTO, path, l,
                                  {.n_ctx = n_ctx, .flash_attn = static_cast<uint32_t>(kv_type)});
}

int run(Loaded& l, const std::vector<float>& samples, const char* language = nullptr) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  return transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
}

struct Case {
  const char* name;
  const char* language;
};

class Reference : public ::testing::TestWithParam<Case> {};

TEST_P(Reference, MatchesStageByStage) {
  const std::string name = GetParam().name;
  Loaded l;
  ASSERT_EQ(load(fixture(name + ".gguf"), l), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "cohere_asr");
  EXPECT_EQ(std::string(transcribe_model_variant_string(l.model)), "cohere-" + name + "-test");
  c::CohereSession& s = l.s();
  const c::CohereModel& m = l.m();

  const std::vector<float> samples = speech_en();
  const std::vector<float> ref_mel = read_f32(fixture(name + ".mel.f32"));
  int32_t n_mels = 0, frames = 0;
  ASSERT_EQ(
      m.frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), s.mel, n_mels, frames, 2), 0);
  ASSERT_EQ(s.mel.size(), ref_mel.size());
  EXPECT_LT(rel_diff(s.mel, ref_mel), 1e-3);

  // Encoder on the reference features.
  s.mel = ref_mel;
  ASSERT_EQ(c::encode_mel(s, m, frames, false), TRANSCRIBE_OK);
  const std::vector<float> ref_enc = read_f32(fixture(name + ".enc.f32"));
  ASSERT_EQ(s.enc_host.size(), ref_enc.size());
  EXPECT_LT(rel_diff(s.enc_host, ref_enc), 1e-3);

  // The prompt's last logits from the reference encoder output.
  s.enc_host = ref_enc;
  ASSERT_EQ(c::prepare_decoder(s, m), TRANSCRIBE_OK);
  std::vector<int32_t> prompt;
  std::string missing;
  ASSERT_TRUE(c::prompt_ids(m.tok, GetParam().language, prompt, missing)) << missing;
  int32_t first = -1;
  std::vector<float> logits;
  ASSERT_EQ(c::prompt_pass(s, m, prompt, true, false, first, &logits), TRANSCRIBE_OK);
  const std::vector<float> ref_logits = read_f32(fixture(name + ".logits.f32"));
  ASSERT_EQ(logits.size(), ref_logits.size());
  EXPECT_LT(rel_diff(logits, ref_logits), 1e-3);
  transcribe::release_compute(s);

  // The whole run: identical tokens, so identical text.
  ASSERT_EQ(run(l, samples, GetParam().language), TRANSCRIBE_OK);
  const std::string want = read_line(fixture(name + ".text.txt"));
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), want);
  const std::vector<int32_t> tokens = read_ids(fixture(name + ".tokens.txt"));
  ASSERT_FALSE(tokens.empty());
  const std::string raw = m.tok.decode(tokens.data(), static_cast<int>(tokens.size()));
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), raw);
  EXPECT_EQ(raw[0] == ' ' ? raw.substr(1) : raw, want);
  ASSERT_EQ(transcribe_n_segments(l.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
  EXPECT_STREQ(seg.text, want.c_str());
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 0);
  EXPECT_EQ(transcribe_n_tokens(l.session), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);
}

std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Cohere, Reference, ::testing::Values(Case{"relu", nullptr}, Case{"silu", "de"}),
                         case_name);

TEST(CohereRun, FormsTheTenTokenPrompt) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  std::vector<int32_t> en, de;
  std::string missing;
  ASSERT_TRUE(c::prompt_ids(l.m().tok, nullptr, en, missing));
  ASSERT_TRUE(c::prompt_ids(l.m().tok, "de", de, missing));
  ASSERT_EQ(en.size(), 10u);
  EXPECT_EQ(l.m().tok.token_text(en[0]), "\xE2\x96\x81");
  EXPECT_EQ(l.m().tok.token_text(en[4]), "<|en|>");
  EXPECT_EQ(en[4], en[5]);
  EXPECT_EQ(l.m().tok.token_text(de[4]), "<|de|>");
  EXPECT_EQ(l.m().tok.token_text(en[9]), "<|nodiarize|>");
  EXPECT_FALSE(c::prompt_ids(l.m().tok, "fr", en, missing));
  EXPECT_EQ(missing, "<|fr|>");
}

TEST(CohereRun, SessionContextBoundsTheTranscript) {
  // A context of 16 leaves 6 new tokens; the reference transcript is longer, so the run is cut.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  ASSERT_GT(want.size(), 6u);
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 16), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_NE(log.all().find("output truncated at 6 tokens"), std::string::npos) << log.all();
  std::vector<int32_t> six(want.begin(), want.begin() + 6);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), l.m().tok.decode(six.data(), 6));
}

TEST(CohereRun, TinySessionContextStillHoldsThePrompt) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 4), TRANSCRIBE_OK);
  const int rc = run(l, speech_en());
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
  EXPECT_EQ(l.s().kv.n_ctx, 10);
}

TEST(CohereRun, TranscriptWithoutEndIsCutAtTheModelContext) {
  Loaded l;
  ASSERT_EQ(load(fixture("endless.gguf"), l), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_TRUNCATED);
  // max_seq_len 96 less the prompt.
  EXPECT_NE(log.all().find("output truncated at 86 tokens"), std::string::npos) << log.all();
  EXPECT_FALSE(std::string(transcribe_full_text(l.session)).empty());
}

TEST(CohereRun, ReusesTheCacheForTheSameLength) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  LogCapture log;
  ASSERT_EQ(run(l, samples), TRANSCRIBE_OK);
  const std::string first = transcribe_full_text(l.session);
  ASSERT_EQ(run(l, samples), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), first);
  const std::string text = log.all();
  size_t count = 0;
  for (size_t p = text.find("cohere kv_cache: allocated"); p != std::string::npos;
       p = text.find("cohere kv_cache: allocated", p + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
  // A shorter input changes the encoder length and re-makes the cache.
  const std::vector<float> half(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2));
  const int rc = run(l, half);
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_NE(log.all().find("cohere kv_cache: allocated", text.size()), std::string::npos);
}

TEST(CohereRun, F32CacheGivesTheSameTranscript) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 0, 1), TRANSCRIBE_OK);
  ASSERT_EQ(run(l, speech_en()), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.self_k->type, GGML_TYPE_F32);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_line(fixture("relu.text.txt")));
}

// Both attention forms and both decode strategies give the reference: the fused form or the plain
// one (whose prompt mask arrives as F16 and is widened to F32 for the softmax), one graph per token
// as CPU-class backends decode, or the fixed-window step graph of GPU backends.
struct PathCase {
  const char* name;
  bool flash;
  bool window;
};

class DecoderPath : public ::testing::TestWithParam<PathCase> {};

TEST_P(DecoderPath, GivesTheReferenceLogitsAndTranscript) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  c::CohereSession& s = l.s();
  const c::CohereModel& m = l.m();
  s.decoder_use_flash = GetParam().flash;

  const std::vector<float> samples = speech_en();
  int32_t n_mels = 0, frames = 0;
  ASSERT_EQ(
      m.frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), s.mel, n_mels, frames, 2), 0);
  ASSERT_EQ(c::encode_mel(s, m, frames, false), TRANSCRIBE_OK);
  const std::vector<float> ref_enc = read_f32(fixture("relu.enc.f32"));
  ASSERT_EQ(s.enc_host.size(), ref_enc.size());
  s.enc_host = ref_enc;
  ASSERT_EQ(c::prepare_decoder(s, m), TRANSCRIBE_OK);
  std::vector<int32_t> prompt;
  std::string missing;
  ASSERT_TRUE(c::prompt_ids(m.tok, nullptr, prompt, missing)) << missing;
  int32_t first = -1;
  std::vector<float> logits;
  ASSERT_EQ(c::prompt_pass(s, m, prompt, true, false, first, &logits), TRANSCRIBE_OK);
  EXPECT_LT(rel_diff(logits, read_f32(fixture("relu.logits.f32"))), 1e-3);
  transcribe::release_compute(s);

  const int32_t kind = l.m().backends.kind;
  if (GetParam().window) l.m().backends.kind = transcribe::KIND_VULKAN;
  const int rc = run(l, samples);
  l.m().backends.kind = kind;
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_line(fixture("relu.text.txt")));
}

INSTANTIATE_TEST_SUITE_P(
    Cohere, DecoderPath,
    ::testing::Values(PathCase{"fused_per_token", true, false}, PathCase{"plain_per_token", false, false},
                      PathCase{"fused_window", true, true}, PathCase{"plain_window", false, true}),
    [](const ::testing::TestParamInfo<PathCase>& p) { return std::string(p.param.name); });

int abort_after(void* user) {
  int* calls = static_cast<int*>(user);
  return ++*calls >= 4 ? 1 : 0;
}

TEST(CohereRun, AbortDuringStepsKeepsTheFirstTokens) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  int calls = 0;
  ASSERT_EQ(transcribe_session_set_abort_callback(l.session, &abort_after, &calls), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  // One check at the start, then one before each step: two steps ran after the first token.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  std::vector<int32_t> three(want.begin(), want.begin() + 3);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), l.m().tok.decode(three.data(), 3));
}

TEST(CohereRun, TooLongInputIsRefusedBeforeTheEncoder) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  auto& hp = const_cast<c::Hparams&>(l.m().hparams);
  const std::vector<float> samples = speech_en();
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  ASSERT_EQ(
      l.m().frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), mel, n_mels, frames, 1),
      0);
  const int32_t t_enc = c::encoder_frames(frames, 8);
  hp.pos_emb_max_len = t_enc;
  EXPECT_EQ(run(l, samples), TRANSCRIBE_OK);
  hp.pos_emb_max_len = t_enc - 1;
  LogCapture log;
  EXPECT_EQ(run(l, samples), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_NE(log.all().find("cohere run: input too long"), std::string::npos) << log.all();
  EXPECT_FALSE(l.session->has_result);
}

TEST(CohereRun, EncoderFrames) {
  struct Row {
    int32_t n, factor, want;
  } rows[] = {{0, 8, 0}, {10, 0, 0}, {7, 1, 7}, {1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {329, 8, 42}, {10, 3, 3}};
  for (const Row& r : rows) EXPECT_EQ(c::encoder_frames(r.n, r.factor), r.want) << r.n << " / " << r.factor;
}

TEST(CohereRun, BatchTranscribesEachUtteranceAndMarksTheUnusable) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  const float* list[3] = {samples.data(), nullptr, samples.data()};
  const int counts[3] = {static_cast<int>(samples.size()), 0, static_cast<int>(samples.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(c::run_batch(l.session, list, counts, 3, rp), TRANSCRIBE_OK);
  const auto& results = l.session->batch_results;
  ASSERT_EQ(results.size(), 3u);
  const std::string want = read_line(fixture("relu.text.txt"));
  EXPECT_EQ(results[0].text, want);
  EXPECT_EQ(results[0].status, 0);
  EXPECT_TRUE(results[0].has_result);
  EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(results[1].has_result);
  EXPECT_EQ(results[2].text, want);
}

TEST(CohereGraph, StepWindowMustFitTheCache) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  c::KvCache cache;
  ASSERT_TRUE(ed::kv_init(cache, l.m().backends.primary, 32, 4, l.m().hparams.dec_d_model,
                          l.m().hparams.dec_n_layers, 1, c::kFamily));
  const ed::Options opt = c::decoder_options(l.m().hparams, true);
  const ed::Weights& w = l.m().weights.dec;
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  LogCapture log;
  EXPECT_NE(ed::build_step_graph(ctx, w, opt, cache, 32, 4).graph, nullptr);
  EXPECT_EQ(ed::build_step_graph(ctx, w, opt, cache, 33, 4).graph, nullptr);
  EXPECT_NE(log.all().find("max_n_kv=33 exceeds kv_cache.n_ctx=32"), std::string::npos);
  // One token needs no mask; ten get a [10, 10] one.
  ed::DecoderGraph one = ed::build_decoder_graph_kv(ctx, w, opt, cache, 1, 0, 4, true);
  ASSERT_NE(one.graph, nullptr);
  ggml_free(ctx);
  ctx = ggml_init(ip);
  ed::DecoderGraph ten = ed::build_decoder_graph_kv(ctx, w, opt, cache, 10, 0, 4, true);
  ASSERT_NE(ten.graph, nullptr);
  ggml_tensor* mask = ggml_get_tensor(ctx, "dec.causal_mask");
  ASSERT_NE(mask, nullptr);
  EXPECT_EQ(mask->ne[0], 10);
  EXPECT_EQ(mask->ne[1], 10);
  // Past the cache is refused rather than written over the next block.
  EXPECT_EQ(ed::build_decoder_graph_kv(ctx, w, opt, cache, 2, 31, 4, true).graph, nullptr);
  ggml_free(ctx);
  cache.release();
}

TEST(CohereLoad, RefusesFilesThatDoNotFit) {
  EXPECT_GE(transcribe_test::expect_listed_refusals<Loaded>(fixture("refusals.txt")), 20u);
}

TEST(CohereLoad, AcceptsTheOptionalForms) {
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-no-variant.gguf"), l), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "cohere-asr");
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-defaults.gguf"), l), TRANSCRIBE_OK);
    EXPECT_TRUE(l.m().hparams.enc_use_bias);
    EXPECT_TRUE(l.m().hparams.log_softmax);
    EXPECT_TRUE(l.m().hparams.tied_weights);
    EXPECT_EQ(l.m().hparams.fe.pad_mode, "reflect");
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-no-length-limit.gguf"), l), TRANSCRIBE_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, 0);
  }
  {
    // An F16 embedding loads and transcribes.
    Loaded l;
    ASSERT_EQ(load(fixture("accept-embedding-f16.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().weights.dec.token_embd->type, GGML_TYPE_F16);
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-frontend-tensors.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().frontend->config().window_values.size(), 400u);
  }
  {
    // Only the 8x / 128-bin geometry is built: another one loads and fails at the encoder.
    Loaded l;
    ASSERT_EQ(load(fixture("accept-geometry-80.gguf"), l), TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_NE(log.all().find("unsupported geometry subsampling_factor=8 num_mels=80"), std::string::npos)
        << log.all();
  }
}

TEST(CohereLoad, FuzzSeedLoadsAndRuns) {
  // The loader fuzzer starts from this file; it must reach the whole load, not an early refusal.
  Loaded l;
  ASSERT_EQ(load(std::string(PRAVIK_SOURCE_DIR) + "/tests/fuzz/transcribe_load/corpus/cohere-micro.gguf", l),
            TRANSCRIBE_OK);
  const int rc = run(l, speech_en());
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
}

TEST(CohereLoad, ModelRecord) {
  LogCapture log;
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const c::CohereModel& m = l.m();
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamp_kind, 0);
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(caps.streaming);
  // 5000 frames x 8 x 160 samples at 16 kHz.
  EXPECT_EQ(caps.max_audio_ms, 400000);
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_FALSE(transcribe_model_supports(l.model, 4));
  EXPECT_FALSE(transcribe_model_supports(l.model, 6));
  for (const c::EncoderLayer& e : m.weights.enc) {
    EXPECT_EQ(e.w.bq, nullptr);
    EXPECT_NE(e.w.bn_scale, nullptr);
  }
  EXPECT_NE(log.all().find("fused Q bias into pos_u/pos_v for 2 encoder blocks"), std::string::npos)
      << log.all();
  EXPECT_EQ(m.hparams.eos_id, m.tok.token_id("<|endoftext|>"));
}

}  // namespace
