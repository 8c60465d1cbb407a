// The Fun-ASR-Nano family against the PyTorch reference in tools/funasr_nano: model files written by
// the tool at a small geometry (F32 and F16), the reference's stacked features, encoder and adaptor
// outputs, prompt ids and first-step logits for the same samples, and the greedy text of whole runs
// (ending on the end token, at the first token, or at the generation budget). Also the loader's
// refusals, the prompt and its language text, the context limit, and both paths of the batched run.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "funasr_nano.h"

namespace fn = transcribe::funasr_nano;

namespace {

using transcribe_test::json_ints;
using transcribe_test::json_string;
using transcribe_test::LogCapture;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/funasr_nano_fixtures/" + name;
}

struct Loaded : transcribe_test::LoadedAs<fn::FunAsrNanoModel, fn::FunAsrNanoSession> {};

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0) {
  return transcribe_test::load(fixture(name), l, {.n_ctx = n_ctx});
}

transcribe_run_params run_params(const char* language = nullptr, uint32_t itn = 0) {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = language;
  rp.itn = itn;
  return rp;
}

int json_int(const std::string& json, const std::string& key) {
  const size_t k = json.find("\"" + key + "\": ");
  return k == std::string::npos ? -1 : std::stoi(json.substr(k + key.size() + 4));
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

// The prefill logits of a prompt over the session's last adaptor output.
std::vector<float> prefill_logits(Loaded& l, const std::vector<int32_t>& prompt, int prefix_len, int n_audio,
                                  fn::PrefillFlags flags) {
  fn::FunAsrNanoSession& s = l.s();
  const fn::FunAsrNanoModel& m = l.m();
  const int T = static_cast<int>(prompt.size());
  std::vector<float> out;
  if (fn::new_compute_ctx(s, 16) != 0) return out;
  fn::PrefillGraph g = fn::build_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, T, n_audio, prefix_len,
                                         T - prefix_len - n_audio, flags);
  if (g.graph == nullptr) return out;
  out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.logits, [&] {
    transcribe_test::upload_prompt(g.input_ids, prompt, g.positions, g.mask);
    if (n_audio > 0)
      ggml_backend_tensor_set(
          g.audio_in, s.adaptor_out.data(), 0,
          static_cast<size_t>(n_audio) * static_cast<size_t>(m.hparams.ad_llm_dim) * sizeof(float));
  });
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(m.hparams.dec_vocab_size));
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(FunAsrNanoLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;  // part of the refusal, empty when the file loads
  };
  const Case cases[] = {
      {"swish", 0, ""},
      {"tp_zero", 0, ""},
      {"embd_q8", 0, ""},
      {"one_block", 4, "funasr_nano: encoder hparams invalid (n_blocks=1 tp_blocks=2 d_model=64"},
      {"kernel_even", 4, "kernel=10 \xE2\x80\x94 kernel must be positive and odd)"},
      {"d_input", 4, "funasr_nano: encoder d_input (281) must equal num_mels (40) \xC3\x97 lfr_m (7) = 280"},
      {"attention_type", 4, "funasr_nano: unsupported encoder attention type \"self\""},
      {"ad_heads", 4, "funasr_nano: adaptor llm_dim (64) != n_heads (3) * d_head (16)"},
      {"ad_gelu", 4, "funasr_nano: unsupported adaptor activation \"gelu\" (only \"relu\" is implemented)"},
      {"kv_heads_3", 4, "funasr_nano: dec n_heads (4) not divisible by n_kv_heads (3)"},
      {"act_gelu", 4, "funasr_nano: unsupported decoder activation \"gelu\""},
      {"untied", 4, "funasr_nano: decoder.tie_word_embeddings=false is not supported"},
      {"llm_dim", 4, "funasr_nano: adaptor.llm_dim (32) != decoder.hidden_size (64)"},
      {"fe_type", 4, "funasr_nano: unsupported frontend type \"raw\""},
      {"fe_window", 4, "funasr_nano: unsupported frontend window \"hann\""},
      {"fe_normalize", 4, "funasr_nano: unsupported frontend normalize \"per_utterance\""},
      {"fbank_style", 4, "funasr_nano: unsupported fbank_style \"kaldi\""},
      {"encoder_dim", 4, "funasr_nano: adaptor.encoder_dim (32) != encoder.d_model (64)"},
      {"apply_cmvn", 4,
       "funasr_nano: stt.frontend.apply_cmvn is set but the file carries no CMVN statistics"},
      {"hop_zero", 4, "funasr_nano: frontend sizes must be positive"},
      {"no_newline", 4, "funasr_nano: chat-template piece \"\xC4\x8A\" not in tokenizer"},
      {"no_eos", 4, "funasr_nano: GGUF tokenizer has no eos_token_id"},
      {"vocab_plus_one", 4, "funasr_nano: tokenizer vocab (512) != decoder vocab_size (513)"},
      {"missing_key", 4,
       "funasr_nano: required KV \"stt.funasr_nano.decoder.head_dim\" missing or wrong type"},
      {"blocks_int32", 4, "\"stt.funasr_nano.encoder.n_blocks\""},
      {"cmvn_string", 4, "funasr_nano: optional KV \"stt.frontend.apply_cmvn\" has wrong type"},
      {"missing_tensor", 4, "funasr_nano: missing tensor \"dec.output_norm.weight\""},
      {"bad_shape", 4, "enc.encoders.0.attn.qkv.weight"},
      {"norm_f16", 4, "enc.after_norm.weight"},
      {"fsmn_q8", 4, "enc.encoders.0.attn.fsmn.weight"},
      {"gate_up_types", 4, "funasr_nano: ffn gate/up dtype mismatch at layer 0"},
      {"embd_short", 4, "funasr_nano: dec.token_embd.weight ne[1]=511, expected 512"},
      {"huge_layers", 4, "dec.layers.2."},
      {"no_tensors", 4, "funasr_nano: missing tensor \"enc.encoders0.0.norm_attn.weight\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("micro-") + c.mutation + ".gguf", l); }, c.status,
        c.message);
  }
}

