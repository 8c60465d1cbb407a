// The canary family against the PyTorch reference (tools/canary): log-mel features, encoder output,
// the prompt's last logits and the greedy transcript of two models (the five-token prompt with
// English transcription; the canary2 prompt translating German to English through a projection);
// prompts and languages; the run's budget, truncation, abort and cache rules; the fixed-window
// step decoder; the serial batch; and the refusal of model files that do not fit.
#include "core/model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "../family_suite.h"
#include "canary.h"
#include "core/backend.h"
#include "core/session.h"
#include "transcribe.h"

namespace c = transcribe::canary;
namespace ed = transcribe::blocks::encdec;
using namespace transcribe_test::suite;

namespace {

std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("canary", name);
}

struct Loaded : transcribe_test::LoadedAs<c::CanaryModel, c::CanarySession> {};

int load(const std::string& path, Loaded& l, int n_ctx = 0, int flash_mode = 0) {
  return transcribe_test::load_on(TRANSCRIBE_BACKEND_AUTO, path, l,
                                  {.n_ctx = n_ctx, .flash_attn = static_cast<uint32_t>(flash_mode)});
}

struct Task {
  const char* language = nullptr;
  const char* target = nullptr;
  uint32_t task = 0;
  uint32_t pnc = 0;
};

transcribe_run_params params_of(const Task& t) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = t.language;
  rp.target_language = t.target;
  rp.task = t.task;
  rp.pnc = t.pnc;
  return rp;
}

int run(Loaded& l, const std::vector<float>& samples, const Task& t = {}) {
  const transcribe_run_params rp = params_of(t);
  return transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
}

std::string decode(const c::CanaryModel& m, const std::vector<int32_t>& ids, size_t n) {
  return m.tok.decode(ids.data(), static_cast<int>(std::min(n, ids.size())));
}

