// The moss family against the PyTorch reference in tools/moss: model files written by the tool at a
// small geometry (F32 and F16, in 2 s chunks), the reference's log-mel features, encoder and adaptor
// outputs and first-step logits for the same samples, the prompt with its time markers, and the
// greedy text of whole runs (ending on the end token, at the first token, or at the generation
// budget), including a transcript whose tokens spell speaker turns. Also the loader's refusals, the
// context and budget limits, abort, the chunked prefill and both paths of the batched run.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "moss.h"

namespace ms = transcribe::moss;

namespace {

using transcribe_test::LogCapture;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;
using Loaded = transcribe_test::LoadedAs<ms::MossModel, ms::MossSession>;

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/moss_fixtures/" + name;
}

nlohmann::json golden(const std::string& stem) {
  return nlohmann::json::parse(read_text(fixture(stem + ".json")));
}

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0, uint32_t kv_type = 0) {
  return transcribe_test::load(fixture(name), l, {.n_ctx = n_ctx, .flash_attn = kv_type});
}

transcribe_run_params run_params(uint32_t timestamps = 1, uint32_t diarize = 0) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = timestamps;
  rp.diarize = diarize;
  return rp;
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

// The encoder output of one chunk's features.
std::vector<float> encoder_output(Loaded& l, const std::vector<float>& mel, bool flash) {
  const ms::MossModel& m = l.m();
  std::vector<float> out;
  const int frames = static_cast<int>(mel.size()) / m.hparams.num_mel_bins;
  if (ms::new_compute_ctx(l.s(), 16) != 0) return out;
  ms::EncoderGraph g = ms::build_encoder(l.s().compute_ctx, m.weights, m.hparams, frames, flash);
  if (g.graph == nullptr) return out;
  return transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.out, [&] {
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  });
}

// The whole-prompt prefill logits over the session's last audio embeddings.
std::vector<float> prefill_logits(Loaded& l) {
  ms::MossSession& s = l.s();
  const ms::MossModel& m = l.m();
  const int t_enc = static_cast<int>(s.audio_embd.size()) / m.hparams.hidden_size;
  std::vector<int32_t> ids, audio;
  ms::build_prompt(m.hparams, t_enc, ids, audio);
  const int T = static_cast<int>(ids.size());
  std::vector<float> dense, keep, out;
  ms::splice_audio(m.hparams.hidden_size, T, s.audio_embd, audio, dense, keep);
  if (ms::new_compute_ctx(s, 16) != 0) return out;
  ms::PrefillGraph g = ms::build_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, T, true, true);
  if (g.graph == nullptr) return out;
  out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.logits, [&] {
    transcribe_test::upload_prompt(g.input_ids, ids, g.positions, g.attn_mask);
    ggml_backend_tensor_set(g.audio_dense, dense.data(), 0, dense.size() * sizeof(float));
    ggml_backend_tensor_set(g.keep_mask, keep.data(), 0, keep.size() * sizeof(float));
  });
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(m.hparams.vocab_size));
}

