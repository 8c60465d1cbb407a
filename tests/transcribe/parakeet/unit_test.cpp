// The parakeet helpers that need no model file: the greedy decoders' loop rules on hand-made
// heads, result assembly into words and segments, special-token and space rules, language
// prompts, the positional table and the chunked masks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "parakeet.h"
#include "transcribe.h"

namespace p = transcribe::parakeet;

namespace {

// A transducer head whose joint ignores its inputs: logits are out_b, so every step predicts the
// same token and duration.
p::Decoder constant_head(int32_t head, int32_t token, int32_t duration_index, std::vector<int32_t> durations,
                         int32_t max_symbols) {
  p::Decoder d;
  d.head_kind = head;
  d.pred_hidden = 1;
  d.pred_vocab = 4;  // blank is 3
  d.embed.assign(4, 0.0f);
  d.d_enc = 2;
  d.joint_hidden = 1;
  d.durations = std::move(durations);
  d.joint_n = 4 + static_cast<int32_t>(head == p::HEAD_TDT ? d.durations.size() : 0);
  d.activation = "relu";
  d.enc_w.assign(2, 0.0f);
  d.enc_b.assign(1, 0.0f);
  d.pred_w.assign(1, 0.0f);
  d.pred_b.assign(1, 0.0f);
  d.out_w.assign(static_cast<size_t>(d.joint_n), 0.0f);
  d.out_b.assign(static_cast<size_t>(d.joint_n), 0.0f);
  d.out_b[static_cast<size_t>(token)] = 5.0f;
  if (head == p::HEAD_TDT) d.out_b[static_cast<size_t>(4 + duration_index)] = 5.0f;
  d.max_symbols = max_symbols;
  d.blank = 3;
  return d;
}

TEST(ParakeetDecoder, TdtSymbolBudgetPerFrame) {
  const std::vector<float> enc(2 * 3, 0.0f);  // T = 3
  struct Case {
    const char* name;
    int32_t token, duration_index;
    size_t tokens;
    int status;
  };
  for (const Case& c : {
           // A non-blank with duration 0: max_symbols tokens at each frame, then the frame moves.
           Case{"token-dur0", 1, 0, 30, TRANSCRIBE_OK},
           // A blank with duration 0 spends the frame's budget at once and moves on.
           Case{"blank-dur0", 3, 0, 0, TRANSCRIBE_OK},
           // Duration 2 skips a frame: frames 0 and 2.
           Case{"token-dur2", 2, 2, 2, TRANSCRIBE_OK},
       }) {
    SCOPED_TRACE(c.name);
    const p::Decoder d = constant_head(p::HEAD_TDT, c.token, c.duration_index, {0, 1, 2}, 10);
    std::vector<p::DecodedToken> out;
    EXPECT_EQ(p::decode_tdt(d, enc.data(), 3, 2, 1, out), c.status);
    EXPECT_EQ(out.size(), c.tokens);
  }
  const p::Decoder d = constant_head(p::HEAD_TDT, 1, 0, {0, 1, 2}, 10);
  std::vector<p::DecodedToken> out;
  ASSERT_EQ(p::decode_tdt(d, enc.data(), 3, 2, 1, out), TRANSCRIBE_OK);
  EXPECT_EQ(out[9].frame, 0);
  EXPECT_EQ(out[10].frame, 1);
  // Without a symbol budget a duration-0 token never moves on: the iteration cap ends it.
  const p::Decoder stuck = constant_head(p::HEAD_TDT, 1, 0, {0, 1}, 0);
  out.clear();
  EXPECT_EQ(p::decode_tdt(stuck, enc.data(), 1, 2, 1, out), TRANSCRIBE_ERR_BACKEND);
  EXPECT_EQ(out.size(), 16u + 1024u);
  // The wrong encoder width is refused.
  EXPECT_EQ(p::decode_tdt(d, enc.data(), 3, 3, 1, out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

TEST(ParakeetDecoder, RnntEmitsUpToTheBudgetThenMoves) {
  const std::vector<float> enc(2 * 2, 0.0f);
  const p::Decoder d = constant_head(p::HEAD_RNNT, 2, 0, {}, 10);
  std::vector<p::DecodedToken> out;
  ASSERT_EQ(p::decode_rnnt(d, enc.data(), 2, 2, 1, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 20u);
  EXPECT_EQ(out[19].frame, 1);
  const p::Decoder blank = constant_head(p::HEAD_RNNT, 3, 0, {}, 10);
  out.clear();
  ASSERT_EQ(p::decode_rnnt(blank, enc.data(), 2, 2, 1, out), TRANSCRIBE_OK);
  EXPECT_TRUE(out.empty());
}

// Each emitted token carries the confidence of its own step's logits, for every transducer decode,
// when the confidences are worked out in batches after the steps: the frames give tokens 0, 1, 0,
// 1, ..., each with logits of its own (a head whose joint is the frame itself, one token a frame),
// more of them than a batch holds.
TEST(ParakeetDecoder, EachTokenKeepsItsOwnConfidence) {
  const int T = 150;
  std::vector<float> enc;
  for (int t = 0; t < T; ++t) {
    const float v = 2.0f + 0.01f * static_cast<float>(t);
    enc.push_back(t % 2 == 0 ? v : 0.0f);
    enc.push_back(t % 2 == 0 ? 0.0f : v);
  }
  for (int32_t head : {p::HEAD_TDT, p::HEAD_RNNT}) {
    p::Decoder d =
        constant_head(head, 0, 0, head == p::HEAD_TDT ? std::vector<int32_t>{1} : std::vector<int32_t>{}, 1);
    d.joint_hidden = 2;
    d.enc_w = {1, 0, 0, 1};
    d.enc_b.assign(2, 0.0f);
    d.pred_w.assign(2, 0.0f);
    d.pred_b.assign(2, 0.0f);
    // Logits: token 0 = z0, token 1 = z1, token 2 = 0, blank = -(z0 + z1), then the one duration.
    d.out_w = {1, 0, 0, 1, 0, 0, -1, -1};
    d.out_w.resize(static_cast<size_t>(d.joint_n) * 2, 0.0f);
    d.out_b.assign(static_cast<size_t>(d.joint_n), 0.0f);
    for (bool stream : {false, true}) {
      if (stream && head == p::HEAD_TDT) continue;  // the stream decodes an RNN-T head only
      SCOPED_TRACE(std::string(head == p::HEAD_TDT ? "tdt" : "rnnt") + (stream ? " stream" : ""));
      std::vector<p::DecodedToken> out;
      if (!stream) {
        ASSERT_EQ(head == p::HEAD_TDT ? p::decode_tdt(d, enc.data(), T, 2, 1, out)
                                      : p::decode_rnnt(d, enc.data(), T, 2, 1, out),
                  TRANSCRIBE_OK);
      } else {
        p::PredictorState state;
        int32_t last = -1;
        for (int t0 = 0; t0 < T; t0 += 97)
          ASSERT_EQ(
              p::decode_rnnt_stream(d, enc.data() + t0 * 2, std::min(97, T - t0), 2, state, last, t0, 1, out),
              TRANSCRIBE_OK);
      }
      ASSERT_EQ(out.size(), static_cast<size_t>(T));
      for (size_t i = 0; i < out.size(); ++i) {
        const float a = enc[2 * i], b = enc[2 * i + 1];
        const std::vector<float> logits = {a, b, 0.0f, -(a + b)};
        const float want = p::token_confidence(logits.data(), 4);
        EXPECT_EQ(out[i].id, static_cast<int32_t>(i % 2)) << i;
        EXPECT_EQ(out[i].frame, static_cast<int32_t>(i)) << i;
        EXPECT_EQ(std::memcmp(&out[i].confidence, &want, sizeof want), 0)
            << i << ": " << out[i].confidence << " against " << want;
      }
    }
  }
}

TEST(ParakeetDecoder, CtcCollapsesRepeatsAndBlanks) {
  p::Decoder d;
  d.head_kind = p::HEAD_CTC;
  d.d_enc = 3;
  d.n_classes = 3;  // a, b, blank
  d.blank = 2;
  d.ctc_w = {10, 0, 0, 0, 10, 0, 0, 0, 10};
  d.ctc_b = {0, 0, 0};
  // Frames a, a, blank, a, b.
  const std::vector<float> enc = {1, 0, 0, 1, 0, 0, 0, 0, 1, 1, 0, 0, 0, 1, 0};
  std::vector<p::DecodedToken> out;
  ASSERT_EQ(p::decode_ctc(d, enc.data(), 5, 3, 1, out), TRANSCRIBE_OK);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].id, 0);
  EXPECT_EQ(out[0].frame, 0);
  EXPECT_EQ(out[1].id, 0);
  EXPECT_EQ(out[1].frame, 3);
  EXPECT_EQ(out[2].id, 1);
  EXPECT_NEAR(out[2].confidence, 1.0f, 1e-3f);
}

TEST(ParakeetDecoder, ConfidenceFromEntropy) {
  const std::vector<float> flat = {0, 0, 0, 0};
  EXPECT_NEAR(p::token_confidence(flat.data(), 4), 0.0f, 1e-6f);
  const std::vector<float> sharp = {100, 0, 0, 0};
  EXPECT_NEAR(p::token_confidence(sharp.data(), 4), 1.0f, 1e-6f);
  EXPECT_EQ(p::token_confidence(sharp.data(), 1), 1.0f);
}

// A transducer head of random weights, wide enough that a decode step is shared among threads.
p::Decoder random_head(int32_t head) {
  std::mt19937 rng(7);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  auto fill = [&](std::vector<float>& v, size_t n, float scale) {
    v.resize(n);
    for (float& x : v) x = normal(rng) * scale;
  };
  p::Decoder d;
  d.head_kind = head;
  const size_t H = 256, Jh = 192, V = 301, D = 64;
  d.pred_hidden = static_cast<int32_t>(H);
  d.pred_vocab = static_cast<int32_t>(V);
  fill(d.embed, V * H, 1.0f);
  d.lstm.resize(2);
  for (p::Decoder::Lstm& l : d.lstm) {
    fill(l.wx, 4 * H * H, 0.06f);
    fill(l.wh, 4 * H * H, 0.06f);
    fill(l.bias, 4 * H, 0.1f);
  }
  d.d_enc = static_cast<int32_t>(D);
  d.joint_hidden = static_cast<int32_t>(Jh);
  if (head == p::HEAD_TDT) d.durations = {0, 1, 2, 3, 4};
  d.joint_n = static_cast<int32_t>(V + d.durations.size());
  d.activation = "relu";
  fill(d.enc_w, Jh * D, 0.12f);
  fill(d.enc_b, Jh, 0.1f);
  fill(d.pred_w, Jh * H, 0.06f);
  fill(d.pred_b, Jh, 0.1f);
  fill(d.out_w, static_cast<size_t>(d.joint_n) * Jh, 0.07f);
  fill(d.out_b, static_cast<size_t>(d.joint_n), 0.1f);
  d.max_symbols = 3;
  d.blank = static_cast<int32_t>(V) - 1;
  return d;
}

void expect_same_tokens(const std::vector<p::DecodedToken>& a, const std::vector<p::DecodedToken>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].id, b[i].id) << i;
    EXPECT_EQ(a[i].frame, b[i].frame) << i;
    EXPECT_EQ(a[i].duration, b[i].duration) << i;
    EXPECT_EQ(a[i].confidence, b[i].confidence) << i;  // the same bits, not merely close
  }
}

