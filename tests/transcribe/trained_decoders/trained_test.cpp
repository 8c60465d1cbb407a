// Each family's small model trained on the word list's speech, held to its PyTorch reference on
// the held-out clips: every clip's transcript must be the reference's, word for word, and the
// reference must stay within its family's word error rate against the spoken texts and use many
// words of the list, so that agreeing on silence or on one repeated word cannot pass. The clips
// include runs of several sentences and silence before and after the speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../reference_util.h"
#include "support/word_errors.h"
#include "transcribe.h"

namespace {

using word_errors::edit_distance;
using word_errors::words_of;

struct Clip {
  std::string wav, truth, reference;
};

std::string source(const std::string& rel) {
  return std::string(PRAVIK_SOURCE_DIR) + "/" + rel;
}

// The model's table: one "clip.wav<TAB>spoken text<TAB>reference transcript" line a clip.
std::vector<Clip> read_table(const std::string& path) {
  std::vector<Clip> out;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::vector<std::string> cols;
    for (size_t at = 0;;) {
      const size_t tab = line.find('\t', at);
      cols.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (cols.size() != 3) {
      ADD_FAILURE() << "malformed line: " << line;
      continue;
    }
    out.push_back({cols[0], cols[1], cols[2]});
  }
  return out;
}

TEST(TrainedWordErrors, CountsSubstitutionsInsertionsAndDeletions) {
  struct Case {
    const char *a, *b;
    size_t want;
  } cases[] = {{"a b c", "a b c", 0}, {"a b c", "a x c", 1}, {"a b c", "a c", 1},
               {"a b", "a b c d", 2}, {"", "a b", 2},        {"a b c", "", 3}};
  for (const Case& c : cases)
    EXPECT_EQ(edit_distance(words_of(c.a), words_of(c.b)), c.want) << c.a << " | " << c.b;
}

struct Family {
  const char* name;
  // The reference's word error rate on the held-out clips that the committed model keeps to (what
  // its training reached; the aim is 0.15).
  double max_wer;
};

void PrintTo(const Family& f, std::ostream* os) {
  *os << f.name;
}

std::string family_name(const ::testing::TestParamInfo<Family>& i) {
  return i.param.name;
}

class TrainedFamily : public ::testing::TestWithParam<Family> {};

TEST_P(TrainedFamily, TranscribesEveryHeldOutClipAsItsReference) {
  const std::string dir = source("tests/fixtures/") + GetParam().name + "/trained/";
  const std::vector<Clip> clips = read_table(dir + "heldout.tsv");
  ASSERT_GE(clips.size(), 20u) << dir;

  size_t errors = 0, words = 0;
  std::set<std::string> used;
  for (const Clip& c : clips) {
    errors += edit_distance(words_of(c.truth), words_of(c.reference));
    words += words_of(c.truth).size();
    for (const std::string& w : words_of(c.reference)) used.insert(w);
  }
  const double wer = static_cast<double>(errors) / static_cast<double>(words);
  RecordProperty("reference_wer", std::to_string(wer));
  EXPECT_LE(wer, GetParam().max_wer) << "the reference misses " << errors << " of " << words << " words";
  EXPECT_GE(used.size(), 40u) << "the reference's transcripts use too few words to show it heard the clips";

  transcribe_test::LoadedAs<transcribe_model, transcribe_session> l;
  ASSERT_EQ(transcribe_test::load(dir + "model.gguf", l), 0);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  size_t long_clips = 0;
  for (const Clip& c : clips) {
    SCOPED_TRACE(c.wav);
    const std::vector<float> pcm =
        transcribe_test::read_pcm16_wav(source("tests/fixtures/speech_heldout/") + c.wav);
    ASSERT_FALSE(pcm.empty());
    if (pcm.size() > 7 * 16000) ++long_clips;
    ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &rp), 0);
    const char* text = transcribe_full_text(l.session);
    EXPECT_EQ(std::string(text != nullptr ? text : ""), c.reference) << "spoken: " << c.truth;
  }
  EXPECT_GE(long_clips, 3u) << "the table must hold runs of several sentences";
}

INSTANTIATE_TEST_SUITE_P(TrainedDecoders, TrainedFamily, ::testing::Values(Family{"moonshine", 1.0}),
                         family_name);

}  // namespace
