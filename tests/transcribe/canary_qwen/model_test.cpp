// The canary_qwen family against the PyTorch reference in tools/canary_qwen: model files written by
// the tool at a small geometry (F32, F16 with F16 convolution kernels, BF16), the reference's
// log-mel features, projected audio, first-step logits and greedy text for the same samples (runs
// that end on the end token, at the first token, or at the generation budget). Also the loader's
// refusals, the prompt pieces, the relative-position table, the prefill's length checks, the context
// and budget rules, and both paths of the batch run.
#include <ggml-backend.h>
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "canary_qwen.h"

namespace cq = transcribe::canary_qwen;

namespace {

using transcribe_test::compare;
using transcribe_test::json_ints;
using transcribe_test::LogCapture;
using transcribe_test::read_f32;
using transcribe_test::read_text;
using transcribe_test::rel_diff;

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/canary_qwen_fixtures/" + name;
}

std::vector<float> input(const std::string& name) {
  return read_f32(fixture(name + ".f32"));
}

using Loaded = transcribe_test::LoadedAs<cq::CanaryQwenModel, cq::CanaryQwenSession>;

int load(const std::string& name, Loaded& l, int32_t n_ctx = 0, int32_t kv_type = 0) {
  return transcribe_test::load(fixture(name), l,
                               {.n_ctx = n_ctx, .flash_attn = static_cast<uint32_t>(kv_type)});
}

transcribe_run_params run_params() {
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  return rp;
}

int run(Loaded& l, const std::vector<float>& audio) {
  const transcribe_run_params rp = run_params();
  return transcribe_run(l.session, audio.data(), static_cast<int>(audio.size()), &rp);
}

// The prefill logits of the prompt over the session's last projected audio, from a graph of its own.
std::vector<float> prefill_logits(Loaded& l) {
  cq::CanaryQwenSession& s = l.s();
  const cq::CanaryQwenModel& m = l.m();
  const int n = static_cast<int>(s.audio.size()) / m.hparams.dec_hidden;
  const std::vector<int32_t> prompt = cq::build_prompt(m, n);
  const int T = static_cast<int>(prompt.size());
  const int prefix = static_cast<int>(m.prompt_prefix.size());
  std::vector<float> out;
  if (cq::reset_compute_ctx(s, 32) != 0) return out;
  cq::PrefillGraph g = cq::build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, T, n, prefix,
                                                 T - prefix - n, cq::kPrefillFlash | cq::kPrefillLastOnly);
  if (g.graph == nullptr) return out;
  out = transcribe_test::compute_graph_output(m.backends.backends, g.graph, g.logits, [&] {
    transcribe_test::upload_prompt(g.input_ids, prompt, g.positions, g.mask);
    ggml_backend_tensor_set(g.audio_in, s.audio.data(), 0, s.audio.size() * sizeof(float));
  });
  return transcribe_test::first_values(std::move(out), static_cast<size_t>(m.hparams.vocab_size));
}

// ---------------------------------------------------------------------------------------------
// Loading.

TEST(CanaryQwenLoad, ModelFilesThatDoNotFitAreRefusedWithTheirMessage) {
  struct Case {
    const char* mutation;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"subsampling_4", 4, "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 4, 128)"},
      {"mels_80", 4, "canary_qwen: only subsampling_factor=8 num_mels=128 supported (got 8, 80)"},
      {"output_dim_other", 4,
       "canary_qwen: perception.output_dim(128) must equal dec.hidden(64) for direct concat into LM "
       "embedding "
       "stream"},
      {"locator_negative", 4, "canary_qwen: audio_locator_id must be >= 0"},
      {"locator_string", 4, "canary_qwen: missing or invalid stt.canary_qwen.perception.audio_locator_id"},
      {"locator_range", 4, "must be below vocab_size"},
      {"dec_layers_0", 4, "pack_gate_up invalid args"},
      {"dec_layers_huge", 4, "dec.blocks.3.norm_attn.weight"},
      {"kv_heads_3", 4, "canary_qwen: dec.n_heads (4) must be divisible by dec.n_kv_heads (3)"},
      {"kv_heads_0", 4, "decoder n_kv_heads (0) must be positive"},
      {"missing_head_dim", 4, "stt.canary_qwen.decoder.head_dim"},
      {"head_dim_wide", 4, "canary_qwen: dec.n_heads(4) * dec.head_dim(32) != dec.hidden(64)"},
      {"vocab_plus_one", 4, "canary_qwen: tokenizer vocab (309) != decoder vocab_size (310)"},
      {"n_fft_0", 4, "canary_qwen: frontend sizes must be positive"},
      {"no_im_end", 4, "canary_qwen: chat-template piece \"<|im_end|>\" not in tokenizer"},
      {"no_assistant", 4, "canary_qwen: chat-template piece \"assistant\" not in tokenizer"},
      {"not_gpt2", 4, "canary_qwen: tokenizer has no BPE encoder"},
      {"no_merges", 4, "canary_qwen: tokenizer has no BPE encoder"},
      {"no_eos", 4, "canary_qwen: GGUF tokenizer has no eos_token_id"},
      {"no_tensors", 4, "enc.pre_encode.conv.0.weight"},
      {"missing_tensor", 4, "dec.output_norm.weight"},
      {"bad_shape", 4, "enc.proj.weight"},
      {"norm_f16", 4, "dec.output_norm.weight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mutation);
    ASSERT_NE(c.status, 0);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return load(std::string("small-") + c.mutation + ".gguf", l); }, c.status,
        c.message);
  }
}

