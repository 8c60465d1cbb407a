// The C interface's fixed contract: status texts, record initialisers, the struct_size guards of
// every caller-owned record, extension checks and the copy-out rules of the result getters.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/model.h"
#include "test_family.h"
#include "transcribe.h"

using namespace transcribe;

TEST(StatusText, EveryCodeHasItsTextAndOthersAreUnknown) {
  const struct {
    int code;
    const char* text;
  } cases[] = {
      {0, "ok"},
      {1, "invalid argument"},
      {2, "not implemented"},
      {3, "file not found"},
      {4, "gguf load error"},
      {5, "unsupported architecture"},
      {6, "unsupported variant"},
      {7, "out of memory"},
      {8, "backend error"},
      {9, "sample rate mismatch"},
      {10, "unsupported language"},
      {11, "unsupported task"},
      {12, "unsupported timestamp granularity"},
      {13, "aborted by callback"},
      {14, "caller-owned struct missing or has bad struct_size"},
      {15, "model does not support runtime PNC control (reserved; not currently returned)"},
      {16, "model does not support runtime ITN control (reserved; not currently returned)"},
      {17, "input audio too long for model context"},
      {18, "output truncated: decode hit the context/generation cap before end-of-stream"},
      {19, "unknown status"},
      {-1, "unknown status"},
      {1000, "unknown status"},
  };
  for (const auto& c : cases) EXPECT_STREQ(transcribe_status_string(c.code), c.text) << c.code;
  EXPECT_STREQ(transcribe_version(), "0.2.3");
}

namespace {

// Fills the record with garbage first so the zeroing is visible.
template <class Rec>
Rec check(void (*init)(Rec*), size_t expected_size, const char* name) {
  Rec r;
  std::memset(static_cast<void*>(&r), 0xAB, sizeof(r));
  init(&r);
  EXPECT_EQ(r.struct_size, expected_size) << name;
  EXPECT_EQ(sizeof(Rec), expected_size) << name;
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&r);
  for (size_t i = sizeof(size_t); i < sizeof(Rec); ++i) {
    if (bytes[i] == 0xAB) {
      ADD_FAILURE() << name << ": byte " << i << " not cleared";
      break;
    }
  }
  init(nullptr);  // ignored
  return r;
}

}  // namespace

TEST(Architectures, TheListIsTheFixedSearchOrderAndNullOutsideIt) {
  const std::vector<std::string> expected = {
      "parakeet",         "cohere_asr",  "canary",     "qwen3_asr",      "voxtral",
      "voxtral_realtime", "canary_qwen", "whisper",    "moonshine",      "moonshine_streaming",
      "sensevoice",       "funasr_nano", "gigaam",     "granite_speech", "granite_speech_nar",
      "medasr",           "moss",        "sortformer",
  };
  ASSERT_EQ(transcribe_architecture_count(), static_cast<int>(expected.size()));
  for (int i = 0; i < transcribe_architecture_count(); ++i) {
    ASSERT_NE(transcribe_architecture_name(i), nullptr) << i;
    EXPECT_EQ(transcribe_architecture_name(i), expected[static_cast<size_t>(i)]) << i;
  }
  for (int i : {-1, 18, 1000}) EXPECT_EQ(transcribe_architecture_name(i), nullptr) << i;
}