struct ScopedEnv {
  const char* name;
  ScopedEnv(const char* n, const char* value) : name(n) { setenv(n, value, 1); }
  ~ScopedEnv() { unsetenv(name); }
};

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(MossLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;  // part of the refusal, empty when the file loads
  };
  const Case cases[] = {
      {"swish", 0, ""},
      {"tied_absent", 0, ""},
      {"no_frontend_tensors", 0, ""},
      {"rate_48k", 0, ""},
      {"no_markers", 0, ""},
      {"few_positions", 0, ""},
      {"act_gelu", 4, "moss: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"enc_relu", 4, "moss: unsupported encoder activation \"relu\" (only gelu)"},
      {"untied", 4, "moss: decoder.tie_word_embeddings=false is not supported (graph assumes tied lm_head)"},
      {"raw_frontend", 4, "moss: unsupported frontend type \"raw\""},
      {"digits_9", 4, "moss: stt.moss.digit_tokens must have 10 entries, got 9"},
      {"digits_11", 4, "moss: stt.moss.digit_tokens must have 10 entries, got 11"},
      {"digits_empty", 4, "moss: KV stt.moss.digit_tokens is an empty array"},
      {"prefix_missing", 4, "moss: missing required KV stt.moss.prompt_prefix_tokens"},
      {"prefix_f32", 4, "moss: KV stt.moss.prompt_prefix_tokens has wrong type (want i32 array)"},
      {"n_samples_string", 4, "moss: \"stt.frontend.n_samples\" has wrong type"},
      {"vocab_plus_one", 4, "moss: tokenizer vocab (512) != decoder vocab_size (513)"},
      {"no_eos", 4, "moss: GGUF tokenizer has no eos_token_id"},
      {"kv_heads_3", 4, "moss: n_heads (4) not divisible by n_kv_heads (3)"},
      {"enc_heads_3", 4, "moss: encoder d_model (64) not divisible by n_heads (3)"},
      {"adaptor_hidden_merge", 4, "moss: adaptor_input_dim (384) != enc_d_model (64) * merge (4)"},
      {"merge_zero", 4, "moss: adaptor_input_dim (256) != enc_d_model (64) * merge (0)"},
      {"mels_mismatch", 4, "moss: frontend num_mels (40) != encoder num_mel_bins (32)"},
      {"missing_key", 4, "moss: required KV \"stt.moss.decoder.head_dim\" missing or wrong type"},
      {"layers_int32", 4, "stt.moss.encoder.n_layers"},
      {"missing_tensor", 4, "moss: missing tensor \"dec.output_norm.weight\""},
      {"missing_embd", 4, "moss: missing tensor \"dec.token_embd.weight\""},
      {"embd_short", 4, "moss: dec.token_embd.weight shape [96,511], expected [96,512]"},
      {"bad_shape", 4, "enc.conv.1.weight"},
      {"norm_f16", 4, "enc.final_norm.weight"},
      {"gate_up_types", 4, "moss: ffn gate/up dtype mismatch at layer 0"},
      {"huge_layers", 4, "dec.blocks.2."},
      {"no_tensors", 4, "moss: missing tensor \"enc.conv.0.weight\""},
      {"window_short", 4, "frontend.window"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.status,
        c.message);
  }
}

TEST(MossLoad, CapabilitiesVariantAndSessionDefaults) {
  for (const char* name : {"micro-f32.gguf", "micro-rate_48k.gguf"}) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_EQ(load(name, l), 0);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamp_kind, 2u);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_DIARIZATION), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
    EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC), 0);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), "moss-test");
    EXPECT_STREQ(transcribe_model_arch_string(l.model), "moss");
    EXPECT_FALSE(l.m().chat_template.empty());
    EXPECT_TRUE(l.s().encoder_use_flash);
    EXPECT_TRUE(l.s().decoder_use_flash);
    EXPECT_EQ(l.s().kv.capacity, 2048);
    EXPECT_EQ(l.s().kv.k->type, GGML_TYPE_F16);
  }
  Loaded e;
  ASSERT_EQ(load("micro-empty_variant.gguf", e), 0);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "moss-transcribe-diarize");

  // The KV-cache type request: 1 asks for F32, 0 and 2 for F16.
  for (uint32_t request : {0u, 1u, 2u}) {
    Loaded k;
    ASSERT_EQ(load("micro-f32.gguf", k, 0, request), 0);
    EXPECT_EQ(k.s().kv.k->type, request == 1 ? GGML_TYPE_F32 : GGML_TYPE_F16) << request;
  }
  {
    ScopedEnv off("TRANSCRIBE_NO_FLASH", "1");
    Loaded k;
    ASSERT_EQ(load("micro-f32.gguf", k), 0);
    EXPECT_FALSE(k.s().encoder_use_flash);
    EXPECT_FALSE(k.s().decoder_use_flash);
    ScopedEnv on("TRANSCRIBE_FORCE_FLASH", "1");
    Loaded f;
    ASSERT_EQ(load("micro-f32.gguf", f), 0);
    EXPECT_TRUE(f.s().encoder_use_flash);
    EXPECT_TRUE(f.s().decoder_use_flash);
  }
}

// ---------------------------------------------------------------------------------------------
// Prompt layout.