// The vector form of the decoder's products has the scalar loop's bits, whole groups of eight or not,
// on values whose sums round (a fused multiply-add or another order of the partial sums would show).
TEST(ParakeetDecoder, RowProductsHaveTheScalarBits) {
  std::mt19937 rng(11);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (int64_t n : {1, 7, 8, 9, 31, 64, 250, 640, 1027}) {
    SCOPED_TRACE(n);
    const int64_t rows = 21, ld = n + 3;
    std::vector<float> w(static_cast<size_t>(rows * ld)), x(static_cast<size_t>(n)), x1(x.size());
    for (float& v : w) v = normal(rng) * 1e3f;
    for (float& v : x) v = normal(rng) * 1e-2f;
    for (float& v : x1) v = normal(rng) * 1e-2f;
    std::vector<float> got(static_cast<size_t>(rows)), got0(got.size()), got1(got.size());
    p::decoder_dot_rows(w.data(), ld, rows, x.data(), n, got.data());
    // Two frames at once, as the encoder projection takes them, over rows that are not whole tiles.
    p::decoder_dot_frames(w.data(), ld, rows, x.data(), x1.data(), n, got0.data(), got1.data());
    for (int64_t r = 0; r < rows; ++r) {
      const size_t i = static_cast<size_t>(r);
      const float want = p::decoder_dot(w.data() + r * ld, x.data(), n);
      const float want1 = p::decoder_dot(w.data() + r * ld, x1.data(), n);
      EXPECT_EQ(std::memcmp(&got[i], &want, sizeof want), 0) << "row " << r;
      EXPECT_EQ(std::memcmp(&got0[i], &want, sizeof want), 0) << "row " << r << ", first frame";
      EXPECT_EQ(std::memcmp(&got1[i], &want1, sizeof want), 0) << "row " << r << ", second frame";
    }
  }
}