// The log-softmax logits of the prompt's last position over the given encoder output.
std::vector<float> prompt_logits(c::CanarySession& s, const c::CanaryModel& m, const std::vector<float>& enc,
                                 int32_t t_enc, const std::vector<int32_t>& prompt) {
  const c::Hparams& hp = m.hparams;
  ed::KvCache& kv = s.kv;
  const int n = static_cast<int>(prompt.size());
  if (!ed::kv_init(kv, m.backends.primary, hp.max_position, t_enc, hp.dec_d_model, hp.dec_n_layers, 1,
                   "canary"))
    return {};
  const ed::Options opt = c::decoder_options(hp, s.dec_flash);
  if (!c::reset_compute_context(s, 4u << 20)) return {};
  ed::CrossKvGraph cg = ed::build_cross_kv_graph(s.compute_ctx, m.weights.dec, opt, kv, t_enc);
  if (cg.graph == nullptr) return {};
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, cg.graph)) return {};
  ggml_backend_tensor_set(cg.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, cg.graph) != GGML_STATUS_SUCCESS) return {};
  if (!c::reset_compute_context(s, 4u << 20)) return {};
  ed::DecoderGraph pg = ed::build_decoder_graph_kv(s.compute_ctx, m.weights.dec, opt, kv, n, 0, t_enc, false);
  if (pg.graph == nullptr) return {};
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, pg.graph)) return {};
  std::vector<int32_t> pos(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(pg.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(pg.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<float> mask;
  ed::fill_causal_mask(mask, n, 0);
  if (pg.causal_mask != nullptr)
    ggml_backend_tensor_set(pg.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, pg.graph) != GGML_STATUS_SUCCESS) return {};
  const int64_t V = pg.logits->ne[0];
  std::vector<float> out(static_cast<size_t>(V));
  ggml_backend_tensor_get(pg.logits, out.data(), static_cast<size_t>(n - 1) * pg.logits->nb[1],
                          out.size() * sizeof(float));
  return out;
}

struct Case {
  const char* name;
  Task task;
};

class Reference : public ::testing::TestWithParam<Case> {};

TEST_P(Reference, MatchesStageByStage) {
  const std::string name = GetParam().name;
  Loaded l;
  ASSERT_EQ(load(fixture(name + ".gguf"), l), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "canary");
  EXPECT_EQ(std::string(transcribe_model_variant_string(l.model)), "canary-" + name + "-test");
  c::CanarySession& s = l.s();
  const c::CanaryModel& m = l.m();

  const std::vector<float> samples = speech_en();
  const std::vector<float> ref_mel = read_f32(fixture(name + ".mel.f32"));
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  ASSERT_EQ(m.frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), mel, n_mels, frames, 2),
            0);
  ASSERT_EQ(mel.size(), ref_mel.size());
  EXPECT_LT(rel_diff(mel, ref_mel), 1e-3);

  // Encoder on the reference features.
  std::vector<float> enc;
  int32_t t_enc = 0;
  int64_t us = 0;
  ASSERT_EQ(c::encode_one_to_host(s, m, ref_mel, frames, enc, t_enc, us), TRANSCRIBE_OK);
  EXPECT_EQ(t_enc, c::encoder_frames(frames, 8));
  const std::vector<float> ref_enc = read_f32(fixture(name + ".enc.f32"));
  ASSERT_EQ(enc.size(), ref_enc.size());
  EXPECT_LT(rel_diff(enc, ref_enc), 1e-3);

  // The prompt the run builds is the reference's, and its last logits match from the reference
  // encoder output.
  const Task& t = GetParam().task;
  const std::vector<int32_t> want_prompt = read_ids(fixture(name + ".prompt.txt"));
  const int32_t src = c::language_token_id(m, t.language ? t.language : "en");
  const int32_t tgt = c::language_token_id(m, t.target ? t.target : (t.language ? t.language : "en"));
  const std::vector<int32_t> prompt =
      m.hparams.prompt_format == "canary2"
          ? c::build_prompt_canary2(m, src, tgt, true)
          : c::build_prompt_canary(m, src, tgt, t.task == 1 ? "translate" : "asr", true);
  EXPECT_EQ(prompt, want_prompt);
  const std::vector<float> logits = prompt_logits(s, m, ref_enc, t_enc, want_prompt);
  const std::vector<float> ref_logits = read_f32(fixture(name + ".logits.f32"));
  ASSERT_EQ(logits.size(), ref_logits.size());
  EXPECT_LT(rel_diff(logits, ref_logits), 1e-3);
  s.kv.release();
  transcribe::release_compute(s);

  // The whole run: identical tokens, so identical text.
  ASSERT_EQ(run(l, samples, t), TRANSCRIBE_OK);
  const std::vector<int32_t> tokens = read_ids(fixture(name + ".tokens.txt"));
  ASSERT_FALSE(tokens.empty());
  const std::string want = read_line(fixture(name + ".text.txt"));
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), decode(m, tokens, tokens.size()));
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), want);
  ASSERT_EQ(transcribe_n_segments(l.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
  EXPECT_STREQ(seg.text, want.c_str());
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 0);
  EXPECT_EQ(transcribe_n_tokens(l.session), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), 0);

  // The fixed-window step decoder of the GPU-class backends gives the same tokens; it runs here on
  // the CPU backend by naming the model's primary kind otherwise.
  const int32_t kind = l.m().backends.kind;
  l.m().backends.kind = transcribe::KIND_VULKAN;
  const int rc = run(l, samples, t);
  l.m().backends.kind = kind;
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), decode(m, tokens, tokens.size()));
}

std::string case_name(const ::testing::TestParamInfo<Case>& param) {
  return param.param.name;
}

INSTANTIATE_TEST_SUITE_P(Canary, Reference,
                         ::testing::Values(Case{"relu", {}}, Case{"swish", {"de", "en", 1, 0}}), case_name);

int32_t id_of(const c::CanaryModel& m, const char* text) {
  return m.tok.token_id(text);
}