TEST(Initialisers, WriteSizeZeroesAndDefaults) {
  check(transcribe_model_load_params_init, 24, "load");
  check(transcribe_session_params_init, 24, "session");
  check(transcribe_stream_params_init, 24, "stream");
  check(transcribe_capabilities_init, 56, "capabilities");
  check(transcribe_timings_init, 24, "timings");
  check(transcribe_stream_update_init, 48, "update");
  check(transcribe_stream_text_init, 64, "text");
  check(transcribe_segment_init, 56, "segment");
  check(transcribe_device_info_init, 64, "device");
  check(transcribe_word_init, 48, "word");
  check(transcribe_token_init, 48, "token");
  check(transcribe_speaker_segment_init, 32, "speaker");
  transcribe_run_params run = check(transcribe_run_params_init, 72, "run");
  EXPECT_EQ(run.timestamps, 1u);
  EXPECT_EQ(run.n_verify_tokens, -1);
  EXPECT_EQ(run.task, 0u);
  EXPECT_EQ(run.language, nullptr);
  EXPECT_EQ(run.ext, nullptr);
  transcribe_segment seg = check(transcribe_segment_init, 56, "segment");
  EXPECT_EQ(seg.speaker, 0);
  EXPECT_EQ(seg.text, nullptr);

  transcribe_sortformer_stream_ext ext;
  std::memset(&ext, 0xCD, sizeof(ext));
  transcribe_sortformer_stream_ext_init(&ext);
  EXPECT_EQ(ext.header.struct_size, 24u);
  EXPECT_EQ(std::memcmp(&ext.header.kind, "SFST", 4), 0);
  EXPECT_EQ(ext.header.reserved, 0u);
  EXPECT_EQ(ext.family_fields[0], 0u);
  EXPECT_EQ(ext.family_fields[1], 0u);
  transcribe_sortformer_stream_ext_init(nullptr);
}

TEST(ExtCheck, SizeAndKindRulesInOrder) {
  const uint32_t kind = TRANSCRIBE_KIND('W', 'H', 'R', 'N');
  const struct {
    size_t size;
    uint32_t kind;
    size_t min;
    int expected;
  } cases[] = {
      {8, kind, 16, 14},                                  // below the header
      {15, TRANSCRIBE_KIND('X', 'X', 'X', 'X'), 16, 14},  // below the header beats the kind
      {16, TRANSCRIBE_KIND('X', 'X', 'X', 'X'), 32, 1},   // wrong kind whatever its size
      {64, TRANSCRIBE_KIND('X', 'X', 'X', 'X'), 32, 1},
      {24, kind, 32, 14},  // right kind, below the family minimum
      {32, kind, 32, 0},
      {40, kind, 32, 0},
  };
  for (const auto& c : cases) {
    transcribe_ext_header h{c.size, c.kind, 0};
    EXPECT_EQ(transcribe_ext_check(&h, kind, c.min), c.expected) << c.size;
  }
  EXPECT_EQ(transcribe_ext_check(nullptr, kind, 100), 0);
  transcribe_ext_header h{16, kind, 0};
  EXPECT_EQ(std::memcmp(&h.kind, "WHRN", 4), 0);  // first letter in the lowest byte
}

namespace {

// A model and a session with one finished run, built without any file.
struct RunFixture : ::testing::Test {
  testfam::TestModel model;
  transcribe_session* session = nullptr;
  void SetUp() override {
    model.ops = &testfam::kOps;
    model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
    ASSERT_EQ(transcribe_session_init(&model, nullptr, &session), 0);
    std::vector<float> audio(1600, 0.0f);
    ASSERT_EQ(transcribe_run(session, audio.data(), static_cast<int>(audio.size()), nullptr), 0);
  }
  void TearDown() override { transcribe_session_free(session); }
};

}  // namespace