// The greedy choice over a step's logits is a plain scan's: the first of equal values (zeros of
// either sign are equal), a NaN never chosen unless it comes first, a largest value in the tail past
// the last group of eight or in any of the eight lanes.
TEST(ParakeetDecoder, ArgmaxIsTheFirstLargest) {
  const float nan = std::nanf("");
  auto scan = [](const std::vector<float>& v) {
    int32_t best = 0;
    for (int32_t i = 1; i < static_cast<int32_t>(v.size()); ++i)
      if (v[static_cast<size_t>(i)] > v[static_cast<size_t>(best)]) best = i;
    return best;
  };
  std::vector<std::vector<float>> cases = {
      {3.0f},
      {1, 5, 5, 2},
      {-0.0f, 0.0f, -1},
      {0.0f, -0.0f},
      {nan, 9, 1},
      {1, nan, 9, nan},
      {-3, -2, -1, -2, -3, -4, -5, -6, -7, 0.5f},  // in the tail
      {-1e30f, -1e30f, -1e30f},
  };
  std::mt19937 rng(9);
  std::uniform_int_distribution<int> small(-3, 3);
  for (int n : {7, 8, 9, 16, 17, 1025, 1030}) {
    for (int trial = 0; trial < 20; ++trial) {
      std::vector<float> v(static_cast<size_t>(n));
      for (float& x : v) x = static_cast<float>(small(rng));  // many ties
      if (trial % 5 == 0) v[static_cast<size_t>(trial) % v.size()] = nan;
      cases.push_back(v);
    }
  }
  for (size_t c = 0; c < cases.size(); ++c)
    EXPECT_EQ(p::decoder_argmax(cases[c].data(), static_cast<int32_t>(cases[c].size())), scan(cases[c]))
        << "case " << c;
  EXPECT_EQ(p::decoder_argmax(nullptr, 0), 0);
}

