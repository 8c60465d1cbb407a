// The Whisper run's decoding rules without a model: compression ratio, token choice, timestamp
// rules, segment splitting, temperature fallback list, the extension records and their checks.
#include <gtest/gtest.h>
#include <zlib.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>

#include "whisper.h"

namespace w = transcribe::whisper;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr int32_t kV = 51865, kNoTs = 50363, kTs = 50364, kEot = 50257;

transcribe::blocks::Tokenizer byte_tokenizer() {
  transcribe::blocks::Tokenizer t;
  std::vector<std::string> toks;
  for (int i = 0; i < 256; ++i) toks.emplace_back(1, static_cast<char>(i));
  t.set_raw_vocab(std::move(toks), -1, -1, -1, -1);
  return t;
}

TEST(WhisperCompressionRatio, RepetitionCompressesAndVariedTextDoesNot) {
  EXPECT_EQ(w::compression_ratio({}, kV), 0.0f);
  std::vector<int32_t> rep(100, 1234);
  EXPECT_GT(w::compression_ratio(rep, kV), 10.0f);
  std::vector<int32_t> varied;
  std::mt19937 rng(7);
  for (int i = 0; i < 100; ++i) varied.push_back(static_cast<int32_t>(rng() % 50000));
  EXPECT_LT(w::compression_ratio(varied, kV), 1.2f);
  // Two little-endian bytes per token for this vocabulary, deflated at the default level.
  std::vector<unsigned char> raw;
  for (int32_t t : rep) {
    raw.push_back(static_cast<unsigned char>(t & 0xFF));
    raw.push_back(static_cast<unsigned char>(t >> 8));
  }
  uLongf n = compressBound(raw.size());
  std::vector<unsigned char> out(n);
  ASSERT_EQ(compress2(out.data(), &n, raw.data(), raw.size(), Z_DEFAULT_COMPRESSION), Z_OK);
  EXPECT_FLOAT_EQ(w::compression_ratio(rep, kV), static_cast<float>(raw.size()) / static_cast<float>(n));
}

TEST(WhisperTokenChoice, ArgmaxTakesTheFirstMaximumAndItsLogSoftmax) {
  std::vector<float> x = {1.0f, 3.0f, 3.0f, -kInf};
  float lp = 0.0f;
  EXPECT_EQ(w::argmax_logprob(x.data(), 4, lp), 1);
  const double z = std::log(std::exp(1.0) + 2 * std::exp(3.0));
  EXPECT_NEAR(lp, 3.0 - z, 1e-6);
  std::vector<float> none = {-kInf, -kInf};
  EXPECT_EQ(w::argmax_logprob(none.data(), 2, lp), 0);
  EXPECT_EQ(lp, -kInf);
  // The log-probability at temperature T scales the logits by T (not 1/T), as the run reports it.
  EXPECT_NEAR(w::token_logprob(x.data(), 4, 0, 0.5f), 0.5 - std::log(std::exp(0.5) + 2 * std::exp(1.5)),
              1e-6);
  EXPECT_EQ(w::token_logprob(x.data(), 4, 9, 1.0f), -kInf);
}

// A vocabulary-sized row takes the vectorised passes and their tails: the choice and its
// log-probability match a plain scan in double, with masked entries, a NaN, a late maximum and an
// infinite score (which is left out of the sum, as before). The log-probability's bits are the same
// whichever instruction set computed it (this suite also runs on the baseline kernels), so a run
// decodes the same text on every machine.
TEST(WhisperTokenChoice, LongRowsMatchAPlainScanInDouble) {
  const int32_t n = 51865;
  std::vector<float> x(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i)
    x[static_cast<size_t>(i)] = std::sin(0.37f * static_cast<float>(i)) * 9.0f - 4.0f;
  for (int32_t i = 0; i < n; i += 7) x[static_cast<size_t>(i)] = -kInf;
  x[5] = std::numeric_limits<float>::quiet_NaN();
  x[n - 2] = 11.0f;
  x[n - 1] = 11.0f;  // a tie: the first index wins
  auto plain = [&](const std::vector<float>& v, int32_t token, double scale) {
    double m = -INFINITY, s = 0.0;
    for (float f : v)
      if (std::isfinite(f)) m = std::max(m, f * scale);
    for (float f : v)
      if (std::isfinite(f)) s += std::exp(f * scale - m);
    return v[static_cast<size_t>(token)] * scale - (m + std::log(s));
  };
  float lp = 0.0f;
  EXPECT_EQ(w::argmax_logprob(x.data(), n, lp), n - 2);
  EXPECT_NEAR(lp, plain(x, n - 2, 1.0), 1e-5);
  EXPECT_EQ(std::bit_cast<uint32_t>(lp), 0xc034d3ccu) << lp;
  EXPECT_NEAR(w::token_logprob(x.data(), n, 1234, 0.7f), plain(x, 1234, 0.7), 1e-4);
  x[100] = kInf;
  EXPECT_NEAR(w::token_logprob(x.data(), n, 1234, 1.0f), plain(x, 1234, 1.0), 1e-4);
}