TEST_F(RunFixture, GettersRefuseNullAndShortRecords) {
  // Each getter with a record below its minimum answers 14; with a null record 1.
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  transcribe_word word;
  transcribe_word_init(&word);
  transcribe_token tok;
  transcribe_token_init(&tok);
  transcribe_speaker_segment spk;
  transcribe_speaker_segment_init(&spk);
  transcribe_timings tim;
  transcribe_timings_init(&tim);
  transcribe_stream_text txt;
  transcribe_stream_text_init(&txt);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  transcribe_device_info info;
  transcribe_device_info_init(&info);

  struct Case {
    const char* name;
    size_t* size;
    size_t minimum;
    std::function<int(bool null_record)> call;
  } cases[] = {
      {"segment", &seg.struct_size, 48,
       [&](bool n) { return transcribe_get_segment(session, 0, n ? nullptr : &seg); }},
      {"word", &word.struct_size, 48,
       [&](bool n) { return transcribe_get_word(session, 0, n ? nullptr : &word); }},
      {"token", &tok.struct_size, 48,
       [&](bool n) { return transcribe_get_token(session, 0, n ? nullptr : &tok); }},
      {"speaker", &spk.struct_size, 32,
       [&](bool n) { return transcribe_get_speaker_segment(session, 0, n ? nullptr : &spk); }},
      {"timings", &tim.struct_size, 24,
       [&](bool n) { return transcribe_get_timings(session, n ? nullptr : &tim); }},
      {"stream text", &txt.struct_size, 64,
       [&](bool n) { return transcribe_stream_get_text(session, n ? nullptr : &txt); }},
      {"capabilities", &caps.struct_size, 31,
       [&](bool n) { return transcribe_model_get_capabilities(&model, n ? nullptr : &caps); }},
      {"device info", &info.struct_size, 32,
       [&](bool n) { return transcribe_device_get_info(transcribe_device_get(0), n ? nullptr : &info); }},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.call(true), 1) << c.name;
    *c.size = c.minimum - 1;
    EXPECT_EQ(c.call(false), 14) << c.name;
    EXPECT_EQ(*c.size, c.minimum - 1) << c.name << ": struct_size must never change";
    *c.size = c.minimum;
    const int rc = c.call(false);
    if (std::strcmp(c.name, "device info") == 0 && transcribe_device_count() == 0) {
      EXPECT_EQ(rc, 1) << "no device to describe";
    } else {
      EXPECT_EQ(rc, 0) << c.name;
    }
  }
  EXPECT_EQ(transcribe_get_timings(nullptr, &tim), 1);
  EXPECT_EQ(transcribe_model_get_capabilities(nullptr, &caps), 1);
  EXPECT_EQ(transcribe_device_get_info(nullptr, &info), 1);
}

TEST_F(RunFixture, IndexOutOfRangeClearsTheRecordAndAnswersOk) {
  transcribe_word w;
  transcribe_word_init(&w);
  w.t0_ms = 77;
  w.text = "stale";
  for (int index : {-1, transcribe_n_words(session), 1000}) {
    EXPECT_EQ(transcribe_get_word(session, index, &w), 0) << index;
    EXPECT_EQ(w.struct_size, sizeof(transcribe_word));
    EXPECT_EQ(w.t0_ms, 0);
    EXPECT_EQ(w.text, nullptr);
  }
  ASSERT_EQ(transcribe_get_word(session, 1, &w), 0);
  EXPECT_STREQ(w.text, "1600");
  EXPECT_EQ(w.t0_ms, 100);
}

TEST_F(RunFixture, SegmentSpeakerIsCopiedOnlyIntoFullRecords) {
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  seg.struct_size = 48;
  seg.speaker = -5;  // beyond struct_size: must stay untouched
  ASSERT_EQ(transcribe_get_segment(session, 0, &seg), 0);
  EXPECT_STREQ(seg.text, "heard 1600 samples");
  EXPECT_EQ(seg.speaker, -5);
  seg.struct_size = 56;
  ASSERT_EQ(transcribe_get_segment(session, 0, &seg), 0);
  EXPECT_EQ(seg.speaker, 1);
}

TEST_F(RunFixture, ResultGettersAnswerTheRunAndTimingsAreMilliseconds) {
  EXPECT_STREQ(transcribe_full_text(session), "heard 1600 samples");
  EXPECT_STREQ(transcribe_raw_text(session), "heard 1600 samples");
  EXPECT_STREQ(transcribe_detected_language(session), "en");
  EXPECT_EQ(transcribe_returned_timestamp_kind(session), 3);
  EXPECT_EQ(transcribe_n_segments(session), 1);
  EXPECT_EQ(transcribe_n_words(session), 3);
  EXPECT_EQ(transcribe_n_tokens(session), 3);
  EXPECT_EQ(transcribe_n_speaker_segments(session), 1);
  transcribe_token tok;
  transcribe_token_init(&tok);
  ASSERT_EQ(transcribe_get_token(session, 2, &tok), 0);
  EXPECT_STREQ(tok.text, " samples");
  EXPECT_FLOAT_EQ(tok.p, 0.5f);
  transcribe_speaker_segment spk;
  transcribe_speaker_segment_init(&spk);
  ASSERT_EQ(transcribe_get_speaker_segment(session, 0, &spk), 0);
  EXPECT_EQ(spk.speaker, 1);
  EXPECT_EQ(spk.t1_ms, 100);
  transcribe_timings tim;
  transcribe_timings_init(&tim);
  ASSERT_EQ(transcribe_get_timings(session, &tim), 0);
  EXPECT_FLOAT_EQ(tim.mel_ms, 1.0f);
  EXPECT_FLOAT_EQ(tim.encode_ms, 2.0f);
  EXPECT_FLOAT_EQ(tim.decode_ms, 3.0f);
}

