// Multi-talker parakeet runs over given speaker probabilities against the PyTorch reference
// (tools/parakeet): every speaker's tokens and clip times in the streaming and offline forms, with
// speaker-kernel supervision and with feature masking; the merged result, the mode switches and
// the refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "../log_capture.h"
#include "../reference_util.h"
#include "core/backend.h"
#include "core/session.h"
#include "diarizer/diarizer.h"
#include "parakeet.h"
#include "transcribe.h"

namespace p = transcribe::parakeet;
using transcribe_test::read_f32;

namespace {

constexpr int32_t kFrames = 38, kSpeakers = 4;
constexpr double kFrameMs = 80.0;
constexpr size_t kSamples = 48000;  // the reference's first 3 s

std::string fixture(const std::string& name) {
  return std::string(PRAVIK_BINARY_DIR) + "/parakeet_fixtures/" + name;
}

std::vector<float> clip() {
  std::ifstream f(std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/whisper/speech_en.wav", std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> out;
  for (size_t i = 44; i + 1 < bytes.size() && out.size() < kSamples; i += 2) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + i, 2);
    out.push_back(static_cast<float>(v) / 32768.0f);
  }
  return out;
}

using Tokens = std::vector<std::tuple<int32_t, int64_t, int64_t>>;  // id, t0, t1

std::map<int32_t, Tokens> reference(const std::string& name) {
  std::ifstream f(fixture("mt." + name + ".txt"));
  std::map<int32_t, Tokens> out;
  int32_t spk = 0, id = 0;
  int64_t t0 = 0, t1 = 0;
  while (f >> spk >> id >> t0 >> t1) out[spk].emplace_back(id, t0, t1);
  return out;
}

std::map<int32_t, Tokens> tokens_of(const std::vector<p::SpeakerTranscript>& transcripts) {
  std::map<int32_t, Tokens> out;
  for (const auto& tr : transcripts) {
    Tokens& t = out[tr.speaker];
    for (const auto& k : tr.tokens) t.emplace_back(k.id, k.t0_ms, k.t1_ms);
  }
  // The reference lists only speakers with tokens.
  for (auto it = out.begin(); it != out.end();) it = it->second.empty() ? out.erase(it) : std::next(it);
  return out;
}

using Loaded = transcribe_test::LoadedAs<p::ParakeetModel, p::ParakeetSession>;

class Multitalker : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(transcribe_test::load(fixture("parakeet-mt.gguf"), mt_), TRANSCRIBE_OK);
    samples_ = clip();
    ASSERT_EQ(samples_.size(), kSamples);
    params_ = transcribe::default_run_params();
    unsetenv("TRANSCRIBE_MULTITALKER_MODE");
    unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");
  }
  void TearDown() override {
    unsetenv("TRANSCRIBE_MULTITALKER_MODE");
    unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");
  }
  static std::vector<float> probs(const std::string& c) {
    return read_f32(fixture("mt." + c + ".probs.f32"));
  }

  std::map<int32_t, Tokens> per_speaker(const std::string& c, bool offline, bool supervision) {
    const std::vector<float> pr = probs(c);
    const std::vector<int32_t> active = p::active_speakers(pr, kFrames, kSpeakers);
    std::vector<p::SpeakerTranscript> out;
    int64_t fe = 0, enc = 0, dec = 0;
    const int rc =
        offline ? p::run_multitalker_offline(mt_.s(), mt_.m(), samples_.data(),
                                             static_cast<int>(samples_.size()), params_, pr, kFrames,
                                             kSpeakers, active, supervision, kFrameMs, out, fe, enc, dec)
                : p::run_multitalker_streaming(mt_.s(), mt_.m(), samples_.data(),
                                               static_cast<int>(samples_.size()), params_, pr, kFrames,
                                               kSpeakers, active, supervision, out, fe, enc, dec);
    EXPECT_EQ(rc, TRANSCRIBE_OK);
    EXPECT_GT(enc, 0);
    return tokens_of(out);
  }

  int run_merged(const std::string& c) {
    return p::run_multitalker_with_probs(mt_.s(), mt_.m(), samples_.data(), static_cast<int>(samples_.size()),
                                         params_, probs(c), kFrames, kSpeakers, kFrameMs, 1234);
  }

  Loaded mt_;
  std::vector<float> samples_;
  transcribe_run_params params_{};
};

