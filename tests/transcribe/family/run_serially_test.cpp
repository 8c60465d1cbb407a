// The serial batch: one result an utterance in order, refused audio and failures by their status,
// a cut transcript kept or not as the family says, and the abort callback heard before each one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "family/run.h"

namespace {

using transcribe::family::run_serially;
using transcribe::family::SerialBatch;

// The single run the batch calls: its status comes from the utterance's length (a length of 2
// runs cut short, 3 fails, 4 is aborted); the text names the length.
int fake_run(transcribe_session* s, const float* /*samples*/, int count, const transcribe_run_params&) {
  s->text = "heard " + std::to_string(count);
  s->has_result = true;
  if (count == 2) return TRANSCRIBE_ERR_TRUNCATED;
  if (count == 3) return TRANSCRIBE_ERR_GGUF_LOAD;
  if (count == 4) return TRANSCRIBE_ERR_ABORTED;
  return TRANSCRIBE_OK;
}

struct SerialBatchTest : testing::Test {
  transcribe_session s{nullptr};
  transcribe_run_params params{};
  std::vector<float> audio = std::vector<float>(8, 0.0f);

  int run(const std::vector<int>& counts, const SerialBatch& how) {
    std::vector<const float*> samples(counts.size(), audio.data());
    for (size_t i = 0; i < counts.size(); ++i)
      if (counts[i] < 0) samples[i] = nullptr;
    std::vector<int> n(counts);
    for (int& c : n) c = c < 0 ? 5 : c;
    return run_serially(s, samples.data(), n.data(), static_cast<int>(n.size()), params, how);
  }
  std::vector<int> statuses() const {
    std::vector<int> out;
    for (const auto& r : s.batch_results) out.push_back(r.status);
    return out;
  }
};

TEST_F(SerialBatchTest, EachUtteranceLeavesItsResultInOrder) {
  std::vector<int> before, after;
  SerialBatch how{&fake_run, [&] { before.push_back(static_cast<int>(s.batch_results.size())); },
                  [&](int st) { after.push_back(st); }};
  // Missing audio, empty audio, a success, a cut transcript, a failure.
  ASSERT_EQ(run({-1, 0, 1, 2, 3}, how), TRANSCRIBE_OK);
  EXPECT_EQ(statuses(),
            (std::vector<int>{TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_OK,
                              TRANSCRIBE_ERR_TRUNCATED, TRANSCRIBE_ERR_GGUF_LOAD}));
  EXPECT_FALSE(s.batch_results[0].has_result);
  EXPECT_EQ(s.batch_results[2].text, "heard 1");
  EXPECT_EQ(s.batch_results[3].text, "heard 2") << "a transcript cut by its budget keeps its text";
  EXPECT_TRUE(s.batch_results[4].text.empty()) << "a failed utterance has its status alone";
  EXPECT_EQ(before, (std::vector<int>{0, 1, 2, 3, 4}))
      << "the hook runs before every utterance, refused ones too";
  EXPECT_EQ(after, statuses());
}

TEST_F(SerialBatchTest, ACutTranscriptCanBeReportedByItsStatusAlone) {
  SerialBatch how{&fake_run};
  how.keep_truncated = false;
  ASSERT_EQ(run({1, 2}, how), TRANSCRIBE_OK);
  EXPECT_EQ(s.batch_results[0].text, "heard 1");
  EXPECT_EQ(s.batch_results[1].status, TRANSCRIBE_ERR_TRUNCATED);
  EXPECT_TRUE(s.batch_results[1].text.empty());
}

TEST_F(SerialBatchTest, AFailedRunCanKeepWhatItLeft) {
  SerialBatch how{&fake_run};
  how.snapshot_failures = true;
  // Missing audio, a failure, an abort, a success.
  ASSERT_EQ(run({-1, 3, 4, 1}, how), TRANSCRIBE_OK);
  EXPECT_EQ(statuses(), (std::vector<int>{TRANSCRIBE_ERR_INVALID_ARGUMENT, TRANSCRIBE_ERR_GGUF_LOAD,
                                          TRANSCRIBE_ERR_ABORTED, TRANSCRIBE_OK}));
  EXPECT_FALSE(s.batch_results[0].has_result) << "refused audio never ran, so it has its status alone";
  EXPECT_EQ(s.batch_results[1].text, "heard 3");
  EXPECT_EQ(s.batch_results[2].text, "heard 4");
  EXPECT_EQ(s.batch_results[3].text, "heard 1");
}

TEST_F(SerialBatchTest, AnAbortedUtteranceEndsTheBatchOnlyWhenAsked) {
  SerialBatch go_on{&fake_run};
  ASSERT_EQ(run({4, 1}, go_on), TRANSCRIBE_OK);
  EXPECT_EQ(statuses(), (std::vector<int>{TRANSCRIBE_ERR_ABORTED, TRANSCRIBE_OK}));

  s.batch_results.clear();
  SerialBatch stop{&fake_run};
  stop.stop_when_aborted = true;
  EXPECT_EQ(run({4, 1}, stop), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(statuses(), (std::vector<int>{TRANSCRIBE_ERR_ABORTED}))
      << "the aborted one is reported, no later one runs";

  s.batch_results.clear();
  int after = 0;
  SerialBatch quiet{&fake_run, nullptr, [&](int) { ++after; }};
  quiet.stop_when_aborted = true;
  quiet.keep_aborted = false;
  EXPECT_EQ(run({1, 4, 1}, quiet), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(statuses(), (std::vector<int>{TRANSCRIBE_OK}))
      << "the aborted one leaves nothing, no later one runs";
  EXPECT_EQ(after, 2) << "the hook after an utterance still runs for the aborted one";
}

TEST_F(SerialBatchTest, TheAbortCallbackIsAskedBeforeEachUtterance) {
  int calls = 0;
  s.abort_callback = [](void* d) { return ++*static_cast<int*>(d) > 2 ? 1 : 0; };
  s.abort_user_data = &calls;
  EXPECT_EQ(run({1, 1, 1, 1}, SerialBatch{&fake_run}), TRANSCRIBE_ERR_ABORTED);
  EXPECT_EQ(s.batch_results.size(), 2u);
  EXPECT_TRUE(s.aborted);
}

}  // namespace