TEST(CanaryPrompt, TokensFollowTaskLanguagesAndPunctuation) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const c::CanaryModel& m = l.m();
  const int32_t en = c::language_token_id(m, "en"), de = c::language_token_id(m, "de");
  const int32_t sot = id_of(m, "<|startoftranscript|>"), tr = id_of(m, "<|transcribe|>"),
                tl = id_of(m, "<|translate|>"), pnc = id_of(m, "<|pnc|>"), nopnc = id_of(m, "<|nopnc|>");
  struct Row {
    int32_t src, tgt;
    const char* task;
    bool pnc;
    std::vector<int32_t> want;
  } rows[] = {
      {en, en, "asr", true, {sot, en, tr, en, pnc}},
      {en, en, "asr", false, {sot, en, tr, en, nopnc}},
      // Translating into the source language still names the translate task.
      {en, en, "translate", true, {sot, en, tl, en, pnc}},
      // Differing languages are a translation whatever the task says.
      {de, en, "asr", true, {sot, de, tl, en, pnc}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(c::build_prompt_canary(m, r.src, r.tgt, r.task, r.pnc), r.want) << r.task;
  EXPECT_TRUE(c::build_prompt_canary(m, -1, en, "asr", true).empty());

  // Without a translate token the transcribe token stands in; without either the prompt is refused.
  auto& hp = const_cast<c::Hparams&>(m.hparams);
  hp.translate_id = -1;
  EXPECT_EQ(c::build_prompt_canary(m, de, en, "translate", true),
            (std::vector<int32_t>{sot, de, tr, en, pnc}));
  hp.transcribe_id = -1;
  EXPECT_TRUE(c::build_prompt_canary(m, en, en, "asr", true).empty());

  // canary2: ten tokens with the leading word marker, nine without.
  const std::vector<int32_t> p2 = c::build_prompt_canary2(m, de, en, false);
  ASSERT_EQ(p2.size(), 9u);
  EXPECT_EQ(m.tok.token_text(p2[0]), "<|startofcontext|>");
  EXPECT_EQ(p2[1], sot);
  EXPECT_EQ(m.tok.token_text(p2[2]), "<|emo:undefined|>");
  EXPECT_EQ(p2[3], de);
  EXPECT_EQ(p2[4], en);
  EXPECT_EQ(p2[5], nopnc);
  EXPECT_EQ(m.tok.token_text(p2[8]), "<|nodiarize|>");
  hp.single_sp = true;
  const std::vector<int32_t> p3 = c::build_prompt_canary2(m, de, en, true);
  ASSERT_EQ(p3.size(), 10u);
  EXPECT_EQ(m.tok.token_text(p3[0]), "\xE2\x96\x81");
  hp.nodiarize_id = -1;
  EXPECT_TRUE(c::build_prompt_canary2(m, de, en, true).empty());
}

TEST(CanaryPrompt, LanguagesAndPairs) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const c::CanaryModel& m = l.m();
  EXPECT_EQ(m.hparams.lang_codes, (std::vector<std::string>{"en", "de", "fr"}));
  EXPECT_EQ(c::language_token_id(m, "de"), id_of(m, "<|de|>"));
  EXPECT_EQ(c::language_token_id(m, "xx"), -1);
  EXPECT_EQ(c::language_token_id(m, nullptr), -1);
  struct Row {
    const char *src, *tgt;
    bool want;
  } rows[] = {
      {"de", "en", true}, {"en", "de", true}, {"fr", "de", false}, {"", "en", false}, {"en", "", false}};
  for (const Row& r : rows)
    EXPECT_EQ(c::translation_pair_advertised(m, r.src, r.tgt), r.want) << r.src << ">" << r.tgt;
  auto& hp = const_cast<c::Hparams&>(m.hparams);
  hp.translation_pairs.clear();
  EXPECT_TRUE(c::translation_pair_advertised(m, "fr", "de"));
}

TEST(CanaryRun, LanguageRefusals) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  // The core refuses codes outside general.languages; the family refuses those it has no token
  // for and pairs the file does not list.
  auto& hp = l.m().hparams;
  l.m().translation_pairs.clear();  // the core's own pair check stays out of the way
  hp.lang_codes.pop_back();         // "fr" stays advertised but loses its token
  hp.lang_ids.pop_back();
  struct Row {
    Task task;
    const char* message;
  } rows[] = {
      {{"fr", nullptr, 0, 0}, "canary run: source language 'fr' has no token id (model supports 2 langs)"},
      {{"de", "fr", 1, 0}, "canary run: target language 'fr' has no token id (model supports 2 langs)"},
  };
  for (const Row& r : rows) {
    LogCapture log;
    EXPECT_EQ(run(l, samples, r.task), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
    EXPECT_NE(log.all().find(r.message), std::string::npos) << log.all();
    EXPECT_FALSE(l.session->has_result);
  }
  hp.translation_pairs = {"de>en"};
  LogCapture log;
  const int rc = run(l, samples, {"en", "de", 1, 0});
  EXPECT_EQ(rc, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_NE(log.all().find("canary run: translation pair 'en>de' is not advertised"), std::string::npos)
      << log.all();
  EXPECT_EQ(run(l, samples, {"de", "en", 1, 2}), TRANSCRIBE_OK);
}

TEST(CanaryRun, FileWithoutLanguagesRefusesEveryRun) {
  Loaded l;
  ASSERT_EQ(load(fixture("accept-no-languages.gguf"), l), TRANSCRIBE_OK);
  EXPECT_TRUE(l.m().hparams.lang_codes.empty());
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
}

TEST(CanaryRun, SessionContextBoundsTheTranscript) {
  // A context of 16 leaves 11 tokens after the five-token prompt; the transcript is longer.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  ASSERT_GT(want.size(), 11u);
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 16), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_NE(log.all().find("canary run: output truncated at 11 tokens"), std::string::npos) << log.all();
  EXPECT_TRUE(l.session->truncated);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), decode(l.m(), want, 11));
}