TEST_F(Multitalker, EverySpeakerMatchesTheReferenceInEveryForm) {
  ASSERT_FALSE(transcribe::multitalker_ref_bg_compat()) << "the compatibility switch is off by default";
  struct Form {
    const char* name;
    bool offline, supervision;
  };
  for (const char* c : {"turns", "sparse", "overlap"}) {
    for (const Form& f : {Form{"stream", false, true}, Form{"stream_masked", false, false},
                          Form{"offline", true, true}, Form{"offline_masked", true, false}}) {
      const std::string name = std::string(c) + "." + f.name;
      SCOPED_TRACE(name);
      const std::map<int32_t, Tokens> want = reference(name);
      EXPECT_EQ(per_speaker(c, f.offline, f.supervision), want);
    }
  }
  // The forms and modes differ on these inputs, so a swapped switch shows.
  EXPECT_NE(reference("turns.stream"), reference("turns.stream_masked"));
  EXPECT_NE(reference("turns.offline"), reference("turns.offline_masked"));
  EXPECT_NE(reference("overlap.stream"), reference("overlap.stream_compat"));
}

TEST_F(Multitalker, SpeakerInOneChunkMapsBackToTheClip) {
  // Speaker 2 talks only in chunk 5 (frames 10 and 11); its stream runs chunks 5 and 6, so all its
  // tokens lie in clip frames 10 to 13, not at the start of its own stream.
  const std::map<int32_t, Tokens> got = per_speaker("sparse", false, true);
  ASSERT_TRUE(got.count(2));
  for (const auto& [id, t0, t1] : got.at(2)) {
    EXPECT_GE(t0, 10 * 80);
    EXPECT_LE(t1, 14 * 80);
  }
}

TEST_F(Multitalker, TwoSpeakersInTurnMergeIntoNumberedSegments) {
  ASSERT_EQ(run_merged("turns"), TRANSCRIBE_OK);
  auto& s = mt_.s();
  ASSERT_TRUE(s.has_result);
  ASSERT_EQ(s.segments.size(), 2u);
  EXPECT_EQ(s.segments[0].speaker, 1);
  EXPECT_EQ(s.segments[1].speaker, 2);
  EXPECT_LE(s.segments[0].t0_ms, s.segments[1].t0_ms);
  EXPECT_EQ(s.text, s.segments[0].text + " " + s.segments[1].text);
  const std::map<int32_t, Tokens> want = reference("turns.stream");
  EXPECT_EQ(s.tokens.size(), want.at(0).size() + want.at(1).size());
  EXPECT_EQ(s.segments[1].first_token, static_cast<int32_t>(want.at(0).size()));
  for (size_t i = 0; i < s.tokens.size(); ++i)
    EXPECT_EQ(s.tokens[i].segment, i < want.at(0).size() ? 0 : 1) << "token " << i;
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_TOKEN);
  EXPECT_GE(s.encode_us, 1234) << "the diarization time counts as encoder time";

  params_.timestamps = TRANSCRIBE_TIMESTAMPS_SEGMENT;
  ASSERT_EQ(run_merged("turns"), TRANSCRIBE_OK);
  ASSERT_EQ(s.segments.size(), 2u);
  EXPECT_TRUE(s.words.empty());
  EXPECT_TRUE(s.tokens.empty());
  EXPECT_EQ(s.segments[1].speaker, 2);
  EXPECT_GT(s.segments[1].t1_ms, 0);
  EXPECT_EQ(s.timestamp_kind, TRANSCRIBE_TIMESTAMPS_SEGMENT);
}

TEST_F(Multitalker, NoActiveSpeakerGivesAnEmptyValidResult) {
  ASSERT_EQ(run_merged("silent"), TRANSCRIBE_OK);
  auto& s = mt_.s();
  EXPECT_TRUE(s.has_result);
  EXPECT_TRUE(s.segments.empty());
  EXPECT_TRUE(s.text.empty());
  EXPECT_EQ(s.timestamp_kind, 0);
  EXPECT_EQ(s.encode_us, 1234);
  EXPECT_EQ(s.mel_us, 0);
  EXPECT_EQ(s.decode_us, 0);
}