// A step's products shared among threads give the tokens and confidences of one thread, for each
// head and for a stream whose predictor state is carried from one slice to the next.
TEST(ParakeetDecoder, ThreadCountNeverChangesTheResult) {
  const int T = 14, D = 64;
  std::vector<float> enc(static_cast<size_t>(T) * D);
  std::mt19937 rng(3);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  for (float& x : enc) x = normal(rng);
  for (int32_t head : {p::HEAD_TDT, p::HEAD_RNNT}) {
    SCOPED_TRACE(head == p::HEAD_TDT ? "tdt" : "rnnt");
    const p::Decoder d = random_head(head);
    auto decode = [&](int threads, std::vector<p::DecodedToken>& out) {
      return head == p::HEAD_TDT ? p::decode_tdt(d, enc.data(), T, D, threads, out)
                                 : p::decode_rnnt(d, enc.data(), T, D, threads, out);
    };
    std::vector<p::DecodedToken> one;
    ASSERT_EQ(decode(1, one), TRANSCRIBE_OK);
    ASSERT_GT(one.size(), 8u);
    for (int threads : {2, 3, 8}) {
      SCOPED_TRACE(threads);
      std::vector<p::DecodedToken> many;
      ASSERT_EQ(decode(threads, many), TRANSCRIBE_OK);
      expect_same_tokens(one, many);
    }
  }
  const p::Decoder d = random_head(p::HEAD_RNNT);
  std::vector<std::vector<p::DecodedToken>> streamed;
  for (int threads : {1, 4}) {
    p::PredictorState state;
    int32_t last = -1;
    std::vector<p::DecodedToken> out;
    for (int t0 = 0; t0 < T; t0 += 5) {
      const int n = std::min(5, T - t0);
      ASSERT_EQ(p::decode_rnnt_stream(d, enc.data() + static_cast<size_t>(t0) * D, n, D, state, last, t0,
                                      threads, out),
                TRANSCRIBE_OK);
    }
    streamed.push_back(out);
  }
  expect_same_tokens(streamed[0], streamed[1]);
}

// A session keeps its decoder's threads from one decode to the next: every decode through them, of
// either head, long enough that the frames' projection is shared too or not, after a change of thread
// count and as a stream's slices, gives the tokens of a decode on one thread of its own.
TEST(ParakeetDecoder, KeptThreadsGiveEveryDecodeTheSameTokens) {
  const int D = 64;
  std::mt19937 rng(5);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> enc(static_cast<size_t>(1400) * D);
  for (float& x : enc) x = normal(rng);
  const p::Decoder tdt = random_head(p::HEAD_TDT), rnnt = random_head(p::HEAD_RNNT);
  p::DecoderThreads kept;
  p::start_decoder_threads(tdt, 8, kept);
  struct Case {
    const p::Decoder* head;
    int frames;   // 700: the projection on the kept threads; 1400: more threads than they are
    int threads;  // 1 after 8: the kept threads are remade for the new count
  };
  const Case cases[] = {{&tdt, 700, 8}, {&tdt, 1400, 8}, {&rnnt, 700, 8},
                        {&tdt, 700, 1}, {&rnnt, 700, 1}, {&tdt, 1400, 8}};
  for (const Case& c : cases) {
    const bool is_tdt = c.head == &tdt;
    SCOPED_TRACE(std::string(is_tdt ? "tdt" : "rnnt") + " frames " + std::to_string(c.frames) + " threads " +
                 std::to_string(c.threads));
    auto decode = [&](int threads, p::DecoderThreads* with, std::vector<p::DecodedToken>& out) {
      return is_tdt ? p::decode_tdt(*c.head, enc.data(), c.frames, D, threads, out, with)
                    : p::decode_rnnt(*c.head, enc.data(), c.frames, D, threads, out, with);
    };
    std::vector<p::DecodedToken> alone, shared;
    ASSERT_EQ(decode(1, nullptr, alone), TRANSCRIBE_OK);
    ASSERT_GT(alone.size(), 100u);
    ASSERT_EQ(decode(c.threads, &kept, shared), TRANSCRIBE_OK);
    expect_same_tokens(alone, shared);
  }
  std::vector<std::vector<p::DecodedToken>> streamed;
  for (p::DecoderThreads* with : {static_cast<p::DecoderThreads*>(nullptr), &kept}) {
    p::PredictorState state;
    int32_t last = -1;
    std::vector<p::DecodedToken> out;
    for (int t0 = 0; t0 < 700; t0 += 40)
      ASSERT_EQ(p::decode_rnnt_stream(rnnt, enc.data() + static_cast<size_t>(t0) * D, std::min(40, 700 - t0),
                                      D, state, last, t0, with != nullptr ? 4 : 1, out, with),
                TRANSCRIBE_OK);
    streamed.push_back(out);
  }
  expect_same_tokens(streamed[0], streamed[1]);
}

