// The SenseVoice family against the PyTorch reference in tools/sensevoice: test models written by
// the tool (two geometries, F32 and F16 matrices), the reference's features, encoder output, CTC
// log-probabilities and greedy ids for the same audio, the batched run against single runs, the
// CTC decode's language tag and token rules, and the refusal of files that do not fit.
#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "core/registry.h"
#include "core/session.h"
#include "core/threads.h"
#include "sensevoice.h"
#include "sensevoice_test_util.h"

namespace sv = transcribe::sensevoice;

namespace {

using namespace sv_test;

struct ModelCase {
  const char* name;  // <name>.gguf and reference outputs <name>-<input>.*
  double max_rel;    // F32: largest relative error; 0 to use the L2 bound
  double rel_l2;     // reduced-precision matrices
};

struct RunCase {
  const char* tag;  // reference output name
  const char* input;
  const char* language;
  uint32_t itn;
};

const RunCase kRuns[] = {
    {"speech", "speech", nullptr, 0},
    {"half", "half", nullptr, 0},
    {"silence", "silence", nullptr, 0},
    {"speech-en-itn", "speech", "en", 2},
};

class SenseVoiceReference : public ::testing::TestWithParam<ModelCase> {};

TEST_P(SenseVoiceReference, FeaturesEncoderAndIdsMatchTheReference) {
  const ModelCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(std::string(c.name) + ".gguf"), l), 0);
  const auto& hp = l.m().hparams;
  for (const RunCase& r : kRuns) {
    SCOPED_TRACE(std::string(c.name) + " " + r.tag);
    const std::string stem = fixture(std::string(c.name) + "-" + r.tag);
    const std::string json = read_text(stem + ".json");
    const std::vector<float> feats = read_f32(stem + ".feats.f32");
    const std::vector<float> want_enc = read_f32(stem + ".enc.f32");
    const std::vector<float> want_lp = read_f32(stem + ".logprobs.f32");
    ASSERT_FALSE(feats.empty());

    // The encoder on the reference's features.
    std::vector<float> enc, lp;
    ASSERT_EQ(encoder_pass(l, feats, r.language, r.itn, enc, lp), 0);
    ASSERT_EQ(enc.size(), want_enc.size());
    ASSERT_EQ(lp.size(), want_lp.size());
    const Diff de = compare(enc.data(), want_enc.data(), enc.size());
    const Diff dl = compare(lp.data(), want_lp.data(), lp.size());
    if (c.max_rel > 0) {
      EXPECT_LE(de.max_rel, c.max_rel);
      EXPECT_LE(dl.max_rel, c.max_rel);
    } else {
      EXPECT_LE(de.rel_l2, c.rel_l2);
      EXPECT_LE(dl.rel_l2, c.rel_l2);
    }

    // A whole run from the samples: its own features, then the same ids.
    const std::vector<float> samples = read_f32(fixture(std::string(r.input) + ".f32"));
    transcribe_run_params p;
    transcribe_run_params_init(&p);
    p.language = r.language;
    p.itn = r.itn;
    ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &p), 0);
    ASSERT_EQ(l.s().features.size(), feats.size());
    EXPECT_LE(compare(l.s().features.data(), feats.data(), feats.size()).max_rel, 1e-3);
    const std::vector<int32_t> want_ids = json_ints(json, "ids");
    // Ids are compared where the reference's decisions have margins above the precision.
    if (c.max_rel > 0 || json_number(json, "min_gap") > 0.05) {
      EXPECT_EQ(session_ids(*l.session), want_ids);
    }
    const size_t n_frames = want_lp.size() / static_cast<size_t>(hp.vocab_size);
    EXPECT_EQ(n_frames, feats.size() / static_cast<size_t>(hp.d_input) + 4);
    if (!want_ids.empty()) {
      EXPECT_EQ(transcribe_n_segments(l.session), 1);
      EXPECT_EQ(transcribe_n_tokens(l.session), static_cast<int>(want_ids.size()));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SenseVoiceReference,
                         ::testing::Values(ModelCase{"micro-f32", 1e-3, 0}, ModelCase{"narrow-f32", 1e-3, 0},
                                           ModelCase{"micro-f16", 0, 1e-2}),
                         [](const auto& test_info) {
                           std::string n = test_info.param.name;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

// A padded batch gives every utterance the ids and log-probabilities of its own single run (the F16
// model also takes the batched FSMN convolution over an F16 kernel).
class SenseVoiceBatchFiles : public ::testing::TestWithParam<const char*> {};

TEST_P(SenseVoiceBatchFiles, PaddedBatchMatchesSingleRuns) {
  const std::string model = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(model + ".gguf"), l), 0);
  const char* inputs[] = {"speech", "half", "silence"};
  std::vector<std::vector<float>> audio;
  for (const char* in : inputs) audio.push_back(read_f32(fixture(std::string(in) + ".f32")));
  const float* ptrs[] = {audio[0].data(), audio[1].data(), audio[2].data()};
  const int counts[] = {static_cast<int>(audio[0].size()), static_cast<int>(audio[1].size()),
                        static_cast<int>(audio[2].size())};
  const transcribe_run_params p = transcribe::default_run_params();
  ASSERT_EQ(sv::run_batch(l.session, ptrs, counts, 3, p), 0);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  const size_t stride = l.s().log_probs.size() / 3;
  for (size_t j = 0; j < 3; ++j) {
    SCOPED_TRACE(inputs[j]);
    const std::string json = read_text(fixture(model + "-" + inputs[j] + ".json"));
    const auto& r = l.s().batch_results[j];
    EXPECT_EQ(r.status, 0);
    std::vector<int32_t> ids;
    for (const auto& t : r.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, json_ints(json, "ids"));
    const std::vector<float> want = read_f32(fixture(model + "-" + inputs[j] + ".logprobs.f32"));
    ASSERT_LE(want.size(), stride);
    EXPECT_LE(compare(l.s().log_probs.data() + j * stride, want.data(), want.size()).max_rel, 1e-3);
  }
}