TEST(FunAsrNanoLoad, CapabilitiesVariantAndTheModelRecord) {
  struct Case {
    const char* file;
    const char* variant;
    int64_t max_audio_ms;
  };
  // (2048 - 304) positions, one a stacked frame of 6 hops of 10 ms; 304 positions leave none.
  const Case cases[] = {
      {"micro-f32.gguf", "funasr-nano-test", int64_t{2048 - 304} * 160 * 6 * 1000 / 16000},
      {"micro-empty_variant.gguf", "fun-asr-nano-2512", int64_t{2048 - 304} * 160 * 6 * 1000 / 16000},
      {"micro-max_pos_304.gguf", "funasr-nano-test", 0},
      {"micro-max_pos_305.gguf", "funasr-nano-test", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Loaded l;
    ASSERT_EQ(load(c.file, l), 0);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), 0);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.timestamp_kind, 0u);
    EXPECT_EQ(caps.max_audio_ms, c.max_audio_ms);
    EXPECT_STREQ(transcribe_model_variant_string(l.model), c.variant);
  }
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "funasr_nano");
  EXPECT_EQ(transcribe_model_supports(l.model, 3), 1);
  EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_ITN), 1);
  EXPECT_EQ(transcribe_model_supports(l.model, TRANSCRIBE_FEATURE_PNC), 0);
  const fn::FunAsrNanoModel& m = l.m();
  EXPECT_EQ(m.tok.token_text(m.ids.im_start), "<|im_start|>");
  EXPECT_EQ(m.tok.token_text(m.ids.newline), "\xC4\x8A");
  EXPECT_EQ(m.tok.token_text(m.ids.assistant), "assistant");
  EXPECT_FALSE(m.chat_template.empty());
  EXPECT_EQ(m.weights.encoders.size(), 2u);
  EXPECT_EQ(m.weights.tp_encoders.size(), 2u);
  ASSERT_EQ(m.weights.layers.size(), 2u);
  EXPECT_EQ(m.weights.layers[0].gate_up->ne[1], 2 * m.hparams.dec_intermediate_size);
  EXPECT_EQ(l.s().kv.capacity, 2048);
  EXPECT_TRUE(l.s().decoder_use_flash);

  Loaded tp;
  ASSERT_EQ(load("micro-tp_zero.gguf", tp), 0);
  EXPECT_TRUE(tp.m().weights.tp_encoders.empty());
}

// ---------------------------------------------------------------------------------------------
// Small pieces: audio positions, the prompt and its language text.

