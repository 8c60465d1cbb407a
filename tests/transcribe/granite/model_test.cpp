// The Granite speech family against the PyTorch reference in tools/granite: model files written by
// the tool at a small geometry (F32 and F16), the reference's stacked mel features, encoder output,
// audio embeddings and first-step logits for the same samples, and the greedy text of whole runs
// (ending on the end token, at the first token, or at the generation budget). Also the loader's
// refusals and capabilities, the encoder's host tables, the prompt for each task, the word-time and
// speaker tags of the transcript, the context limit and the batch entry.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "granite.h"

namespace gr = transcribe::granite;

namespace {

using transcribe_test::json_bool;
using transcribe_test::json_int;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;

struct Loaded : transcribe_test::LoadedAs<gr::GraniteModel, gr::GraniteSession> {};

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/granite_fixtures/" + name;
}

using transcribe_test::LogCapture;

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0) {
  return transcribe_test::load(fixture(name), l, {.n_ctx = n_ctx});
}

transcribe_run_params run_params() {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return rp;
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

// The prefill logits of the default prompt over the session's last audio embeddings.
std::vector<float> prefill_logits(Loaded& l) {
  gr::GraniteSession& s = l.s();
  const gr::GraniteModel& m = l.m();
  std::vector<int32_t> prefix, suffix;
  std::vector<float> out;
  const transcribe_run_params rp = run_params();
  if (gr::build_prompt(m, &rp, prefix, suffix) != 0) return out;
  const int P = static_cast<int>(prefix.size()), S = static_cast<int>(suffix.size()), n = s.n_audio;
  const int T = P + n + S;
  std::vector<int32_t> ids(prefix);
  ids.insert(ids.end(), static_cast<size_t>(n), 0);
  ids.insert(ids.end(), suffix.begin(), suffix.end());
  transcribe::blocks::KvCache kv;
  if (!transcribe::blocks::causal_lm::kv_init(kv, m.backends.primary, T, m.hparams.dec_kv_heads,
                                              m.hparams.dec_head_dim, m.hparams.dec_layers, 0))
    return out;
  if (!gr::reset_compute_context(s, 64)) return out;
  gr::PrefillGraph g = gr::build_prefill_graph(s.compute_ctx, m.weights, m.hparams, kv, T, n, P, S, true);
  if (g.graph != nullptr)
    out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.logits, [&] {
      transcribe_test::upload_prompt(g.input_ids, ids, g.positions, g.mask);
      ggml_backend_tensor_set(g.audio, s.audio.data(), 0, s.audio.size() * sizeof(float));
    });
  kv.release();
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(m.hparams.vocab_size));
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(GraniteLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;  // part of the refusal, empty when the file loads
  };
  const Case cases[] = {
      {"no_roles", 0, ""},
      {"tied", 0, ""},
      {"caps", 0, ""},
      {"swish", 0, ""},
      {"act_gelu", 4, "granite: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"prj_relu", 4, "granite: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"pos_rel", 4, "granite: unsupported projector position_embedding_type \"relative\" (only absolute)"},
      {"enc_heads", 4, "granite: encoder n_heads * head_dim (3 * 8) != hidden (32)"},
      {"context_big", 4, "granite: context_size (9) > max_pos_emb (8)"},
      {"cat_width", 4,
       "granite: prj.encoder_hidden_size (64) does not match hidden*(1+|cat_hidden_layers|) = 32 * (1 + 2) = "
       "96"},
      {"cat_range", 4, "granite: cat_hidden_layers entry 4 out of range [0, 4)"},
      {"cat_zero", 4, "granite: cat_hidden_layers entry 0 selects no new layer"},
      {"cat_type", 4, "granite: stt.granite.encoder.cat_hidden_layers has wrong type"},
      {"prj_div", 4, "granite: projector hidden (32) not divisible by n_heads (5)"},
      {"kv_div", 4, "granite: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"dec_width", 4, "granite: dec n_heads * head_dim (4 * 8) != hidden (64)"},
      {"mult_zero", 4, "granite: decoder multipliers must be > 0 (emb=2, logits=1.5, attn=0.2, residual=0)"},
      {"fe_raw", 4, "granite: unsupported frontend type \"raw\""},
      {"fe_norm", 4, "granite: unsupported frontend normalize \"per_feature\" (only \"per_utterance\")"},
      {"fe_slaney", 4, "granite: unsupported frontend mel_norm \"slaney\" (only \"htk\")"},
      {"input_dim", 4, "granite: encoder input_dim (30) != 2 * frontend num_mels (16)"},
      {"window_zero", 4, "window_size must be positive"},
      {"kernel_even", 4, "granite: encoder conv_kernel_size (4) must be odd"},
      {"vocab_plus_one", 4, "granite: tokenizer vocab (512) != decoder vocab_size (513)"},
      {"no_audio_token", 4, "granite: tokenizer missing required piece \"<|audio|>\""},
      {"no_eos", 4, "granite: tokenizer has no eos_token_id"},
      {"missing_key", 4, "granite: required KV \"stt.granite.decoder.head_dim\" missing or wrong type"},
      {"layers_int32", 4, "\"stt.granite.encoder.n_layers\""},
      {"optional_wrong", 4, "granite: optional KV \"stt.frontend.pad_mode\" has wrong type"},
      {"missing_tensor", 4, "dec.output.weight"},
      {"bad_shape", 4, "enc.ctc_proj.weight"},
      {"norm_f16", 4, "enc.blocks.0.norm_post.weight"},
      {"gate_up_types", 4, "granite: ffn gate/up dtype mismatch at dec layer 0"},
      {"huge_layers", 4, "enc.blocks.4."},
      {"no_tensors", 4, "enc.input_linear.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.status,
        c.message);
  }
}