TEST(CanaryQwenLoad, CapabilitiesVariantPromptAndLoadTimeRewrites) {
  {
    Loaded l;
    ASSERT_EQ(load("small-f32.gguf", l), 0);
    const cq::CanaryQwenModel& m = l.m();
    EXPECT_EQ(m.variant, "canary-qwen-test");
    EXPECT_EQ(m.capabilities.sample_rate, 16000);
    EXPECT_FALSE(m.capabilities.translate);
    EXPECT_NE(m.features & 8u, 0u);
    // 8 x (512 - 288) positions x 160 samples at 16 kHz.
    EXPECT_EQ(m.capabilities.max_audio_ms, 17920);
    EXPECT_EQ(m.hparams.proj_dim, 64);
    // The prompt pieces encoded at load are the reference's, around one locator per audio frame.
    const std::vector<int32_t> want = json_ints(read_text(fixture("small-f32-speech.json")), "prompt");
    EXPECT_EQ(cq::build_prompt(m, 42), want);
    for (const auto& d : m.weights.dec) EXPECT_NE(d.gate_up, nullptr);
    for (const auto& e : m.weights.enc) {
      EXPECT_NE(e.w.bn_scale, nullptr);
      EXPECT_NE(e.w.bn_shift, nullptr);
    }
  }
  struct Case {
    const char* file;
    const char* variant;
    int32_t max_audio_ms;
  };
  for (const Case& c : {Case{"small-default_variant.gguf", "canary-qwen-2.5b", 17920},
                        Case{"small-no_output_dim.gguf", "canary-qwen-test", 17920},
                        Case{"small-locator_int32.gguf", "canary-qwen-test", 17920},
                        Case{"small-max_pos_288.gguf", "canary-qwen-test", 0}}) {
    SCOPED_TRACE(c.file);
    Loaded l;
    ASSERT_EQ(load(c.file, l), 0);
    EXPECT_EQ(l.m().variant, c.variant);
    EXPECT_EQ(l.m().capabilities.max_audio_ms, c.max_audio_ms);
    EXPECT_EQ(l.m().hparams.proj_dim, 64);
    EXPECT_EQ(l.m().hparams.audio_locator_id, 308);
  }
  {
    // F16 depthwise kernels are promoted on every backend; the pointwise ones, matrix products
    // here, stay F16 as the matrices do.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-f16.gguf", l), 0);
    EXPECT_NE(log.all().find("canary_qwen: promoted 2 F16 conv weights to F32"), std::string::npos)
        << log.all();
    EXPECT_EQ(l.m().weights.enc[0].w.dw_w->type, GGML_TYPE_F32);
    EXPECT_EQ(l.m().weights.enc[0].w.pw1_w->type, GGML_TYPE_F16);
    EXPECT_EQ(l.m().weights.dec[0].q->type, GGML_TYPE_F16);
  }
  {
    // BF16 matrices stay BF16 on the CPU as well: the products read them in their own type, and F32
    // copies would hold the model three times over.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-bf16.gguf", l), 0);
    EXPECT_EQ(log.all().find("BF16 linear weights to F32"), std::string::npos) << log.all();
    EXPECT_EQ(l.m().weights.token_embd->type, GGML_TYPE_BF16);
    EXPECT_EQ(l.m().weights.dec[0].q->type, GGML_TYPE_BF16);
  }
}

// ---------------------------------------------------------------------------------------------
// Graph pieces.

