// Sessions, runs and streams through the C interface, driven by the tests' own family: request
// validation, containment of family exceptions, the stream state machine and the merge of
// hypotheses into committed and pending text.
#include "core/session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/model.h"
#include "test_family.h"
#include "transcribe.h"

using namespace transcribe;
using testfam::script;

namespace {

struct SessionTest : ::testing::Test {
  testfam::TestModel model;
  transcribe_session* session = nullptr;
  std::vector<float> audio = std::vector<float>(3200, 0.0f);

  void SetUp() override {
    script() = testfam::Script{};
    model.ops = &testfam::kOps;
    model.variant = "tiny";
    model.capabilities.sample_rate = 16000;
    model.capabilities.timestamp_kind = TRANSCRIBE_TIMESTAMPS_WORD;
    model.capabilities.translate = true;
    model.capabilities.streaming = true;
    set_language_list(model, {"en", "de", "fr"});
    set_translation_targets(model, {"en", "de"});
    set_translation_pairs(model, {"fr>en", "fr>de"});
    ASSERT_EQ(transcribe_session_init(&model, nullptr, &session), 0);
  }
  void TearDown() override {
    transcribe_session_free(session);
    script() = testfam::Script{};
  }
  testfam::TestSession& ts() { return *static_cast<testfam::TestSession*>(session); }
  int run(const transcribe_run_params* p) { return transcribe_run(session, audio.data(), 3200, p); }
  int feed(transcribe_stream_update* u = nullptr) {
    return transcribe_stream_feed(session, audio.data(), 1600, u);
  }
  std::string committed() { return session->committed; }
  std::string pending() { return session->pending; }
};

transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

transcribe_stream_params stream_params(uint32_t commit_mode = 0, uint32_t agreement = 0) {
  transcribe_stream_params p;
  transcribe_stream_params_init(&p);
  p.commit_mode = commit_mode;
  p.agreement = agreement;
  return p;
}

}  // namespace

TEST_F(SessionTest, SessionInitChecksItsArguments) {
  transcribe_session* s = reinterpret_cast<transcribe_session*>(0x1);
  EXPECT_EQ(transcribe_session_init(&model, nullptr, nullptr), 1);
  EXPECT_EQ(transcribe_session_init(nullptr, nullptr, &s), 1);
  EXPECT_EQ(s, nullptr) << "out pointer is cleared first";
  const struct {
    size_t size;
    int32_t threads;
    uint32_t flash;
    int32_t n_ctx;
    int expected;
  } cases[] = {
      {15, 0, 0, 0, 14}, {16, 0, 0, 0, 0},   {16, -1, 0, 0, 1},
      {16, 0, 3, 0, 1},  {16, 0, 0, -5, 0},  // n_ctx lies beyond a 16-byte record
      {20, 0, 0, -5, 1}, {24, 4, 2, 448, 0},
  };
  for (const auto& c : cases) {
    transcribe_session_params p;
    transcribe_session_params_init(&p);
    p.struct_size = c.size;
    p.n_threads = c.threads;
    p.flash_attn = c.flash;
    p.n_ctx = c.n_ctx;
    EXPECT_EQ(transcribe_session_init(&model, &p, &s), c.expected) << c.size << " " << c.threads;
    if (c.expected == 0) {
      ASSERT_NE(s, nullptr);
      EXPECT_EQ(s->n_threads, c.threads);
      EXPECT_EQ(s->n_ctx, c.size >= 20 ? c.n_ctx : 0);
      transcribe_session_free(s);
    } else {
      EXPECT_EQ(s, nullptr);
    }
  }
  testfam::TestModel bare;  // no operations table
  EXPECT_EQ(transcribe_session_init(&bare, nullptr, &s), 2);
}

