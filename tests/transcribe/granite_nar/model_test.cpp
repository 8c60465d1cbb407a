// The one-pass Granite speech family against the PyTorch reference in tools/granite_nar: model files
// written by the tool at a small geometry (F32 and F16), the reference's stacked features, encoder
// captures, CTC logits, audio embeddings and slot logits for the same samples, and the text of whole
// runs. Also the loader's refusals and defaults, the host-side steps (tables, byte-pair hypothesis,
// slot sequence and collapse), the empty result, the context limit and the dumps.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "core/dump.h"
#include "granite_nar.h"

namespace gn = transcribe::granite_nar;

namespace {

using transcribe_test::json_ints;
using transcribe_test::LogCapture;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using Loaded = transcribe_test::LoadedAs<gn::GraniteNarModel, gn::GraniteNarSession>;

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/granite_nar_fixtures/" + name;
}

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0) {
  transcribe_model_load_params lp;
  transcribe_model_load_params_init(&lp);
  lp.backend = TRANSCRIBE_BACKEND_CPU;
  int rc = transcribe_model_load_file(fixture(name).c_str(), &lp, &l.model);
  if (rc != 0) return rc;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  sp.n_threads = 2;
  sp.n_ctx = n_ctx;
  return transcribe_session_init(l.model, &sp, &l.session);
}

transcribe_run_params run_params() {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return rp;
}

// Largest difference relative to the largest magnitude of the reference.
double rel_diff(const std::vector<float>& got, const std::vector<float>& want) {
  if (got.size() != want.size() || want.empty()) return 1e9;
  double scale = 0.0, diff = 0.0;
  for (size_t i = 0; i < want.size(); ++i) {
    scale = std::max(scale, std::fabs(static_cast<double>(want[i])));
    diff = std::max(diff, std::fabs(static_cast<double>(got[i]) - want[i]));
  }
  return diff / std::max(scale, 1e-12);
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

int run(Loaded& l, const std::vector<float>& samples) {
  const transcribe_run_params rp = run_params();
  return transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp);
}

// The decoder's slot logits for given audio embeddings (as the projector produced them) and slots.
std::vector<float> decoder_logits(Loaded& l, std::vector<float> audio, const std::vector<int32_t>& slots) {
  const gn::GraniteNarModel& m = l.m();
  const gn::Hparams& hp = m.hparams;
  std::vector<float> out;
  const int n_audio = static_cast<int>(audio.size() / static_cast<size_t>(hp.dec_hidden));
  const int n_text = static_cast<int>(slots.size());
  for (float& v : audio) v /= hp.embedding_multiplier;
  ggml_init_params ip{size_t{128} << 20, nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  gn::DecoderGraph g = gn::build_decoder_graph(ctx, m.weights, hp, n_audio, n_text);
  if (g.graph != nullptr)
    out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.text_logits, [&] {
      ggml_backend_tensor_set(g.audio_in, audio.data(), 0, audio.size() * sizeof(float));
      ggml_backend_tensor_set(g.text_ids, slots.data(), 0, slots.size() * sizeof(int32_t));
      transcribe_test::upload_positions(g.positions, n_audio + n_text);
    });
  ggml_free(ctx);
  return transcribe_test::first_values(std::move(out),
                                       static_cast<size_t>(hp.vocab_size) * static_cast<size_t>(n_text));
}

