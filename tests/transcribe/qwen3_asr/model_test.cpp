// The Qwen3-ASR family against the PyTorch reference in tools/qwen3_asr: model files written by the
// tool at a small geometry (F32 and F16), the reference's log-mel features, encoder output and
// first-step logits for the same samples, and the greedy text of whole runs (ending on the end
// token, at the first token, or at the generation budget). Also the loader's refusals, the prompt,
// the language hint and the cut at the transcript marker, and both paths of the batched run.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../family_suite.h"
#include "qwen3_asr.h"

namespace qa = transcribe::qwen3_asr;

namespace {

using namespace transcribe_test::suite;

struct Loaded : transcribe_test::LoadedAs<qa::QwenAsrModel, qa::QwenAsrSession> {};

std::string fixture(const std::string& name) {
  return transcribe_test::family_fixture("qwen3_asr", name);
}

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0) {
  return transcribe_test::load(fixture(name), l, {.n_ctx = n_ctx});
}

// The prefill logits of the plain prompt over the session's last encoder output.
std::vector<float> prefill_logits(Loaded& l) {
  qa::QwenAsrSession& s = l.s();
  const qa::QwenAsrModel& m = l.m();
  const int n = static_cast<int>(s.enc_out.size()) / m.hparams.enc_output_dim;
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio;
  qa::build_prompt(m.hparams, m.chat_ids, n, nullptr, prompt, audio);
  const int T = static_cast<int>(prompt.size());
  std::vector<float> out;
  if (!qa::reset_compute_ctx(s, 16)) return out;
  qa::PrefillGraph g = qa::build_prefill_graph(s.compute_ctx, m.weights, m.hparams, s.kv, T, n, 9, T - 9 - n,
                                               qa::kPrefillFlash | qa::kPrefillLastOnly);
  if (g.graph == nullptr) return out;
  out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.logits, [&] {
    transcribe_test::upload_prompt(g.input_ids, prompt, g.positions, g.attn_mask);
    ggml_backend_tensor_set(g.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  });
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(m.hparams.vocab_size));
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(Qwen3AsrLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;  // part of the refusal, empty when the file loads
  };
  const Case cases[] = {
      {"swish", 0, ""},
      {"sections_other", 0, ""},
      {"optional_present", 0, ""},
      {"act_gelu", 4, "qwen3_asr: unsupported decoder hidden_act \"gelu\" (only silu/swish)"},
      {"enc_relu", 4, "qwen3_asr: unsupported encoder activation \"relu\" (only gelu)"},
      {"sections_sum", 4, "qwen3_asr: mrope_section t+h+w (12) != head_dim/2 (8)"},
      {"not_interleaved", 4, "dec_rope_mrope_interleaved=false is not supported"},
      {"untied", 4, "decoder.tie_word_embeddings=false is not supported"},
      {"raw_frontend", 4, "qwen3_asr: unsupported frontend type \"raw\""},
      {"n_samples_string", 4, "qwen3_asr: \"stt.frontend.n_samples\" has wrong type"},
      {"vocab_plus_one", 4, "qwen3_asr: tokenizer vocab (512) != decoder vocab_size (513)"},
      {"no_im_end", 4, "qwen3_asr: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"no_eos", 4, "qwen3_asr: GGUF tokenizer has no eos_token_id"},
      {"kv_heads_3", 4, "qwen3_asr: n_heads (4) not divisible by n_kv_heads (3)"},
      {"output_dim", 4, "qwen3_asr: enc_output_dim (32) != dec_hidden (64)"},
      {"mels_mismatch", 4, "qwen3_asr: frontend num_mels (40) != encoder num_mel_bins (32)"},
      {"audio_id_range", 4, "must be below vocab_size (512)"},
      {"missing_key", 4, "stt.qwen3_asr.decoder.head_dim"},
      {"layers_int32", 4, "stt.qwen3_asr.encoder.n_layers"},
      {"missing_tensor", 4, "qwen3_asr: missing tensor \"dec.output_norm.weight\""},
      {"bad_shape", 4, "enc.conv_out.weight"},
      {"norm_f16", 4, "enc.ln_post.weight"},
      {"gate_up_types", 4, "qwen3_asr: ffn gate/up dtype mismatch at layer 0"},
      {"embd_short", 4, "qwen3_asr: dec.token_embd.weight ne[1]=511, expected 512"},
      {"huge_layers", 4, "dec.blocks.2."},
      {"no_tensors", 4, "qwen3_asr: missing tensor \"enc.conv.0.weight\""},
      {"window_zero", 4, "n_window must be positive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.status,
        c.message);
  }
}