TEST_F(SessionTest, RunRequestsAreValidatedInOrder) {
  transcribe_ext_header good_ext{24, testfam::kRunExtKind, 0};
  transcribe_ext_header short_ext{16, testfam::kRunExtKind, 0};
  transcribe_ext_header tiny_ext{8, testfam::kRunExtKind, 0};
  transcribe_ext_header other_ext{32, testfam::kStreamExtKind, 0};
  const struct {
    const char* name;
    void (*edit)(transcribe_run_params&);
    const transcribe_ext_header* ext;
    int expected;
  } cases[] = {
      {"defaults", [](transcribe_run_params&) {}, nullptr, 0},
      {"size 67", [](transcribe_run_params& p) { p.struct_size = 67; }, nullptr, 14},
      {"size 68", [](transcribe_run_params& p) { p.struct_size = 68; }, nullptr, 0},
      {"task 2", [](transcribe_run_params& p) { p.task = 2; }, nullptr, 1},
      {"timestamps 5", [](transcribe_run_params& p) { p.timestamps = 5; }, nullptr, 1},
      {"pnc 3", [](transcribe_run_params& p) { p.pnc = 3; }, nullptr, 1},
      {"diarize 3", [](transcribe_run_params& p) { p.diarize = 3; }, nullptr, 1},
      {"word timestamps", [](transcribe_run_params& p) { p.timestamps = 3; }, nullptr, 0},
      {"token timestamps", [](transcribe_run_params& p) { p.timestamps = 4; }, nullptr, 12},
      {"no timestamps", [](transcribe_run_params& p) { p.timestamps = 0; }, nullptr, 0},
      {"listed language", [](transcribe_run_params& p) { p.language = "de"; }, nullptr, 0},
      {"case matters", [](transcribe_run_params& p) { p.language = "EN"; }, nullptr, 10},
      {"translate to listed target",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.target_language = "de";
       },
       nullptr, 0},
      {"translate to unlisted target",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.target_language = "ja";
       },
       nullptr, 10},
      {"pair not declared",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.language = "de";
         p.target_language = "en";
       },
       nullptr, 10},
      {"pair declared",
       [](transcribe_run_params& p) {
         p.task = 1;
         p.language = "fr";
         p.target_language = "en";
       },
       nullptr, 0},
      {"target ignored without translation", [](transcribe_run_params& p) { p.target_language = "ja"; },
       nullptr, 0},
      {"extension accepted", [](transcribe_run_params&) {}, &good_ext, 0},
      {"extension below header", [](transcribe_run_params&) {}, &tiny_ext, 14},
      {"extension of another kind", [](transcribe_run_params&) {}, &other_ext, 1},
      {"family check: below its minimum", [](transcribe_run_params&) {}, &short_ext, 14},
  };
  for (const auto& c : cases) {
    transcribe_run_params p = run_params();
    c.edit(p);
    p.ext = c.ext;
    EXPECT_EQ(run(&p), c.expected) << c.name;
  }
  EXPECT_EQ(transcribe_run(session, nullptr, 10, nullptr), 1);
  EXPECT_EQ(transcribe_run(session, audio.data(), 0, nullptr), 1);
  EXPECT_EQ(transcribe_run(nullptr, audio.data(), 10, nullptr), 1);
}

TEST_F(SessionTest, ShortRunRecordStillReadsVerifyTokens) {
  transcribe_run_params p = run_params();
  p.struct_size = 68;
  p.n_verify_tokens = 5;
  ASSERT_EQ(run(&p), 0);
  EXPECT_EQ(ts().last_run.n_verify_tokens, 5);
}

TEST_F(SessionTest, TranslationNeedsTheCapabilityAndModelsWithoutListsAcceptAnyCode) {
  model.capabilities.translate = false;
  transcribe_run_params p = run_params();
  p.task = 1;
  EXPECT_EQ(run(&p), 11);
  set_language_list(model, {});
  set_translation_pairs(model, {});
  EXPECT_EQ(model.capabilities.languages, nullptr);
  p = run_params();
  p.language = "xx";
  EXPECT_EQ(run(&p), 0);
  EXPECT_STREQ(transcribe_detected_language(session), "xx");
}

TEST_F(SessionTest, TimestampRanksFollowTheModel) {
  const struct {
    uint32_t model_kind;
    uint32_t requested;
    int expected;
  } cases[] = {
      {2, 0, 0},  {2, 2, 0}, {2, 3, 12}, {2, 4, 12}, {2, 1, 0},
      {0, 2, 12}, {0, 0, 0}, {4, 4, 0},  {1, 0, 12}, {1, 1, 0},  // kind 1 ranks below "none"
  };
  for (const auto& c : cases) {
    model.capabilities.timestamp_kind = c.model_kind;
    transcribe_run_params p = run_params();
    p.timestamps = c.requested;
    EXPECT_EQ(run(&p), c.expected) << c.model_kind << "/" << c.requested;
  }
}

