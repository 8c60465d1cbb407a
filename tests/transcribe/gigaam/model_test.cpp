// The GigaAM family against the PyTorch reference in tools/gigaam: test models written by the tool
// (RNN-T in F32 and F16, CTC at two geometries), the reference's log-mel features, encoder frames
// and greedy tokens for the same audio, the batched run against single runs, the host decoders on
// small hand-made heads, and the refusal of model files that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "core/session.h"
#include "gigaam_test_util.h"

namespace {

using namespace gg_test;

struct ModelCase {
  const char* name;
  double max_rel;  // largest relative error of the encoder frames (F32 holds 1e-3)
};

const char* const kInputs[] = {"speech", "half", "silence"};

class GigaamReference : public ::testing::TestWithParam<ModelCase> {};

TEST_P(GigaamReference, FeaturesEncoderAndTokensMatchTheReference) {
  const ModelCase& c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture(std::string(c.name) + ".gguf"), l), 0);
  const auto& hp = l.m().hparams;
  for (const char* input : kInputs) {
    SCOPED_TRACE(std::string(c.name) + " " + input);
    const std::string stem = fixture(std::string(c.name) + "-" + input);
    const std::string json = read_text(stem + ".json");
    const std::vector<float> samples = read_f32(fixture(std::string(input) + ".f32"));
    const std::vector<float> want_mel = read_f32(stem + ".mel.f32");
    const std::vector<float> want_enc = read_f32(stem + ".enc.f32");
    ASSERT_FALSE(want_mel.empty());

    // The front end.
    std::vector<float> mel;
    int32_t frames = 0;
    ASSERT_EQ(l.m().log_mel.compute(samples.data(), static_cast<int64_t>(samples.size()), mel, frames, 2), 0);
    ASSERT_EQ(mel.size(), want_mel.size());
    EXPECT_LE(compare(mel.data(), want_mel.data(), mel.size()).max_rel, 1e-3);

    // The encoder on the reference's own features.
    std::vector<float> enc;
    ASSERT_EQ(encoder_pass(l, want_mel, enc), 0);
    ASSERT_EQ(enc.size(), want_enc.size());
    EXPECT_LE(compare(enc.data(), want_enc.data(), enc.size()).max_rel, c.max_rel);

    // The whole run: identical tokens at the reference's frames, four hops each (40 ms at 16 kHz
    // with a 10 ms hop, 32 ms for the narrow model's 8 ms hop).
    const int64_t ms = static_cast<int64_t>(4 * hp.fe.hop_length * 1000 / hp.fe.sample_rate);
    ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), nullptr), 0);
    const std::vector<int32_t> want_ids = json_ints(json, "ids"), want_frames = json_ints(json, "frames");
    EXPECT_EQ(session_ids(*l.session), want_ids);
    ASSERT_EQ(l.session->tokens.size(), want_frames.size());
    for (size_t i = 0; i < want_frames.size(); ++i) {
      EXPECT_EQ(l.session->tokens[i].t0_ms, ms * want_frames[i]);
      EXPECT_EQ(l.session->tokens[i].t1_ms, ms * want_frames[i] + ms);
      EXPECT_EQ(l.session->tokens[i].word, -1);
    }
    EXPECT_EQ(transcribe_returned_timestamp_kind(l.session), TRANSCRIBE_TIMESTAMPS_TOKEN);
    const std::string raw = l.session->raw_text;
    const std::string text = transcribe_full_text(l.session);
    EXPECT_EQ(text, !raw.empty() && raw[0] == ' ' ? raw.substr(1) : raw);
  }
}