struct Assembled {
  p::ParakeetModel model;
  p::ParakeetSession session{&model};
  Assembled() {
    model.hparams.subsampling_factor = 8;
    model.hparams.fe.hop_length = 160;
    model.hparams.fe.sample_rate = 16000;
    model.tok.assign("bpe", nullptr, {"\xE2\x96\x81he", "llo", "\xE2\x96\x81world", "<de-DE>", "<blk>"}, {},
                     {}, nullptr);
  }
};

TEST(ParakeetResult, WordsSegmentsAndSpecialTokens) {
  Assembled a;
  a.session.decoded = {{0, 0.9f, 3, 2}, {1, 0.8f, 5, 1}, {3, 0.7f, 6, 1}, {2, 0.6f, 8, 1}};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  p::assemble_result(a.session, a.model, rp);
  ASSERT_EQ(a.session.tokens.size(), 3u);  // the locale tag is left out
  EXPECT_EQ(a.session.tokens[0].t0_ms, 240);
  EXPECT_EQ(a.session.tokens[0].t1_ms, 400);
  ASSERT_EQ(a.session.words.size(), 2u);
  EXPECT_EQ(a.session.words[0].text, "hello");
  EXPECT_EQ(a.session.words[1].text, "world");
  EXPECT_EQ(a.session.words[1].t0_ms, 640);
  EXPECT_EQ(a.session.tokens[2].word, 1);
  EXPECT_EQ(a.session.text, "hello world");
  EXPECT_NE(a.session.raw_text.find("<de-DE>"), std::string::npos);
  EXPECT_TRUE(a.session.has_result);

  Assembled b;
  b.session.decoded = a.session.decoded;
  rp.keep_special_tokens = 1;
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  p::assemble_result(b.session, b.model, rp);
  EXPECT_TRUE(b.session.tokens.empty());
  EXPECT_TRUE(b.session.words.empty());
  ASSERT_EQ(b.session.segments.size(), 1u);
  EXPECT_EQ(b.session.segments[0].t0_ms, 240);
  EXPECT_NE(b.session.text.find("<de-DE>"), std::string::npos);

  Assembled c;  // nothing decoded: no segment, no text
  p::assemble_result(c.session, c.model, rp);
  EXPECT_TRUE(c.session.segments.empty());
  EXPECT_TRUE(c.session.text.empty());
  EXPECT_FALSE(c.session.has_result);
}

TEST(ParakeetResult, TextRules) {
  EXPECT_EQ(p::collapse_spaces("  a   b  c "), "a b c");
  EXPECT_EQ(p::collapse_spaces("   "), "");
  transcribe::blocks::Tokenizer tok;
  tok.assign("bpe", nullptr, {"<en-US>", "<de-de>", "<e-US>", "<en-USAAA>", "<en_US>", "<abc-Xy>", "x"}, {},
             {}, nullptr);
  const bool want[] = {true, true, false, false, false, true, false};
  for (int32_t i = 0; i < 7; ++i) EXPECT_EQ(p::is_special_token(tok, i), want[i]) << tok.token_text(i);
}

TEST(ParakeetResult, PromptLanguages) {
  p::Hparams hp;
  EXPECT_EQ(p::prompt_id_for_language(hp, "en"), -1);
  hp.prompt_enabled = true;
  hp.num_prompts = 4;
  hp.prompt_locales = {"en-US", "de-DE"};
  hp.prompt_indices = {2, 1};
  EXPECT_EQ(p::prompt_id_for_language(hp, "de-DE"), 1);
  EXPECT_EQ(p::prompt_id_for_language(hp, "fr"), -1);
  EXPECT_EQ(p::prompt_id_for_language(hp, nullptr), 2);
  hp.prompt_auto_id = 3;
  EXPECT_EQ(p::prompt_id_for_language(hp, ""), 3);
  std::vector<float> oh;
  ASSERT_TRUE(p::fill_prompt_one_hot(oh, 4, 2, 2, {1}));
  EXPECT_EQ(oh.size(), 16u);
  EXPECT_EQ(oh[1], 1.0f);
  EXPECT_EQ(oh[8 + 4 + 1], 1.0f);
  EXPECT_FALSE(p::fill_prompt_one_hot(oh, 4, 2, 1, {4}));
}