TEST(CanaryQwenGraph, RelativePositionTableRunsFromLMinusOneDown) {
  std::vector<float> table, freq;
  cq::rel_pos_table(table, freq, 4, 2);
  ASSERT_EQ(table.size(), 12u);
  const float w[2] = {1.0f, 0.01f};
  for (int row = 0; row < 3; ++row) {
    const float p = static_cast<float>(1 - row);
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(table[static_cast<size_t>(row * 4 + 2 * k)], std::sin(p * w[k]), 1e-6) << row;
      EXPECT_NEAR(table[static_cast<size_t>(row * 4 + 2 * k + 1)], std::cos(p * w[k]), 1e-6) << row;
    }
  }
  std::vector<float> untouched = {7.0f};
  cq::rel_pos_table(untouched, freq, 1, 3);
  cq::rel_pos_table(untouched, freq, 4, 0);
  EXPECT_EQ(untouched, std::vector<float>{7.0f});
}

TEST(CanaryQwenGraph, PrefillChecksItsLengthsAndSplicesOnlyWithAudio) {
  Loaded l;
  ASSERT_EQ(load("small-f32.gguf", l), 0);
  cq::CanaryQwenSession& s = l.s();
  const cq::CanaryQwenModel& m = l.m();
  ASSERT_EQ(cq::reset_compute_ctx(s, 32), 0);
  {
    LogCapture log;
    cq::PrefillGraph g =
        cq::build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, 30, 5, 20, 4, 1);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_NE(
        log.all().find("canary_qwen decoder: prefix_len(20) + T_audio(5) + suffix_len(4) != T_prompt(30)"),
        std::string::npos);
  }
  {
    LogCapture log;
    cq::PrefillGraph g =
        cq::build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, 4096, 0, 4000, 96, 1);
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_NE(log.all().find("canary_qwen decoder: T_prompt=4096 exceeds kv_cache.n_ctx=2048"),
              std::string::npos);
  }
  // Without audio the embedded prompt goes on unchanged: no audio input, the embeddings' rows.
  cq::PrefillGraph g = cq::build_decoder_prefill(s.compute_ctx, m.weights, m.hparams, s.kv, 12, 0, 12, 0, 1);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_EQ(g.audio_in, nullptr);
  ASSERT_NE(g.audio_injected, nullptr);
  EXPECT_EQ(g.audio_injected->ne[1], 12);
  // With two decoder layers named, the middle one of three is layer 1.
  EXPECT_STREQ(ggml_get_name(g.block_mid), "dec.block.1.out");
  EXPECT_STREQ(ggml_get_name(g.block_last), "dec.block.2.out");
  {
    LogCapture log;
    cq::StepGraph st = cq::build_decoder_step(s.compute_ctx, m.weights, m.hparams, s.kv, 4096, true);
    EXPECT_EQ(st.graph, nullptr);
    EXPECT_NE(log.all().find("canary_qwen step: max_n_kv=4096 exceeds kv_cache.n_ctx=2048"),
              std::string::npos);
  }
}

// ---------------------------------------------------------------------------------------------
// Runs.

TEST(CanaryQwenRun, FeaturesEncoderLogitsAndGreedyTextMatchTheReference) {
  struct Case {
    const char* model;
    const char* golden;
    const char* input;
    int status;
    double tolerance;  // of the features, audio and logits
  };
  const Case cases[] = {
      {"small-f32.gguf", "small-f32-speech", "speech", TRANSCRIBE_ERR_TRUNCATED, 1e-3},
      {"small-f32.gguf", "small-f32-short", "short", TRANSCRIBE_ERR_TRUNCATED, 1e-3},
      {"small-stops.gguf", "small-stops-speech", "speech", 0, 1e-3},
      {"small-stops.gguf", "small-stops-short", "short", TRANSCRIBE_ERR_TRUNCATED, 1e-3},
      {"small-first.gguf", "small-first-speech", "speech", 0, 1e-3},
      {"small-first.gguf", "small-first-short", "short", 0, 1e-3},
      {"small-f16.gguf", "small-f16-speech", "speech", 0, 1e-2},
      {"small-bf16.gguf", "small-bf16-speech", "speech", 0, 1e-3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load(c.model, l), 0) << log.all();
    const std::vector<float> audio = input(c.input);
    ASSERT_FALSE(audio.empty());
    EXPECT_EQ(run(l, audio), c.status) << log.all();
    const std::string stem = fixture(c.golden);
    EXPECT_LT(rel_diff(l.s().mel, read_f32(stem + ".mel.f32")), 1e-3);
    EXPECT_LT(rel_diff(l.s().audio, read_f32(stem + ".enc.f32")), c.tolerance);
    EXPECT_LT(rel_diff(prefill_logits(l), read_f32(stem + ".logits.f32")), c.tolerance);
    const std::string want = read_text(stem + ".text");
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), want);
    EXPECT_EQ(std::string(transcribe_raw_text(l.session)), want);
    ASSERT_EQ(transcribe_n_segments(l.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), 0);
    EXPECT_EQ(seg.t0_ms, 0);
    EXPECT_EQ(seg.t1_ms, static_cast<int64_t>(audio.size()) * 1000 / 16000);
    EXPECT_EQ(std::string(seg.text), want);
  }
}