TEST(GraniteLoad, CapabilitiesFollowTheFileKeys) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_EQ(caps.timestamp_kind, 0u);
  EXPECT_TRUE(caps.translate);
  // window 6, downsample 2: three embeddings per window of 6 frames of 20 ms.
  EXPECT_EQ(caps.max_audio_ms, int64_t{6} * 160 * ((2048 - 320) / 3) * 2000 / 16000);
  EXPECT_EQ(l.m().features & gr::kFeatureDiarization, 0u);
  EXPECT_NE(l.m().features & 8u, 0u);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "granite_speech");
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "granite-test");
  EXPECT_EQ(l.m().hparams.cat_hidden_layers, std::vector<int32_t>{1});
  EXPECT_NE(l.m().weights.output, nullptr);
  EXPECT_GE(l.m().special.start_of_role, 0);
  EXPECT_TRUE(l.s().dec_flash);
  EXPECT_EQ(l.s().kv.k, nullptr);  // made by the first run

  Loaded c;
  ASSERT_EQ(load("micro-caps.gguf", c), 0);
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(c.model, &caps), 0);
  EXPECT_EQ(caps.timestamp_kind, 3u);
  EXPECT_FALSE(caps.translate);
  EXPECT_NE(c.m().features & gr::kFeatureDiarization, 0u);

  Loaded t;
  ASSERT_EQ(load("micro-tied.gguf", t), 0);
  EXPECT_EQ(t.m().weights.output, nullptr);
}