TEST_F(SessionTest, UnsupportedControlsWarnAndTheRunGoesOn) {
  testing::internal::CaptureStderr();
  transcribe_run_params p = run_params();
  p.pnc = 2;
  p.itn = 1;
  EXPECT_EQ(run(&p), 0);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("caller requested pnc=ON but model 'testfam' (variant 'tiny') does not support pnc control"),
      std::string::npos)
      << err;
  EXPECT_NE(err.find("caller requested itn=OFF"), std::string::npos);
  EXPECT_EQ(err.find("diarize"), std::string::npos);
  model.features = 1u << TRANSCRIBE_FEATURE_PNC;
  testing::internal::CaptureStderr();
  p.itn = 0;
  EXPECT_EQ(run(&p), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST_F(SessionTest, FamilyExceptionsBecomeStatusesAndComputeIsReleased) {
  script().throw_in_run = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(nullptr), 8);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe_run: caught backend exception: scripted failure"), std::string::npos) << err;
  EXPECT_EQ(ts().releases, 1);
  script().throw_in_run = false;
  script().throw_bad_alloc_in_run = true;
  testing::internal::CaptureStderr();
  EXPECT_EQ(run(nullptr), 7);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("transcribe_run: out of memory"), std::string::npos) << err;
  EXPECT_EQ(ts().releases, 2);
  // A refused request never started the run, so nothing is released.
  transcribe_run_params p = run_params();
  p.task = 7;
  EXPECT_EQ(run(&p), 1);
  EXPECT_EQ(ts().releases, 2);
}

TEST_F(SessionTest, AbortCallbackStopsTheRun) {
  int calls = 0;
  ASSERT_EQ(transcribe_session_set_abort_callback(
                session, [](void* d) { return ++*static_cast<int*>(d) > 0 ? 1 : 0; }, &calls),
            0);
  EXPECT_EQ(run(nullptr), 13);
  EXPECT_TRUE(session->aborted);
  EXPECT_EQ(calls, 1);
  ASSERT_EQ(transcribe_session_set_abort_callback(session, nullptr, nullptr), 0);
  EXPECT_EQ(run(nullptr), 0);
  EXPECT_FALSE(session->aborted) << "a new run clears the flag";
}

TEST_F(SessionTest, TruncatedDecodeIsReportedNotHidden) {
  script().run_status = TRANSCRIBE_ERR_TRUNCATED;
  EXPECT_EQ(run(nullptr), 18);
  EXPECT_TRUE(session->truncated);
  EXPECT_STREQ(transcribe_full_text(session), "heard 3200 samples") << "the partial text stays readable";
}

TEST_F(SessionTest, BatchDriverLeavesOneResultPerUtterance) {
  std::vector<float> a(160), b(320), c(480);
  const float* samples[] = {a.data(), nullptr, c.data()};
  const int counts[] = {160, 320, 480};
  transcribe_run_params p = run_params();
  ASSERT_EQ(model.ops->run_batch(session, samples, counts, 3, p), 0);
  ASSERT_EQ(session->batch_results.size(), 3u);
  EXPECT_EQ(session->batch_results[0].status, 0);
  EXPECT_EQ(session->batch_results[0].text, "heard 160 samples");
  EXPECT_EQ(session->batch_results[1].status, 1) << "a failing utterance does not stop the batch";
  EXPECT_FALSE(session->batch_results[1].has_result);
  EXPECT_EQ(session->batch_results[2].text, "heard 480 samples");
  // Shared stage totals are divided among the utterances; decode stays per utterance.
  EXPECT_EQ(session->batch_results[2].encode_us, 4000 / 3);
  EXPECT_EQ(session->batch_results[2].mel_us, 2000 / 3);
  EXPECT_EQ(session->batch_results[2].decode_us, 3000);
  // A run through the interface empties the batch results first.
  ASSERT_EQ(run(nullptr), 0);
  EXPECT_TRUE(session->batch_results.empty());
}