TEST(CanaryQwenRun, ContextBudgetCacheTypeAndAbort) {
  const std::vector<float> speech = input("speech");
  {
    // 42 audio + 38 prompt tokens need 336 positions.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l, 335), 0);
    EXPECT_EQ(run(l, speech), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_NE(
        log.all().find("canary_qwen run: input too long — 42 audio + 38 prompt tokens leave no room for "
                       "output within the 335-token context (need 336)"),
        std::string::npos)
        << log.all();
    EXPECT_FALSE(l.s().has_result);
  }
  {
    // A context of exactly the need still runs to the end token.
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l, 336), 0);
    EXPECT_EQ(run(l, speech), 0);
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_text(fixture("small-stops-speech.text")));
  }
  {
    // The maximum positions bound the context too; such a file runs out of room at once.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-max_pos_288.gguf", l), 0);
    EXPECT_EQ(run(l, speech), TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  }
  {
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-f32.gguf", l), 0);
    EXPECT_EQ(run(l, speech), TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_TRUE(l.s().truncated);
    EXPECT_NE(log.all().find("canary_qwen run: output truncated at 256 tokens"), std::string::npos);
    // The session's first cache (2048 positions) is large enough and kept.
    EXPECT_EQ(l.s().kv.capacity, 2048);
    EXPECT_EQ(l.s().kv.k->type, GGML_TYPE_F16);
  }
  {
    // Cache request 1 is F32 and changes nothing of the result.
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l, 0, 1), 0);
    EXPECT_EQ(l.s().kv.k->type, GGML_TYPE_F32);
    EXPECT_EQ(run(l, speech), 0);
    EXPECT_EQ(std::string(transcribe_full_text(l.session)), read_text(fixture("small-stops-speech.text")));
  }
  {
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l), 0);
    ASSERT_EQ(transcribe_session_set_abort_callback(
                  l.session, [](void*) { return 1; }, nullptr),
              0);
    EXPECT_EQ(run(l, speech), TRANSCRIBE_ERR_ABORTED);
    EXPECT_TRUE(l.s().aborted);
  }
}

// ---------------------------------------------------------------------------------------------
// Batch runs.

TEST(CanaryQwenBatch, BatchedAndSerialPathsGiveTheSingleRunResults) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  const std::string want_speech = read_text(fixture("small-stops-speech.text"));
  const std::string want_short = read_text(fixture("small-first-short.text"));
  const std::string budget_short = read_text(fixture("small-stops-short.text"));
  for (bool batched : {true, false}) {
    SCOPED_TRACE(batched ? "batched" : "serial");
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l), 0);
    l.s().dec_flash = batched;
    const float* samples[3] = {speech.data(), nullptr, shortin.data()};
    const int counts[3] = {static_cast<int>(speech.size()), 0, static_cast<int>(shortin.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 3, run_params()), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[0].text, want_speech);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_FALSE(r[1].has_result);
    // The short input runs to the budget: cut, its text kept, and the next utterance unaffected.
    EXPECT_EQ(r[2].status, TRANSCRIBE_ERR_TRUNCATED);
    EXPECT_EQ(r[2].text, budget_short);
    EXPECT_TRUE(r[2].has_result);
    ASSERT_EQ(r[2].segments.size(), 1u);
    EXPECT_EQ(r[2].segments[0].t1_ms, 1000);
    EXPECT_EQ(l.s().kv_batched.k != nullptr, batched);
  }
  {
    // In the serial path a cut utterance does not leak its status into the next one.
    Loaded l;
    ASSERT_EQ(load("small-first.gguf", l), 0);
    l.s().dec_flash = false;
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 2, run_params()), 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    EXPECT_EQ(l.s().batch_results[0].status, 0);
    EXPECT_EQ(l.s().batch_results[0].text, "");
    EXPECT_EQ(l.s().batch_results[1].status, 0);
    EXPECT_EQ(l.s().batch_results[1].text, want_short);
  }
}