INSTANTIATE_TEST_SUITE_P(Files, SenseVoiceBatchFiles, ::testing::Values("micro-f32", "micro-f16"),
                         [](const auto& test_info) {
                           std::string n = test_info.param;
                           std::replace(n.begin(), n.end(), '-', '_');
                           return n;
                         });

TEST(SenseVoiceBatch, MasksOnlyForUnequalLengths) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  ggml_init_params ip{8u << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  const sv::EncoderGraph equal = sv::build_encoder_graph(ctx, l.m().weights, l.m().hparams, 10, 2, false);
  const sv::EncoderGraph padded = sv::build_encoder_graph(ctx, l.m().weights, l.m().hparams, 10, 2, true);
  const sv::EncoderGraph single = sv::build_encoder_graph(ctx, l.m().weights, l.m().hparams, 10, 1, true);
  EXPECT_NE(equal.graph, nullptr);
  EXPECT_EQ(equal.attn_mask, nullptr);
  EXPECT_NE(padded.attn_mask, nullptr);
  EXPECT_NE(padded.conv_mask, nullptr);
  EXPECT_EQ(single.attn_mask, nullptr);
  EXPECT_EQ(padded.log_probs->ne[1], 14);
  EXPECT_EQ(padded.log_probs->ne[2], 2);
  {
    LogCapture logs;
    EXPECT_EQ(sv::build_encoder_graph(ctx, l.m().weights, l.m().hparams, 0, 1, false).graph, nullptr);
    EXPECT_NE(logs.all().find("sensevoice encoder: invalid arg"), std::string::npos);
  }
  ggml_free(ctx);

  // Two equal utterances run as one unmasked pass and agree with each other.
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const float* ptrs[] = {half.data(), half.data()};
  const int counts[] = {static_cast<int>(half.size()), static_cast<int>(half.size())};
  ASSERT_EQ(sv::run_batch(l.session, ptrs, counts, 2, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.s().batch_results.size(), 2u);
  EXPECT_EQ(l.s().batch_results[0].text, l.s().batch_results[1].text);
  EXPECT_FALSE(l.s().batch_results[0].tokens.empty());
}

TEST(SenseVoiceBatch, AnUnusableUtteranceRunsTheBatchOneByOne) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const std::vector<float> tiny(100, 0.0f);
  const float* ptrs[] = {half.data(), nullptr, tiny.data()};
  const int counts[] = {static_cast<int>(half.size()), 10, static_cast<int>(tiny.size())};
  ASSERT_EQ(sv::run_batch(l.session, ptrs, counts, 3, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.s().batch_results.size(), 3u);
  EXPECT_EQ(l.s().batch_results[0].status, 0);
  std::vector<int32_t> ids;
  for (const auto& t : l.s().batch_results[0].tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, json_ints(read_text(fixture("micro-f32-half.json")), "ids"));
  EXPECT_EQ(l.s().batch_results[1].status, 1);
  EXPECT_TRUE(l.s().batch_results[1].tokens.empty());
  EXPECT_EQ(l.s().batch_results[2].status, 1);  // shorter than one frame
}

// ---- the decode, on hand-made log-probabilities over the micro model's vocabulary
// ids: 0 blank, 3 <|zh|>, 4 <|en|>, 5 <|yue|>, 8 <|nospeech|>, 9 <|HAPPY|>, 17 "▁the", 18 "▁a", 30 "s"
class SenseVoiceDecode : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0); }
  // One frame per id, that id far above the rest.
  std::vector<float> frames(const std::vector<int32_t>& ids) const {
    const int32_t V = l.m().hparams.vocab_size;
    std::vector<float> lp(ids.size() * static_cast<size_t>(V), -10.0f);
    for (size_t f = 0; f < ids.size(); ++f)
      lp[f * static_cast<size_t>(V) + static_cast<size_t>(ids[f])] = -0.01f;
    return lp;
  }
  void decode(const std::vector<int32_t>& ids, const char* language, bool keep_special = false,
              int64_t n_samples = 16000) {
    transcribe::reset_result(*l.session);
    transcribe_run_params p = transcribe::default_run_params();
    p.keep_special_tokens = keep_special ? 1 : 0;
    const std::vector<float> lp = frames(ids);
    sv::decode_ctc(l.s(), l.m(), &p, lp.data(), static_cast<int32_t>(ids.size()), l.m().hparams.vocab_size,
                   language, n_samples);
  }
  mutable Loaded l;
};