TEST(CanaryRun, ContextSmallerThanThePromptIsRaisedToIt) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 3), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(l.s().kv.n_ctx, 5);
  // No room after the prompt: only the prompt's own prediction is kept.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), decode(l.m(), want, 1));
}

TEST(CanaryRun, TranscriptWithoutEndIsCutAtTheModelContext) {
  Loaded l;
  ASSERT_EQ(load(fixture("endless.gguf"), l), TRANSCRIBE_OK);
  LogCapture log;
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_TRUNCATED);
  // max_position 96 less the prompt.
  EXPECT_NE(log.all().find("output truncated at 91 tokens"), std::string::npos) << log.all();
  EXPECT_FALSE(std::string(transcribe_full_text(l.session)).empty());
}

TEST(CanaryRun, EndAsFirstTokenGivesNoResult) {
  Loaded l;
  ASSERT_EQ(load(fixture("silent.gguf"), l), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_OK);
  EXPECT_FALSE(l.session->has_result);
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  EXPECT_EQ(transcribe_n_segments(l.session), 0);
}

TEST(CanaryRun, ControlTokensAreKeptOnlyOnRequest) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 12), TRANSCRIBE_OK);
  // A head that always answers <|nopnc|>: a transcript made of a control token only.
  ggml_tensor* bias = l.m().weights.dec.head_b;
  std::vector<float> b(static_cast<size_t>(ggml_nelements(bias)));
  ggml_backend_tensor_get(bias, b.data(), 0, b.size() * sizeof(float));
  b[static_cast<size_t>(id_of(l.m(), "<|nopnc|>"))] = 1000.0f;
  ggml_backend_tensor_set(bias, b.data(), 0, b.size() * sizeof(float));
  transcribe_run_params rp = params_of({});
  const std::vector<float> samples = speech_en();
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
            TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_STREQ(transcribe_full_text(l.session), "");
  const std::string raw = transcribe_raw_text(l.session);
  EXPECT_NE(raw.find("<|nopnc|>"), std::string::npos) << raw;
  rp.keep_special_tokens = 1;
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
            TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), raw[0] == ' ' ? raw.substr(1) : raw);
}

TEST(CanaryRun, ReusesTheCacheForTheSameLength) {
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
  for (size_t p = text.find("canary kv_cache: allocated"); p != std::string::npos;
       p = text.find("canary kv_cache: allocated", p + 1))
    ++count;
  EXPECT_EQ(count, 1u) << text;
  // A shorter input changes the encoder length and re-makes the cache.
  const std::vector<float> half(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2));
  const int rc = run(l, half);
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
  EXPECT_NE(log.all().find("canary kv_cache: allocated", text.size()), std::string::npos);
}

TEST(CanaryRun, F32CacheGivesTheSameTranscript) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 0, 1), TRANSCRIBE_OK);
  ASSERT_EQ(run(l, speech_en()), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().kv.self_k->type, GGML_TYPE_F32);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_line(fixture("relu.text.txt")));
}