TEST(WhisperTokenChoice, SamplingIsRepeatableForOneSeedAndNeverPicksAHiddenToken) {
  std::vector<float> x(1000);
  for (int i = 0; i < 1000; ++i) x[i] = static_cast<float>(i % 17) * 0.1f;
  x[5] = -kInf;
  std::vector<double> scratch;
  std::mt19937 a(42), b(42);
  for (int i = 0; i < 200; ++i) {
    const int32_t ta = w::sample_token(x.data(), 1000, a, scratch, 1.0f);
    EXPECT_EQ(ta, w::sample_token(x.data(), 1000, b, scratch, 1.0f));
    EXPECT_NE(ta, 5);
  }
}

std::vector<float> flat_logits() {
  return std::vector<float>(kV, 0.0f);
}

TEST(WhisperTimestampRules, FirstTokenMustBeATimestampWithinTheInitialLimit) {
  auto x = flat_logits();
  w::apply_timestamp_rules(x.data(), {}, true, kNoTs, kTs, kV, kEot, 50);
  EXPECT_EQ(x[100], -kInf);
  EXPECT_EQ(x[kNoTs], -kInf);
  EXPECT_EQ(x[kTs], 0.0f);
  EXPECT_EQ(x[kTs + 50], 0.0f);
  EXPECT_EQ(x[kTs + 51], -kInf);
  // Without the limit every timestamp stays open.
  x = flat_logits();
  w::apply_timestamp_rules(x.data(), {}, true, kNoTs, kTs, kV, kEot, -1);
  EXPECT_EQ(x[kV - 1], 0.0f);
  // Without timestamps nothing changes.
  x = flat_logits();
  w::apply_timestamp_rules(x.data(), {}, false, kNoTs, kTs, kV, kEot, 50);
  EXPECT_EQ(x[kNoTs], 0.0f);
}

TEST(WhisperTimestampRules, PairsCloseAndTimeNeverGoesBack) {
  struct Case {
    std::vector<int32_t> seq;
    std::vector<std::pair<int32_t, bool>> open;  // id, expected to stay open
  };
  const std::vector<Case> cases = {
      // A lone timestamp after text: text is closed, and it may repeat (ends the segment).
      {{kTs + 10, 300, kTs + 20},
       {{300, false}, {kEot, true}, {kTs + 19, false}, {kTs + 20, true}, {kTs + 21, true}}},
      // A closed pair: the next must be text or end, no timestamp.
      {{kTs + 10, 300, kTs + 20, kTs + 20}, {{300, true}, {kTs + 25, false}}},
      // After text, timestamps below the last one are closed.
      {{kTs + 10, 300}, {{300, true}, {kTs + 9, false}, {kTs + 10, false}, {kTs + 11, true}}},
  };
  for (const Case& c : cases) {
    auto x = flat_logits();
    for (int32_t i = 0; i < kTs; ++i)
      x[i] = 10.0f;  // text outweighs the timestamp mass, so only the rules act
    w::apply_timestamp_rules(x.data(), c.seq, true, kNoTs, kTs, kV, kEot, 50);
    for (auto [id, open] : c.open)
      EXPECT_EQ(x[id] != -kInf, open) << "id " << id << " after " << c.seq.size();
  }
}

TEST(WhisperTimestampRules, TimestampMassAboveTheBestTextHidesText) {
  auto x = flat_logits();
  for (int32_t i = kTs; i < kV; ++i) x[i] = -5.0f;  // 1501 * e^-5 outweighs e^0
  w::apply_timestamp_rules(x.data(), {kTs + 1, 300}, true, kNoTs, kTs, kV, kEot, 50);
  EXPECT_EQ(x[300], -kInf);
  EXPECT_NE(x[kTs + 40], -kInf);
}

TEST(WhisperSegments, SplittingFollowsTheTimestampPairs) {
  const auto tok = byte_tokenizer();
  const int32_t a = 'a', b = 'b';
  // Lone closing timestamp: one segment, the whole window is consumed.
  auto r = w::split_segments({kTs, a, kTs + 50}, tok, 1000, 3000, true, kTs, kV, kEot);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].t0_ms, 1000);
  EXPECT_EQ(r.segments[0].t1_ms, 2000);
  EXPECT_EQ(r.advance, 3000);
  // A pair then more text ended by a lone timestamp: two segments, whole window.
  r = w::split_segments({kTs, a, kTs + 50, kTs + 50, b, kTs + 100}, tok, 0, 3000, true, kTs, kV, kEot);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.segments[0].text, "a");
  EXPECT_EQ(r.segments[1].text, "b");
  EXPECT_EQ(r.segments[1].t0_ms, 1000);
  EXPECT_EQ(r.segments[1].t1_ms, 2000);
  EXPECT_EQ(r.advance, 3000);
  // Ending with a closed pair: the window resumes at the last closed timestamp.
  r = w::split_segments({kTs, a, kTs + 50, kTs + 50, b, kTs + 100, kTs + 100}, tok, 0, 3000, true, kTs, kV,
                        kEot);
  ASSERT_EQ(r.segments.size(), 2u);
  EXPECT_EQ(r.advance, 200);
  // No timestamps: a single segment ending half a window later.
  r = w::split_segments({a, b}, tok, 0, 3000, true, kTs, kV, kEot);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "ab");
  EXPECT_EQ(r.segments[0].t1_ms, 30000);
  // Without timestamps wanted no record is made, but the tokens still count for the history.
  r = w::split_segments({a, b}, tok, 0, 3000, false, kTs, kV, kEot);
  EXPECT_TRUE(r.segments.empty());
  ASSERT_EQ(r.token_lists.size(), 1u);
  EXPECT_TRUE(w::split_segments({}, tok, 0, 3000, true, kTs, kV, kEot).segments.empty());
}