TEST_F(SessionTest, BatchDriverStopsWhenAborted) {
  std::vector<float> a(160);
  const float* samples[] = {a.data(), a.data(), a.data()};
  const int counts[] = {160, 160, 160};
  int calls = 0;
  transcribe_session_set_abort_callback(
      session, [](void* d) { return ++*static_cast<int*>(d) > 2 ? 1 : 0; }, &calls);
  transcribe_run_params p = run_params();
  EXPECT_EQ(model.ops->run_batch(session, samples, counts, 3, p), 13);
  EXPECT_EQ(session->batch_results.size(), 1u) << "results so far stay";
  EXPECT_TRUE(session->aborted);
}

TEST_F(SessionTest, StreamBeginChecks) {
  transcribe_ext_header stream_ext{16, testfam::kStreamExtKind, 0};
  transcribe_ext_header run_ext{16, testfam::kRunExtKind, 0};
  const struct {
    const char* name;
    size_t run_size;
    size_t stream_size;
    uint32_t task;
    uint32_t commit;
    uint32_t agreement;
    const transcribe_ext_header* ext;
    int expected;
  } cases[] = {
      {"run record short", 67, 24, 0, 0, 0, nullptr, 14},
      {"stream record short", 72, 15, 0, 0, 0, nullptr, 14},
      {"commit mode 3", 72, 24, 0, 3, 0, nullptr, 1},
      {"commit mode beyond the record", 72, 16, 0, 3, 0, nullptr, 0},
      {"agreement 33", 72, 24, 0, 0, 33, nullptr, 1},
      {"agreement beyond the record", 72, 20, 0, 0, 33, nullptr, 0},
      {"streams never translate", 72, 24, 1, 0, 0, nullptr, 11},
      {"stream extension", 72, 24, 0, 0, 0, &stream_ext, 0},
      {"run extension as stream extension", 72, 24, 0, 0, 0, &run_ext, 1},
  };
  for (const auto& c : cases) {
    transcribe_run_params rp = run_params();
    rp.struct_size = c.run_size;
    rp.task = c.task;
    transcribe_stream_params sp = stream_params(c.commit, c.agreement);
    sp.struct_size = c.stream_size;
    sp.ext = c.ext;
    EXPECT_EQ(transcribe_stream_begin(session, &rp, &sp), c.expected) << c.name;
    transcribe_stream_reset(session);
  }
  EXPECT_EQ(transcribe_stream_begin(nullptr, nullptr, nullptr), 1);
  model.capabilities.streaming = false;
  EXPECT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 2);
}

TEST_F(SessionTest, StreamGetsPrivateCopiesAndNoRunExtension) {
  transcribe_ext_header run_ext{24, testfam::kRunExtKind, 0};
  transcribe_run_params rp = run_params();
  char language[] = "de";
  rp.language = language;
  rp.ext = &run_ext;
  ASSERT_EQ(transcribe_stream_begin(session, &rp, nullptr), 0);
  language[0] = 'x';  // the caller's buffer may change after begin
  EXPECT_STREQ(ts().last_run.language, "de");
  EXPECT_EQ(ts().last_run.target_language, nullptr);
  EXPECT_EQ(ts().last_run.ext, nullptr);
  EXPECT_EQ(ts().last_run.struct_size, sizeof(transcribe_run_params));
}

TEST_F(SessionTest, StreamStateMachine) {
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
  EXPECT_EQ(session->stream_state, STREAM_ACTIVE);
  EXPECT_EQ(run(nullptr), 1) << "no run while a stream is active";
  EXPECT_EQ(session->stream_state, STREAM_ACTIVE);
  EXPECT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 1);
  EXPECT_EQ(transcribe_stream_feed(session, nullptr, 10, nullptr), 1);
  EXPECT_EQ(transcribe_stream_feed(session, audio.data(), 0, nullptr), 1);
  script().hypotheses = {"one", "one two"};
  script().fail_feed_at = 1;
  EXPECT_EQ(feed(), 0);
  EXPECT_EQ(feed(), 4);
  EXPECT_EQ(session->stream_state, STREAM_FAILED);
  EXPECT_EQ(session->last_stream_status, 4);
  EXPECT_STREQ(transcribe_full_text(session), "one") << "the last good step stays";
  EXPECT_EQ(feed(), 1) << "a failed stream accepts no more audio";
  EXPECT_EQ(transcribe_stream_finalize(session, nullptr), 1);
  transcribe_stream_reset(session);
  EXPECT_EQ(session->stream_state, STREAM_IDLE);
  EXPECT_STREQ(transcribe_full_text(session), "");
  script().fail_feed_at = -1;
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
  EXPECT_EQ(feed(), 0);
  EXPECT_EQ(transcribe_stream_finalize(session, nullptr), 0);
  EXPECT_EQ(session->stream_state, STREAM_FINISHED);
  EXPECT_EQ(feed(), 1);
  EXPECT_EQ(run(nullptr), 0) << "a finished stream allows runs";
}