TEST(MossPrompt, AudioSectionPutsSpokenSecondsAfterEachFullInterval) {
  ms::Hparams hp;
  hp.audio_token_id = 7;
  hp.digit_tokens = {100, 101, 102, 103, 104, 105, 106, 107, 108, 109};
  const auto audio = [](int n) { return std::vector<int32_t>(static_cast<size_t>(n), 7); };
  const auto cat = [](std::initializer_list<std::vector<int32_t>> parts) {
    std::vector<int32_t> v;
    for (const auto& p : parts) v.insert(v.end(), p.begin(), p.end());
    return v;
  };
  struct Case {
    float rate;
    int every;
    bool markers;
    int t_enc;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {12.5f, 5, true, 130, cat({audio(62), {105}, audio(62), {101, 100}, audio(6)})},
      {12.5f, 5, true, 62, audio(62)},     // 4 s: shorter than one interval
      {12.5f, 5, false, 130, audio(130)},  // markers switched off
      {12.5f, 0, true, 130, audio(130)},
      {0.1f, 5, true, 130, audio(130)},  // less than one token per interval
      {1.0f, 100, true, 150, cat({audio(100), {101, 100, 100}, audio(50)})},
      {12.5f, 1, true, 0, {}},
      {3e9f, 1, true, 20, audio(20)},  // an interval longer than any int
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_enc);
    hp.audio_tokens_per_second = c.rate;
    hp.time_marker_every_seconds = c.every;
    hp.enable_time_marker = c.markers;
    std::vector<int32_t> ids, positions;
    ms::build_audio_section(hp, c.t_enc, ids, positions);
    EXPECT_EQ(ids, c.want);
    ASSERT_EQ(positions.size(), static_cast<size_t>(c.t_enc));
    for (int32_t p : positions) EXPECT_EQ(ids[static_cast<size_t>(p)], 7);
  }

  hp.fe.hop_length = 160;
  hp.audio_merge_size = 4;
  EXPECT_EQ(ms::tokens_for_samples(1280, hp), 1);
  EXPECT_EQ(ms::tokens_for_samples(1281, hp), 2);
  EXPECT_EQ(ms::tokens_for_samples(0, hp), 0);
  hp.fe.hop_length = 0;
  EXPECT_EQ(ms::tokens_for_samples(1280, hp), 0);
  EXPECT_EQ(ms::generation_budget(64), 256);
  EXPECT_EQ(ms::generation_budget(65), 258);
}

TEST(MossPrompt, PromptAndSpliceMatchTheReference) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  for (const char* stem : {"micro-f32-speech", "micro-f32-short"}) {
    SCOPED_TRACE(stem);
    const nlohmann::json j = golden(stem);
    std::vector<int32_t> ids, audio;
    ms::build_prompt(l.m().hparams, j["t_enc"].get<int>(), ids, audio);
    EXPECT_EQ(ids, j["prompt"].get<std::vector<int32_t>>());
    EXPECT_EQ(audio, j["audio_positions"].get<std::vector<int32_t>>());
  }
  // Row p of the dense input holds the embedding whose position is p; the kept ids are elsewhere.
  std::vector<float> emb = {1, 2, 3, 4, 5, 6};
  std::vector<float> dense, keep;
  ms::splice_audio(2, 5, emb, {1, 3, 4}, dense, keep);
  EXPECT_EQ(dense, (std::vector<float>{0, 0, 1, 2, 0, 0, 3, 4, 5, 6}));
  EXPECT_EQ(keep, (std::vector<float>{1, 0, 1, 0, 0}));
}

// ---------------------------------------------------------------------------------------------
// Runs against the reference.