TEST(CanaryQwenBatch, OneUtteranceTooLongInputsAbortAndCacheReuse) {
  const std::vector<float> speech = input("speech"), shortin = input("short");
  {
    // One utterance always takes the serial path.
    Loaded l;
    ASSERT_EQ(load("small-stops.gguf", l), 0);
    const float* samples[1] = {speech.data()};
    const int counts[1] = {static_cast<int>(speech.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 1, run_params()), 0);
    ASSERT_EQ(l.s().batch_results.size(), 1u);
    EXPECT_EQ(l.s().batch_results[0].text, read_text(fixture("small-stops-speech.text")));
    EXPECT_EQ(l.s().kv_batched.k, nullptr);
  }
  {
    // 336 positions for the speech, 307 for the short input: one refused, the others transcribed.
    LogCapture log;
    Loaded l;
    ASSERT_EQ(load("small-first.gguf", l, 320), 0);
    const float* samples[3] = {shortin.data(), speech.data(), shortin.data()};
    const int counts[3] = {static_cast<int>(shortin.size()), static_cast<int>(speech.size()),
                           static_cast<int>(shortin.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 3, run_params()), 0);
    const auto& r = l.s().batch_results;
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0].status, 0);
    EXPECT_EQ(r[1].status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
    EXPECT_FALSE(r[1].has_result);
    EXPECT_EQ(r[2].status, 0);
    EXPECT_EQ(r[0].text, read_text(fixture("small-first-short.text")));
    EXPECT_EQ(r[2].text, r[0].text);
    EXPECT_NE(
        log.all().find("canary_qwen run_batch: utterance 1 input too long — 42 audio + 38 prompt tokens"),
        std::string::npos)
        << log.all();
  }
  {
    // Every utterance too long: one status-17 result each, and the call itself succeeds.
    Loaded l;
    ASSERT_EQ(load("small-first.gguf", l, 300), 0);
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 2, run_params()), 0);
    ASSERT_EQ(l.s().batch_results.size(), 2u);
    for (const auto& r : l.s().batch_results) EXPECT_EQ(r.status, TRANSCRIBE_ERR_AUDIO_TOO_LONG);
  }
  {
    // Aborted between utterances, the serial path keeps what it has done; the batched path appends
    // nothing.
    for (bool batched : {false, true}) {
      SCOPED_TRACE(batched ? "batched" : "serial");
      Loaded l;
      ASSERT_EQ(load("small-stops.gguf", l), 0);
      l.s().dec_flash = batched;
      static int calls;
      calls = 0;
      // The single run asks once before its work, the serial loop once per utterance.
      ASSERT_EQ(transcribe_session_set_abort_callback(
                    l.session, [](void*) { return ++calls > 2 ? 1 : 0; }, nullptr),
                0);
      const float* samples[2] = {speech.data(), shortin.data()};
      const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
      EXPECT_EQ(cq::run_batch(l.session, samples, counts, 2, run_params()), TRANSCRIBE_ERR_ABORTED);
      EXPECT_EQ(l.s().batch_results.size(), batched ? 0u : 1u);
      EXPECT_TRUE(l.s().aborted);
    }
  }
  {
    // The batched cache is reused for the same count and capacity, remade for another count.
    Loaded l;
    ASSERT_EQ(load("small-first.gguf", l), 0);
    const float* samples[2] = {speech.data(), shortin.data()};
    const int counts[2] = {static_cast<int>(speech.size()), static_cast<int>(shortin.size())};
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 2, run_params()), 0);
    const ggml_backend_buffer* first = l.s().kv_batched.buffer;
    EXPECT_EQ(l.s().kv_batched_capacity, 512);
    ASSERT_EQ(cq::run_batch(l.session, samples, counts, 2, run_params()), 0);
    EXPECT_EQ(l.s().kv_batched.buffer, first);
    const float* three[3] = {speech.data(), shortin.data(), shortin.data()};
    const int counts3[3] = {counts[0], counts[1], counts[1]};
    ASSERT_EQ(cq::run_batch(l.session, three, counts3, 3, run_params()), 0);
    EXPECT_EQ(l.s().kv_batched_n, 3);
    ASSERT_EQ(l.s().batch_results.size(), 7u);
    EXPECT_EQ(l.s().batch_results[6].text, read_text(fixture("small-first-short.text")));
  }
}

}  // namespace
