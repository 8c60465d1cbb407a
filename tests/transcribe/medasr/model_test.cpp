// The MedASR family against the PyTorch reference in tools/medasr: test models written by the tool
// (an even convolution kernel in F32 and F16, a one-layer model with other residual weights and
// front-end sizes), the reference's log-mel frames, CTC logits and greedy ids for the same audio,
// the batched run against single runs, the CTC rules, the batch-norm folding and the refusal of
// model files that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/session.h"
#include "medasr_test_util.h"

namespace {

using namespace md_test;

const char* const kInputs[] = {"speech", "half", "silence"};

class MedAsrReference : public ::testing::TestWithParam<const char*> {};

TEST_P(MedAsrReference, FeaturesLogitsAndIdsMatchTheReference) {
  const std::string name = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(name + ".gguf"), l), 0);
  const auto& hp = l.m().hparams;
  const int64_t ms = 4 * hp.fe.hop_length * 1000 / hp.fe.sample_rate;
  for (const char* input : kInputs) {
    SCOPED_TRACE(name + " " + input);
    const std::string stem = fixture(name + "-" + input);
    const std::vector<float> samples = read_f32(fixture(std::string(input) + ".f32"));
    const std::vector<float> want_mel = read_f32(stem + ".mel.f32");
    const std::vector<float> want_logits = read_f32(stem + ".logits.f32");
    const std::string json = read_text(stem + ".json");

    std::vector<float> mel;
    int32_t mels = 0, frames = 0;
    ASSERT_EQ(
        l.m().frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), mel, mels, frames, 2),
        0);
    ASSERT_EQ(mel.size(), want_mel.size());
    // The reference is frame-major; the front end answers band by band.
    double worst = 0.0;
    for (int32_t t = 0; t < frames; ++t)
      for (int32_t m = 0; m < mels; ++m) {
        const double want = want_mel[static_cast<size_t>(t * mels + m)];
        worst = std::max(
            worst, std::abs(mel[static_cast<size_t>(m * frames + t)] - want) / std::max(1.0, std::abs(want)));
      }
    EXPECT_LE(worst, 1e-3);

    std::vector<float> logits;
    ASSERT_EQ(encoder_pass(l, want_mel, logits), 0);
    ASSERT_EQ(logits.size(), want_logits.size());
    EXPECT_LE(compare(logits.data(), want_logits.data(), logits.size()).max_rel, 1e-3);

    ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
    EXPECT_EQ(session_ids(*l.session), json_ints(json, "ids"));
    const std::vector<int32_t> want_frames = json_ints(json, "frames");
    ASSERT_EQ(l.session->tokens.size(), want_frames.size());
    for (size_t i = 0; i < want_frames.size(); ++i) {
      EXPECT_EQ(l.session->tokens[i].t0_ms, ms * want_frames[i]);
      EXPECT_EQ(l.session->tokens[i].t1_ms, ms * want_frames[i] + ms);
    }
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), TRANSCRIBE_TIMESTAMPS_TOKEN);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, MedAsrReference, ::testing::Values("micro-f32", "micro-f16", "narrow-f32"),
                         [](const ::testing::TestParamInfo<const char*>& p) {
                           std::string n = p.param;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(MedAsrBatch, PaddedBatchGivesEachUtterancesOwnIds) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  std::vector<std::vector<float>> audio;
  for (const char* input : kInputs) audio.push_back(read_f32(fixture(std::string(input) + ".f32")));
  const float* ptrs[3] = {audio[0].data(), audio[1].data(), audio[2].data()};
  const int counts[3] = {static_cast<int>(audio[0].size()), static_cast<int>(audio[1].size()),
                         static_cast<int>(audio[2].size())};
  ASSERT_EQ(md::run_batch(l.session, ptrs, counts, 3, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::vector<int32_t> ids;
    for (const auto& t : l.session->batch_results[i].tokens) ids.push_back(t.id);
    EXPECT_EQ(l.session->batch_results[i].status, 0);
    EXPECT_EQ(ids, json_ints(read_text(fixture(std::string("micro-f32-") + kInputs[i] + ".json")), "ids"))
        << i;
  }
}

TEST(MedAsrBatch, ANullUtteranceSendsTheBatchOneAtATime) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const float* ptrs[2] = {nullptr, half.data()};
  const int counts[2] = {100, static_cast<int>(half.size())};
  ASSERT_EQ(md::run_batch(l.session, ptrs, counts, 2, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, 1);
  EXPECT_EQ(l.session->batch_results[1].status, 0);
  std::vector<int32_t> ids;
  for (const auto& t : l.session->batch_results[1].tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, json_ints(read_text(fixture("micro-f32-half.json")), "ids"));
}

TEST(MedAsrRun, AudioTooShortForTheSubsamplingIsRefused) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-f32.gguf"), l), 0);
  LogCapture log;
  // Two mel frames: fewer than the subsampling kernel.
  const std::vector<float> audio(560, 0.1f);
  EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), nullptr), 4);
  EXPECT_NE(log.all().find("medasr: ctc_logits shape mismatch (vocab=40 T_enc=0)"), std::string::npos)
      << log.all();
}