TEST(MossRun, FeaturesEncoderAdaptorLogitsAndGreedyTextMatchTheReference) {
  struct Case {
    const char* model;
    const char* golden;
    const char* input;
    int status;
  };
  const Case cases[] = {
      {"micro-f32.gguf", "micro-f32-speech", "speech", TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f32.gguf", "micro-f32-short", "short", TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f16.gguf", "micro-f16-speech", "speech", TRANSCRIBE_ERR_TRUNCATED},
      {"micro-stops.gguf", "micro-stops-speech", "speech", 0},
      {"micro-stops.gguf", "micro-stops-short", "short", TRANSCRIBE_ERR_TRUNCATED},
      {"micro-first.gguf", "micro-first-speech", "speech", 0},
      {"micro-first.gguf", "micro-first-short", "short", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0) << log.all();
    const std::vector<float> audio = input(c.input);
    ASSERT_FALSE(audio.empty());
    const nlohmann::json j = golden(c.golden);
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), c.status)
        << log.all();
    const std::string stem = fixture(c.golden);
    // The session keeps the features of the last chunk.
    EXPECT_LT(rel_diff(l.s().mel, read_f32(stem + ".mel.f32")), 1e-3);
    EXPECT_LT(rel_diff(encoder_output(l, read_f32(stem + ".mel0.f32"), true), read_f32(stem + ".enc.f32")),
              1e-3);
    EXPECT_LT(rel_diff(l.s().audio_embd, read_f32(stem + ".adaptor.f32")), 1e-3);
    EXPECT_EQ(static_cast<int>(l.s().audio_embd.size()) / 96, j["t_enc"].get<int>());
    EXPECT_LT(rel_diff(prefill_logits(l), read_f32(stem + ".logits.f32")), 1e-3);
    // No tag among these tokens: the text is the raw text, in one segment over the whole input.
    const std::string raw = j["raw_text"].get<std::string>();
    EXPECT_EQ(std::string(transcribe_raw_text(l.session)), raw);
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), raw);
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, j["duration_ms"].get<int64_t>());
    EXPECT_TRUE(l.s().speaker_segments.empty());
    EXPECT_EQ(l.s().timestamp_kind, 0);
    if (c.status == TRANSCRIBE_ERR_TRUNCATED) {
      EXPECT_NE(log.all().find("moss run: output truncated at 256 tokens"), std::string::npos);
    }
  }
}

TEST(MossRun, ChunksKeepOnlyTheFramesOfTheirRealSamples) {
  // Chunks of 32000 samples, 1280 samples to an audio embedding. The adaptor works row by row, so
  // the rows of a first chunk are the reference's rows of the same samples whatever follows.
  const std::vector<float> speech = input("speech");
  const std::vector<float> want = read_f32(fixture("micro-stops-speech.adaptor.f32"));
  const size_t H = 96;
  struct Case {
    int samples;
    int t_enc;
  };
  for (const Case& c : {Case{32000, 25}, Case{32001, 26}, Case{1281, 2}, Case{52593, 42}}) {
    SCOPED_TRACE(c.samples);
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    std::vector<float> audio(speech.begin(), speech.begin() + std::min<size_t>(speech.size(), c.samples));
    audio.resize(static_cast<size_t>(c.samples), 0.0f);
    const transcribe_run_params rp = run_params();
    const int rc = transcribe_run(l.session, audio.data(), c.samples, &rp);
    EXPECT_TRUE(rc == 0 || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
    ASSERT_EQ(l.s().audio_embd.size(), static_cast<size_t>(c.t_enc) * H);
    const size_t rows = std::min<size_t>(static_cast<size_t>(c.t_enc), 25);
    if (c.samples >= 32000) {
      const std::vector<float> got(l.s().audio_embd.begin(), l.s().audio_embd.begin() + rows * H);
      EXPECT_LT(rel_diff(got, std::vector<float>(want.begin(), want.begin() + rows * H)), 1e-3);
    }
  }
}

TEST(MossRun, SoftmaxEncoderAttentionGivesTheFlashResult) {
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l), 0);
  l.s().encoder_use_flash = false;
  l.s().decoder_use_flash = false;
  const std::vector<float> speech = input("speech");
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  EXPECT_LT(rel_diff(l.s().audio_embd, read_f32(fixture("micro-stops-speech.adaptor.f32"))), 1e-3);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)),
            golden("micro-stops-speech")["raw_text"].get<std::string>());
}