TEST_F(Multitalker, ModeSwitches) {
  struct Case {
    const char* mode;  // null: unset
    bool offline;
    const char* want;
  };
  for (const Case& c : {Case{nullptr, false, "turns.stream"}, Case{"masked", false, "turns.stream_masked"},
                        Case{"Masked", false, "turns.stream"}, Case{"kernels", false, "turns.stream"},
                        Case{nullptr, true, "turns.offline"}, Case{"masked", true, "turns.offline_masked"}}) {
    SCOPED_TRACE(std::string(c.mode ? c.mode : "<unset>") + (c.offline ? " offline" : " stream"));
    if (c.mode != nullptr)
      setenv("TRANSCRIBE_MULTITALKER_MODE", c.mode, 1);
    else
      unsetenv("TRANSCRIBE_MULTITALKER_MODE");
    if (c.offline)
      setenv("TRANSCRIBE_MULTITALKER_OFFLINE", "1", 1);
    else
      unsetenv("TRANSCRIBE_MULTITALKER_OFFLINE");
    ASSERT_EQ(run_merged("turns"), TRANSCRIBE_OK);
    const std::map<int32_t, Tokens> want = reference(c.want);
    size_t n = 0;
    for (const auto& [spk, toks] : want) n += toks.size();
    EXPECT_EQ(mt_.s().tokens.size(), n);
    ASSERT_FALSE(mt_.s().tokens.empty());
    EXPECT_EQ(mt_.s().tokens.front().id, std::get<0>(want.at(0).front()));
  }
}