TEST_F(SenseVoiceDecode, CollapsesRepeatsAndKeepsRepeatsAcrossBlanks) {
  decode({17, 17, 0, 17, 18, 18, 0, 0, 30}, nullptr);
  EXPECT_EQ(l.s().ids, (std::vector<int32_t>{17, 17, 18, 30}));
  ASSERT_EQ(l.s().tokens.size(), 4u);
  EXPECT_EQ(l.s().tokens[0].text, " the");
  EXPECT_EQ(l.s().tokens[3].t0_ms, 0);
  EXPECT_EQ(l.s().tokens[3].t1_ms, 0);
  EXPECT_EQ(l.s().tokens[3].word, -1);
  EXPECT_EQ(l.s().text, "the the as");
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t0_ms, 0);
  EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
  EXPECT_EQ(l.s().segments[0].n_tokens, 4);
  EXPECT_TRUE(l.s().has_result);
}

TEST_F(SenseVoiceDecode, LanguageComesFromTheFirstTagOnlyWhenAutomatic) {
  struct Case {
    std::vector<int32_t> ids;
    const char* language;
    const char* detected;
  } cases[] = {
      {{4, 9, 17}, nullptr, "en"}, {{5, 17}, "auto", "yue"}, {{3, 17}, "", "zh"},
      {{4, 17}, "en", ""},         {{4, 17}, "fr", ""},      {{8, 17}, nullptr, ""},
      {{9, 4, 17}, nullptr, ""},   {{17, 4}, nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "(null)");
    decode(c.ids, c.language);
    EXPECT_EQ(l.s().language, c.detected);
  }
}

TEST_F(SenseVoiceDecode, ControlTokensStayInTokensAndRawTextButLeaveTheText) {
  decode({4, 0, 9, 0, 17, 18}, nullptr);
  EXPECT_EQ(l.s().tokens.size(), 4u);
  EXPECT_EQ(l.s().text, "the a");
  EXPECT_EQ(l.s().raw_text, "<|en|><|HAPPY|> the a");
  decode({4, 0, 9, 0, 17, 18}, nullptr, true);
  EXPECT_EQ(l.s().text, "<|en|><|HAPPY|> the a");
}

TEST_F(SenseVoiceDecode, OnlyBlanksLeaveNoResult) {
  decode({0, 0, 0}, nullptr);
  EXPECT_TRUE(l.s().tokens.empty());
  EXPECT_TRUE(l.s().segments.empty());
  EXPECT_EQ(l.s().text, "");
  EXPECT_FALSE(l.s().has_result);
}

TEST_F(SenseVoiceDecode, SegmentEndRoundsHalfAwayFromZero) {
  decode({17}, nullptr, false, 8);  // 0.5 ms
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t1_ms, 1);
}

TEST(SenseVoicePrefix, LanguageAndNormalisationRows) {
  sv::Hparams hp;
  hp.lang_auto = 0;
  hp.lang_zh = 3;
  hp.lang_en = 4;
  hp.lang_yue = 7;
  hp.lang_ja = 11;
  hp.lang_ko = 12;
  hp.lang_nospeech = 13;
  hp.withitn = 14;
  hp.woitn = 15;
  const std::pair<const char*, int32_t> langs[] = {{nullptr, 0}, {"", 0},    {"auto", 0},     {"zh", 3},
                                                   {"en", 4},    {"yue", 7}, {"ja", 11},      {"ko", 12},
                                                   {"fr", 0},    {"EN", 0},  {"nospeech", 13}};
  for (const auto& [code, row] : langs)
    EXPECT_EQ(sv::language_prefix_id(hp, code), row) << (code ? code : "null");
  transcribe_run_params p = transcribe::default_run_params();
  for (const auto& [itn, row] : {std::pair<uint32_t, int32_t>{0, 15}, {1, 15}, {2, 14}}) {
    p.itn = itn;
    EXPECT_EQ(sv::textnorm_prefix_id(hp, &p), row);
  }
  EXPECT_EQ(sv::textnorm_prefix_id(hp, nullptr), 15);
}