TEST(Qwen3AsrLoad, CapabilitiesVariantAndChatTokens) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
  EXPECT_EQ(caps.sample_rate, 16000u);
  EXPECT_FALSE(caps.translate);
  // (2048 - 304) positions of 8 frames of 10 ms.
  EXPECT_EQ(caps.max_audio_ms, int64_t{2048 - 304} * 160 * 8000 / 16000);
  EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
  EXPECT_STREQ(transcribe_model_variant_string(l.model), "qwen3-asr-test");
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "qwen3_asr");
  const qa::ChatTokenIds& c = l.m().chat_ids;
  EXPECT_EQ(l.m().tok.token_text(c.im_start), "<|im_start|>");
  EXPECT_EQ(l.m().tok.token_text(c.newline), "\xC4\x8A");
  EXPECT_EQ(l.m().tok.token_text(c.assistant), "assistant");
  EXPECT_FALSE(l.m().chat_template.empty());
  EXPECT_TRUE(l.s().dec_flash);
  EXPECT_FALSE(l.s().enc_flash);
  EXPECT_EQ(l.s().kv.capacity, 2048);

  Loaded e;
  ASSERT_EQ(load("micro-empty_variant.gguf", e), 0);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "qwen3-asr");
}

// ---------------------------------------------------------------------------------------------
// Host tables, prompt and text.

TEST(Qwen3AsrTables, ChunkGeometry) {
  struct Case {
    int frames, window, chunks, last_frames, per_chunk, last_tokens, padded, valid, unchunked;
  };
  const Case cases[] = {
      {100, 50, 1, 100, 13, 13, 13, 13, 13}, {250, 50, 3, 50, 13, 7, 39, 33, 32},
      {1, 50, 1, 1, 13, 1, 13, 1, 1},        {0, 50, 0, 0, 0, 0, 0, 0, 0},
      {100, 0, 0, 0, 0, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frames);
    const qa::ChunkGeometry g = qa::chunk_geometry(c.frames, c.window);
    EXPECT_EQ(g.n_chunks, c.chunks);
    EXPECT_EQ(g.last_chunk_frames, c.last_frames);
    EXPECT_EQ(g.tokens_per_chunk, c.per_chunk);
    EXPECT_EQ(g.last_chunk_tokens, c.last_tokens);
    EXPECT_EQ(g.padded_tokens, c.padded);
    EXPECT_EQ(g.valid_tokens, c.valid);
    EXPECT_EQ(g.unchunked_tokens, c.unchunked);
  }
  std::vector<float> t;
  qa::sinusoid_table(7, 3, t);
  ASSERT_EQ(t.size(), 21u);
  for (float v : t) EXPECT_EQ(v, 0.0f);
  qa::sinusoid_table(4, 2, t);
  EXPECT_FLOAT_EQ(t[2], 1.0f);  // cos(0)
  EXPECT_NEAR(t[4], std::sin(1.0), 1e-6);
  EXPECT_NEAR(t[5], std::sin(1e-4), 1e-7);  // w_1 = 10000^-1
}

TEST(Qwen3AsrText, CutAtTheMarkerAndTheLanguageHeader) {
  struct Case {
    const char* raw;
    bool hinted;
    const char* text;
    const char* language;
  };
  const Case cases[] = {
      {"language German<asr_text>Guten Tag.", false, "Guten Tag.", "de"},
      {"language Klingon<asr_text>Qapla'", false, "Qapla'", ""},
      {"no marker here", false, "no marker here", ""},
      {"language German \n<asr_text> x", false, " x", "de"},
      {"language German\r<asr_text>x", false, "x", ""},
      {"language German<asr_text>x", true, "x", ""},
      {"<asr_text>language German", false, "language German", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::string lang = "stale";
    EXPECT_EQ(qa::split_asr_output(c.raw, c.hinted, lang), c.text);
    EXPECT_EQ(lang, c.language);
  }
}

TEST(Qwen3AsrText, PromptLayoutAndLanguageHint) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const qa::QwenAsrModel& m = l.m();
  std::vector<int32_t> hint;
  EXPECT_EQ(qa::language_hint_tokens(m.tok, "EN", hint), TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_EQ(qa::language_hint_tokens(m.tok, "", hint), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  ASSERT_EQ(qa::language_hint_tokens(m.tok, "en", hint), 0);
  EXPECT_EQ(hint, (std::vector<int32_t>{m.tok.token_id("language"),
                                        m.tok.token_id("\xC4\xA0"
                                                       "English"),
                                        m.tok.token_id("<asr_text>")}));
  std::vector<int32_t> p;
  std::vector<int64_t> audio;
  qa::build_prompt(m.hparams, m.chat_ids, 3, &hint, p, audio);
  ASSERT_EQ(p.size(), 15u + 3u + hint.size());
  EXPECT_EQ(p[8], m.hparams.audio_start_token_id);
  EXPECT_EQ(audio, (std::vector<int64_t>{9, 10, 11}));
  EXPECT_EQ(p[12], m.hparams.audio_end_token_id);
  EXPECT_EQ(p[16], m.chat_ids.assistant);
  EXPECT_EQ(p[18], hint[0]);
}

// ---------------------------------------------------------------------------------------------
// Runs against the reference.

TEST(Qwen3AsrRun, FeaturesEncoderLogitsAndGreedyTextMatchTheReference) {
  struct Case {
    const char* model;
    const char* golden;
    const char* input;
    const char* language;
    int status;
  };
  const Case cases[] = {
      {"micro-f32.gguf", "micro-f32-speech", "speech", nullptr, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f32.gguf", "micro-f32-short", "short", nullptr, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f16.gguf", "micro-f16-speech", "speech", nullptr, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-stops.gguf", "micro-stops-speech", "speech", nullptr, 0},
      {"micro-stops.gguf", "micro-stops-short", "short", nullptr, 0},
      {"micro-first.gguf", "micro-first-speech", "speech", nullptr, 0},
      {"micro-stops.gguf", "micro-stops-speech-en", "speech", "en", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0) << log.all();
    const std::vector<float> audio = input(c.input);
    ASSERT_FALSE(audio.empty());
    const transcribe_run_params rp = run_params(c.language);
    EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), c.status);
    const std::string json = read_text(fixture(std::string(c.golden) + ".json"));
    EXPECT_LT(rel_diff(l.s().mel, read_f32(fixture(std::string(c.golden) + ".mel.f32"))), 1e-3);
    EXPECT_LT(rel_diff(l.s().enc_out, read_f32(fixture(std::string(c.golden) + ".enc.f32"))), 1e-3);
    EXPECT_EQ(static_cast<int>(l.s().enc_out.size()) / 64, json_int(json, "n_audio"));
    const std::string raw = json_string(json, "raw_text");
    EXPECT_EQ(std::string(transcribe_raw_text(l.session)), raw);
    // Without a hint the tokens carry no marker, so the text is the raw text.
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), raw);
    EXPECT_STREQ(transcribe_detected_language(l.session), "");
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(audio.size()) * 1000 / 16000);
    if (c.language == nullptr) {
      EXPECT_LT(rel_diff(prefill_logits(l), read_f32(fixture(std::string(c.golden) + ".logits.f32"))), 1e-3);
    }
  }
}