TEST(GraniteLoad, MaxAudioLength) {
  struct Case {
    int window, downsample, hop, rate, positions;
    int64_t ms;
  };
  const Case cases[] = {
      {15, 5, 160, 16000, 4096, 377400},  // q = 3: 1258 windows of 300 ms
      {15, 0, 160, 16000, 4096, 377400},  // no downsample rate: three per window
      {4, 5, 160, 16000, 4096, 0},        // a window shorter than the rate
      {0, 5, 160, 16000, 4096, 0},       {15, 5, 0, 16000, 4096, 0},
      {15, 5, 160, 0, 4096, 0},          {15, 5, 160, 16000, 320, 0},
  };
  for (const Case& c : cases) {
    gr::Hparams hp;
    hp.window_size = c.window;
    hp.downsample_rate = c.downsample;
    hp.fe.hop_length = c.hop;
    hp.fe.sample_rate = c.rate;
    hp.max_positions = c.positions;
    EXPECT_EQ(gr::max_audio_ms(hp), c.ms) << c.window << " " << c.downsample << " " << c.positions;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoder tables and features.

TEST(GraniteTables, DistanceTableAndBlockMask) {
  const std::vector<int32_t> d = gr::block_distance_table(3, 8);
  const std::vector<int32_t> want = {8, 7, 6, 9, 8, 7, 10, 9, 8};
  EXPECT_EQ(d, want);
  // Distances clamp at the block length.
  const std::vector<int32_t> wide = gr::block_distance_table(4, 4);
  EXPECT_EQ(wide[3 * 4 + 0], 7);
  EXPECT_EQ(wide[0 * 4 + 3], 1);

  std::vector<float> m = gr::last_block_mask(3, 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(m[static_cast<size_t>(i) * 3], 0.0f);
    EXPECT_TRUE(std::isinf(m[static_cast<size_t>(i) * 3 + 1]) && m[static_cast<size_t>(i) * 3 + 1] < 0);
    EXPECT_TRUE(std::isinf(m[static_cast<size_t>(i) * 3 + 2]));
  }
  for (int valid : {0, 3}) {
    m = gr::last_block_mask(3, valid);
    for (float v : m) EXPECT_EQ(v, 0.0f);
  }
}

TEST(GraniteTables, MelFramesAreStackedInPairs) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const std::vector<float> speech = input("speech");
  struct Case {
    int samples;
    int status;
    int frames;
  };
  // The front end gives n / 160 frames; an odd count drops its last one.
  const Case cases[] = {{31 * 160, 0, 15}, {2 * 160, 0, 1}, {3 * 160, 0, 1}, {160, 1, 0}, {0, 1, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.samples);
    std::vector<float> out;
    int frames = -1;
    const int rc = gr::stack_mel_frames(*l.m().frontend, speech.data(), c.samples, 1, out, frames);
    EXPECT_EQ(rc, c.status);
    if (rc == 0) {
      EXPECT_EQ(frames, c.frames);
      EXPECT_EQ(out.size(), static_cast<size_t>(frames) * 32);
    }
  }
  // Against the reference's stacking of the whole utterance.
  std::vector<float> out;
  int frames = 0;
  ASSERT_EQ(
      gr::stack_mel_frames(*l.m().frontend, speech.data(), static_cast<int>(speech.size()), 2, out, frames),
      0);
  EXPECT_LT(rel_diff(out, read_f32(fixture("micro-f32-speech.mel.f32"))), 1e-4);
}

// ---------------------------------------------------------------------------------------------
// Against the reference.

struct GoldenCase {
  const char* model;
  const char* stem;
  const char* input;
  double tol;
  bool text;  // F16 products round their inputs too, so a long greedy decode may part ways
};

TEST(GraniteReference, EncoderProjectorLogitsAndGreedyText) {
  const GoldenCase cases[] = {
      {"micro-f32.gguf", "micro-f32-speech", "speech", 1e-3, true},
      {"micro-f32.gguf", "micro-f32-short", "short", 1e-3, true},
      {"micro-f16.gguf", "micro-f16-speech", "speech", 1e-2, false},
      {"micro-stops.gguf", "micro-stops-speech", "speech", 1e-3, true},
      {"micro-first.gguf", "micro-first-speech", "speech", 1e-3, true},
      {"micro-no_roles.gguf", "micro-plain-speech", "speech", 1e-3, true},
  };
  for (const GoldenCase& c : cases) {
    SCOPED_TRACE(c.stem);
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0);
    const std::vector<float> audio = input(c.input);
    const std::string json = read_text(fixture(std::string(c.stem) + ".json"));
    const transcribe_run_params rp = run_params();
    const int rc = transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp);
    const bool ended = json_bool(json, "ended");
    if (c.text) {
      EXPECT_EQ(rc, ended ? 0 : 18);
    }
    EXPECT_EQ(l.s().n_audio, json_int(json, "n_audio"));
    EXPECT_LT(rel_diff(l.s().enc_out, read_f32(fixture(std::string(c.stem) + ".enc.f32"))), c.tol);
    EXPECT_LT(rel_diff(l.s().audio, read_f32(fixture(std::string(c.stem) + ".audio.f32"))), c.tol);
    // The session's own string: a transcript of random tokens may hold a NUL byte.
    if (c.text) {
      EXPECT_EQ(l.session->text, read_text(fixture(std::string(c.stem) + ".text")));
    }
    EXPECT_EQ(l.session->segments.size(), 1u);
    EXPECT_TRUE(l.session->tokens.empty());
    EXPECT_TRUE(l.session->language.empty());
    if (std::string(c.model) != "micro-no_roles.gguf") {
      EXPECT_LT(rel_diff(prefill_logits(l), read_f32(fixture(std::string(c.stem) + ".logits.f32"))), c.tol);
    }
  }
}