TEST(ParakeetEncoder, PositionsAndMasks) {
  p::Hparams hp;
  hp.att_context_left = 70;
  hp.att_context_right = 0;
  EXPECT_EQ(p::pos_table_rows(hp, 13, false), 71);
  EXPECT_EQ(p::pos_table_centre(hp, 71), 70);
  hp.att_context_left = hp.att_context_right = -1;
  EXPECT_EQ(p::pos_table_rows(hp, 13, false), 25);
  EXPECT_EQ(p::pos_table_centre(hp, 25), 12);
  std::vector<float> pe, inv;
  p::build_pos_table(pe, inv, 4, 3, 1);
  EXPECT_FLOAT_EQ(pe[0], std::sin(1.0f));  // row 0 is position +1
  EXPECT_FLOAT_EQ(pe[1], std::cos(1.0f));
  EXPECT_FLOAT_EQ(pe[4], 0.0f);  // row 1 is position 0
  EXPECT_FLOAT_EQ(pe[5], 1.0f);

  // Contexts (70, 13): chunks of 14, five chunks back; row 20 (chunk 1) sees columns 0 to 27.
  std::vector<float> mask;
  p::build_limited_mask(mask, 30, 70, 13);
  for (int j = 0; j < 30; ++j) EXPECT_EQ(mask[20 * 30 + j] == 0.0f, j <= 27) << j;
  // Buffered chunks of 4 with left 2, right 1 and 7 valid frames: row 5 sees 2 .. 6 (8 is cut).
  p::build_chunked_mask(mask, 10, 2, 4, 1, 7);
  for (int j = 0; j < 10; ++j) EXPECT_EQ(mask[5 * 10 + j] == 0.0f, j >= 2 && j <= 6) << j;
  for (int j = 0; j < 10; ++j) EXPECT_TRUE(std::isinf(mask[8 * 10 + j]));
}

TEST(ParakeetEncoder, FrameCounts) {
  p::Hparams hp;
  hp.fe.num_mels = 128;
  EXPECT_EQ(p::encoder_frames(hp, 100), 13);
  EXPECT_EQ(p::subsampled_bins(hp), 16);
  hp.fe.num_mels = 80;
  EXPECT_EQ(p::subsampled_bins(hp), 10);
  hp.att_context_style = p::ATT_CHUNKED_LIMITED;
  EXPECT_EQ(p::subsampled_bins(hp), 11);
  hp.fe.num_mels = 128;
  EXPECT_EQ(p::subsampled_bins(hp), 17);
}

// The attention mask of a cache-aware chunk: keys before the filled part of the cache are never
// seen, and a left context shorter than the cache hides the oldest cached keys too.
TEST(ParakeetEncoder, StreamChunkMask) {
  struct Case {
    int32_t t, t_cache, fill, left, right;
    int32_t first_visible, visible;  // per row: first 0 column and the count of 0 columns
  };
  for (const Case& c : {Case{2, 8, 0, 8, 1, 8, 2}, Case{2, 8, 4, 8, 1, 4, 6}, Case{2, 8, 8, 8, 1, 0, 10},
                        Case{2, 8, 20, 8, 1, 0, 10}, Case{1, 8, 8, 4, 0, 4, 5}, Case{1, 8, 2, 4, 0, 6, 3}}) {
    SCOPED_TRACE(::testing::Message() << "fill " << c.fill << " left " << c.left);
    std::vector<float> mask;
    p::build_stream_mask(mask, c.t, c.t_cache, c.fill, c.left, c.right);
    const int32_t T_k = c.t_cache + c.t;
    ASSERT_EQ(mask.size(), static_cast<size_t>(c.t * T_k));
    for (int32_t r = 0; r < c.t; ++r) {
      int32_t first = -1, count = 0;
      for (int32_t k = 0; k < T_k; ++k) {
        const float v = mask[static_cast<size_t>(r * T_k + k)];
        if (v == 0.0f) {
          if (first < 0) first = k;
          ++count;
        } else {
          EXPECT_TRUE(std::isinf(v) && v < 0.0f);
        }
      }
      EXPECT_EQ(first, c.first_visible);
      EXPECT_EQ(count, c.visible);
    }
  }
}

// ---- multi-talker helpers over hand-made speaker probabilities (frames x S)

std::vector<float> probs_of(int32_t frames, int32_t S, const std::vector<std::vector<int32_t>>& active_frames,
                            float on = 0.9f) {
  std::vector<float> p(static_cast<size_t>(frames) * static_cast<size_t>(S), 0.1f);
  for (int32_t s = 0; s < S && static_cast<size_t>(s) < active_frames.size(); ++s)
    for (int32_t f : active_frames[static_cast<size_t>(s)]) p[static_cast<size_t>(f * S + s)] = on;
  return p;
}

std::vector<float> column(const std::vector<float>& p, int32_t frames, int32_t S, int32_t s) {
  std::vector<float> out;
  for (int32_t f = 0; f < frames; ++f) out.push_back(p[static_cast<size_t>(f * S + s)]);
  return out;
}