TEST(MossRun, SpeakerTurnsAreParsedIntoTheResult) {
  const nlohmann::json j = golden("micro-turns-speech");
  const nlohmann::json& turns = j["turns"];
  const std::vector<float> speech = input("speech");
  struct Case {
    uint32_t timestamps;
    uint32_t diarize;
  };
  for (const Case& c : {Case{1, 2}, Case{1, 0}, Case{0, 2}}) {
    SCOPED_TRACE(std::to_string(c.timestamps) + "/" + std::to_string(c.diarize));
    Loaded l;
    ASSERT_EQ(load("micro-turns.gguf", l), 0);
    const transcribe_run_params rp = run_params(c.timestamps, c.diarize);
    ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
    EXPECT_EQ(l.s().raw_text, j["raw_text"].get<std::string>());
    EXPECT_EQ(l.s().text, turns["text"].get<std::string>());
    EXPECT_EQ(l.s().timestamp_kind, c.timestamps != 0 ? 2 : 0);
    const auto& want = turns["segments"];
    ASSERT_EQ(l.s().segments.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const transcribe::SegmentResult& s = l.s().segments[i];
      EXPECT_EQ(s.text, want[i][0].get<std::string>());
      EXPECT_EQ(s.t0_ms, c.timestamps != 0 ? want[i][1].get<int64_t>() : 0);
      EXPECT_EQ(s.t1_ms, c.timestamps != 0 ? want[i][2].get<int64_t>() : 0);
      EXPECT_EQ(s.speaker, c.diarize == 2 ? want[i][3].get<int32_t>() : 0);
    }
    const auto& speakers = turns["speakers"];
    ASSERT_EQ(l.s().speaker_segments.size(), c.diarize == 2 ? speakers.size() : 0u);
    for (size_t i = 0; i < l.s().speaker_segments.size(); ++i) {
      const transcribe::SpeakerSegmentResult& s = l.s().speaker_segments[i];
      EXPECT_EQ(s.t0_ms, c.timestamps != 0 ? speakers[i][0].get<int64_t>() : 0);
      EXPECT_EQ(s.t1_ms, c.timestamps != 0 ? speakers[i][1].get<int64_t>() : 0);
      EXPECT_EQ(s.speaker, speakers[i][2].get<int32_t>());
      EXPECT_TRUE(std::isnan(s.confidence));
    }
  }
  // An end token first: an empty transcript is one empty segment over the whole input.
  Loaded l;
  ASSERT_EQ(load("micro-first.gguf", l), 0);
  const transcribe_run_params rp = run_params(1, 2);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  ASSERT_EQ(l.s().segments.size(), 1u);
  EXPECT_EQ(l.s().segments[0].text, "");
  EXPECT_EQ(l.s().segments[0].t1_ms, golden("micro-first-speech")["duration_ms"].get<int64_t>());
  EXPECT_TRUE(l.s().speaker_segments.empty());
}

TEST(MossRun, ContextLimitEncoderPositionsAndAbort) {
  const std::vector<float> speech = input("speech");
  const std::string want = golden("micro-stops-speech")["raw_text"].get<std::string>();
  const transcribe_run_params rp = run_params();
  {
    // The prompt has 54 positions: 54 + 256 fit a 310-token context, not a 309-token one, and a
    // context above the trained 2048 positions is held to them.
    LogCapture log;
    for (int n_ctx : {310, 309, 4096}) {
      SCOPED_TRACE(n_ctx);
      Loaded l;
      ASSERT_EQ(load("micro-stops.gguf", l, n_ctx), 0);
      const int rc = transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp);
      EXPECT_EQ(rc, n_ctx == 309 ? TRANSCRIBE_ERR_AUDIO_TOO_LONG : 0);
      if (rc == 0) {
        EXPECT_EQ(std::string(transcribe_raw_text(l.session)), want);
      }
      if (n_ctx == 4096) {
        EXPECT_EQ(l.s().kv.capacity, 2048);
      }
    }
    EXPECT_NE(log.all().find(
                  "moss run: input too long \xE2\x80\x94 54 prompt + 256 generation exceed the 309-token "
                  "context."),
              std::string::npos)
        << log.all();
  }
  {
    // 100 encoder frames per 2 s chunk, 99 positions.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-few_positions.gguf", l), 0);
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
              TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_NE(log.all().find("moss encoder: T_enc=100 exceeds max_source_positions=99"), std::string::npos);
    EXPECT_FALSE(l.s().has_result);
  }
  {
    // Asked before encoding and after every step: a yes at the third call stops after two tokens
    // beyond the first; the session runs on afterwards.
    struct Counter {
      int calls = 0;
      int stop_at = 0;
    } counter{0, 3};
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    ASSERT_EQ(transcribe_session_set_abort_callback(
                  l.session,
                  [](void* p) {
                    auto* c = static_cast<Counter*>(p);
                    return ++c->calls >= c->stop_at ? 1 : 0;
                  },
                  &counter),
              0);
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
              TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(counter.calls, 3);
    counter.stop_at = 1000;
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
    EXPECT_EQ(std::string(transcribe_raw_text(l.session)), want);
  }
}