TEST(GraniteReference, SecondRunReusesTheCacheAndGivesTheSameText) {
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l), 0);
  const std::vector<float> speech = input("speech"), shorter = input("short");
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  const std::string first = l.session->text;
  const int capacity = l.s().kv.capacity;
  EXPECT_EQ(capacity % 256, 0);
  ASSERT_NE(transcribe_run(l.session, shorter.data(), static_cast<int>(shorter.size()), &rp), 1);
  EXPECT_EQ(l.s().kv.capacity, capacity);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  EXPECT_EQ(l.session->text, first);
}

TEST(GraniteRun, ContextLimitLeavesRoomForTheTranscript) {
  const std::vector<float> speech = input("speech");
  const std::string json = read_text(fixture("micro-stops-speech.json"));
  const int t = json_int(json, "n_audio") + json_int(json, "prompt_len");
  const transcribe_run_params rp = run_params();
  {
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, t + 256), 0);
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  }
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l, t + 255), 0);
  LogCapture log;
  EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 17);
  EXPECT_NE(log.all().find("granite run: input too long"), std::string::npos) << log.all();
}

// ---------------------------------------------------------------------------------------------
// Prompt.

std::string prompt_suffix_text(gr::GraniteModel& m, const transcribe_run_params& rp, int* status) {
  std::vector<int32_t> prefix, suffix;
  *status = gr::build_prompt(m, &rp, prefix, suffix);
  return m.tok.decode(suffix.data(), static_cast<int>(suffix.size()));
}