TEST(CanaryRun, PlainAttentionGivesTheSameTranscript) {
  // TRANSCRIBE_NO_FLASH takes both the encoder and the decoder off the fused attention.
  setenv("TRANSCRIBE_NO_FLASH", "1", 1);
  Loaded l;
  const int rc = load(fixture("swish.gguf"), l);
  unsetenv("TRANSCRIBE_NO_FLASH");
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  EXPECT_FALSE(l.s().enc_flash);
  EXPECT_FALSE(l.s().dec_flash);
  ASSERT_EQ(run(l, speech_en(), {"de", "en", 1, 0}), TRANSCRIBE_OK);
  EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_line(fixture("swish.text.txt")));
}

int abort_after(void* user) {
  int* calls = static_cast<int*>(user);
  return ++*calls >= 4 ? 1 : 0;
}

TEST(CanaryRun, AbortDuringStepsKeepsTheFirstTokens) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  int calls = 0;
  ASSERT_EQ(transcribe_session_set_abort_callback(l.session, &abort_after, &calls), TRANSCRIBE_OK);
  EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.s().aborted);
  // One check at the start, then one before each step: two steps ran after the first token.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), decode(l.m(), want, 3));
}

TEST(CanaryRun, TooLongInputIsRefusedBeforeTheEncoder) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  auto& hp = l.m().hparams;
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
  EXPECT_NE(log.all().find("canary run: input too long"), std::string::npos) << log.all();
  EXPECT_EQ(log.all().find("kv_cache"), std::string::npos) << log.all();
  EXPECT_FALSE(l.session->has_result);
}

TEST(CanaryRun, EncoderFramesAndContext) {
  struct Row {
    int32_t n, factor, want;
  } rows[] = {{0, 8, 0}, {10, 0, 0}, {7, 1, 7}, {1, 8, 1}, {8, 8, 1}, {9, 8, 2}, {100, 8, 13}, {10, 3, 3}};
  for (const Row& r : rows) EXPECT_EQ(c::encoder_frames(r.n, r.factor), r.want) << r.n << " / " << r.factor;
  c::Hparams hp;
  hp.max_position = 96;
  struct Ctx {
    int32_t requested, prompt, want;
  } ctx[] = {{0, 5, 96}, {16, 5, 16}, {96, 5, 96}, {97, 5, 96}, {3, 5, 5}, {-1, 10, 96}, {3, 100, 0}};
  for (const Ctx& r : ctx) EXPECT_EQ(c::session_n_ctx(hp, r.requested, r.prompt), r.want) << r.requested;
}