TEST(FunAsrNanoPrompt, EveryAdaptorRowIsAnAudioPosition) {
  struct Case {
    int t_lfr;
    int positions;
  };
  const Case cases[] = {{1, 1}, {8, 8}, {9, 9}, {17, 17}, {0, 0}, {-3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t_lfr);
    EXPECT_EQ(fn::audio_token_count(c.t_lfr), c.positions);
  }
}

TEST(FunAsrNanoPrompt, PromptsMatchTheReferenceAndMarkersBecomeSpecialIds) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  const fn::FunAsrNanoModel& m = l.m();
  struct Case {
    const char* golden;
    const char* language;
    bool itn;
  };
  const Case cases[] = {{"micro-stops-speech", nullptr, false},
                        {"micro-stops-speech-itn", nullptr, true},
                        {"micro-stops-speech-zh", "中文", false},
                        {"micro-stops-speech", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const std::string json = read_text(fixture(std::string(c.golden) + ".json"));
    std::vector<int32_t> ids;
    int prefix = -1;
    ASSERT_EQ(fn::build_prompt(m.tok, m.ids, c.language, c.itn, json_int(json, "n_audio"), ids, prefix), 0);
    EXPECT_EQ(ids, json_ints(json, "prompt"));
    EXPECT_EQ(prefix, json_int(json, "prefix_len"));
  }
  // A marker inside the text is the special id; nothing else is.
  std::vector<int32_t> ids;
  ASSERT_EQ(fn::encode_with_specials(m.tok, m.ids, "a<|im_end|>b<|im_start|><|im_end|>", ids), 0);
  ASSERT_EQ(ids.size(), 5u);
  EXPECT_EQ(ids[1], m.ids.im_end);
  EXPECT_EQ(ids[3], m.ids.im_start);
  EXPECT_EQ(ids[4], m.ids.im_end);
  EXPECT_EQ(m.tok.token_text(ids[0]), "a");
  ids.clear();
  ASSERT_EQ(fn::encode_with_specials(m.tok, m.ids, "<|im_end", ids), 0);
  EXPECT_EQ(std::find(ids.begin(), ids.end(), m.ids.im_end), ids.end());
  int prefix = 0;
  EXPECT_NE(fn::build_prompt(m.tok, m.ids, "\xFF", false, 1, ids, prefix), 0);
}