TEST_F(Multitalker, FailuresLeaveNoResult) {
  // Kernel supervision on a model without speaker kernels.
  Loaded plain;
  ASSERT_EQ(transcribe_test::load(fixture("parakeet-rnnt-cache.gguf"), plain), TRANSCRIBE_OK);
  p::SpeakerSupervision sup;
  sup.speaker.assign(kFrames, 0.9f);
  sup.background.assign(kFrames, 0.0f);
  {
    transcribe_test::LogCapture log;
    EXPECT_EQ(
        p::run_one(plain.s(), plain.m(), samples_.data(), static_cast<int>(samples_.size()), params_, &sup),
        TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_NE(log.all().find("speaker supervision requested but model has no spk kernel"), std::string::npos);
  }
  // The streaming form needs an RNN-T head: a TDT model fails at its first chunk with status 2.
  Loaded tdt;
  ASSERT_EQ(transcribe_test::load(fixture("parakeet-tdt-cache.gguf"), tdt), TRANSCRIBE_OK);
  const int rc =
      p::run_multitalker_with_probs(tdt.s(), tdt.m(), samples_.data(), static_cast<int>(samples_.size()),
                                    params_, probs("turns"), kFrames, kSpeakers, kFrameMs, 0);
  EXPECT_EQ(rc, TRANSCRIBE_ERR_NOT_IMPLEMENTED);
  EXPECT_FALSE(tdt.s().has_result);
  EXPECT_TRUE(tdt.s().segments.empty());
  // A model without a right context has no chunk size: refused rather than divided by.
  Loaded regular;
  ASSERT_EQ(transcribe_test::load(fixture("parakeet-rnnt.gguf"), regular), TRANSCRIBE_OK);
  {
    transcribe_test::LogCapture log;
    EXPECT_EQ(p::run_multitalker_with_probs(regular.s(), regular.m(), samples_.data(),
                                            static_cast<int>(samples_.size()), params_, probs("turns"),
                                            kFrames, kSpeakers, kFrameMs, 0),
              TRANSCRIBE_ERR_INVALID_ARGUMENT);
    EXPECT_NE(log.all().find("needs att_context_right >= 0"), std::string::npos);
  }
  // Fewer probabilities than frames x speakers.
  EXPECT_EQ(
      p::run_multitalker_with_probs(mt_.s(), mt_.m(), samples_.data(), static_cast<int>(samples_.size()),
                                    params_, std::vector<float>(10, 0.9f), kFrames, kSpeakers, kFrameMs, 0),
      TRANSCRIBE_ERR_INVALID_ARGUMENT);
}

// Run in a process of its own with TRANSCRIBE_MULTITALKER_REF_BG_COMPAT set (the switch is read
// once per process).
TEST_F(Multitalker, CompatibilitySwitchBuildsChunkBackgrounds) {
  if (!transcribe::multitalker_ref_bg_compat())
    GTEST_SKIP() << "TRANSCRIBE_MULTITALKER_REF_BG_COMPAT is unset";
  EXPECT_EQ(per_speaker("overlap", false, true), reference("overlap.stream_compat"));
}

// ---- the parakeet model that embeds the sortformer test diarizer (tools/sortformer's reference)

// Speakers run through the encoder together get the frames and caches their own streams would: two
// streams with their own speaker masks, the second starting a chunk later (so the two see different
// cache fills in one batch), against the same chunks run stream by stream.
TEST_F(Multitalker, SpeakersRunTogetherMatchTheirOwnStreams) {
  const p::ParakeetModel& m = mt_.m();
  const p::Hparams& hp = m.hparams;
  ASSERT_TRUE(p::stream_batch_supported(m));
  std::vector<float> mel;
  int32_t n_mels = 0, T = 0;
  ASSERT_EQ(m.frontend->compute(samples_.data(), static_cast<int>(samples_.size()), mel, n_mels, T, 0),
            TRANSCRIBE_OK);
  const int32_t R = hp.att_context_right, sub = hp.subsampling_factor, cf = R + 1;
  const int32_t F0 = hp.sampling_frames_first + sub * R;
  const auto chunk_of = [&](int32_t k, int32_t& input, int32_t& drop, int32_t& fresh) {
    const int64_t start = k == 0 ? 0 : F0 + static_cast<int64_t>(k - 1) * sub * cf;
    const int64_t end = std::min<int64_t>(k == 0 ? F0 : start + static_cast<int64_t>(sub) * cf, T);
    const int32_t pre = k == 0 ? 0 : std::max(hp.pre_encode_cache_size, 0);
    fresh = static_cast<int32_t>(end - start);
    drop = k == 0 ? 0 : hp.drop_extra_pre_encoded;
    input = pre + fresh;
    std::vector<float> c(static_cast<size_t>(n_mels) * static_cast<size_t>(input), 0.0f);
    for (int32_t r = 0; r < n_mels; ++r)
      for (int32_t i = 0; i < input; ++i)
        if (start - pre + i >= 0)
          c[static_cast<size_t>(r * input + i)] = mel[static_cast<size_t>(r * T + start - pre + i)];
    return c;
  };
  // Alone: two sessions, each one speaker's stream. Together: two more sessions hold the caches.
  std::vector<Loaded> alone(2), together(2);
  for (Loaded& l : alone) ASSERT_EQ(transcribe_test::load(fixture("parakeet-mt.gguf"), l), TRANSCRIBE_OK);
  for (Loaded& l : together) ASSERT_EQ(transcribe_test::load(fixture("parakeet-mt.gguf"), l), TRANSCRIBE_OK);
  for (Loaded* l : {&alone[0], &alone[1], &together[0], &together[1]}) {
    p::ParakeetSession& s = l->s();
    ASSERT_EQ(p::init_stream_caches(s, l->m()), TRANSCRIBE_OK);
    ggml_backend_buffer_clear(s.cache_buffer, 0);
    s.cache_fill = 0;
    s.att_left = hp.att_context_left;
    s.att_right = hp.att_context_right;
    p::reset_stream_decoder(s, l->m());
  }
  const std::vector<float> spk[2] = {{0.9f, 0.2f}, {0.1f, 0.8f}}, bg[2] = {{0.0f, 1.0f}, {1.0f, 0.0f}};
  for (int32_t k = 0; k < 3; ++k) {
    int32_t input = 0, drop = 0, fresh = 0;
    const std::vector<float> c = chunk_of(k, input, drop, fresh);
    std::vector<p::StreamBatchItem> items;
    for (int i = 0; i < 2; ++i) {
      if (i == 1 && k == 0) continue;
      p::ParakeetSession& a = alone[static_cast<size_t>(i)].s();
      ASSERT_EQ(p::run_cache_aware_stream_chunk(a, alone[static_cast<size_t>(i)].m(), c.data(), input, drop,
                                                fresh, spk[i].data(), bg[i].data(), 2),
                TRANSCRIBE_OK);
      const p::ParakeetSession& t = together[static_cast<size_t>(i)].s();
      p::StreamBatchItem it;
      it.mel = c.data();
      it.spk_mask = spk[i].data();
      it.bg_mask = bg[i].data();
      it.mask_frames = 2;
      it.io.channel_in = t.cache_channel;
      it.io.time_in = t.cache_time;
      it.io.k_in = t.cache_k;
      it.io.v_in = t.cache_v;
      it.cache_fill = t.cache_fill;
      it.att_left = t.att_left;
      it.att_right = t.att_right;
      items.push_back(std::move(it));
    }
    int32_t got_t = 0;
    bool table = false;
    ASSERT_EQ(p::run_cache_aware_stream_batch(mt_.s(), m, items, input, drop, got_t, table), TRANSCRIBE_OK);
    EXPECT_TRUE(table);  // no item brought a memo
    for (size_t b = 0; b < items.size(); ++b) {
      const size_t i = k == 0 ? 0 : b;
      p::ParakeetSession& a = alone[i].s();
      p::ParakeetSession& t = together[i].s();
      t.cache_fill = std::min(t.cache_fill + got_t, static_cast<int32_t>(t.cache_k[0]->ne[1]));
      ASSERT_EQ(items[b].enc_out.size(), a.enc_out.size()) << "chunk " << k;
      EXPECT_LT(transcribe_test::compare(items[b].enc_out.data(), a.enc_out.data(), a.enc_out.size()).max_rel,
                1e-4)
          << "chunk " << k << " speaker " << i;
      EXPECT_EQ(t.cache_fill, a.cache_fill);
      for (size_t l : {size_t{0}, a.cache_k.size() - 1}) {
        for (auto list :
             {&p::ParakeetSession::cache_k, &p::ParakeetSession::cache_v, &p::ParakeetSession::cache_time}) {
          ggml_tensor* want_t = (a.*list)[l];
          ggml_tensor* got_c = (t.*list)[l];
          std::vector<float> want(ggml_nelements(want_t)), got(ggml_nelements(got_c));
          ggml_backend_tensor_get(want_t, want.data(), 0, ggml_nbytes(want_t));
          ggml_backend_tensor_get(got_c, got.data(), 0, ggml_nbytes(got_c));
          EXPECT_LT(transcribe_test::compare(got.data(), want.data(), want.size()).max_rel, 1e-4)
              << "chunk " << k << " speaker " << i << " layer " << l;
        }
      }
    }
  }
}

class Diarized : public Multitalker {
 protected:
  void SetUp() override {
    Multitalker::SetUp();
    ASSERT_EQ(transcribe_test::load(fixture("parakeet-mt-diar.gguf"), diar_), TRANSCRIBE_OK);
  }
  Loaded diar_;
};

TEST_F(Diarized, DiarizeOnTranscribesEverySpeakerWithTurns) {
  EXPECT_NE(diar_.m().features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION), 0u);
  ASSERT_NE(diar_.m().diarizer, nullptr);
  params_.diarize = 2;
  ASSERT_EQ(transcribe_run(diar_.session, samples_.data(), static_cast<int>(samples_.size()), &params_),
            TRANSCRIBE_OK);
  auto& s = diar_.s();
  ASSERT_TRUE(s.has_result);

  // The diarizer's probabilities, chunked in the model's own chunks.
  ASSERT_NE(s.diarizer_state, nullptr);
  const std::vector<float> want_probs = read_f32(fixture("mt.diar.probs.f32"));
  ASSERT_EQ(want_probs.size(), static_cast<size_t>(kFrames * kSpeakers));
  ASSERT_GE(s.diarizer_state->out_probs.size(), want_probs.size());
  EXPECT_LT(transcribe_test::compare(s.diarizer_state->out_probs.data(), want_probs.data(), want_probs.size())
                .max_rel,
            1e-3);

  // One speaker turn per run of frames above 0.5, speaker by speaker.
  std::ifstream turns(fixture("mt.diar.turns.txt"));
  std::vector<std::tuple<int64_t, int64_t, int32_t>> want_turns, got_turns;
  int64_t a = 0, b = 0;
  int32_t spk = 0;
  while (turns >> a >> b >> spk) want_turns.emplace_back(a, b, spk);
  for (const auto& t : s.speaker_segments) got_turns.emplace_back(t.t0_ms, t.t1_ms, t.speaker);
  EXPECT_EQ(got_turns, want_turns);
  ASSERT_FALSE(want_turns.empty());

  // Every speaker's tokens, merged by segment start with speaker numbers.
  const std::map<int32_t, Tokens> want = reference("diar.stream");
  ASSERT_FALSE(want.empty());
  std::map<int32_t, Tokens> got;
  for (const auto& seg : s.segments)
    for (int32_t i = seg.first_token; i < seg.first_token + seg.n_tokens; ++i)
      got[seg.speaker - 1].emplace_back(s.tokens[static_cast<size_t>(i)].id,
                                        s.tokens[static_cast<size_t>(i)].t0_ms,
                                        s.tokens[static_cast<size_t>(i)].t1_ms);
  EXPECT_EQ(got, want);
  for (size_t i = 1; i < s.segments.size(); ++i) EXPECT_LE(s.segments[i - 1].t0_ms, s.segments[i].t0_ms);
}