INSTANTIATE_TEST_SUITE_P(Models, GigaamReference,
                         ::testing::Values(ModelCase{"micro-rnnt-f32", 1e-3},
                                           ModelCase{"micro-rnnt-f16", 1e-3},
                                           ModelCase{"micro-ctc-f32", 1e-3},
                                           ModelCase{"narrow-ctc-f32", 1e-3}),
                         [](const ::testing::TestParamInfo<ModelCase>& p) {
                           std::string n = p.param.name;
                           for (char& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

TEST(GigaamBatch, PaddedBatchGivesEachUtterancesOwnTokens) {
  for (const char* name : {"micro-rnnt-f32", "micro-ctc-f32"}) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_EQ(load(fixture(std::string(name) + ".gguf"), l), 0);
    std::vector<std::vector<float>> audio;
    for (const char* input : kInputs) audio.push_back(read_f32(fixture(std::string(input) + ".f32")));
    std::vector<const float*> ptrs;
    std::vector<int> counts;
    for (const auto& a : audio) {
      ptrs.push_back(a.data());
      counts.push_back(static_cast<int>(a.size()));
    }
    ASSERT_EQ(gg::run_batch(l.session, ptrs.data(), counts.data(), 3, transcribe::default_run_params()), 0);
    ASSERT_EQ(l.session->batch_results.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      const auto& r = l.session->batch_results[i];
      EXPECT_EQ(r.status, 0);
      std::vector<int32_t> ids;
      for (const auto& t : r.tokens) ids.push_back(t.id);
      EXPECT_EQ(ids, json_ints(read_text(fixture(std::string(name) + "-" + kInputs[i] + ".json")), "ids"))
          << i;
    }
  }
}

TEST(GigaamBatch, EqualLengthsNeedNoMasksAndPaddedLengthsFollowTheSubsampling) {
  // 17 log-mel frames padded to 33: the batch has 9 encoder frames, the short utterance 5 of them.
  EXPECT_EQ(gg::subsampled_length(33, 2), 9);
  EXPECT_EQ(gg::subsampled_length(17, 2), 5);
  EXPECT_EQ(gg::subsampled_length(1, 2), 1);
  EXPECT_EQ(gg::subsampled_length(9, 1), 5);
  Loaded l;
  ASSERT_EQ(load(fixture("micro-rnnt-f32.gguf"), l), 0);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const float* ptrs[2] = {half.data(), half.data()};
  const int counts[2] = {static_cast<int>(half.size()), static_cast<int>(half.size())};
  ASSERT_EQ(gg::run_batch(l.session, ptrs, counts, 2, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  const std::vector<int32_t> want = json_ints(read_text(fixture("micro-rnnt-f32-half.json")), "ids");
  for (const auto& r : l.session->batch_results) {
    std::vector<int32_t> ids;
    for (const auto& t : r.tokens) ids.push_back(t.id);
    EXPECT_EQ(ids, want);
  }
}

TEST(GigaamBatch, AnUnusableUtteranceSendsTheBatchOneAtATime) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-ctc-f32.gguf"), l), 0);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const std::vector<float> tiny(100, 0.1f);
  const float* ptrs[3] = {tiny.data(), half.data(), nullptr};
  const int counts[3] = {static_cast<int>(tiny.size()), static_cast<int>(half.size()), 0};
  ASSERT_EQ(gg::run_batch(l.session, ptrs, counts, 3, transcribe::default_run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 3u);
  EXPECT_EQ(l.session->batch_results[0].status, 1);  // shorter than one window
  EXPECT_EQ(l.session->batch_results[1].status, 0);
  EXPECT_EQ(l.session->batch_results[2].status, 1);
  std::vector<int32_t> ids;
  for (const auto& t : l.session->batch_results[1].tokens) ids.push_back(t.id);
  EXPECT_EQ(ids, json_ints(read_text(fixture("micro-ctc-f32-half.json")), "ids"));
}

TEST(GigaamBatch, AbortBeforeTheFirstUtteranceLeavesNoResults) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-ctc-f32.gguf"), l), 0);
  transcribe_session_set_abort_callback(
      l.session, [](void*) -> int { return 1; }, nullptr);
  const std::vector<float> half = read_f32(fixture("half.f32"));
  const float* ptrs[2] = {half.data(), half.data()};
  const int counts[2] = {static_cast<int>(half.size()), static_cast<int>(half.size())};
  EXPECT_EQ(gg::run_batch(l.session, ptrs, counts, 2, transcribe::default_run_params()),
            TRANSCRIBE_ERR_ABORTED);
  EXPECT_TRUE(l.session->batch_results.empty());
  EXPECT_EQ(transcribe_run(l.session, half.data(), static_cast<int>(half.size()), nullptr),
            TRANSCRIBE_ERR_ABORTED);
}

TEST(GigaamRun, AudioBeyondTheTrainedWindowIsWarnedAboutAndStillTranscribed) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-ctc-f32.gguf"), l), 0);
  struct Case {
    int samples;
    bool warned;
  };
  for (const Case c : {Case{400000, false}, Case{400017, true}}) {
    LogCapture log;
    std::vector<float> audio(static_cast<size_t>(c.samples));
    for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.1f * std::sin(0.01f * static_cast<float>(i));
    EXPECT_EQ(transcribe_run(l.session, audio.data(), c.samples, nullptr), 0);
    EXPECT_EQ(log.all().find("beyond the ~25 s window") != std::string::npos, c.warned) << c.samples;
  }
}

TEST(GigaamFrontEnd, FramesAreWholeWindowsAndIndependentOfThreads) {
  Loaded l;
  ASSERT_EQ(load(fixture("micro-ctc-f32.gguf"), l), 0);
  const gg::LogMel& fe = l.m().log_mel;
  std::vector<float> out;
  int32_t frames = 0;
  std::vector<float> audio(16000);
  for (size_t i = 0; i < audio.size(); ++i) audio[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  ASSERT_EQ(fe.compute(audio.data(), 16000, out, frames, 3), 0);
  EXPECT_EQ(frames, 98);
  const std::vector<float> three = out;
  for (int threads : {1, 0, 200}) {
    ASSERT_EQ(fe.compute(audio.data(), 16000, out, frames, threads), 0);
    EXPECT_EQ(out, three) << threads;
  }
  ASSERT_EQ(fe.compute(audio.data(), 400, out, frames, 2), 0);
  EXPECT_EQ(frames, 1);
  EXPECT_EQ(fe.compute(audio.data(), 399, out, frames, 2), 1);
  const std::vector<float> zeros(400, 0.0f);
  ASSERT_EQ(fe.compute(zeros.data(), 400, out, frames, 2), 0);
  for (const float v : out) EXPECT_FLOAT_EQ(v, std::log(1e-9f));
  // Too short for one window is a refused run, not an empty result.
  EXPECT_EQ(transcribe_run(l.session, audio.data(), 399, nullptr), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// ---- the host decoders on hand-made heads
gg::Hparams ctc_hparams(int32_t d, int32_t classes) {
  gg::Hparams hp;
  hp.head_kind = gg::HEAD_CTC;
  hp.d_model = d;
  hp.ctc_num_classes = classes;
  return hp;
}

TEST(GigaamDecoders, CtcCollapsesRepeatsAndBlanksAndBreaksTiesLow) {
  // Identity head over one-hot frames: class 3 is the blank.
  const gg::Hparams hp = ctc_hparams(4, 4);
  gg::HostHead head;
  head.ctc_w = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  head.ctc_b = {0, 0, 0, 0};
  const std::vector<float> enc = {1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0};  // a a _ a b
  std::vector<int32_t> tokens, frames;
  ASSERT_EQ(gg::decode_ctc(head, hp, enc.data(), 5, tokens, frames), 0);
  EXPECT_EQ(tokens, (std::vector<int32_t>{0, 0, 1}));
  EXPECT_EQ(frames, (std::vector<int32_t>{0, 3, 4}));
  const std::vector<float> tie = {0, 1, 1, 0};
  ASSERT_EQ(gg::decode_ctc(head, hp, tie.data(), 1, tokens, frames), 0);
  EXPECT_EQ(tokens, (std::vector<int32_t>{1}));
  EXPECT_EQ(gg::decode_ctc(head, hp, enc.data(), 0, tokens, frames), 1);
  EXPECT_TRUE(tokens.empty());
  LogCapture log;
  head.ctc_b.pop_back();
  EXPECT_EQ(gg::decode_ctc(head, hp, enc.data(), 5, tokens, frames), 1);
  EXPECT_NE(log.all().find("host head shape mismatch"), std::string::npos);
}

// A transducer whose joint ignores the predictor: the encoder frame alone picks the class.
struct FrameOnlyTransducer {
  gg::Hparams hp;
  gg::HostHead head;
  FrameOnlyTransducer() {
    hp.d_model = 3;
    hp.pred_hidden = 2;
    hp.pred_vocab = hp.joint_n_classes = 3;  // class 2 is the blank
    hp.joint_hidden = 3;
    head.embed.assign(6, 0.5f);
    head.wx = {std::vector<float>(16, 0.1f)};
    head.wh = {std::vector<float>(16, 0.1f)};
    head.bias = {std::vector<float>(8, 0.0f)};
    head.joint_enc_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    head.joint_enc_b = {0, 0, 0};
    head.joint_pred_w.assign(6, 0.0f);
    head.joint_pred_b = {0, 0, 0};
    head.joint_out_w = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    head.joint_out_b = {0, 0, 0};
  }
};

TEST(GigaamDecoders, TransducerEmitsAtMostMaxSymbolsPerFrame) {
  FrameOnlyTransducer t;
  // 40 frames (more than one 32-frame block): blank except frame 5 (class 0) and frame 37 (class 1).
  std::vector<float> enc(40 * 3, 0.0f);
  for (int f = 0; f < 40; ++f) enc[static_cast<size_t>(f) * 3 + 2] = 1.0f;
  enc[5 * 3 + 2] = 0.0f;
  enc[5 * 3 + 0] = 1.0f;
  enc[37 * 3 + 2] = 0.0f;
  enc[37 * 3 + 1] = 1.0f;
  std::vector<int32_t> tokens, frames;
  ASSERT_EQ(gg::decode_rnnt(t.head, t.hp, enc.data(), 40, 10, tokens, frames), 0);
  std::vector<int32_t> want(10, 0);
  want.insert(want.end(), 10, 1);
  EXPECT_EQ(tokens, want);
  EXPECT_EQ(frames.size(), 20u);
  for (size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(frames[i], i < 10 ? 5 : 37);
  ASSERT_EQ(gg::decode_rnnt(t.head, t.hp, enc.data(), 40, 1, tokens, frames), 0);
  EXPECT_EQ(tokens, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(frames, (std::vector<int32_t>{5, 37}));
  // All blank, and no frames at all.
  std::vector<float> blank(8 * 3, 0.0f);
  for (int f = 0; f < 8; ++f) blank[static_cast<size_t>(f) * 3 + 2] = 1.0f;
  ASSERT_EQ(gg::decode_rnnt(t.head, t.hp, blank.data(), 8, 10, tokens, frames), 0);
  EXPECT_TRUE(tokens.empty());
  ASSERT_EQ(gg::decode_rnnt(t.head, t.hp, blank.data(), 0, 10, tokens, frames), 0);
  EXPECT_TRUE(tokens.empty());
}

// ---- loading
struct LoadCase {
  const char* file;
  int status;
  const char* message;  // part of the refusal's log line
};

const LoadCase kLoadCases[] = {
    {"mut-head-caps", 4, "gigaam: unsupported stt.gigaam.head_kind=RNNT"},
    {"mut-heads-zero", 4, "invariant d_model % n_heads != 0 (d_model=64, n_heads=0)"},
    {"mut-heads-uneven", 4, "invariant d_model % n_heads != 0 (d_model=64, n_heads=5)"},
    {"mut-attention", 4, "unsupported self_attention_model=rel_pos (expected rotary)"},
    {"mut-conv-norm", 4, "unsupported conv_norm_type=batch_norm (expected layer_norm)"},
    {"mut-ctc-feat-in", 4, "ctc head.feat_in (65) != encoder.d_model (64)"},
    {"mut-pred-vocab", 4, "pred_vocab (41) != joint_n_classes (40)"},
    {"mut-pred-layers-zero", 4, "transducer sizes invalid"},
    {"mut-joint-activation", 4, "unsupported joint.activation=tanh"},
    {"mut-feat-in", 4, "feat_in (80) != frontend num_mels (64)"},
    {"mut-subs-kernel-even", 4, "subs_kernel_size (4) must be positive and odd"},
    {"mut-win-over-fft", 4, "win_length <= n_fft"},
    {"mut-no-pre-emphasis", 4, "required KV \"stt.frontend.pre_emphasis\" missing or wrong type"},
    {"mut-missing-key", 4, "required KV \"stt.gigaam.encoder.d_ff\" missing or wrong type"},
    {"mut-missing-tensor", 4, "missing tensor \"enc.blocks.0.conv.ln.bias\""},
    {"mut-dw-shape", 4, "tensor \"enc.blocks.0.conv.depthwise.weight\" shape mismatch"},
    {"mut-norm-q8", 4, "tensor \"enc.blocks.0.norm_ff1.weight\" type mismatch"},
    {"mut-lstm-rank", 4, "tensor \"pred.lstm.0.bias\""},
    {"mut-q8-query", 0, nullptr},
    {"mut-no-center", 0, nullptr},
    {"mut-ctc-no-rnnt-keys", 0, nullptr},
};

TEST(GigaamLoad, AModelFileThatDoesNotFitIsRefusedWithItsReason) {
  for (const LoadCase& c : kLoadCases) {
    SCOPED_TRACE(c.file);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return transcribe_test::load_model(fixture(std::string(c.file) + ".gguf"), l); },
        c.status, c.message);
  }
}

TEST(GigaamLoad, CapabilitiesAndVariant) {
  for (const auto& [file, variant] :
       {std::pair{"micro-rnnt-f32", "gigaam-v3-e2e-rnnt"}, std::pair{"mut-variant-named", "gigaam-test"}}) {
    Loaded l;
    ASSERT_EQ(load(fixture(std::string(file) + ".gguf"), l), 0);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.sample_rate, 16000);
    EXPECT_EQ(caps.max_audio_ms, 25000);
    EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
    EXPECT_EQ(caps.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
    EXPECT_FALSE(caps.translate);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), variant);
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "gigaam");
  }
}

}  // namespace