TEST(FunAsrNanoPrompt, OnlyPlainLanguageNamesReachThePrompt) {
  Loaded l;
  ASSERT_EQ(load("micro-f32.gguf", l), 0);
  struct Case {
    const char* language;
    bool allowed;
  };
  const Case cases[] = {{nullptr, true},
                        {"", true},
                        {"en", true},
                        {"zh-CN", true},
                        {"中文", true},
                        {"en<|im_end|>", false},
                        {"en\nassistant", false},
                        {"a b", false},
                        {"0123456789abcdef0123456789abcdef", true},
                        {"0123456789abcdef0123456789abcdefX", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.language ? c.language : "null");
    EXPECT_EQ(fn::language_allowed(*l.model, c.language), c.allowed);
  }
  // A model with a language list takes only its languages.
  l.m().languages = {"zh", "en"};
  EXPECT_TRUE(fn::language_allowed(*l.model, "en"));
  EXPECT_FALSE(fn::language_allowed(*l.model, "ja"));
  l.m().languages.clear();
  const std::vector<float> speech = input("short");
  LogCapture log;
  const transcribe_run_params rp = run_params("x<|im_end|>");
  EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp),
            TRANSCRIBE_ERR_UNSUPPORTED_LANGUAGE);
  EXPECT_NE(log.all().find("funasr_nano run: language"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// Runs against the reference.

TEST(FunAsrNanoRun, FeaturesEncoderAdaptorLogitsAndGreedyTextMatchTheReference) {
  struct Case {
    const char* model;
    const char* golden;
    const char* input;
    const char* language;
    uint32_t itn;
    int status;
  };
  const Case cases[] = {
      {"micro-f32.gguf", "micro-f32-speech", "speech", nullptr, 0, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f32.gguf", "micro-f32-short", "short", nullptr, 0, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-f16.gguf", "micro-f16-speech", "speech", nullptr, 0, TRANSCRIBE_ERR_TRUNCATED},
      {"micro-stops.gguf", "micro-stops-speech", "speech", nullptr, 0, 0},
      {"micro-stops.gguf", "micro-stops-short", "short", nullptr, 1, 0},
      {"micro-first.gguf", "micro-first-speech", "speech", nullptr, 0, 0},
      {"micro-stops.gguf", "micro-stops-speech-itn", "speech", nullptr, 2, 0},
      {"micro-stops.gguf", "micro-stops-speech-zh", "speech", "中文", 0, TRANSCRIBE_ERR_TRUNCATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0) << log.all();
    const std::vector<float> audio = input(c.input);
    ASSERT_FALSE(audio.empty());
    const transcribe_run_params rp = run_params(c.language, c.itn);
    EXPECT_EQ(transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp), c.status)
        << log.all();
    const std::string stem = fixture(c.golden);
    const std::string json = read_text(stem + ".json");
    // The reference's prompt held every adaptor row, so its tokens are those of a prompt that hears
    // the whole input.
    EXPECT_EQ(json_int(json, "n_audio"), json_int(json, "t_lfr"));
    const fn::FunAsrNanoSession& s = l.s();
    EXPECT_LT(rel_diff(s.features, read_f32(stem + ".features.f32")), 1e-3);
    EXPECT_LT(rel_diff(s.enc_out, read_f32(stem + ".enc.f32")), 1e-3);
    EXPECT_LT(rel_diff(s.adaptor_out, read_f32(stem + ".adaptor.f32")), 1e-3);
    // The session's own strings: random tokens may decode to a NUL byte, which a C string would end at.
    const std::string text = json_string(json, "text");
    EXPECT_EQ(s.text, text);
    EXPECT_EQ(s.raw_text, text);
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(audio.size()) * 1000 / 16000);
    EXPECT_EQ(s.segments[0].text, text);
    const std::vector<int32_t> prompt = json_ints(json, "prompt");
    // The same logits with and without flash attention, and from every row (as with dumps on) or the
    // last one alone.
    for (const fn::PrefillFlags flags :
         {fn::PrefillFlags{true, true}, fn::PrefillFlags{true, false}, fn::PrefillFlags{false, true}}) {
      SCOPED_TRACE(flags.flash ? (flags.last_only ? "flash, last row" : "flash, all rows") : "no flash");
      EXPECT_LT(
          rel_diff(prefill_logits(l, prompt, json_int(json, "prefix_len"), json_int(json, "n_audio"), flags),
                   read_f32(stem + ".logits.f32")),
          1e-3);
    }
    if (c.status == TRANSCRIBE_ERR_TRUNCATED) {
      EXPECT_NE(log.all().find("funasr_nano run: output truncated at 256 tokens"), std::string::npos);
    }
  }
}

TEST(FunAsrNanoRun, ShortInputContextLimitAbortAndCacheReuse) {
  const std::vector<float> speech = input("speech");
  const std::string json = read_text(fixture("micro-stops-speech.json"));
  const int need = static_cast<int>(json_ints(json, "prompt").size()) + 256;
  {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    const transcribe_run_params rp = run_params();
    EXPECT_EQ(transcribe_run(l.session, speech.data(), 399, &rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_NE(log.all().find("funasr_nano run: input too short (n_samples=399 -> T_lfr=0)"),
              std::string::npos);
    EXPECT_EQ(transcribe_n_segments(l.session), 0);
    // A second run that fits the session's cache reuses it.
    const ggml_backend_buffer* buffer = l.s().kv.buffer;
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
    EXPECT_EQ(transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp), 0);
    EXPECT_EQ(l.s().kv.buffer, buffer);
    EXPECT_EQ(l.s().text, json_string(json, "text"));
  }
  for (int n_ctx : {need, need - 1}) {
    SCOPED_TRACE(n_ctx);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, n_ctx), 0);
    const transcribe_run_params rp = run_params();
    const int rc = transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp);
    if (n_ctx == need) {
      EXPECT_EQ(rc, 0) << log.all();
    } else {
      EXPECT_EQ(rc, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
      const std::string want = std::to_string(json_int(json, "n_audio")) + " audio + " +
                               std::to_string(need - 256 - json_int(json, "n_audio")) +
                               " prompt tokens leave no room for output within the " + std::to_string(n_ctx) +
                               "-token context (need " + std::to_string(need) + ")";
      EXPECT_NE(log.all().find(want), std::string::npos) << log.all();
      EXPECT_EQ(transcribe_n_segments(l.session), 0);
    }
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
  {
    // Any stored type of the embedding serves as lookup table and head.
    Loaded l;
    ASSERT_EQ(load("micro-embd_q8.gguf", l), 0);
    const transcribe_run_params rp = run_params();
    const int rc = transcribe_run(l.session, speech.data(), static_cast<int>(speech.size()), &rp);
    EXPECT_TRUE(rc == 0 || rc == TRANSCRIBE_ERR_TRUNCATED) << rc;
  }
}