TEST(GranitePrompt, InstructionFollowsTheTask) {
  Loaded l, caps, plain;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  ASSERT_EQ(load("micro-caps.gguf", caps), 0);
  ASSERT_EQ(load("micro-no_roles.gguf", plain), 0);
  struct Case {
    Loaded* model;
    uint32_t task, timestamps, diarize;
    const char* target;
    int status;
    const char* suffix_starts;
  };
  const Case cases[] = {
      {&l, 0, 0, 0, nullptr, 0, "can you transcribe the speech into a written format?<|end_of_text|>\n"},
      {&l, 1, 0, 0, "FR", 0, "can you translate the speech into French?"},
      {&l, 1, 0, 0, "zh-CN", 0, "can you translate the speech into Mandarin?"},
      {&l, 1, 0, 0, "Klingon", 1, ""},
      {&l, 1, 0, 0, "", 1, ""},
      {&l, 0, 3, 0, nullptr, 0, " Timestamps: Transcribe the speech. After each word"},
      // A model without the diarization bit ignores the request.
      {&l, 0, 0, 2, nullptr, 0, "can you transcribe the speech"},
      {&l, 0, 3, 2, nullptr, 0, " Timestamps:"},
      {&caps, 0, 0, 2, nullptr, 0, " Speaker attribution: Transcribe and denote who is speaking"},
      {&caps, 0, 3, 2, nullptr, 1, ""},
      {&plain, 0, 0, 0, nullptr, 0, "can you transcribe the speech into a written format?\n ASSISTANT:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.task) + " " + std::to_string(c.timestamps) + " " +
                 std::to_string(c.diarize) + " " + (c.target ? c.target : "-"));
    transcribe_run_params rp = run_params();
    rp.task = c.task;
    rp.timestamps = c.timestamps;
    rp.diarize = c.diarize;
    rp.target_language = c.target;
    LogCapture log;
    int status = -1;
    const std::string suffix = prompt_suffix_text(c.model->m(), rp, &status);
    EXPECT_EQ(status, c.status) << log.all();
    if (c.status == 0) {
      EXPECT_EQ(suffix.rfind(c.suffix_starts, 0), 0u) << suffix;
    }
  }
  {
    LogCapture log;
    transcribe_run_params rp = run_params();
    rp.task = 1;
    rp.target_language = "Klingon";
    int status = 0;
    prompt_suffix_text(l.m(), rp, &status);
    EXPECT_NE(log.all().find("granite: target_language 'Klingon' is not advertised"), std::string::npos);
  }
  std::vector<int32_t> prefix, suffix;
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(gr::build_prompt(l.m(), &rp, prefix, suffix), 0);
  EXPECT_EQ(l.m().tok.decode(prefix.data(), static_cast<int>(prefix.size())),
            "<|start_of_role|>system<|end_of_role|>You are a helpful assistant. Please ensure responses are "
            "professional, accurate, and safe.<|end_of_text|>\n<|start_of_role|>user<|end_of_role|>");
  ASSERT_EQ(gr::build_prompt(plain.m(), &rp, prefix, suffix), 0);
  EXPECT_EQ(plain.m().tok.decode(prefix.data(), static_cast<int>(prefix.size())), "USER: ");
}

TEST(GranitePrompt, RunCheckRefusesConflictingDiarizationRequests) {
  Loaded caps, l;
  ASSERT_EQ(load("micro-caps.gguf", caps), 0);
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  transcribe_run_params rp = run_params();
  rp.diarize = 2;
  rp.timestamps = 3;
  EXPECT_EQ(gr::run_check(caps.session, rp), 12);
  EXPECT_EQ(gr::run_check(l.session, rp), 0);
  rp.timestamps = 0;
  rp.task = 1;
  EXPECT_EQ(gr::run_check(caps.session, rp), 1);
  rp.task = 0;
  EXPECT_EQ(gr::run_check(caps.session, rp), 0);
}

// ---------------------------------------------------------------------------------------------
// Transcript markers.

struct WordWant {
  const char* text;
  int64_t t0, t1;
};

TEST(GraniteMarkers, WordTimeTags) {
  struct Case {
    const char* text;
    int64_t duration;
    std::vector<WordWant> words;
    const char* full;
  };
  const Case cases[] = {
      {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}, "hello world"},
      {"a [T:900] b [T:50] c", 2000, {{"a", 0, 9000}, {"b", 9000, 10500}, {"c", 10500, 10500}}, "a b c"},
      {"[T:45] first [T:90]", 1000, {{"first", 450, 900}}, "first"},
      {"x [T: 45 ] y", 1000, {{"x", 0, 450}, {"y", 450, 1000}}, "x y"},
      {"x [T:4 5] y", 1000, {{"x [T:4 5] y", 0, 1000}}, "x [T:4 5] y"},
      {"x [T:] [T:45x] y [T:45", 800, {{"x [T:] [T:45x] y [T:45", 0, 800}}, "x [T:] [T:45x] y [T:45"},
      {"a [T:10] _ [T:20] b [T:30]", 1000, {{"a", 0, 100}, {"b", 200, 300}}, "a b"},
      {"no tags at all", 1500, {{"no tags at all", 0, 1500}}, "no tags at all"},
      {"", 1000, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string full = "stale";
    std::vector<transcribe::WordResult> words;
    std::vector<transcribe::SegmentResult> segments;
    gr::parse_word_timestamps(full, c.text, c.duration, words, segments);
    ASSERT_EQ(words.size(), c.words.size());
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text);
      EXPECT_EQ(words[i].t0_ms, c.words[i].t0);
      EXPECT_EQ(words[i].t1_ms, c.words[i].t1);
    }
    EXPECT_EQ(full, c.full);
    ASSERT_EQ(segments.size(), c.words.empty() ? 0u : 1u);
    if (!segments.empty()) {
      EXPECT_EQ(segments[0].text, c.full);
      EXPECT_EQ(segments[0].t0_ms, c.words.front().t0);
      EXPECT_EQ(segments[0].t1_ms, c.words.back().t1);
      EXPECT_EQ(segments[0].first_word, 0);
      EXPECT_EQ(segments[0].n_words, static_cast<int32_t>(c.words.size()));
    }
  }
}