TEST_F(Diarized, ShortFramesAndMissingRightContext) {
  // A diarizer frame below 1 ms would map times by dividing by zero; it maps at 1 ms instead.
  const std::vector<float> pr = probs("sparse");
  std::vector<p::SpeakerTranscript> out;
  int64_t fe = 0, enc = 0, dec = 0;
  EXPECT_EQ(p::run_multitalker_offline(
                mt_.s(), mt_.m(), samples_.data(), static_cast<int>(samples_.size()), params_, pr, kFrames,
                kSpeakers, p::active_speakers(pr, kFrames, kSpeakers), true, 0.5, out, fe, enc, dec),
            TRANSCRIBE_OK);
  // Diarize ON on a model whose chunks have no right context: refused before the diarizer runs.
  Loaded no_right;
  ASSERT_EQ(transcribe_test::load(fixture("accept-diar-no-right.gguf"), no_right), TRANSCRIBE_OK);
  ASSERT_NE(no_right.m().diarizer, nullptr);
  params_.diarize = 2;
  EXPECT_EQ(transcribe_run(no_right.session, samples_.data(), static_cast<int>(samples_.size()), &params_),
            TRANSCRIBE_ERR_INVALID_ARGUMENT);
  EXPECT_FALSE(no_right.s().has_result);
}