// importance = 1 - blank probability of the middle CTC head, from its logits.
std::vector<float> importance(const std::vector<float>& ctc, int classes) {
  std::vector<float> imp;
  for (size_t f = 0; f + static_cast<size_t>(classes) <= ctc.size(); f += static_cast<size_t>(classes)) {
    double mx = -1e30, sum = 0.0;
    for (int c = 0; c < classes; ++c) mx = std::max(mx, static_cast<double>(ctc[f + static_cast<size_t>(c)]));
    for (int c = 0; c < classes; ++c) sum += std::exp(ctc[f + static_cast<size_t>(c)] - mx);
    imp.push_back(static_cast<float>(1.0 - std::exp(ctc[f] - mx) / sum));
  }
  return imp;
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(GraniteNarLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;  // part of the refusal (or, for a file that loads, of its log); may be empty
  };
  const Case cases[] = {
      {"no_layer_indices", 0, ""},
      {"no_blank_id", 0,
       "granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"},
      {"no_bpe", 0, ""},
      {"indices_type", 4, "granite_nar: encoder.layer_indices wrong type"},
      {"chars_type", 4, "granite_nar: ctc_chars wrong type"},
      {"num_layers", 4, "granite_nar: prj_num_encoder_layers (3) != len(enc_layer_indices) (2)"},
      {"llm_dim", 4, "granite_nar: dec_hidden (64) != prj_llm_dim (48)"},
      {"one_layer", 4, "granite_nar: encoder n_layers (1) must be at least 2"},
      {"input_dim", 4, "granite_nar: encoder input_dim (30) != 2 * num_mels (16)"},
      {"encoder_dim", 4, "granite_nar: projector encoder_dim (16) != encoder hidden (32)"},
      {"block_multiple", 4, "granite_nar: projector block_size (5) is not a multiple of downsample_rate (2)"},
      {"index_range", 4, "granite_nar: encoder layer_indices entry 5 is outside the 4 layers"},
      {"context_big", 4, "granite_nar: encoder context_size (9) > max_pos_emb (8)"},
      {"kernel_even", 4, "granite_nar: encoder conv_kernel_size (4) must be odd"},
      {"kv_div", 4, "granite_nar: text n_heads (4) is not a multiple of n_kv_heads (3)"},
      {"bpe_wide", 4, "granite_nar: bpe_output_dim (306) names tokens beyond the vocabulary (300)"},
      {"vocab_minus_one", 4, "granite_nar: tokenizer vocab (300) != dec_vocab_size (301)"},
      {"no_eos", 4, "granite_nar: tokenizer has no eos_token_id"},
      {"missing_key", 4, "granite_nar: required KV \"stt.granite_nar.text.head_dim\" missing or wrong type"},
      {"layers_int32", 4, "\"stt.granite_nar.encoder.n_layers\""},
      {"missing_tensor", 4, "prj.window_positions"},
      {"bad_shape", 4, "enc.ctc_bpe.weight"},
      {"norm_f16", 4, "enc.blocks.0.norm_post.weight"},
      {"query_q8", 4, "prj.query"},
      {"huge_layers", 4, "enc.blocks.4."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.status, c.message,
        transcribe_test::MessageOf::EveryLoad);
  }
}

TEST(GraniteNarLoad, CapabilitiesAndDefaults) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_EQ(caps.timestamp_kind, 0u);
  EXPECT_FALSE(caps.translate);
  EXPECT_EQ(caps.max_audio_ms, int64_t{6} * 160 * ((4096 - 256) / 3) * 2000 / 16000);
  EXPECT_NE(l.m().features & 8u, 0u);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "granite_speech_nar");
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "granite-nar-test");
  EXPECT_EQ(l.m().hparams.layer_indices, (std::vector<int32_t>{-1, 2}));
  EXPECT_EQ(l.m().hparams.ctc_chars.size(), 3u);
  EXPECT_EQ(l.m().hparams.eos_id, l.m().tok.eos_id);
  // The folded batch norm of every layer is in place.
  for (const gn::EncoderLayer& e : l.m().weights.enc)
    EXPECT_TRUE(e.bn_scale != nullptr && e.bn_shift != nullptr);

  Loaded d;
  ASSERT_EQ(load("micro-no_layer_indices.gguf", d), 0);
  EXPECT_EQ(d.m().hparams.layer_indices, std::vector<int32_t>{-1});

  LogCapture log;
  Loaded b;
  ASSERT_EQ(load("micro-no_blank_id.gguf", b), 0);
  EXPECT_EQ(b.m().hparams.bpe_blank_id, 0);
  const std::string text = log.all();
  const std::string key = "stt.granite_nar.encoder.bpe_blank_id";
  ASSERT_NE(text.find(key), std::string::npos);
  EXPECT_EQ(text.find(key, text.find(key) + 1), std::string::npos) << "logged more than once: " << text;

  Loaded n;
  ASSERT_EQ(load("micro-no_bpe.gguf", n), 0);
  EXPECT_EQ(n.m().weights.ctc_bpe.w, nullptr);
}