TEST(GraniteMarkers, SpeakerTags) {
  struct Seg {
    const char* text;
    int32_t speaker;
  };
  struct Case {
    const char* text;
    bool tagged;
    std::vector<Seg> segments;
    int speakers;
    const char* full;
  };
  const Case cases[] = {
      {"[Speaker 1]: Hello. [Speaker 2]: Hi.", true, {{"Hello.", 1}, {"Hi.", 2}}, 2, "Hello. Hi."},
      {"intro [Speaker 3]:x", true, {{"intro", 0}, {"x", 3}}, 1, "intro x"},
      {"[Speaker 1]: [Speaker 2]: words", true, {{"", 1}, {"words", 2}}, 2, "words"},
      {"[Speaker 0]: a [Speaker x]: b", false, {}, 0, ""},
      {"[Speaker 99999999999]: a", false, {}, 0, ""},
      {"a [Speaker 12", false, {}, 0, ""},
      {"[Speaker 2] no colon", true, {{"no colon", 2}}, 1, "no colon"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<transcribe::SegmentResult> segments(1);
    std::vector<transcribe::SpeakerSegmentResult> speakers;
    std::string full = "stale";
    EXPECT_EQ(gr::parse_speaker_turns(c.text, segments, speakers, full), c.tagged);
    if (!c.tagged) {
      EXPECT_EQ(segments.size(), 1u);
      EXPECT_EQ(full, "stale");
      continue;
    }
    ASSERT_EQ(segments.size(), c.segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
      EXPECT_EQ(segments[i].text, c.segments[i].text);
      EXPECT_EQ(segments[i].speaker, c.segments[i].speaker);
    }
    ASSERT_EQ(speakers.size(), static_cast<size_t>(c.speakers));
    for (const auto& s : speakers) EXPECT_TRUE(std::isnan(s.confidence));
    EXPECT_EQ(full, c.full);
  }
}

TEST(GraniteMarkers, CompositionPicksWordsSpeakersOrOneSegment) {
  Loaded caps;
  ASSERT_EQ(load("micro-caps.gguf", caps), 0);
  transcribe_run_params rp = run_params();
  rp.timestamps = 3;
  caps.m();
  gr::compose_result(caps.m(), &rp, "hi [T:20] there [T:40]", 1000, *caps.session);
  EXPECT_EQ(caps.session->timestamp_kind, 3);
  EXPECT_EQ(caps.session->text, "hi there");
  EXPECT_EQ(caps.session->raw_text, "hi [T:20] there [T:40]");
  EXPECT_EQ(caps.session->words.size(), 2u);
  // Word times asked for but nothing decoded: one segment, no timestamps.
  gr::compose_result(caps.m(), &rp, "", 1000, *caps.session);
  EXPECT_EQ(caps.session->timestamp_kind, 0);
  ASSERT_EQ(caps.session->segments.size(), 1u);
  EXPECT_EQ(caps.session->segments[0].t1_ms, 1000);
  rp.timestamps = 0;
  rp.diarize = 2;
  transcribe::BatchResult r;
  gr::compose_batch_result(caps.m(), &rp, "[Speaker 1]: Hello. [Speaker 2]: Hi.", 1000, r);
  EXPECT_EQ(r.text, "Hello. Hi.");
  EXPECT_EQ(r.speaker_segments.size(), 2u);
  gr::compose_batch_result(caps.m(), &rp, "no tags", 1200, r);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "no tags");
  EXPECT_EQ(r.segments[0].t1_ms, 1200);
  EXPECT_TRUE(r.speaker_segments.empty());
}