TEST(ParakeetMultitalker, ActiveSpeakersAndBackground) {
  // Speaker 1 never passes 0.5 (exactly 0.5 is not above it); speakers 0 and 2 do.
  std::vector<float> p = probs_of(6, 3, {{0, 1}, {}, {1, 4}});
  p[2 * 3 + 1] = 0.5f;
  const std::vector<int32_t> active = p::active_speakers(p, 6, 3);
  EXPECT_EQ(active, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(p::background_probs(p, 6, 3, active, 0), (std::vector<float>{0, 1, 0, 0, 1, 0}));
  EXPECT_EQ(p::background_probs(p, 6, 3, active, 2), (std::vector<float>{1, 1, 0, 0, 0, 0}));
  EXPECT_TRUE(p::active_speakers(probs_of(6, 3, {}), 6, 3).empty());
}

TEST(ParakeetMultitalker, ChunkParticipationCoversTheChunkAfterTheSpeech) {
  // Chunks of two frames; speaker active only in chunk 5 (frames 10, 11) of 20 chunks.
  const std::vector<float> p = column(probs_of(40, 1, {{10, 11}}), 40, 1, 0);
  std::vector<int32_t> parts;
  for (int32_t k = 0; k < 21; ++k)
    if (p::takes_part(p, 40, k, 2)) parts.push_back(k);
  EXPECT_EQ(parts, (std::vector<int32_t>{5, 6}));
}

TEST(ParakeetMultitalker, KeptFramesOfOfflineSupervision) {
  struct Case {
    const char* name;
    std::vector<int32_t> active;
    int32_t frames, chunk;
    std::vector<int32_t> kept;
  };
  for (const Case& c : {
           // Chunk 2 and the chunk after it.
           Case{"middle", {4}, 10, 2, {4, 5, 6, 7}},
           // The last chunk keeps one frame more than it holds (the encoder's extra frame).
           Case{"last", {9}, 10, 2, {8, 9, 10}},
           // A short last chunk: frames 8 of 9 plus the extra one.
           Case{"short-last", {8}, 9, 2, {8, 9}},
           Case{"silent", {}, 10, 2, {}},
           // No chunk size: nothing kept (and no division by it).
           Case{"no-chunk", {4}, 10, 0, {}},
       }) {
    SCOPED_TRACE(c.name);
    const std::vector<float> p = column(probs_of(c.frames, 1, {c.active}), c.frames, 1, 0);
    EXPECT_EQ(p::kept_speaker_frames(p, c.frames, c.chunk), c.kept);
  }
}

TEST(ParakeetMultitalker, CompatibilityBackgroundReadsLowSpeakerIndices) {
  // Active speakers 0 and 2 both talk at frames 0 and 1; speaker 1 is silent.
  const std::vector<float> p = probs_of(4, 3, {{0, 1}, {}, {0, 1}});
  const std::vector<int32_t> active{0, 2};
  // Two speakers in the window: indices 0 and 1 are read. Speaker 0 looks at silent speaker 1 only.
  EXPECT_EQ(p::compat_background(p, 4, 3, active, 0, 0, 2, 2), (std::vector<float>{0, 0}));
  EXPECT_EQ(p::compat_background(p, 4, 3, active, 2, 0, 2, 2), (std::vector<float>{1, 1}));
  // The regular background sees speaker 2 for speaker 0.
  EXPECT_EQ(p::background_probs(p, 4, 3, active, 0), (std::vector<float>{1, 1, 0, 0}));
}

TEST(ParakeetMultitalker, FrameMaskAndFeatureMasking) {
  // Right-aligned when shorter, the last values when longer, then gathered.
  EXPECT_EQ(p::frame_mask(4, {0.2f, 0.3f}, 1.0f, {}), (std::vector<float>{1.0f, 1.0f, 0.2f, 0.3f}));
  EXPECT_EQ(p::frame_mask(2, {0.1f, 0.2f, 0.3f}, 1.0f, {}), (std::vector<float>{0.2f, 0.3f}));
  EXPECT_EQ(p::frame_mask(4, {0.2f, 0.3f}, 0.0f, {3, 0, 7}), (std::vector<float>{0.3f, 0.0f, 0.0f}));

  // Two mel rows of 4 frames, subsampling 2: encoder frame 0 active, frame 1 silent.
  p::SpeakerSupervision sup;
  sup.mode = 0;
  sup.speaker = {0.9f, 0.5f};
  std::vector<float> mel{1.0f, 0.0f, 2.0f, 3.0f, 0.0f, 4.0f, 5.0f, 0.0f};
  p::mask_features(mel, 2, 4, 2, sup);
  EXPECT_EQ(mel, (std::vector<float>{1.0f, sup.fill, 0.0f, 0.0f, sup.fill, 4.0f, 0.0f, sup.fill}));
  // A subsampling factor below 1 counts as 8: all four frames belong to encoder frame 0.
  std::vector<float> mel8{1.0f, 2.0f, 3.0f, 4.0f};
  p::mask_features(mel8, 1, 4, 0, sup);
  EXPECT_EQ(mel8, (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
}

transcribe::SegmentResult segment(const char* text, int64_t t0, int64_t t1, int32_t first_word, int32_t words,
                                  int32_t first_token, int32_t tokens) {
  transcribe::SegmentResult s;
  s.text = text;
  s.t0_ms = t0;
  s.t1_ms = t1;
  s.first_word = first_word;
  s.n_words = words;
  s.first_token = first_token;
  s.n_tokens = tokens;
  return s;
}

// Speaker 2 with two one-word segments (at 400 and 1200 ms), speaker 0 with one (at 400 ms).
std::vector<p::SpeakerTranscript> two_speakers() {
  p::SpeakerTranscript a;
  a.speaker = 2;
  a.raw_text = "raw two";
  for (int i = 0; i < 3; ++i) {
    transcribe::TokenResult t;
    t.id = 10 + i;
    t.word = i < 2 ? 0 : 1;
    a.tokens.push_back(t);
  }
  transcribe::WordResult w0, w1;
  w0.text = "ab";
  w0.first_token = 0;
  w0.n_tokens = 2;
  w1.text = "c";
  w1.first_token = 2;
  w1.n_tokens = 1;
  a.words = {w0, w1};
  a.segments = {segment("ab", 400, 800, 0, 1, 0, 2), segment("c", 1200, 1300, 1, 1, 2, 1)};
  p::SpeakerTranscript b;
  b.speaker = 0;
  b.raw_text = "raw zero";
  transcribe::TokenResult t;
  t.id = 20;
  b.tokens = {t};
  transcribe::WordResult w;
  w.text = "z";
  w.n_tokens = 1;
  b.words = {w};
  b.segments = {segment("z", 400, 500, 0, 1, 0, 1)};
  return {a, b};
}

TEST(ParakeetMultitalker, MergeOrdersSegmentsAndRebasesIndices) {
  p::ParakeetModel model;
  p::ParakeetSession s(&model);
  transcribe_run_params params{};
  params.timestamps = TRANSCRIBE_TIMESTAMPS_AUTO;
  p::merge_speaker_transcripts(s, model, params, two_speakers());
  ASSERT_EQ(s.segments.size(), 3u);
  // Equal start times keep the listed order (speaker 2 first); speakers are numbered index + 1.
  EXPECT_EQ(s.segments[0].speaker, 3);
  EXPECT_EQ(s.segments[1].speaker, 1);
  EXPECT_EQ(s.segments[2].speaker, 3);
  EXPECT_EQ(s.text, "ab z c");
  EXPECT_EQ(s.raw_text, "raw two raw zero");
  EXPECT_EQ(s.segments[1].first_word, 1);
  EXPECT_EQ(s.segments[1].first_token, 2);
  EXPECT_EQ(s.segments[2].first_word, 2);
  EXPECT_EQ(s.segments[2].first_token, 3);
  ASSERT_EQ(s.tokens.size(), 4u);
  EXPECT_EQ(s.tokens[2].id, 20);
  EXPECT_EQ(s.tokens[2].segment, 1);
  EXPECT_EQ(s.tokens[2].word, 1);
  EXPECT_EQ(s.tokens[3].id, 12);
  EXPECT_EQ(s.tokens[3].word, 2);
  EXPECT_EQ(s.words[2].first_token, 3);
  EXPECT_EQ(s.words[2].segment, 2);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_TRUE(s.has_result);
}

TEST(ParakeetMultitalker, MergeTrimsToTheTimestampRequest) {
  struct Case {
    uint32_t kind;
    size_t words, tokens;
    bool times;
  };
  for (const Case& c :
       {Case{TRANSCRIBE_TIMESTAMPS_TOKEN, 3, 4, true}, Case{TRANSCRIBE_TIMESTAMPS_WORD, 3, 0, true},
        Case{TRANSCRIBE_TIMESTAMPS_SEGMENT, 0, 0, true}, Case{TRANSCRIBE_TIMESTAMPS_NONE, 0, 0, false}}) {
    SCOPED_TRACE(static_cast<int>(c.kind));
    p::ParakeetModel model;
    p::ParakeetSession s(&model);
    transcribe_run_params params{};
    params.timestamps = c.kind;
    p::merge_speaker_transcripts(s, model, params, two_speakers());
    ASSERT_EQ(s.segments.size(), 3u);
    EXPECT_EQ(s.words.size(), c.words);
    EXPECT_EQ(s.tokens.size(), c.tokens);
    EXPECT_EQ(s.segments[2].t0_ms, c.times ? 1200 : 0);
    EXPECT_EQ(s.segments[2].speaker, 3);
    if (c.tokens == 0) {
      EXPECT_EQ(s.segments[2].n_tokens, 0);
    }
    if (c.words == 0) {
      EXPECT_EQ(s.segments[2].n_words, 0);
    }
    EXPECT_EQ(s.timestamp_kind, static_cast<int32_t>(c.kind));
  }
}

}  // namespace