TEST(MossRun, ChunkedPrefillMatchesTheWholePrompt) {
  const std::vector<float> speech = input("speech");
  const transcribe_run_params rp = run_params();
  {
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "16");
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
    EXPECT_EQ(std::string(transcribe_raw_text(l.session)),
              golden("micro-stops-speech")["raw_text"].get<std::string>());
  }
  // The prompt of 54 positions in chunks of 53 and 1: the second chunk sees all 54 cache rows.
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l), 0);
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  const ms::MossModel& m = l.m();
  ms::MossSession& s = l.s();
  std::vector<int32_t> ids, audio;
  ms::build_prompt(m.hparams, static_cast<int>(s.audio_embd.size()) / m.hparams.hidden_size, ids, audio);
  ASSERT_EQ(ids.size(), 54u);
  std::vector<float> dense, keep, logits;
  ms::splice_audio(m.hparams.hidden_size, 54, s.audio_embd, audio, dense, keep);
  ggml_backend_buffer_clear(s.kv.buffer, 0);
  LogCapture log;
  ASSERT_EQ(ms::prefill_chunked(s, m, ids, dense, keep, 53, logits), 0);
  EXPECT_NE(log.all().find("moss prefill: 54 tokens in 2 chunks of 53"), std::string::npos);
  EXPECT_EQ(s.kv.n_kv_used, 54);
  EXPECT_LT(rel_diff(logits, read_f32(fixture("micro-stops-speech.logits.f32"))), 1e-3);
}

TEST(MossRun, ProfilingLogsStageAndPerOpTimesAndKeepsTheTranscript) {
  const std::vector<float> speech = input("speech");
  const std::string want = golden("micro-stops-speech")["raw_text"].get<std::string>();
  Loaded l;
  ASSERT_EQ(load("micro-stops.gguf", l), 0);
  {
    ScopedEnv perf("TRANSCRIBE_PERF_DEBUG", "1");
    LogCapture log;
    const float* samples[2] = {speech.data(), speech.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(speech.size())};
    l.s().decoder_use_flash = false;  // one run after the other on the same scheduler
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, run_params()), 0);
    for (const transcribe::BatchResult& r : l.s().batch_results) EXPECT_EQ(r.raw_text, want);
    const std::string text = log.all();
    for (const char* line :
         {"[profile] === MOSS run: mel=", "[profile] decode: prefill=", "T_prompt=54  T_enc=42",
          "[profile] step compute total=", "[profile] step overhead: input_set total=",
          "[profile] ENCODE per-op wall (node-by-node) total=",
          "[profile] DECODE per-op wall (node-by-node) total=", "[profile]   MUL_MAT"})
      EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  }
  // Without the switch the scheduler calls no profile of an earlier run.
  const transcribe_run_params rp = run_params();
  ASSERT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
  EXPECT_EQ(std::string(transcribe_raw_text(l.session)), want);
}

// ---------------------------------------------------------------------------------------------
// Batched runs.

TEST(MossBatch, BatchedAndSerialPathsGiveTheSingleRunResults) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_speech = golden("micro-stops-speech")["raw_text"].get<std::string>();
  const std::string want_short = golden("micro-stops-short")["raw_text"].get<std::string>();
  const nlohmann::json turns = golden("micro-turns-speech")["turns"];
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    l.s().decoder_use_flash = batched;
    const float* samples[3] = {speech.data(), nullptr, shortin.data()};
    const int counts[3] = {static_cast<int>(speech.size()), 0, static_cast<int>(shortin.size())};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 3, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].raw_text, want_speech);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_TRUE(r[1].segments.empty());
    // The short input runs to its budget: status 18 with its text, and the session says so.
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[2].raw_text, want_short);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].t1_ms, 1000);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_EQ(l.s().kv_batched.k != nullptr, batched);

    // Speaker turns come through the batch as through a single run.
    Loaded t;
    ASSERT_EQ(load("micro-turns.gguf", t), 0);
    t.s().decoder_use_flash = batched;
    const float* two[2] = {speech.data(), speech.data()};
    const int two_counts[2] = {counts[0], counts[0]};
    ASSERT_EQ(ms::run_batch(t.session, two, two_counts, 2, run_params(1, 2)), 0);
    ASSERT_EQ(t.s().batch_results.size(), 2u);
    for (const transcribe::BatchResult& b : t.s().batch_results) {
      EXPECT_EQ(b.status, 0);
      EXPECT_EQ(b.text, turns["text"].get<std::string>());
      EXPECT_EQ(b.timestamp_kind, 2);
      ASSERT_EQ(b.segments.size(), turns["segments"].size());
      EXPECT_EQ(b.speaker_segments.size(), turns["speakers"].size());
      EXPECT_EQ(b.segments.back().t1_ms, turns["segments"].back()[2].get<int64_t>());
    }
  }
}