TEST(GraniteNarLoad, MaxAudioLength) {
  struct Case {
    int block, downsample, hop, rate, positions;
    int64_t ms;
  };
  const Case cases[] = {
      {15, 5, 160, 16000, 4096, 384000},  // three queries per block: 1280 blocks of 300 ms
      {15, 0, 160, 16000, 4096, 384000},  // no downsample rate: three per block as well
      {4, 5, 160, 16000, 4096, 0},        // a block shorter than the rate
      {0, 5, 160, 16000, 4096, 0},       {15, 5, 0, 16000, 4096, 0},
      {15, 5, 160, 0, 4096, 0},          {15, 5, 160, 16000, 256, 0},
  };
  for (const Case& c : cases) {
    gn::Hparams hp;
    hp.prj_block_size = c.block;
    hp.prj_downsample_rate = c.downsample;
    hp.fe.hop_length = c.hop;
    hp.fe.sample_rate = c.rate;
    hp.max_positions = c.positions;
    EXPECT_EQ(gn::max_audio_ms(hp), c.ms) << c.block << " " << c.downsample << " " << c.positions;
  }
}

// ---------------------------------------------------------------------------------------------
// Host-side steps.

TEST(GraniteNarSteps, EncoderTablesAndCaptures) {
  EXPECT_EQ(gn::block_distance_table(3, 8), (std::vector<int32_t>{8, 7, 6, 9, 8, 7, 10, 9, 8}));
  const std::vector<int32_t> wide = gn::block_distance_table(4, 4);
  EXPECT_EQ(wide[3 * 4 + 0], 7);  // clamped at the block length
  EXPECT_EQ(wide[0 * 4 + 3], 1);

  // T = ctx + 1: the last block has one real frame, so only key 0 stays open in it.
  const std::vector<float> m = gn::last_block_mask(3, 1);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m[i * 3], 0.0f);
    EXPECT_TRUE(std::isinf(m[i * 3 + 1]) && m[i * 3 + 1] < 0);
    EXPECT_TRUE(std::isinf(m[i * 3 + 2]) && m[i * 3 + 2] < 0);
  }
  for (int r : {0, 3})
    for (float v : gn::last_block_mask(3, r)) EXPECT_EQ(v, 0.0f);

  // layer_indices [-1, 6] on a 12-layer encoder: layers 11 and 5; 0 stays 0.
  EXPECT_EQ(gn::capture_layer(-1, 12), 11);
  EXPECT_EQ(gn::capture_layer(6, 12), 5);
  EXPECT_EQ(gn::capture_layer(0, 12), 0);
  EXPECT_EQ(gn::capture_layer(-12, 12), 0);
}