// ---------------------------------------------------------------------------------------------
// Batch.

TEST(GraniteBatch, BatchedAndSerialPathsGiveTheSingleRunTexts) {
  const std::vector<float> speech = input("speech"), shorter = input("short");
  const transcribe_run_params rp = run_params();
  Loaded single;
  ASSERT_EQ(load("micro-stops.gguf", single), 0);
  const int st = transcribe_run(single.session, shorter.data(), static_cast<int>(shorter.size()), &rp);
  ASSERT_TRUE(st == 0 || st == 18);
  const std::string short_text = single.session->text;
  const float* buffers[3] = {speech.data(), nullptr, shorter.data()};
  const int counts[3] = {static_cast<int>(speech.size()), 100, static_cast<int>(shorter.size())};
  for (bool flash : {true, false}) {
    SCOPED_TRACE(flash ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    l.s().dec_flash = flash;
    // Twice: the second batch reuses the batched cache.
    for (int round = 0; round < 2; ++round) {
      l.session->batch_results.clear();
      ASSERT_EQ(gr::run_batch(l.session, buffers, counts, 3, rp), 0);
      auto& results = l.session->batch_results;
      ASSERT_EQ(results.size(), 3u);
      EXPECT_EQ(results[0].status, 0);
      EXPECT_TRUE(results[0].has_result);
      EXPECT_EQ(results[0].text, read_text(fixture("micro-stops-speech.text")));
      ASSERT_EQ(results[0].segments.size(), 1u);
      EXPECT_EQ(results[0].segments[0].t1_ms, static_cast<int64_t>(speech.size()) * 1000 / 16000);
      EXPECT_EQ(results[1].status, 1);
      EXPECT_FALSE(results[1].has_result);
      EXPECT_EQ(results[2].status, st);
      EXPECT_EQ(results[2].text, short_text);
    }
    if (flash) {
      EXPECT_EQ(l.s().kv_batched_n, 3);
      EXPECT_EQ(l.s().kv_batched_capacity, 1024);
    }
    EXPECT_EQ(gr::run_batch(l.session, buffers, counts, 0, rp), 1);
  }
}

TEST(GraniteBatch, AnUtteranceTooLongForTheContextGetsItsOwnStatus) {
  const std::vector<float> speech = input("speech"), shorter = input("short");
  const std::string json = read_text(fixture("micro-stops-speech.json"));
  const int t = json_int(json, "n_audio") + json_int(json, "prompt_len");
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l, t + 255), 0);
  const float* buffers[2] = {speech.data(), shorter.data()};
  const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shorter.size())};
  LogCapture log;
  ASSERT_EQ(gr::run_batch(l.session, buffers, counts, 2, run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, 17);
  EXPECT_NE(log.all().find("granite run_batch: utterance 0 input too long"), std::string::npos) << log.all();
  EXPECT_TRUE(l.session->batch_results[1].status == 0 || l.session->batch_results[1].status == 18);
  EXPECT_TRUE(l.session->batch_results[1].has_result);
  // Every utterance refused: one empty result each, and the call itself succeeds.
  const float* none[2] = {nullptr, speech.data()};
  const int long_counts[2] = {static_cast<int>(speech.size()), static_cast<int>(speech.size())};
  l.session->batch_results.clear();
  ASSERT_EQ(gr::run_batch(l.session, none, long_counts, 2, run_params()), 0);
  ASSERT_EQ(l.session->batch_results.size(), 2u);
  EXPECT_EQ(l.session->batch_results[0].status, 1);
  EXPECT_EQ(l.session->batch_results[1].status, 17);
}

}  // namespace