TEST(Qwen3AsrRun, BudgetContextAndAbort) {
  const std::vector<float> speech = input("speech");
  {
    // 43 audio + 15 prompt tokens need 314 positions.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, 300), 0);
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
              TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_NE(log.all().find("43 audio + 15 prompt tokens leave no room for output within the 300-token "
                             "context (need 314)"),
              std::string::npos)
        << log.all();
  }
  {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-f32.gguf", l), 0);
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
              TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_NE(log.all().find("qwen3_asr run: output truncated at 256 tokens"), std::string::npos);
  }
  {
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    ASSERT_EQ(transcribe_session_set_abort_callback(
                  l.session, [](void*) { return 1; }, nullptr),
              0);
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
              TRANSCRIBE_ERR_ABORTED);
  }
}

// ---------------------------------------------------------------------------------------------
// Batched runs.

TEST(Qwen3AsrBatch, BatchedAndSerialPathsGiveTheSingleRunResults) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_speech = json_string(read_text(fixture("micro-stops-speech.json")), "raw_text");
  const std::string want_short = json_string(read_text(fixture("micro-stops-short.json")), "raw_text");
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    l.s().dec_flash = batched;
    const float* samples[3] = {speech.data(), nullptr, shortin.data()};
    const int counts[3] = {static_cast<int>(speech.size()), 0, static_cast<int>(shortin.size())};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(qa::run_batch(l.session, samples, counts, 3, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].raw_text, want_speech);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(r[2].raw_text, want_short);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().kv_batched.k != nullptr, batched);
  }
}

TEST(Qwen3AsrBatch, TooLongUtteranceTruncationAndCacheReuse) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_short = json_string(read_text(fixture("micro-stops-short.json")), "raw_text");
  {
    // 314 positions for the speech, 284 for the short input.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, 300), 0);
    const float* samples[3] = {shortin.data(), speech.data(), shortin.data()};
    const int counts[3] = {static_cast<int>(shortin.size()), static_cast<int>(speech.size()),
                           static_cast<int>(shortin.size())};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(qa::run_batch(l.session, samples, counts, 3, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(r[0].raw_text, want_short);
    EXPECT_EQ(r[2].raw_text, want_short);
    EXPECT_NE(log.all().find("qwen3_asr run_batch: utterance 1 input too long"), std::string::npos);
    EXPECT_EQ(qa::run_batch(l.session, samples, counts, 3, run_params("xx")),
              TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  }
  for (bool batched : {false, true}) {
    // Cut by the budget, both paths keep the text with status 18.
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-f32.gguf", l), 0);
    l.s().dec_flash = batched;
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(qa::run_batch(l.session, samples, counts, 2, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[0].raw_text, json_string(read_text(fixture("micro-f32-speech.json")), "raw_text"));
    EXPECT_EQ(r[1].raw_text, json_string(read_text(fixture("micro-f32-short.json")), "raw_text"));
    if (!batched) continue;
    const ggml_backend_buffer* first = l.s().kv_batched.buffer;
    l.s().batch_results.clear();
    ASSERT_EQ(qa::run_batch(l.session, samples, counts, 2, rp), 0);
    EXPECT_EQ(l.s().kv_batched.buffer, first);
    const float* three[3] = {speech.data(), shortin.data(), shortin.data()};
    const int counts3[3] = {counts[0], counts[1], counts[1]};
    ASSERT_EQ(qa::run_batch(l.session, three, counts3, 3, rp), 0);
    EXPECT_EQ(l.s().kv_batched_n, 3);
  }
}

}  // namespace
