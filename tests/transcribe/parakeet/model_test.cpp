// The parakeet family against the PyTorch reference (tools/parakeet): log-mel features, encoder
// output, first joint logits and greedy tokens of the TDT, RNN-T and CTC heads; the C interface's
// run with its result records; and the refusal of model files that do not fit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "parakeet.h"
#include "transcribe.h"

namespace p = transcribe::parakeet;

namespace {

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/parakeet_fixtures/" + name;
}

std::vector<float> read_f32(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
  return out;
}

std::vector<float> read_wav(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  // A plain 44-byte header: the fixture is written by sox.
  for (size_t i = 44; i + 1 < bytes.size(); i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

struct Tok {
  int32_t id, frame, duration;
  bool operator==(const Tok& o) const { return id == o.id && frame == o.frame && duration == o.duration; }
};

std::vector<Tok> read_tokens(const std::string& path) {
  std::ifstream f(path);
  std::vector<Tok> out;
  Tok t{};
  while (f >> t.id >> t.frame >> t.duration) out.push_back(t);
  return out;
}

// Largest difference relative to the largest reference magnitude.
double rel_error(const std::vector<float>& got, const std::vector<float>& want) {
  double worst = 0.0, scale = 1e-12;
  for (float v : want) scale = std::max(scale, static_cast<double>(std::fabs(v)));
  for (size_t i = 0; i < want.size() && i < got.size(); ++i)
    worst = std::max(worst, std::fabs(static_cast<double>(got[i]) - want[i]));
  return worst / scale;
}

using transcribe_test::LogCapture;

struct Loaded {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  ~Loaded() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
};

int load(const std::string& path, Loaded& l) {
  return transcribe_test::load_on(TRANSCRIBE_BACKEND_AUTO, path, l);
}

std::vector<Tok> as_toks(const std::vector<p::DecodedToken>& d) {
  std::vector<Tok> out;
  for (const auto& t : d) out.push_back({t.id, t.frame, t.duration});
  return out;
}

class Heads : public ::testing::TestWithParam<const char*> {};

TEST_P(Heads, MatchesTheReferenceStageByStage) {
  const std::string head = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-" + head + ".gguf"), l), TRANSCRIBE_OK);
  EXPECT_STREQ(transcribe_model_arch_string(l.model), "parakeet");
  EXPECT_EQ(std::string(transcribe_model_variant_string(l.model)), head + "-test");
  auto& s = static_cast<p::ParakeetSession&>(*l.session);
  const auto& m = static_cast<const p::ParakeetModel&>(*l.model);

  // Front end on the speech sample.
  const std::vector<float> samples =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  const std::vector<float> ref_mel = read_f32(fixture(head + ".mel.f32"));
  std::vector<float> mel;
  int32_t n_mels = 0, T = 0;
  ASSERT_EQ(m.frontend->compute(samples.data(), static_cast<int64_t>(samples.size()), mel, n_mels, T, 2), 0);
  ASSERT_EQ(mel.size(), ref_mel.size());
  EXPECT_LT(rel_error(mel, ref_mel), 1e-3);

  // Encoder on the reference features.
  int32_t frames = 0;
  ASSERT_EQ(p::encode_mel(s, m, ref_mel.data(), T, nullptr, frames), TRANSCRIBE_OK);
  const std::vector<float> ref_enc = read_f32(fixture(head + ".enc.f32"));
  ASSERT_EQ(s.enc_out.size(), ref_enc.size());
  EXPECT_LT(rel_error(s.enc_out, ref_enc), 1e-3);

  // First joint logits from the reference encoder output.
  const int d = m.hparams.d_model;
  if (head != "ctc") {
    std::vector<float> logits;
    ASSERT_EQ(p::first_joint_logits(m.decoder, ref_enc.data(), frames, d, logits), TRANSCRIBE_OK);
    const std::vector<float> ref_logits = read_f32(fixture(head + ".logits.f32"));
    ASSERT_EQ(logits.size(), ref_logits.size());
    EXPECT_LT(rel_error(logits, ref_logits), 1e-3);
  }

  // Greedy tokens: identical from the reference encoder output and from the library's own.
  const std::vector<Tok> want = read_tokens(fixture(head + ".tokens.txt"));
  ASSERT_FALSE(want.empty());
  std::vector<p::DecodedToken> got;
  const auto decode = [&](const float* enc) {
    got.clear();
    if (head == "tdt") return p::decode_tdt(m.decoder, enc, frames, d, 2, got);
    if (head == "rnnt") return p::decode_rnnt(m.decoder, enc, frames, d, 2, got);
    return p::decode_ctc(m.decoder, enc, frames, d, 2, got);
  };
  ASSERT_EQ(decode(ref_enc.data()), TRANSCRIBE_OK);
  EXPECT_EQ(as_toks(got), want);
  ASSERT_EQ(decode(s.enc_out.data()), TRANSCRIBE_OK);
  EXPECT_EQ(as_toks(got), want);

  // The whole run through the C interface gives the same tokens with their times.
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  rp.keep_special_tokens = 1;
  ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp), TRANSCRIBE_OK);
  ASSERT_EQ(transcribe_n_tokens(l.session), static_cast<int>(want.size()));
  for (int i = 0; i < transcribe_n_tokens(l.session); ++i) {
    transcribe_token tk;
    transcribe_token_init(&tk);
    ASSERT_EQ(transcribe_get_token(l.session, i, &tk), TRANSCRIBE_OK);
    const Tok& w = want[static_cast<size_t>(i)];
    EXPECT_EQ(tk.id, w.id);
    EXPECT_EQ(tk.t0_ms, 80 * w.frame);
    EXPECT_EQ(tk.t1_ms, 80 * (w.frame + w.duration));
  }
  EXPECT_EQ(transcribe_n_segments(l.session), 1);
  EXPECT_GT(std::string(transcribe_full_text(l.session)).size(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Parakeet, Heads, ::testing::Values("tdt", "rnnt", "ctc"));

TEST(ParakeetRun, TimestampKindsShapeTheResult) {
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-ctc.gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> samples =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  struct Case {
    uint32_t kind;
    bool words, tokens, times;
  };
  for (const Case& c : {Case{TRANSCRIBE_TIMESTAMPS_NONE, false, false, false},
                        Case{TRANSCRIBE_TIMESTAMPS_SEGMENT, false, false, true},
                        Case{TRANSCRIBE_TIMESTAMPS_WORD, true, false, true},
                        Case{TRANSCRIBE_TIMESTAMPS_TOKEN, true, true, true},
                        Case{TRANSCRIBE_TIMESTAMPS_AUTO, true, true, true}}) {
    SCOPED_TRACE(c.kind);
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.timestamps = c.kind;
    ASSERT_EQ(transcribe_run(l.session, samples.data(), static_cast<int>(samples.size()), &rp),
              TRANSCRIBE_OK);
    EXPECT_EQ(transcribe_n_segments(l.session), 1);
    EXPECT_EQ(transcribe_n_words(l.session) > 0, c.words);
    EXPECT_EQ(transcribe_n_tokens(l.session) > 0, c.tokens);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(l.session, 0, &seg), TRANSCRIBE_OK);
    EXPECT_EQ(seg.t1_ms > 0, c.times);
  }
}

TEST(ParakeetRun, RefusesEmptyInputAndForeignSessions) {
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-tdt.gguf"), l), TRANSCRIBE_OK);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const float one = 0.0f;
  EXPECT_NE(transcribe_run(l.session, &one, 0, &rp), TRANSCRIBE_OK);
  auto& s = static_cast<p::ParakeetSession&>(*l.session);
  EXPECT_EQ(p::run(&s, &one, 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  transcribe_model other;  // a model of no family
  transcribe_session* out = nullptr;
  transcribe_session_params sp;
  transcribe_session_params_init(&sp);
  EXPECT_EQ(p::session_init(&other, sp, &out), TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(out, nullptr);
  // Translation is not offered.
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_FALSE(caps.translate);
  EXPECT_FALSE(caps.streaming);
  EXPECT_EQ(caps.sample_rate, 16000u);
}

TEST(ParakeetLoad, RefusesFilesThatDoNotFit) {
  EXPECT_GE(transcribe_test::expect_listed_refusals<Loaded>(fixture("refusals.txt")), 10u);
}

TEST(ParakeetLoad, AcceptsTheOptionalForms) {
  for (const char* name :
       {"no-variant", "no-bias-flag", "no-max-symbols", "prompts-off", "claims-streaming"}) {
    SCOPED_TRACE(name);
    Loaded l;
    ASSERT_EQ(load(fixture(std::string("accept-") + name + ".gguf"), l), TRANSCRIBE_OK);
    const auto& m = static_cast<const p::ParakeetModel&>(*l.model);
    if (std::string(name) == "no-variant") {
      EXPECT_STREQ(transcribe_model_variant_string(l.model), "tdt-0.6b-v2");
    }
    if (std::string(name) == "no-bias-flag") {
      EXPECT_EQ(m.weights.layers[0].ff1_b1, nullptr);
      EXPECT_EQ(m.weights.layers[0].bq, nullptr);
    }
    if (std::string(name) == "no-max-symbols") {
      EXPECT_EQ(m.hparams.max_symbols, 10);
    }
    if (std::string(name) == "prompts-off") {
      EXPECT_FALSE(m.hparams.prompt_enabled);
    }
    EXPECT_EQ(m.features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION), 0u);
    // No stream operations are offered, whatever the file claims.
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
    EXPECT_FALSE(caps.streaming);
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  }
}

}  // namespace

namespace {

std::vector<int32_t> ids_of(const std::vector<transcribe::TokenResult>& tokens) {
  std::vector<int32_t> out;
  for (const auto& t : tokens) out.push_back(t.id);
  return out;
}

class Batch : public ::testing::TestWithParam<const char*> {};

// A padded batch gives every utterance the tokens of its own offline run.
TEST_P(Batch, PaddedBatchMatchesSingleRuns) {
  const std::string head = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-" + head + ".gguf"), l), TRANSCRIBE_OK);
  const std::vector<float> full =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  const std::vector<float> part(full.begin(), full.begin() + static_cast<long>(full.size() * 6 / 10));
  const std::vector<float> late(full.begin() + static_cast<long>(full.size() / 4), full.end());
  const std::vector<const std::vector<float>*> items = {&full, &part, &late, &full};
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = TRANSCRIBE_TIMESTAMPS_TOKEN;
  std::vector<std::vector<transcribe::TokenResult>> single;
  std::vector<std::string> texts;
  for (const auto* v : items) {
    ASSERT_EQ(transcribe_run(l.session, v->data(), static_cast<int>(v->size()), &rp), TRANSCRIBE_OK);
    single.push_back(l.session->tokens);
    texts.push_back(l.session->text);
  }
  std::vector<const float*> ptrs;
  std::vector<int> counts;
  for (const auto* v : items) {
    ptrs.push_back(v->data());
    counts.push_back(static_cast<int>(v->size()));
  }
  ASSERT_EQ(p::run_batch(l.session, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), rp),
            TRANSCRIBE_OK);
  ASSERT_EQ(l.session->batch_results.size(), items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(i);
    const transcribe::BatchResult& r = l.session->batch_results[i];
    EXPECT_EQ(r.status, TRANSCRIBE_OK);
    EXPECT_EQ(ids_of(r.tokens), ids_of(single[i]));
    ASSERT_EQ(r.tokens.size(), single[i].size());
    for (size_t k = 0; k < r.tokens.size(); ++k) EXPECT_EQ(r.tokens[k].t0_ms, single[i][k].t0_ms);
    EXPECT_EQ(r.text, texts[i]);
  }

  // An empty utterance sends the batch through single runs; it alone reports the bad argument.
  counts[1] = 0;
  ASSERT_EQ(p::run_batch(l.session, ptrs.data(), counts.data(), static_cast<int>(ptrs.size()), rp),
            TRANSCRIBE_OK);
  ASSERT_EQ(l.session->batch_results.size(), items.size());
  EXPECT_EQ(l.session->batch_results[1].status, TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_EQ(ids_of(l.session->batch_results[2].tokens), ids_of(single[2]));
  EXPECT_EQ(p::run_batch(l.session, ptrs.data(), counts.data(), 0, rp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

INSTANTIATE_TEST_SUITE_P(Parakeet, Batch, ::testing::Values("tdt", "ctc"));

}  // namespace

namespace {

std::vector<int> read_counts(const std::string& path) {
  std::ifstream f(path);
  std::vector<int> out;
  int v = 0;
  while (f >> v) out.push_back(v);
  return out;
}

// A buffered stream fed in pieces matches the reference window by window: the first and the last
// window's encoder output, the hypothesis length after every feed, and the final tokens.
TEST(ParakeetStream, BufferedWindowsMatchTheReference) {
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-rnnt-buffered.gguf"), l), TRANSCRIBE_OK);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_TRUE(caps.streaming);
  auto& s = static_cast<p::ParakeetSession&>(*l.session);
  const std::vector<float> audio =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  const std::vector<int> counts = read_counts(fixture("stream.counts.txt"));
  const std::vector<Tok> want = read_tokens(fixture("stream.tokens.txt"));
  ASSERT_FALSE(counts.empty());
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(s.left_frames, 2);
  EXPECT_EQ(s.chunk_frames, 2);
  EXPECT_EQ(s.right_frames, 1);
  size_t pos = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t size = i == 0 ? 3 * 1280 : std::min<size_t>(2000, audio.size() - pos);
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + pos, static_cast<int>(size), &u),
              TRANSCRIBE_OK);
    pos += size;
    EXPECT_EQ(static_cast<int>(s.decoded.size()), counts[i]);
    EXPECT_EQ(u.received_ms, static_cast<int64_t>(pos) / 16);
    // The right context already seen is not committed yet.
    EXPECT_EQ(u.processed_ms, (s.consumed - s.carried) / 16);
    if (i == 0) {
      const std::vector<float> first = read_f32(fixture("stream.first.f32"));
      ASSERT_EQ(s.enc_out.size(), first.size());
      EXPECT_LT(rel_error(s.enc_out, first), 1e-3);
    }
  }
  ASSERT_EQ(pos, audio.size());
  // Only about one window of audio is held, however long the stream ran.
  EXPECT_LE(s.stream_audio.size(),
            static_cast<size_t>(s.left_samples + s.chunk_samples + s.right_samples + 2000 + s.chunk_samples));
  EXPECT_GT(s.stream_base, 0);
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.lag_ms, 0);
  EXPECT_EQ(u.processed_ms, u.received_ms);
  const std::vector<float> last = read_f32(fixture("stream.last.f32"));
  ASSERT_EQ(s.enc_out.size(), last.size());
  EXPECT_LT(rel_error(s.enc_out, last), 1e-3);
  EXPECT_EQ(as_toks(s.decoded), want);
  ASSERT_EQ(transcribe_n_tokens(l.session), static_cast<int>(want.size()));
  const int64_t audio_ms = static_cast<int64_t>(audio.size()) / 16;
  for (const auto& t : l.session->tokens) EXPECT_LE(t.t1_ms, audio_ms);

  // A second stream on the same session starts afresh.
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_TRUE(s.decoded.empty());
  EXPECT_EQ(s.window_index, 0);
}

TEST(ParakeetStream, ContextChoiceFromTheExtension) {
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-rnnt-buffered.gguf"), l), TRANSCRIBE_OK);
  const auto& m = static_cast<const p::ParakeetModel&>(*l.model);
  struct Case {
    int32_t left, chunk, right;
    int status;
    int32_t want_left, want_chunk, want_right;
    const char* message;
  };
  for (const Case& c : {Case{-1, -1, -1, 0, 2, 2, 1, ""}, Case{0, 80, 0, 0, 0, 1, 0, ""},
                        Case{170, 160, 80, 1, 0, 0, 0, "must be 0 or a positive exact multiple of the 80 ms"},
                        Case{160, 240, 80, 1, 0, 0, 0, "not in model menu. Allowed L=0,2, C=1,2, R=0,1,"},
                        Case{160, 0, 80, 1, 0, 0, 0, ""}}) {
    SCOPED_TRACE(c.chunk);
    LogCapture log;
    p::BufferedExt ext{
        sizeof(p::BufferedExt), static_cast<int32_t>(p::kBufferedExtKind), 0, c.left, c.chunk, c.right, 0};
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
    int32_t L = -5, C = -5, R = -5;
    EXPECT_EQ(p::resolve_buffered_context(m, &sp, L, C, R), c.status);
    if (c.status == 0) {
      EXPECT_EQ(L, c.want_left);
      EXPECT_EQ(C, c.want_chunk);
      EXPECT_EQ(R, c.want_right);
    }
    EXPECT_NE(LogCapture::text().find(c.message), std::string::npos) << LogCapture::text();
  }
  // The core refuses another family's extension kind before the family sees it.
  p::BufferedExt other{sizeof(p::BufferedExt), 0x54534B50, 0, -1, -1, -1, 0};
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = reinterpret_cast<const transcribe_ext_header*>(&other);
  EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

}  // namespace

namespace {

struct CacheCase {
  int32_t right;  // -1: no extension (the model default, right context 1)
  const char* stem;
  size_t feed;
};

class CacheAware : public ::testing::TestWithParam<CacheCase> {};

// Runs one whole cache-aware stream in pieces of c.feed samples and checks it against the
// reference chunk by chunk: every chunk's encoder output, the hypothesis length after every feed,
// the update's times, and the final tokens.
void run_cache_stream(transcribe_session* session, const CacheCase& c, const std::vector<float>& audio) {
  auto& s = static_cast<p::ParakeetSession&>(*session);
  const std::string stem = c.stem;
  const std::vector<float> chunks = read_f32(fixture(stem + ".chunks.f32"));
  const std::vector<int> frames = read_counts(fixture(stem + ".frames.txt"));
  const std::vector<int> counts = read_counts(fixture(stem + ".counts.txt"));
  const std::vector<Tok> want = read_tokens(fixture(stem + ".tokens.txt"));
  ASSERT_FALSE(frames.empty());
  std::vector<size_t> starts{0};
  for (int f : frames) starts.push_back(starts.back() + static_cast<size_t>(f) * 32);
  ASSERT_EQ(starts.back(), chunks.size());
  const auto chunk_matches = [&](int k) {
    SCOPED_TRACE(k);
    ASSERT_LT(static_cast<size_t>(k), frames.size());
    const std::vector<float> ref(
        chunks.begin() + static_cast<std::ptrdiff_t>(starts[static_cast<size_t>(k)]),
        chunks.begin() + static_cast<std::ptrdiff_t>(starts[static_cast<size_t>(k) + 1]));
    ASSERT_EQ(s.enc_out.size(), ref.size());
    EXPECT_LT(rel_error(s.enc_out, ref), 1e-3);
  };

  p::CacheAwareExt ext{sizeof(p::CacheAwareExt), static_cast<int32_t>(p::kCacheAwareExtKind), 0, c.right, 0};
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  if (c.right >= 0) sp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), TRANSCRIBE_OK);
  EXPECT_EQ(s.chunk_index, 0);
  EXPECT_TRUE(s.decoded.empty());
  size_t pos = 0;
  size_t max_held = 0;
  int32_t revision = 0;
  for (size_t i = 0; i < counts.size(); ++i) {
    SCOPED_TRACE(i);
    const size_t size = std::min(c.feed, audio.size() - pos);
    const int before = s.chunk_index;
    const size_t had = s.decoded.size();
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    ASSERT_EQ(transcribe_stream_feed(session, audio.data() + pos, static_cast<int>(size), &u), TRANSCRIBE_OK);
    pos += size;
    ASSERT_LE(s.chunk_index - before, 1) << "the feeds are sized for at most one chunk each";
    if (s.chunk_index > before) chunk_matches(before);
    EXPECT_EQ(static_cast<int>(s.decoded.size()), counts[i]);
    EXPECT_EQ(u.changed != 0, s.decoded.size() > had);
    if (u.changed) {
      EXPECT_GT(u.revision, revision);
    }
    revision = u.revision;
    EXPECT_EQ(u.received_ms, static_cast<int64_t>(pos) / 16);
    // Committed up to the mel frames encoded: 10 ms each.
    EXPECT_EQ(u.processed_ms, s.next_mel * 10);
    EXPECT_EQ(u.lag_ms, u.received_ms - u.processed_ms);
    max_held = std::max(max_held, s.stream_audio.size());
  }
  ASSERT_EQ(pos, audio.size());
  // The retained audio stays about one chunk plus its pre-encode frames and one feed.
  EXPECT_LE(max_held, static_cast<size_t>((s.input_frames + 4) * 160 + 512) + c.feed);
  EXPECT_GT(s.samples_trimmed, 0);
  const int before = s.chunk_index;
  transcribe_stream_update u{};
  u.struct_size = sizeof u;
  ASSERT_EQ(transcribe_stream_finalize(session, &u), TRANSCRIBE_OK);
  EXPECT_EQ(u.lag_ms, 0);
  EXPECT_EQ(u.processed_ms, u.received_ms);
  EXPECT_GT(u.revision, revision);
  EXPECT_EQ(s.chunk_index, static_cast<int>(frames.size()));
  if (s.chunk_index > before) chunk_matches(before);
  EXPECT_EQ(as_toks(s.decoded), want);
}

TEST_P(CacheAware, ChunksMatchTheReference) {
  const CacheCase c = GetParam();
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-rnnt-cache.gguf"), l), TRANSCRIBE_OK);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(l.model, &caps), TRANSCRIBE_OK);
  EXPECT_TRUE(caps.streaming);
  std::vector<float> audio =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  // The reference's streams end before the recording's closing silence.
  audio.resize(48000);
  run_cache_stream(l.session, c, audio);
  auto& s = static_cast<p::ParakeetSession&>(*l.session);
  // Steady chunks of one length run from the memo of projected positions.
  EXPECT_GT(s.memo_rows, 0);
  const std::vector<Tok> first = as_toks(s.decoded);
  // A second stream on the same session starts from zeroed caches and an empty hypothesis.
  run_cache_stream(l.session, c, audio);
  EXPECT_EQ(as_toks(s.decoded), first);
}

INSTANTIATE_TEST_SUITE_P(Parakeet, CacheAware,
                         ::testing::Values(CacheCase{-1, "cache.r1", 1600}, CacheCase{0, "cache.r0", 1000}));

// The chunk geometry of a model with 8x subsampling, one frame first, 9 pre-encode frames and 2
// dropped: the first chunk adds and hands over 9 mel frames, later ones add 16 and hand over 25.
TEST(ParakeetCacheAware, ChunkGeometryAndContextChoice) {
  Loaded l;
  ASSERT_EQ(load(fixture("parakeet-rnnt-cache.gguf"), l), TRANSCRIBE_OK);
  auto& s = static_cast<p::ParakeetSession&>(*l.session);
  const auto& m = static_cast<const p::ParakeetModel&>(*l.model);
  ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
  EXPECT_EQ(s.first_new, 9);
  EXPECT_EQ(s.first_input, 9);
  EXPECT_EQ(s.first_drop, 0);
  EXPECT_EQ(s.new_frames, 16);
  EXPECT_EQ(s.input_frames, 25);
  EXPECT_EQ(s.drop, 2);

  struct Case {
    int32_t right;
    size_t size;
    int status;
    int32_t left_out, right_out;
    const char* message;
  };
  for (const Case& c : {Case{-1, 24, 0, 8, 1, ""}, Case{1, 24, 0, 8, 1, ""}, Case{0, 24, 0, 4, 0, ""},
                        Case{-2, 24, 1, 0, 0, "att_context_right=-2 is invalid"},
                        Case{5, 24, 1, 0, 0, "not in model's training menu; available: 1 0 "},
                        Case{0, 16, TRANSCRIBE_ERR_STRUCT_SIZE, 0, 0, ""}}) {
    SCOPED_TRACE(c.right);
    LogCapture log;
    p::CacheAwareExt ext{c.size, static_cast<int32_t>(p::kCacheAwareExtKind), 0, c.right, 0};
    transcribe_stream_params sp;
    transcribe_stream_params_init(&sp);
    sp.ext = reinterpret_cast<const transcribe_ext_header*>(&ext);
    int32_t left = -5, right = -5;
    EXPECT_EQ(p::resolve_att_context_right(m, &sp, left, right), c.status);
    if (c.status == 0) {
      EXPECT_EQ(left, c.left_out);
      EXPECT_EQ(right, c.right_out);
    }
    EXPECT_NE(LogCapture::text().find(c.message), std::string::npos) << LogCapture::text();
    // The stream entry agrees with the choice.
    transcribe_stream_reset(l.session);
    EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), c.status);
  }
  // The buffered mode's record is not this model's.
  transcribe_stream_reset(l.session);
  p::BufferedExt other{sizeof(p::BufferedExt), static_cast<int32_t>(p::kBufferedExtKind), 0, -1, -1, -1, 0};
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  sp.ext = reinterpret_cast<const transcribe_ext_header*>(&other);
  EXPECT_EQ(transcribe_stream_begin(l.session, nullptr, &sp), TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Short streams: a feed too short for a chunk commits nothing and changes nothing; a stream that
// never completed a chunk is encoded whole by finalize; a stream on a transducer without an RNN-T
// head begins but fails at its first chunk.
TEST(ParakeetCacheAware, ShortStreamsAndForeignHeads) {
  const std::vector<float> audio =
      read_wav(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav");
  {
    Loaded l;
    ASSERT_EQ(load(fixture("parakeet-rnnt-cache.gguf"), l), TRANSCRIBE_OK);
    auto& s = static_cast<p::ParakeetSession&>(*l.session);
    ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    // 100 samples: not even two mel frames yet.
    ASSERT_EQ(transcribe_stream_feed(l.session, audio.data(), 100, &u), TRANSCRIBE_OK);
    EXPECT_FALSE(u.changed);
    ASSERT_EQ(transcribe_stream_feed(l.session, audio.data() + 100, 1000, &u), TRANSCRIBE_OK);
    EXPECT_FALSE(u.changed);
    EXPECT_EQ(s.chunk_index, 0);
    EXPECT_EQ(u.processed_ms, 0);
    EXPECT_EQ(u.lag_ms, 68);
    ASSERT_EQ(transcribe_stream_finalize(l.session, &u), TRANSCRIBE_OK);
    EXPECT_EQ(s.chunk_index, 1);
    EXPECT_EQ(u.lag_ms, 0);
    EXPECT_EQ(u.processed_ms, 68);
  }
  {
    Loaded l;
    ASSERT_EQ(load(fixture("parakeet-tdt-cache.gguf"), l), TRANSCRIBE_OK);
    LogCapture log;
    ASSERT_EQ(transcribe_stream_begin(l.session, nullptr, nullptr), TRANSCRIBE_OK);
    transcribe_stream_update u{};
    u.struct_size = sizeof u;
    EXPECT_EQ(transcribe_stream_feed(l.session, audio.data(), 4000, &u), TRANSCRIBE_ERR_NOT_IMPLEMENTED);
    EXPECT_NE(LogCapture::text().find("requires an RNN-T head"), std::string::npos) << LogCapture::text();
  }
}

}  // namespace