TEST_F(RunFixture, ResetResultHidesTheOldResult) {
  reset_result(*session);
  EXPECT_STREQ(transcribe_full_text(session), "");
  EXPECT_EQ(transcribe_n_words(session), 0);
  transcribe_stream_text txt;
  transcribe_stream_text_init(&txt);
  ASSERT_EQ(transcribe_stream_get_text(session, &txt), 0);
  EXPECT_STREQ(txt.text, "");
  EXPECT_STREQ(txt.committed, "");
  EXPECT_STREQ(txt.pending, "");
  EXPECT_EQ(txt.text_len, 0u);
}

TEST(NullHandles, GettersGiveEmptyAnswers) {
  EXPECT_STREQ(transcribe_full_text(nullptr), "");
  EXPECT_STREQ(transcribe_raw_text(nullptr), "");
  EXPECT_STREQ(transcribe_detected_language(nullptr), "");
  EXPECT_EQ(transcribe_n_segments(nullptr), 0);
  EXPECT_EQ(transcribe_n_speaker_segments(nullptr), 0);
  EXPECT_EQ(transcribe_returned_timestamp_kind(nullptr), 0);
  EXPECT_STREQ(transcribe_model_arch_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_variant_string(nullptr), "");
  EXPECT_STREQ(transcribe_model_backend(nullptr), "");
  EXPECT_EQ(transcribe_model_supports(nullptr, 0), 0);
  EXPECT_EQ(transcribe_model_device(nullptr), nullptr);
  transcribe_model_free(nullptr);
  transcribe_session_free(nullptr);
  transcribe_stream_reset(nullptr);
  EXPECT_EQ(transcribe_session_set_abort_callback(nullptr, nullptr, nullptr), 1);
}

TEST(Capabilities, CopyHonoursTheCallersSizeAndFeatureBits) {
  testfam::TestModel model;
  model.ops = &testfam::kOps;
  model.capabilities.sample_rate = 16000;
  model.capabilities.streaming = true;
  model.capabilities.realtime = true;
  model.capabilities.max_audio_ms = 30000;
  set_language_list(model, {"en", "de"});
  model.features = (1u << TRANSCRIBE_FEATURE_PNC) | (1u << 0);

  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(&model, &caps), 0);
  EXPECT_EQ(caps.struct_size, 56u);
  EXPECT_EQ(caps.sample_rate, 16000u);
  ASSERT_EQ(caps.n_languages, 2);
  EXPECT_STREQ(caps.languages[1], "de");
  EXPECT_TRUE(caps.realtime);
  EXPECT_EQ(caps.max_audio_ms, 30000);

  transcribe_capabilities_init(&caps);
  caps.struct_size = 31;
  caps.realtime = false;
  caps.max_audio_ms = -1;
  ASSERT_EQ(transcribe_model_get_capabilities(&model, &caps), 0);
  EXPECT_TRUE(caps.streaming);
  EXPECT_FALSE(caps.realtime) << "byte 31 lies beyond a 31-byte record";
  EXPECT_EQ(caps.max_audio_ms, -1);

  EXPECT_EQ(transcribe_model_supports(&model, 0), 1);
  EXPECT_EQ(transcribe_model_supports(&model, TRANSCRIBE_FEATURE_PNC), 1);
  EXPECT_EQ(transcribe_model_supports(&model, TRANSCRIBE_FEATURE_ITN), 0);
  EXPECT_EQ(transcribe_model_supports(&model, 64), 0);
  EXPECT_EQ(transcribe_model_supports(&model, 1000), 0);
  EXPECT_STREQ(transcribe_model_arch_string(&model), "testfam");
}