TEST(GraniteNarSteps, BytePairHypothesisPoolsWindowsByImportance) {
  // Frames of V = 8 classes with one hot class each; importance 0 makes a frame blank-like.
  const auto frames = [](const std::vector<int>& hot) {
    std::vector<float> l(hot.size() * 8, 0.0f);
    for (size_t f = 0; f < hot.size(); ++f) l[f * 8 + static_cast<size_t>(hot[f])] = 5.0f;
    return l;
  };
  struct Case {
    const char* what;
    std::vector<int> hot;
    std::vector<float> importance;
    int window, blank;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"blank 0: class k is token k - 1", {5, 5}, {1, 1}, 2, 0, {4}},
      {"another blank id: the class itself", {5, 5}, {1, 1}, 2, 7, {5}},
      {"two windows with the same class emit it once", {3, 3, 3, 3}, {1, 1, 1, 1}, 2, 0, {2}},
      {"an all-blank window separates equal tokens", {3, 3, 3, 3, 3, 3}, {1, 1, 0, 0, 1, 1}, 2, 0, {2, 2}},
      {"the blank class itself emits nothing", {0, 0, 4, 4}, {1, 1, 1, 1}, 2, 0, {3}},
      {"weights follow importance", {2, 6}, {0.2f, 0.8f}, 2, 0, {5}},
      {"a short last window", {2, 2, 6}, {1, 1, 1}, 2, 0, {1, 5}},
      {"ties go to the lowest class", {2, 6}, {0.5f, 0.5f}, 2, 0, {1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> out{99};
    const std::vector<float> l = frames(c.hot);
    gn::bpe_ctc_decode(c.importance, l.data(), 8, static_cast<int>(c.hot.size()), c.window, c.blank, out);
    EXPECT_EQ(out, c.want);
  }
  std::vector<int32_t> out{99};
  const std::vector<float> l = frames({5, 5});
  gn::bpe_ctc_decode({1, 1}, l.data(), 1, 2, 2, 7, out);  // fewer than two classes
  EXPECT_TRUE(out.empty());
  gn::bpe_ctc_decode({1, 1}, l.data(), 8, 2, 0, 0, out);  // no window
  EXPECT_TRUE(out.empty());
  LogCapture log;
  gn::bpe_ctc_decode({1}, l.data(), 8, 2, 2, 0, out);
  EXPECT_TRUE(out.empty());
  EXPECT_NE(log.all().find("granite_nar BPE CTC: importance has 1 entries, need >= 2"), std::string::npos);
}

TEST(GraniteNarSteps, SlotSequenceAndCollapse) {
  const int32_t e = 9;
  struct Seq {
    std::vector<int32_t> hyp, want;
  };
  const Seq seqs[] = {
      {{1, 2}, {e, 1, e, 2, e, e, e, e}},
      {{1, 2, 3, 4}, {e, 1, e, 2, e, 3, e, 4, e}},
      {{}, {e, e, e, e, e, e, e, e}},
  };
  for (const Seq& s : seqs) {
    std::vector<int32_t> out;
    gn::make_slot_sequence(s.hyp, e, out);
    EXPECT_EQ(out, s.want);
  }
  struct Collapse {
    std::vector<int32_t> argmax, want;
  };
  const Collapse cases[] = {
      {{e, 1, 1, 2, e, 2}, {1, 2, 2}},  // a slot predicted as the end token separates equal tokens
      {{e, 1, e, 1}, {1, 1}},
      {{3, 3, 3}, {3}},
      {{e, e}, {}},
  };
  const int V = 10;
  for (const Collapse& c : cases) {
    std::vector<float> logits(c.argmax.size() * V, 0.0f);
    for (size_t i = 0; i < c.argmax.size(); ++i) logits[i * V + static_cast<size_t>(c.argmax[i])] = 1.0f;
    std::vector<int32_t> out{42};
    gn::collapse_slots(logits.data(), V, static_cast<int>(c.argmax.size()), e, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(GraniteNarSteps, MelFramesAreStackedInPairs) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> speech = input("speech");
  struct Case {
    int samples, status, frames;
  };
  // The front end gives n / 160 frames; an odd count drops its last one, one frame is too few.
  const Case cases[] = {{31 * 160, 0, 15}, {2 * 160, 0, 1}, {3 * 160, 0, 1}, {160, 1, 0}, {0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> out;
    int frames = -1;
    EXPECT_EQ(gn::stack_mel_frames(*l.m().frontend, speech.data(), c.samples, 1, out, frames), c.status);
    if (c.status == 0) {
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(out.size(), static_cast<size_t>(frames) * 32);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Against the reference.

TEST(GraniteNarReference, EncoderHypothesisProjectorDecoderAndText) {
  struct Case {
    const char* model;
    const char* stem;
    const char* input;
    double tol;
  };
  const Case cases[] = {
      {"micro-f32.gguf", "micro-f32-speech", "speech", 1e-3},
      {"micro-f32.gguf", "micro-f32-short", "short", 1e-3},
      {"micro-f16.gguf", "micro-f16-speech", "speech", 5e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stem);
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0);
    const std::string stem = std::string(c.stem) + ".";
    const std::string json = read_text(fixture(stem + "json"));
    ASSERT_EQ(run(l, input(c.input)), TRANSCRIBE_OK);
    const gn::GraniteNarSession& s = l.s();
    const gn::Hparams& hp = l.m().hparams;
    EXPECT_LT(rel_diff(s.features, read_f32(fixture(stem + "mel.f32"))), 1e-4);
    EXPECT_LT(rel_diff(s.cat_out, read_f32(fixture(stem + "cat.f32"))), c.tol);
    EXPECT_LT(rel_diff(s.ctc_logits, read_f32(fixture(stem + "ctc.f32"))), c.tol);
    EXPECT_LT(rel_diff(s.ctc_bpe_logits, read_f32(fixture(stem + "bpe.f32"))), c.tol);
    // The first hypothesis from the library's own logits.
    std::vector<int32_t> hyp;
    gn::bpe_ctc_decode(importance(s.ctc_logits, hp.enc_output_dim), s.ctc_bpe_logits.data(),
                       hp.bpe_output_dim, s.n_frames, hp.bpe_pool_window, hp.bpe_blank_id, hyp);
    EXPECT_EQ(hyp, json_ints(json, "hypothesis"));
    // The session holds the embeddings as the decoder takes them, divided by the multiplier.
    std::vector<float> audio(s.audio);
    for (float& v : audio) v *= hp.embedding_multiplier;
    const std::vector<float> want_audio = read_f32(fixture(stem + "audio.f32"));
    EXPECT_EQ(s.n_audio, static_cast<int>(want_audio.size() / static_cast<size_t>(hp.dec_hidden)));
    EXPECT_LT(rel_diff(audio, want_audio), c.tol);
    EXPECT_LT(rel_diff(decoder_logits(l, want_audio, json_ints(json, "slots")),
                       read_f32(fixture(stem + "logits.f32"))),
              c.tol);
    const std::vector<int32_t> tokens = json_ints(json, "tokens");
    EXPECT_EQ(s.raw_text, l.m().tok.decode(tokens.data(), static_cast<int>(tokens.size())));
    EXPECT_EQ(s.raw_text, read_text(fixture(stem + "text")));
    EXPECT_STREQ(transcribe_full_text(l.session), s.raw_text.c_str());
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs.

TEST(GraniteNarRun, NoHypothesisGivesAnEmptyTextOverTheWholeInput) {
  const std::vector<float> speech = input("speech");
  for (const char* model : {"micro-blank.gguf", "micro-no_bpe.gguf"}) {
    SCOPED_TRACE(model);
    Loaded l;
    ASSERT_EQ(load(model, l), 0);
    ASSERT_EQ(run(l, speech), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_full_text(l.session), "");
    ASSERT_EQ(l.s().segments.size(), 1u);
    EXPECT_EQ(l.s().segments[0].t0_ms, 0);
    EXPECT_EQ(l.s().segments[0].t1_ms, static_cast<int64_t>(speech.size()) * 1000 / 16000);
    EXPECT_TRUE(l.s().has_result);
  }
}

TEST(GraniteNarRun, SegmentSpansTheInputAndRunsRepeat) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> speech = input("speech");
  const std::vector<float> second(speech.begin() + 4000, speech.begin() + 20000);
  ASSERT_EQ(run(l, second), TRANSCRIBE_OK);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].t1_ms, 1000);
  const std::string first = l.s().raw_text;
  EXPECT_EQ(l.s().segments[0].text, first);
  // The scheduler made by the first run serves the next ones, of other lengths too.
  ASSERT_EQ(run(l, speech), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().raw_text, read_text(fixture("micro-f32-speech.text")));
  ASSERT_EQ(run(l, second), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().raw_text, first);
}

TEST(GraniteNarRun, ASingleCapturedLayerFeedsTheProjector) {
  // Without layer_indices only the last layer is captured: "enc.cat_out" is that layer itself.
  Loaded l;
  ASSERT_EQ(load("micro-no_layer_indices.gguf", l), 0);
  ASSERT_EQ(run(l, input("speech")), TRANSCRIBE_OK);
  EXPECT_EQ(l.s().cat_out.size(), static_cast<size_t>(l.s().n_frames) * 32);
  EXPECT_GT(l.s().n_audio, 0);
  EXPECT_FALSE(l.s().raw_text.empty());
}

TEST(GraniteNarRun, InputsTheContextCannotHoldAreRefused) {
  const std::vector<float> speech = input("speech");
  const std::string json = read_text(fixture("micro-f32-speech.json"));
  const int n_audio = static_cast<int>(transcribe_test::json_number(json, "n_audio"));
  const int n_text = static_cast<int>(json_ints(json, "slots").size());
  struct Case {
    int32_t n_ctx;
    int status;
  };
  // A session n_ctx below the model's 4096 positions is the limit; exactly enough passes.
  const Case cases[] = {{n_audio + n_text - 1, TRANSCRIBE_ERR_AUDIO_TOO_LONG},
                        {n_audio + n_text, TRANSCRIBE_OK}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n_ctx);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-f32.gguf", l, c.n_ctx), 0);
    EXPECT_EQ(run(l, speech), c.status);
    if (c.status != 0) {
      const std::string want = "granite_nar run: input too long \xE2\x80\x94 " + std::to_string(n_audio) +
                               " audio + " + std::to_string(n_text) + " text tokens exceed the " +
                               std::to_string(c.n_ctx) + "-token context.";
      EXPECT_NE(log.all().find(want), std::string::npos) << log.all();
      EXPECT_FALSE(l.s().has_result);
    }
  }
}

TEST(GraniteNarRun, InvalidInputs) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> speech = input("speech");
  const transcribe_run_params rp = run_params();
  EXPECT_EQ(gn::run(nullptr, speech.data(), 100, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gn::run(l.session, nullptr, 100, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(gn::run(l.session, speech.data(), 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  LogCapture log;
  EXPECT_EQ(gn::run(l.session, speech.data(), 160, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);  // one mel frame
  EXPECT_NE(log.all().find("granite_nar run: mel/stack failed ("), std::string::npos) << log.all();

  // A session of another family's model is refused.
  transcribe_session* s = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  transcribe_model other;
  EXPECT_EQ(gn::session_init(&other, sp, &s), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(s, nullptr);
}

// The dump switch is read once per process; ctest runs each test in a process of its own.
TEST(GraniteNarRun, DumpsHoldTheFeaturesAndEveryStage) {
  const std::filesystem::path dir = std::filesystem::path(PRAVIK_BINARY_DIR) / "granite_nar_dump_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  setenv("TRANSCRIBE_DUMP_DIR", dir.c_str(), 1);
  const bool on = transcribe::dump_init();
  unsetenv("TRANSCRIBE_DUMP_DIR");
  if (!on) GTEST_SKIP() << "dumps were decided off earlier in this process";
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  ASSERT_EQ(run(l, input("short")), TRANSCRIBE_OK);
  std::string names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names += e.path().filename().string() + " ";
  for (const char* part : {"enc.mel.in", "enc.input_linear.out", "enc.block.0.post_conv", "enc.block.0.out",
                           "enc.block.1.out", "enc.block.2.out", "enc.block.3.out", "enc.ctc_logits",
                           "proj.qformer.out", "proj.out", "dec.flat_embeds", "dec.text_logits"})
    EXPECT_NE(names.find(part), std::string::npos) << part << " not among: " << names;
  std::filesystem::remove_all(dir);
}

}  // namespace