TEST(CanaryRun, BatchKeepsEachUtterancesOutcome) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l, 16), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  const float* list[3] = {samples.data(), nullptr, samples.data()};
  const int counts[3] = {static_cast<int>(samples.size()), 0, static_cast<int>(samples.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(c::run_batch(l.session, list, counts, 3, rp), TRANSCRIBE_OK);
  const auto& results = l.session->batch_results;
  ASSERT_EQ(results.size(), 3u);
  // A transcript cut by the budget keeps its text in the batch as in a single run.
  const std::vector<int32_t> want = read_ids(fixture("relu.tokens.txt"));
  for (size_t i : {0u, 2u}) {
    EXPECT_EQ(results[i].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_TRUE(results[i].has_result);
    EXPECT_EQ(results[i].raw_text, decode(l.m(), want, 11));
  }
  EXPECT_EQ(results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(results[1].has_result);
}

TEST(CanaryRun, BatchOfSilentUtteranceIsEmptyButSuccessful) {
  Loaded l;
  ASSERT_EQ(load(fixture("silent.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  const float* list[1] = {samples.data()};
  const int counts[1] = {static_cast<int>(samples.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  ASSERT_EQ(c::run_batch(l.session, list, counts, 1, rp), TRANSCRIBE_OK);
  ASSERT_EQ(l.session->batch_results.size(), 1u);
  EXPECT_EQ(l.session->batch_results[0].status, 0);
  EXPECT_EQ(l.session->batch_results[0].text, "");
}

// Runs `fn` with the model's primary backend kind named a GPU one, so the batched decoder runs on
// the CPU backend here.
template <typename Fn>
void as_gpu(Loaded& l, Fn fn) {
  const int32_t kind = l.m().backends.kind;
  l.m().backends.kind = transcribe::KIND_VULKAN;
  fn();
  l.m().backends.kind = kind;
}

TEST(CanaryBatch, LockstepDecodeMatchesSingleRuns) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  const std::vector<float> half(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2));
  const std::vector<float> tiny(samples.begin(), samples.begin() + 2000);
  // Single runs give what each utterance must get in the batch.
  std::vector<std::string> want;
  std::vector<int> want_status;
  for (const std::vector<float>* x : {&samples, &half, &tiny}) {
    want_status.push_back(run(l, *x));
    want.push_back(transcribe_raw_text(l.session));
  }
  ASSERT_EQ(want[0], decode(l.m(), read_ids(fixture("relu.tokens.txt")), 100));
  const float* list[5] = {samples.data(), half.data(), nullptr, tiny.data(), samples.data()};
  const int counts[5] = {static_cast<int>(samples.size()), static_cast<int>(half.size()), 0,
                         static_cast<int>(tiny.size()), static_cast<int>(samples.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  LogCapture log;
  int rc = -1;
  as_gpu(l, [&] { rc = c::run_batch(l.session, list, counts, 5, rp); });
  ASSERT_EQ(rc, TRANSCRIBE_OK) << log.all();
  // The serial single-run path logs its own cache; the batched one allocates a cache of five.
  EXPECT_EQ(l.s().kv.n_seq, 5);
  const auto& r = l.session->batch_results;
  ASSERT_EQ(r.size(), 5u);
  const int order[5] = {0, 1, -1, 2, 0};
  for (int i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    if (order[i] < 0) {
      EXPECT_EQ(r[static_cast<size_t>(i)].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
      EXPECT_FALSE(r[static_cast<size_t>(i)].has_result);
      continue;
    }
    // The single run stops at its budget one token earlier than the lockstep window; only
    // transcripts that end are compared whole.
    if (want_status[static_cast<size_t>(order[i])] == TRANSCRIBE_OK) {
      EXPECT_EQ(r[static_cast<size_t>(i)].status, TRANSCRIBE_OK);
      EXPECT_EQ(r[static_cast<size_t>(i)].raw_text, want[static_cast<size_t>(order[i])]);
    } else {
      EXPECT_EQ(r[static_cast<size_t>(i)].status, TRANSCRIBE_ERR_TRUNCATED);
      EXPECT_EQ(r[static_cast<size_t>(i)].raw_text.rfind(want[static_cast<size_t>(order[i])], 0), 0u);
    }
  }
  EXPECT_EQ(r[0].text, read_line(fixture("relu.text.txt")));
  ASSERT_EQ(r[0].segments.size(), 1u);

  // Again with the same geometry: the cache is reused, the answers are the same.
  l.session->batch_results.clear();
  as_gpu(l, [&] { rc = c::run_batch(l.session, list, counts, 5, rp); });
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  EXPECT_EQ(l.session->batch_results[4].raw_text, want[0]);
}

TEST(CanaryBatch, PerUtteranceRefusalsKeepTheOthers) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples = speech_en();
  const std::vector<float> half(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2));
  std::vector<float> mel;
  int32_t n_mels = 0, frames = 0;
  ASSERT_EQ(l.m().frontend->compute(half.data(), static_cast<int64_t>(half.size()), mel, n_mels, frames, 1),
            0);
  ASSERT_EQ(run(l, half), TRANSCRIBE_OK);
  const std::string want_half = transcribe_raw_text(l.session);
  l.m().hparams.pos_emb_max_len = c::encoder_frames(frames, 8);  // the whole sentence is too long now
  const float* list[2] = {samples.data(), half.data()};
  const int counts[2] = {static_cast<int>(samples.size()), static_cast<int>(half.size())};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  LogCapture log;
  int rc = -1;
  as_gpu(l, [&] { rc = c::run_batch(l.session, list, counts, 2, rp); });
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  const auto& r = l.session->batch_results;
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_NE(log.all().find("canary run_batch: utterance 0 too long"), std::string::npos) << log.all();
  EXPECT_EQ(r[1].status, TRANSCRIBE_OK);
  EXPECT_EQ(r[1].raw_text, want_half);

  // Nothing that can be encoded: one empty result each, and success.
  l.session->batch_results.clear();
  const float* none[2] = {samples.data(), nullptr};
  const int none_counts[2] = {static_cast<int>(samples.size()), 0};
  as_gpu(l, [&] { rc = c::run_batch(l.session, none, none_counts, 2, rp); });
  ASSERT_EQ(rc, TRANSCRIBE_OK);
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);

  // A language the model has no token for refuses the whole batch before any result.
  l.session->batch_results.clear();
  rp.language = "xx";
  as_gpu(l, [&] { rc = c::run_batch(l.session, list, counts, 2, rp); });
  EXPECT_EQ(rc, TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_TRUE(r.empty());
}

TEST(CanaryGraph, CacheAndWindowLimits) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const c::CanaryModel& m = l.m();
  const c::Hparams& hp = m.hparams;
  const ed::Options opt = c::decoder_options(hp, true);
  LogCapture log;
  ed::KvCache cache;
  EXPECT_FALSE(ed::kv_init(cache, m.backends.primary, 32, 4, hp.dec_d_model, hp.dec_n_layers, 2, "canary"));
  EXPECT_NE(log.all().find("canary kv_cache: unsupported kv_type=2"), std::string::npos);
  ASSERT_TRUE(ed::kv_init(cache, m.backends.primary, 32, 4, hp.dec_d_model, hp.dec_n_layers, 1, "canary"));
  EXPECT_NE(log.all().find("canary kv_cache: allocated"), std::string::npos);
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  EXPECT_NE(ed::build_step_graph(ctx, m.weights.dec, opt, cache, 32, 4).graph, nullptr);
  EXPECT_EQ(ed::build_step_graph(ctx, m.weights.dec, opt, cache, 33, 4).graph, nullptr);
  EXPECT_NE(log.all().find("canary step: max_n_kv=33 exceeds kv_cache.n_ctx=32"), std::string::npos);
  // One token needs no mask; five get a [5, 5] one.
  ed::DecoderGraph one = ed::build_decoder_graph_kv(ctx, m.weights.dec, opt, cache, 1, 0, 4, true);
  ASSERT_NE(one.graph, nullptr);
  EXPECT_EQ(one.causal_mask, nullptr);
  ggml_free(ctx);
  ctx = ggml_init(ip);
  ed::DecoderGraph five = ed::build_decoder_graph_kv(ctx, m.weights.dec, opt, cache, 5, 0, 4, true);
  ASSERT_NE(five.causal_mask, nullptr);
  EXPECT_EQ(five.causal_mask->ne[0], 5);
  EXPECT_EQ(five.causal_mask->ne[1], 5);
  // Past the cache, or more frames than it holds, is refused rather than written over the next layer.
  EXPECT_EQ(ed::build_decoder_graph_kv(ctx, m.weights.dec, opt, cache, 2, 31, 4, true).graph, nullptr);
  EXPECT_EQ(ed::build_cross_kv_graph(ctx, m.weights.dec, opt, cache, 5).graph, nullptr);
  ggml_free(ctx);
  cache.release();
  EXPECT_FALSE(cache.allocated());

  // The batched step graph takes the fused attention only, and a cache of its own batch size.
  ASSERT_TRUE(
      ed::kv_init_batched(cache, m.backends.primary, 32, 4, hp.dec_d_model, hp.dec_n_layers, 3, 0, "canary"));
  ctx = ggml_init(ip);
  EXPECT_NE(ed::build_step_graph_batched(ctx, m.weights.dec, opt, cache, 16, 4, 3).graph, nullptr);
  EXPECT_EQ(ed::build_step_graph_batched(ctx, m.weights.dec, opt, cache, 16, 4, 2).graph, nullptr);
  EXPECT_EQ(
      ed::build_step_graph_batched(ctx, m.weights.dec, c::decoder_options(hp, false), cache, 16, 4, 3).graph,
      nullptr);
  EXPECT_NE(log.all().find("canary step(batched): requires flash path"), std::string::npos);
  ggml_free(ctx);
  EXPECT_FALSE(
      ed::kv_init_batched(cache, m.backends.primary, 32, 4, hp.dec_d_model, hp.dec_n_layers, 3, 2, "canary"));
  EXPECT_NE(log.all().find("canary kv_cache(batched): unsupported kv_type"), std::string::npos);

  std::vector<float> mask;
  ed::fill_causal_mask(mask, 2, 1);  // rows see positions 0..1 and 0..2 of three
  EXPECT_EQ(mask, (std::vector<float>{0.0f, 0.0f, -1e9f, 0.0f, 0.0f, 0.0f}));
}

TEST(CanaryLoad, RefusesFilesThatDoNotFit) {
  EXPECT_GE(transcribe_test::expect_listed_refusals<Loaded>(fixture("refusals.txt")), 30u);
}

TEST(CanaryLoad, AcceptsTheOptionalForms) {
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-no-variant.gguf"), l), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "canary");
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-defaults.gguf"), l), TRANSCRIBE_OK);
    const c::Hparams& hp = l.m().hparams;
    EXPECT_FALSE(hp.enc_use_bias);
    EXPECT_TRUE(hp.pre_ln);
    EXPECT_FALSE(hp.learn_positional_encodings);
    EXPECT_FALSE(hp.encoder_decoder_proj);
    EXPECT_FALSE(hp.single_sp);
    EXPECT_EQ(hp.fe.pad_mode, "reflect");
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-no-length-limit.gguf"), l), TRANSCRIBE_OK);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
    EXPECT_EQ(caps.max_audio_ms, 0);
    EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_OK);
  }
  {
    // A code listed twice is looked up once; one without its id key is dropped.
    Loaded l;
    ASSERT_EQ(load(fixture("accept-lang-listed-twice.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().hparams.lang_codes, (std::vector<std::string>{"de", "en", "fr"}));
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-eos-from-special.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().hparams.eos_id, l.m().hparams.endoftext_id);
    EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_OK);
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_line(fixture("relu.text.txt")));
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-embedding-f16.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().weights.dec.token_embd->type, GGML_TYPE_F16);
    const int rc = run(l, speech_en());
    EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("accept-frontend-tensors.gguf"), l), TRANSCRIBE_OK);
    EXPECT_EQ(l.m().frontend->config().window_values.size(), 400u);
  }
  {
    // Only the 8x / 128-band geometry is built: another one loads and fails at the encoder.
    Loaded l;
    ASSERT_EQ(load(fixture("accept-geometry-80.gguf"), l), TRANSCRIBE_OK);
    LogCapture log;
    EXPECT_EQ(run(l, speech_en()), TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_NE(log.all().find("canary encoder: unsupported geometry subsampling_factor=8 num_mels=80"),
              std::string::npos)
        << log.all();
  }
}

TEST(CanaryLoad, FuzzSeedLoadsAndRuns) {
  // The loader fuzzer starts from this file; it must reach the whole load, not an early refusal.
  Loaded l;
  ASSERT_EQ(load(std::string(PRAVIK_SOURCE_DIR) + "/tests/fuzz/transcribe_load/corpus/canary-micro.gguf", l),
            TRANSCRIBE_OK);
  const int rc = run(l, speech_en());
  EXPECT_TRUE(rc == TRANSCRIBE_OK || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
}

TEST(CanaryLoad, ModelRecordAndSession) {
  Loaded l;
  ASSERT_EQ(load(fixture("relu.gguf"), l), TRANSCRIBE_OK);
  const c::CanaryModel& m = l.m();
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_EQ(caps.sample_rate, 16000);
  EXPECT_EQ(caps.timestamp_kind, 0);
  EXPECT_TRUE(caps.translate);
  EXPECT_FALSE(caps.streaming);
  EXPECT_FALSE(caps.lang_detect);
  // 5000 frames x 8 x 160 samples at 16 kHz.
  EXPECT_EQ(caps.max_audio_ms, 400000);
  EXPECT_TRUE(transcribe_model_supports(l.model, 3));
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC));
  for (const c::ConformerLayer& e : m.weights.enc) {
    EXPECT_NE(e.w.bn_scale, nullptr);
    EXPECT_NE(e.w.bn_shift, nullptr);
  }
  EXPECT_EQ(m.weights.proj_w, nullptr);
  EXPECT_EQ(m.hparams.eos_id, m.tok.token_id("<|endoftext|>"));
  EXPECT_TRUE(l.s().enc_flash);
  EXPECT_TRUE(l.s().dec_flash);
  // A session of another family's model is refused.
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_session* other = nullptr;
  transcribe::FamilyOps fake = c::kCanaryOps;
  const transcribe::FamilyOps* real = l.model->ops;
  l.model->ops = &fake;
  EXPECT_EQ(c::session_init(l.model, sp, &other), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  l.model->ops = real;
  EXPECT_EQ(other, nullptr);
}

}  // namespace