// ---- runs through the C interface
TEST(SenseVoiceRun, CapabilitiesAndRequestChecks) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.max_audio_ms, 30000);
  EXPECT_EQ(caps.timestamp_kind, 0u);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_TRUE(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ITN));
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "sensevoice");
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "sensevoice-small");

  const std::vector<float> samples = read_f32(fixture("half.f32"));
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  p.timestamps = TRANSCRIBE_TIMESTAMPS_WORD;
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &p), 12);
  transcribe_run_params_init(&p);
  p.language = "fr";  // not in the model's language list
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &p), 10);
  {
    LogCapture logs;
    const std::vector<float> short_input(399, 0.0f);
    EXPECT_EQ(transcribe_run(l.session, short_input.data(), 399, nullptr), 1);
    EXPECT_NE(logs.all().find("sensevoice run: input too short for kaldi fbank (n_samples=399"),
              std::string::npos);
  }
  transcribe_timings t;
  transcribe_timings_init(&t);
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
  ASSERT_EQ(transcribe_get_timings(l.session, &t), 0);
  EXPECT_GT(t.encode_ms, 0.0f);
}

TEST(SenseVoiceRun, WarnsBeyondThirtySecondsAndGoesOn) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  std::vector<float> samples = read_f32(fixture("speech.f32"));
  std::vector<float> longer;
  while (longer.size() < 480016) longer.insert(longer.end(), samples.begin(), samples.end());
  {
    LogCapture logs;
    ASSERT_EQ(transcribe_run(l.session, longer.data(), 480000, nullptr), 0);
    EXPECT_EQ(logs.all().find("beyond the ~30 s window"), std::string::npos);
  }
  {
    LogCapture logs;
    ASSERT_EQ(transcribe_run(l.session, longer.data(), 480016, nullptr), 0);
    EXPECT_NE(logs.all().find("sensevoice run: audio is 30.0 s, beyond the ~30 s window"), std::string::npos);
  }
}

TEST(SenseVoiceRun, AbortBeforeTheRunStopsIt) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  ASSERT_EQ(transcribe_session_set_abort_callback(
                l.session, [](void*) { return 1; }, nullptr),
            0);
  const std::vector<float> samples = read_f32(fixture("half.f32"));
  EXPECT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 13);
}

// ---- loading
TEST(SenseVoiceLoad, RefusesFilesThatDoNotFit) {
  struct Case {
    const char* file;
    const char* message;
  } cases[] = {
      {"one-block", "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=2"},
      {"even-kernel", "kernel=10 \u2014 kernel must be positive and odd"},
      {"d-input", "sensevoice: encoder d_input (512) must equal num_mels (80) \u00d7 lfr_m (7) = 560"},
      {"heads", "sensevoice: encoder d_model (64) not divisible by n_heads (5)"},
      {"attention", "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
      {"frontend", "sensevoice: unsupported frontend type \"mel\""},
      {"window", "sensevoice: unsupported frontend window \"hann\""},
      {"special-row", "sensevoice: special id lang_en (16) is outside the 16-row prefix table"},
      {"missing-key", "stt.sensevoice.encoder.d_ff"},
      {"missing-tensor", "enc.encoders.1.ffn.fc2.bias"},
      {"embed-15", "enc.embed.weight"},
      {"embed-17", "enc.embed.weight"},
      {"vocab", "ctc.head.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(fixture(std::string("bad-") + c.file + ".gguf"), l); }, 4, c.message);
  }
}

TEST(SenseVoiceLoad, VariantAndSessionOfAnotherFamily) {
  {
    Loaded l;
    ASSERT_EQ(load(fixture("bad-variant-empty.gguf"), l), 0);
    EXPECT_EQ(l.m().variant, "sensevoice-small");
    EXPECT_EQ(l.m().weights.tp_encoders.size(), 2u);
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("bad-variant-named.gguf"), l), 0);
    EXPECT_EQ(l.m().variant, "sensevoice-test");
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("narrow-f32.gguf"), l), 0);  // no tp-encoder layers
    EXPECT_TRUE(l.m().weights.tp_encoders.empty());
  }
  transcribe_model other;
  transcribe_session* s = nullptr;
  EXPECT_EQ(sv::session_init(&other, transcribe::default_session_params(), &s), 1);
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(transcribe::lookup_family("sensevoice"), &sv::kSenseVoiceOps);
}

}  // namespace