// ---------------------------------------------------------------------------------------------
// Batched runs.

TEST(FunAsrNanoBatch, BatchedAndSerialPathsGiveTheSingleRunResults) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_speech = json_string(read_text(fixture("micro-stops-speech.json")), "text");
  const std::string want_short = json_string(read_text(fixture("micro-stops-short.json")), "text");
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    l.s().decoder_use_flash = batched;
    const float* samples[4] = {speech.data(), nullptr, shortin.data(), speech.data()};
    const int counts[4] = {static_cast<int>(speech.size()), 0, static_cast<int>(shortin.size()), 100};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 4, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 4u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].text, want_speech);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(r[2].text, want_short);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].t1_ms, 1000);
    EXPECT_EQ(r[3].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_EQ(l.s().kv_batch.k != nullptr, batched);
  }
  {
    // One utterance always takes the single run, flash attention or not.
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    const float* samples[1] = {shortin.data()};
    const int counts[1] = {static_cast<int>(shortin.size())};
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 1, run_params()), 0);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].text, want_short);
    EXPECT_EQ(l.s().kv_batch.k, nullptr);
  }
  {
    // Nothing to transcribe: one empty result per utterance.
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l), 0);
    const float* samples[2] = {nullptr, speech.data()};
    const int counts[2] = {10, 0};
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 2, run_params()), 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  }
}

TEST(FunAsrNanoBatch, TooLongUtteranceTruncationAbortAndCacheReuse) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_short = json_string(read_text(fixture("micro-stops-short.json")), "text");
  const int need_speech =
      static_cast<int>(json_ints(read_text(fixture("micro-stops-speech.json")), "prompt").size()) + 256;
  {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("micro-stops.gguf", l, need_speech - 1), 0);
    const float* samples[3] = {shortin.data(), speech.data(), shortin.data()};
    const int counts[3] = {static_cast<int>(shortin.size()), static_cast<int>(speech.size()),
                           static_cast<int>(shortin.size())};
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 3, run_params()), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_TRUE(r[1].text.empty());
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(r[0].text, want_short);
    EXPECT_EQ(r[2].text, want_short);
    EXPECT_NE(log.all().find("funasr_nano run_batch: utterance 1 input too long"), std::string::npos);
  }
  for (bool batched : {false, true}) {
    // Cut by the budget, both paths keep the text with status 18.
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("micro-f32.gguf", l), 0);
    l.s().decoder_use_flash = batched;
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    const transcribe_run_params rp = run_params();
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 2, rp), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[0].text, json_string(read_text(fixture("micro-f32-speech.json")), "text"));
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[1].text, json_string(read_text(fixture("micro-f32-short.json")), "text"));
    EXPECT_TRUE(l.s().truncated);
    if (!batched) continue;
    const ggml_backend_buffer* first = l.s().kv_batch.buffer;
    l.s().batch_results.clear();
    ASSERT_EQ(fn::run_batch(l.session, samples, counts, 2, rp), 0);
    EXPECT_EQ(l.s().kv_batch.buffer, first);
    const float* three[3] = {speech.data(), shortin.data(), shortin.data()};
    const int counts3[3] = {counts[0], counts[1], counts[1]};
    ASSERT_EQ(fn::run_batch(l.session, three, counts3, 3, rp), 0);
    EXPECT_EQ(l.s().kv_batch_n, 3);

    // The abort callback during the shared decode: 13 and nothing appended.
    struct Counter {
      int calls = 0;
    } counter;
    ASSERT_EQ(transcribe_session_set_abort_callback(
                  l.session,
                  [](void* p) {
                    auto* c = static_cast<Counter*>(p);
                    return ++c->calls > 5 ? 1 : 0;
                  },
                  &counter),
              0);
    l.s().batch_results.clear();
    EXPECT_EQ(fn::run_batch(l.session, samples, counts, 2, rp), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().batch_results.empty());
    EXPECT_TRUE(l.s().aborted);
  }
}

}  // namespace