TEST_F(SessionTest, ResetThatThrowsLeavesTheSessionAlone) {
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
  script().hypotheses = {"kept"};
  ASSERT_EQ(feed(), 0);
  script().throw_in_reset = true;
  testing::internal::CaptureStderr();
  transcribe_stream_reset(session);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(
      err.find("transcribe_stream_reset: caught backend exception during teardown: scripted reset failure"),
      std::string::npos)
      << err;
  EXPECT_EQ(session->stream_state, STREAM_ACTIVE);
  EXPECT_STREQ(transcribe_full_text(session), "kept");
}

TEST_F(SessionTest, UpdateRecordSizesAndFlags) {
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
  script().hypotheses = {"alpha"};
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  u.struct_size = 39;
  EXPECT_EQ(feed(&u), 14);
  EXPECT_EQ(transcribe_stream_feed(nullptr, nullptr, 0, &u), 14)
      << "the record is checked before anything else";
  EXPECT_EQ(transcribe_stream_finalize(nullptr, &u), 14);

  transcribe_stream_update_init(&u);
  u.struct_size = 40;
  u.committed_changed = true;  // beyond the record: never written
  u.pending_changed = true;
  ASSERT_EQ(feed(&u), 0);
  EXPECT_TRUE(u.changed);
  EXPECT_FALSE(u.final);
  EXPECT_EQ(u.revision, 1);
  EXPECT_EQ(u.received_ms, 100);
  EXPECT_EQ(u.processed_ms, 50);
  EXPECT_EQ(u.lag_ms, 50);
  EXPECT_TRUE(u.committed_changed);
  EXPECT_TRUE(u.pending_changed);

  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), 0);  // same text again: nothing changed
  EXPECT_FALSE(u.changed);
  EXPECT_EQ(u.revision, 1);
  EXPECT_FALSE(u.committed_changed);
  EXPECT_FALSE(u.pending_changed);

  ASSERT_EQ(transcribe_stream_finalize(session, &u), 0);
  EXPECT_TRUE(u.final);
  EXPECT_TRUE(u.changed);
  EXPECT_TRUE(u.committed_changed);
  EXPECT_EQ(u.revision, 2);
  EXPECT_EQ(committed(), "alpha");
  EXPECT_EQ(pending(), "");
}

TEST_F(SessionTest, RevisionGrowsOncePerChangeEvenWhenTheFamilyAdvancesIt) {
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), 0);
  script().hypotheses = {"a", "a b", "a b", "a b c"};
  script().family_advances_revision = true;
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  for (int expected : {1, 2, 3, 4}) {
    ASSERT_EQ(feed(&u), 0);
    EXPECT_EQ(u.revision, expected);
    EXPECT_TRUE(u.changed) << "the family moved its revision";
  }
  script().family_advances_revision = false;
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(u.revision, 4);
  EXPECT_FALSE(u.changed);
}

TEST_F(SessionTest, AgreementOfThreeCommitsTheCommonPrefix) {
  transcribe_stream_params sp = stream_params(0, 0);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), 0);
  script().hypotheses = {"hello wor", "hello world", "hello world how", "hello world how are"};
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(pending(), "hello wor");
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "");
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "hello wor");
  EXPECT_EQ(pending(), "ld how");
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "hello world");
  transcribe_stream_text txt;
  transcribe_stream_text_init(&txt);
  ASSERT_EQ(transcribe_stream_get_text(session, &txt), 0);
  EXPECT_STREQ(txt.text, "hello world how are");
  EXPECT_EQ(txt.stable_len, 11u);
  EXPECT_STREQ(txt.pending, " how are");
  EXPECT_EQ(txt.pending_len, 8u);
}

TEST_F(SessionTest, AgreementOfOneCommitsEachFeed) {
  transcribe_stream_params sp = stream_params(0, 1);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), 0);
  script().hypotheses = {"one", "one two"};
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "one");
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "one two");
  EXPECT_EQ(pending(), "");
}