TEST(MedAsrRun, AudioBeyondTheRopeRangeIsWarnedAboutAndStillTranscribed) {
  // The model of this file was trained on 38 positions; half of the sentence gives 39 frames.
  Loaded l;
  ASSERT_EQ(load(fixture("mut-rope-range.gguf"), l), 0);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const std::vector<float> silence = read_f32(fixture("silence.f32"));
  {
    LogCapture log;
    ASSERT_EQ(transcribe_run(l.session, silence.data(), static_cast<int>(silence.size()), nullptr), 0);
    EXPECT_EQ(log.all().find("RoPE range"), std::string::npos);
  }
  LogCapture log;
  ASSERT_EQ(transcribe_run(l.session, half.data(), static_cast<int>(half.size()), nullptr), 0);
  EXPECT_NE(log.all().find("audio is 1.6 s (39 encoder frames), beyond the 38-frame RoPE range"),
            std::string::npos)
      << log.all();
  EXPECT_EQ(session_ids(*l.session), json_ints(read_text(fixture("micro-f32-half.json")), "ids"));
}

TEST(MedAsrDecode, CtcRulesForBlanksRepeatsAndSpecials) {
  struct Case {
    std::vector<int32_t> best;  // the winning id of each frame
    std::vector<int32_t> ids;
    std::vector<int32_t> frames;
  };
  const int32_t V = 6, a = 4;
  const Case cases[] = {
      {{a, 0, a}, {a, a}, {0, 2}},    {{a, a}, {a}, {0}}, {{a, 3, a}, {a, a}, {0, 2}}, {{2, 2, 2}, {}, {}},
      {{5, 1, 5, 5}, {5, 5}, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<float> logits(c.best.size() * V, 0.0f);
    for (size_t t = 0; t < c.best.size(); ++t) logits[t * V + static_cast<size_t>(c.best[t])] = 1.0f;
    std::vector<int32_t> ids, frames;
    md::decode_ctc(logits.data(), V, static_cast<int32_t>(c.best.size()), 0, ids, frames);
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(frames, c.frames);
  }
}

TEST(MedAsrLoad, BatchNormIsFoldedIntoScaleAndShift) {
  md::Hparams hp;
  hp.n_layers = 1;
  hp.hidden = 2;
  ggml_init_params ip{1u << 16, nullptr, false};
  ggml_context* ctx = ggml_init(ip);
  auto vec = [&](float a, float b) {
    ggml_tensor* t = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
    static_cast<float*>(t->data)[0] = a;
    static_cast<float*>(t->data)[1] = b;
    return t;
  };
  std::vector<md::RawBatchNorm> raw = {{vec(1.0f, 2.0f), vec(0.5f, -1.0f), vec(0.0f, 3.0f), vec(0.0f, 4.0f)}};
  md::Weights w;
  ASSERT_EQ(md::fuse_batch_norm(hp, w, raw), 0);
  EXPECT_NEAR(w.bn_scale[0][0], 1.0 / std::sqrt(1e-5), 1e-2);
  EXPECT_NEAR(w.bn_shift[0][0], 0.5, 1e-6);
  EXPECT_NEAR(w.bn_scale[0][1], 2.0 / std::sqrt(4.0 + 1e-5), 1e-6);
  EXPECT_NEAR(w.bn_shift[0][1], -1.0 - 3.0 * 2.0 / std::sqrt(4.0 + 1e-5), 1e-5);
  EXPECT_TRUE(raw.empty());
  ggml_free(ctx);
}

struct LoadCase {
  const char* file;
  const char* message;
};

const LoadCase kRefused[] = {
    {"mut-heads-uneven", "invariant hidden % n_heads != 0 (hidden=64, n_heads=6)"},
    {"mut-heads-zero", "invariant hidden % n_heads != 0 (hidden=64, n_heads=0)"},
    {"mut-sub-layers", "unsupported subsampling shape (n_layers=3, stride=2)"},
    {"mut-sub-stride", "unsupported subsampling shape (n_layers=2, stride=4)"},
    {"mut-rope-type", "unsupported rope_type=linear (expected default)"},
    {"mut-mel-bins", "frontend num_mels (32) != encoder num_mel_bins (40)"},
    {"mut-blank", "ctc blank_id (40) outside the vocabulary of 40"},
    {"mut-win-over-fft", "win_length <= n_fft"},
    {"mut-missing-key", "required KV \"stt.medasr.encoder.rope_theta\" missing or wrong type"},
    {"mut-missing-var", "missing tensor \"enc.blocks.1.conv_bn.running_var\""},
};

TEST(MedAsrLoad, AModelFileThatDoesNotFitIsRefusedWithItsReason) {
  for (const LoadCase& c : kRefused) {
    SCOPED_TRACE(c.file);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return transcribe_test::load_model(fixture(std::string(c.file) + ".gguf"), l); }, 4,
        c.message);
  }
}

TEST(MedAsrLoad, CapabilitiesAndVariant) {
  for (const auto& [file, variant] :
       {std::pair{"micro-f32", "medasr"}, std::pair{"mut-variant-named", "medasr-test"}}) {
    Loaded l;
    ASSERT_EQ(load(fixture(std::string(file) + ".gguf"), l), 0);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 200000);  // 40 ms x 5000 positions
    EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps.translate);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), variant);
  }
}

}  // namespace