TEST(WhisperSegments, TimestampedTextRestartsPerWindow) {
  const auto tok = byte_tokenizer();
  EXPECT_EQ(w::timestamped_text(tok, {kTs, 'h', 'i', kTs + 50}, kTs, kEot), "<|0.00|>hi<|1.00|>");
  EXPECT_EQ(w::segment_text(tok, std::vector<int32_t>{' ', 'o', 'k', ' ', kTs}.data(), 5, kEot), "ok");
}

TEST(WhisperSegments, SpecialIdsAreNeverTextInASmallVocabulary) {
  // A vocabulary of a few hundred ids puts its end token and specials far below 50256; they
  // must not be decoded as text.
  transcribe::blocks::Tokenizer tok;
  std::vector<std::string> toks;
  for (int i = 0; i < 256; ++i) toks.emplace_back(1, static_cast<char>(i));
  for (int i = 256; i < 400; ++i) toks.push_back("<|special" + std::to_string(i) + "|>");
  tok.set_raw_vocab(std::move(toks), -1, -1, -1, -1);
  const int32_t eot = 300, ts = 306;
  const std::vector<int32_t> ids{'o', 'k', eot + 1, eot + 5, ts + 3};
  EXPECT_EQ(w::segment_text(tok, ids.data(), ids.size(), eot), "ok");
  EXPECT_EQ(w::timestamped_text(tok, {ts, 'o', eot + 2, 'k', ts + 50}, ts, eot), "<|0.00|>ok<|1.00|>");
  auto r = w::split_segments({ts, 'o', eot + 4, 'k', ts + 50}, tok, 0, 3000, true, ts, 400, eot);
  ASSERT_EQ(r.segments.size(), 1u);
  EXPECT_EQ(r.segments[0].text, "ok");
}

TEST(WhisperRunOptions, TemperatureListAndInitialTimestampLimit) {
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  const auto t = w::temperature_list(ext);
  ASSERT_EQ(t.size(), 6u);
  EXPECT_NEAR(t.back(), 1.0f, 1e-5);
  ext.temperature_increment = 0.0f;
  EXPECT_EQ(w::temperature_list(ext).size(), 1u);
  EXPECT_EQ(w::max_initial_index(ext), 50);
  ext.max_initial_timestamp = -1.0f;
  EXPECT_EQ(w::max_initial_index(ext), -1);
  ext.max_initial_timestamp = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(w::max_initial_index(ext), -1);
}

TEST(WhisperRunOptions, ExtensionRecordsAndTheirCheck) {
  transcribe_whisper_run_ext_init(nullptr);
  transcribe_whisper_chunk_trace_init(nullptr);
  transcribe_whisper_run_ext ext;
  transcribe_whisper_run_ext_init(&ext);
  EXPECT_EQ(ext.struct_size, 80u);
  EXPECT_EQ(ext.max_prompt_tokens, 223);
  EXPECT_FLOAT_EQ(ext.compression_ratio_threshold, 2.4f);
  EXPECT_FLOAT_EQ(ext.no_speech_threshold, 0.6f);
  transcribe_whisper_chunk_trace tr;
  transcribe_whisper_chunk_trace_init(&tr);
  EXPECT_EQ(tr.struct_size, 48u);
  EXPECT_FALSE(tr.skipped);

  transcribe_run_params p{};
  p.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  EXPECT_EQ(w::run_check(nullptr, p), 0);
  ext.struct_size = 72;
  EXPECT_EQ(w::run_check(nullptr, p), TRANSCRIBE_ERR_STRUCT_SIZE);
  ext.struct_size = 80;
  ext.kind = TRANSCRIBE_KIND('A', 'B', 'C', 'D');
  EXPECT_EQ(w::run_check(nullptr, p), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  p.ext = nullptr;
  EXPECT_EQ(w::run_check(nullptr, p), 0);
  EXPECT_TRUE(w::ext_supported(nullptr, 0, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
  EXPECT_FALSE(w::ext_supported(nullptr, 1, TRANSCRIBE_WHISPER_RUN_EXT_KIND));
}

}  // namespace
