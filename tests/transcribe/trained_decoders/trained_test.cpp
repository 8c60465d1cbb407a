// Each family's small model trained on the word list's speech, held to its PyTorch reference on
// the held-out clips, one test a model and clip: the clip's transcript must be the reference's,
// word for word, and the reference must stay within its model's word error rate against the
// spoken texts and use many words of the list, so that agreeing on silence or on one repeated word
// cannot pass. The clips are spoken by voices never trained on; some are runs of several sentences
// longer than the families' windows, and all have silence before and after the speech.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../reference_util.h"
#include "support/word_errors.h"
#include "transcribe.h"

namespace {

using word_errors::edit_distance;
using word_errors::words_of;

constexpr int kHeldOutClips = 24;

struct Clip {
  std::string wav, truth, reference;
};

std::string source(const std::string& rel) {
  return std::string(PRAVIK_SOURCE_DIR) + "/" + rel;
}

// A model's table: one "clip.wav<TAB>spoken text<TAB>reference transcript" line a clip.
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
      ADD_FAILURE() << "malformed line of " << path << ": " << line;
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

TEST(TrainedHeldOutClips, HoldRunsOfSentences) {
  size_t clips = 0, long_clips = 0;
  std::ifstream list(source("tests/fixtures/speech_heldout/texts.tsv"));
  for (std::string line; std::getline(list, line);) {
    const std::vector<float> pcm = transcribe_test::read_pcm16_wav(source("tests/fixtures/speech_heldout/") +
                                                                   line.substr(0, line.find('\t')));
    ASSERT_FALSE(pcm.empty()) << line;
    ++clips;
    if (pcm.size() > 7 * 16000) ++long_clips;
  }
  EXPECT_EQ(clips, static_cast<size_t>(kHeldOutClips));
  EXPECT_GE(long_clips, 3u) << "the table must hold runs of several sentences";
}

struct Model {
  const char* name;
  const char* file;   // the model, under tests/fixtures
  const char* table;  // its held-out table beside it
  // The reference's word error rate on the held-out clips that the committed model keeps to: a
  // little above what its training reached (the aim is 0.15).
  double max_wer;
};

void PrintTo(const Model& m, std::ostream* os) {
  *os << m.name;
}

class TrainedModel : public ::testing::TestWithParam<std::tuple<Model, int>> {};

TEST_P(TrainedModel, TranscribesTheHeldOutClipAsItsReference) {
  const Model& model = std::get<0>(GetParam());
  const std::string fixtures = source("tests/fixtures/");
  const std::vector<Clip> clips = read_table(fixtures + model.table);
  ASSERT_EQ(clips.size(), static_cast<size_t>(kHeldOutClips)) << model.table;

  size_t errors = 0, words = 0;
  std::set<std::string> used;
  for (const Clip& c : clips) {
    errors += edit_distance(words_of(c.truth), words_of(c.reference));
    words += words_of(c.truth).size();
    for (const std::string& w : words_of(c.reference)) used.insert(w);
  }
  const double wer = static_cast<double>(errors) / static_cast<double>(words);
  EXPECT_LE(wer, model.max_wer) << "the reference misses " << errors << " of " << words << " words";
  EXPECT_GE(used.size(), 40u) << "the reference's transcripts use too few words to show it heard the clips";

  const Clip& c = clips[static_cast<size_t>(std::get<1>(GetParam()))];
  char wav[32];
  std::snprintf(wav, sizeof wav, "heldout-%03d.wav", std::get<1>(GetParam()));
  ASSERT_EQ(c.wav, wav) << "the table's rows are the clips in order";
  transcribe_test::LoadedAs<transcribe_model, transcribe_session> l;
  ASSERT_EQ(transcribe_test::load(fixtures + model.file, l), 0);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  const std::vector<float> pcm =
      transcribe_test::read_pcm16_wav(source("tests/fixtures/speech_heldout/") + c.wav);
  ASSERT_FALSE(pcm.empty()) << c.wav;
  ASSERT_EQ(transcribe_run(l.session, pcm.data(), static_cast<int>(pcm.size()), &rp), 0);
  const char* text = transcribe_full_text(l.session);
  EXPECT_EQ(words_of(text != nullptr ? text : ""), words_of(c.reference))
      << "library \"" << (text != nullptr ? text : "") << "\", reference \"" << c.reference << "\", spoken \""
      << c.truth << "\"";
}

std::string row_name(const ::testing::TestParamInfo<std::tuple<Model, int>>& i) {
  char clip[16];
  std::snprintf(clip, sizeof clip, "_heldout_%03d", std::get<1>(i.param));
  return std::string(std::get<0>(i.param).name) + clip;
}

INSTANTIATE_TEST_SUITE_P(
    Trained, TrainedModel,
    ::testing::Combine(
        ::testing::Values(
            Model{"parakeet_ctc", "trained/parakeet-ctc.gguf", "trained/parakeet-ctc.heldout.tsv", 0.27},
            Model{"parakeet_tdt", "trained/parakeet-tdt.gguf", "trained/parakeet-tdt.heldout.tsv", 0.32},
            Model{"parakeet_rnnt", "trained/parakeet-rnnt.gguf", "trained/parakeet-rnnt.heldout.tsv", 0.43},
            Model{"gigaam_ctc", "trained/gigaam-ctc.gguf", "trained/gigaam-ctc.heldout.tsv", 0.31},
            Model{"moonshine", "moonshine/trained/model.gguf", "moonshine/trained/heldout.tsv", 1.0}),
        ::testing::Range(0, kHeldOutClips)),
    row_name);

}  // namespace