TEST_F(Diarized, DiarizeOffIsASingleSpeakerRun) {
  params_.diarize = 0;
  ASSERT_EQ(transcribe_run(diar_.session, samples_.data(), static_cast<int>(samples_.size()), &params_),
            TRANSCRIBE_OK);
  EXPECT_TRUE(diar_.s().speaker_segments.empty());
  ASSERT_LE(diar_.s().segments.size(), 1u);
  for (const auto& seg : diar_.s().segments) EXPECT_EQ(seg.speaker, 0);
}

TEST_F(Diarized, LoaderChecksTheEmbeddedDiarizer) {
  {
    Loaded off;
    ASSERT_EQ(transcribe_test::load(fixture("accept-diar-off.gguf"), off), TRANSCRIBE_OK);
    EXPECT_EQ(off.m().diarizer, nullptr);
    EXPECT_EQ(off.m().features & (1ull << TRANSCRIBE_FEATURE_DIARIZATION), 0u);
  }
  struct Case {
    const char* file;
    const char* message;
  };
  for (const Case& c :
       {Case{"refuse-diar-prefix-type.gguf", "tensor_prefix has wrong type (expected string)"},
        Case{"refuse-diar-no-tensors.gguf", "diar2."}}) {
    SCOPED_TRACE(c.file);
    transcribe_test::expect_load_outcome<Loaded>(
        [&](Loaded& l) { return transcribe_test::load(fixture(c.file), l); }, TRANSCRIBE_ERR_GGUF_LOAD,
        c.message);
  }
}

}  // namespace