TEST(MossBatch, TooLongFailedAndLongPromptUtterancesAndCacheReuse) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_short = golden("micro-stops-short")["raw_text"].get<std::string>();
  const transcribe_run_params rp = run_params();
  {
    // 54 + 256 positions for the speech do not fit 300; 23 + 256 for the short input do.
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, 300), 0);
    const float* samples[3] = {shortin.data(), speech.data(), shortin.data()};
    const int counts[3] = {static_cast<int>(shortin.size()), static_cast<int>(speech.size()),
                           static_cast<int>(shortin.size())};
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 3, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_EQ(r[0].raw_text, want_short);
    EXPECT_EQ(r[2].raw_text, want_short);
  }
  {
    // Every utterance fails to encode: status-only results and no batched cache.
    Loaded l;
    ASSERT_EQ(load("micro-few_positions.gguf", l), 0);
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const transcribe::BatchResult& b : l.s().batch_results)
      EXPECT_EQ(b.status, TRANSCRIBE_ERR_GGUF_LOAD);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
  }
  {
    // A prompt longer than the prefill chunk sends the whole batch through the single run.
    ScopedEnv chunk("TRANSCRIBE_PREFILL_CHUNK", "40");
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    const float* samples[2] = {shortin.data(), speech.data()};
    const int counts[2] = {static_cast<int>(shortin.size()), static_cast<int>(speech.size())};
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), 0);
    EXPECT_NE(log.all().find("moss run_batch: utterance 1 needs 54 prompt tokens (> 40)"), std::string::npos);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[1].raw_text, golden("micro-stops-speech")["raw_text"].get<std::string>());
  }
  {
    // A batch of one is the single run; an abort while the batch decodes leaves no results.
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    const float* one[1] = {speech.data()};
    const int one_count[1] = {static_cast<int>(speech.size())};
    ASSERT_EQ(ms::run_batch(l.session, one, one_count, 1, rp), 0);
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].raw_text, golden("micro-stops-speech")["raw_text"].get<std::string>());
    l.s().batch_results.clear();
    int calls = 0;
    ASSERT_EQ(transcribe_session_set_abort_callback(
                  l.session, [](void* p) { return ++*static_cast<int*>(p) >= 4 ? 1 : 0; }, &calls),
              0);
    const float* two[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    EXPECT_EQ(ms::run_batch(l.session, two, counts, 2, rp), TRANSCRIBE_ERR_ABORTED);
    EXPECT_EQ(calls, 4);  // before each encoding, then before each step
    EXPECT_TRUE(l.s().aborted);
    EXPECT_TRUE(l.s().batch_results.empty());
  }
  {
    // The batched cache stays for a batch of the same size and capacity.
    Loaded l;
    ASSERT_EQ(load("micro-f32.gguf", l), 0);
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[0].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(l.s().batch_results[0].raw_text, golden("micro-f32-speech")["raw_text"].get<std::string>());
    const ggml_backend_buffer* first = l.s().kv_batched.buffer;
    l.s().batch_results.clear();
    ASSERT_EQ(ms::run_batch(l.session, samples, counts, 2, rp), 0);
    EXPECT_EQ(l.s().kv_batched.buffer, first);
    const float* three[3] = {speech.data(), shortin.data(), shortin.data()};
    const int counts3[3] = {counts[0], counts[1], counts[1]};
    ASSERT_EQ(ms::run_batch(l.session, three, counts3, 3, rp), 0);
    EXPECT_EQ(l.s().kv_batched_n, 3);
  }
}

}  // namespace