TEST_F(SessionTest, CommitAtFinalizeOnly) {
  transcribe_stream_params sp = stream_params(1, 1);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), 0);
  script().hypotheses = {"one", "one two"};
  transcribe_stream_update u;
  transcribe_stream_update_init(&u);
  ASSERT_EQ(feed(&u), 0);
  ASSERT_EQ(feed(&u), 0);
  EXPECT_EQ(committed(), "");
  EXPECT_EQ(pending(), "one two");
  EXPECT_EQ(u.processed_ms, 0);
  EXPECT_EQ(u.lag_ms, 100) << "lag stays as the family wrote it";
  ASSERT_EQ(transcribe_stream_finalize(session, &u), 0);
  EXPECT_EQ(committed(), "one two");
  EXPECT_EQ(pending(), "");
}

TEST_F(SessionTest, StablePrefixNeverSplitsACharacter) {
  transcribe_stream_params sp = stream_params(0, 2);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), 0);
  // "é" is C3 A9 and "è" is C3 A8: the hypotheses agree on the lead byte only.
  script().hypotheses = {"caf\xC3\xA9", "caf\xC3\xA8"};
  ASSERT_EQ(feed(), 0);
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "caf");
  EXPECT_EQ(pending(), "\xC3\xA8");
}

TEST_F(SessionTest, RewrittenCommittedTextCommitsNothingMore) {
  transcribe_stream_params sp = stream_params(0, 1);
  ASSERT_EQ(transcribe_stream_begin(session, nullptr, &sp), 0);
  script().hypotheses = {"the cat", "a dog sat", "a dog sat"};
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "the cat");
  ASSERT_EQ(feed(), 0);
  EXPECT_EQ(committed(), "the cat");
  ASSERT_EQ(transcribe_stream_finalize(session, nullptr), 0);
  EXPECT_EQ(committed(), "the cat");
  EXPECT_EQ(session->committed_len, static_cast<int64_t>(std::string("a dog sat").size()));
  EXPECT_EQ(pending(), "");
}

TEST(FinalCountMerge, FamiliesThatDeclareFinalTokens) {
  FamilyOps ops{};
  ops.name = "parakeet";  // one of the architectures that report their own final counts
  testfam::TestModel model;
  model.ops = &ops;
  transcribe_session s(&model);
  auto set = [&](const std::string& text, std::vector<std::string> toks, int final_tokens) {
    s.text = text;
    s.has_result = true;
    s.tokens.clear();
    for (auto& t : toks) {
      TokenResult r;
      r.text = t;
      s.tokens.push_back(r);
    }
    s.final_tokens = final_tokens;
  };
  set("hello world", {" hello", " world"}, 1);  // leading space dropped to match the text
  stream_merge_text(s, false);
  EXPECT_EQ(s.committed, "hello");
  EXPECT_EQ(s.pending, " world");
  set("hello world again", {"hello", " world", " again"}, 2);
  stream_merge_text(s, false);
  EXPECT_EQ(s.committed, "hello world");
  set("hello world again", {"hello", " world", " again"}, 0);
  s.final_words = 0;
  stream_merge_text(s, false);
  EXPECT_EQ(s.committed, "hello world") << "no counts: nothing new";
  s.words.resize(3);
  s.final_words = 3;
  stream_merge_text(s, false);
  EXPECT_EQ(s.committed, "hello world again") << "every word final";
  EXPECT_TRUE(uses_final_counts("moonshine_streaming"));
  EXPECT_FALSE(uses_final_counts("voxtral_realtime"));
}

TEST(TranslationPairs, AllowedOnlyAsDeclared) {
  testfam::TestModel m;
  EXPECT_TRUE(translation_pair_allowed(m, "xx", "yy")) << "no pairs: anything goes";
  set_translation_pairs(m, {"en>de", "en>fr"});
  EXPECT_TRUE(translation_pair_allowed(m, "en", "de"));
  EXPECT_FALSE(translation_pair_allowed(m, "de", "en"));
  EXPECT_FALSE(translation_pair_allowed(m, "en", ""));
  EXPECT_FALSE(translation_pair_allowed(m, nullptr, "de"));
}
