// Small models of the speech families trained on speech of the demo word list (tools/<family>/
// train_*.py): the library must write, clip for clip, the transcript the family's PyTorch
// reference writes with the same weights, and the reference must have heard the clips (its word
// error rate against the spoken texts stays low and its transcripts use many words of the list, so
// that agreeing on silence or on one repeated word cannot pass). The held-out clips are spoken by
// voices never trained on, some of them runs of several sentences longer than the families'
// windows, all with silence around the speech.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/word_errors.h"
#include "transcribe.h"

namespace {

using word_errors::edit_distance;
using word_errors::words_of;

const std::string kClips = std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/speech_heldout/";
const std::string kModels = std::string(PRAVIK_SOURCE_DIR) + "/tests/fixtures/trained/";

std::map<std::string, std::string> read_tsv(const std::string& path) {
  std::map<std::string, std::string> rows;
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) rows[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return rows;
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
  const char* name;  // the files tests/fixtures/trained/<name>.gguf and <name>.refs.tsv
  const char* arch;
  double max_wer;  // percent: a little above what the reference measured when the model was trained
};

void PrintTo(const Family& f, std::ostream* os) {
  *os << f.name;
}

// A trained model of tests/fixtures/trained and a session of `threads` threads on it, both freed
// with the test.
struct TrainedModel {
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  explicit TrainedModel(const std::string& name, int threads = 2) {
    transcribe_model_load_params lp;
    transcribe_model_load_params_init(&lp);
    if (transcribe_model_load_file((kModels + name + ".gguf").c_str(), &lp, &model) != TRANSCRIBE_OK) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = threads;
    if (transcribe_session_init(model, &sp, &session) != TRANSCRIBE_OK) session = nullptr;
  }
  ~TrainedModel() {
    if (session != nullptr) transcribe_session_free(session);
    if (model != nullptr) transcribe_model_free(model);
  }
  TrainedModel(const TrainedModel&) = delete;
  TrainedModel& operator=(const TrainedModel&) = delete;
  bool ok() const { return session != nullptr; }
};

class Trained : public ::testing::TestWithParam<Family> {};

TEST_P(Trained, WritesTheReferenceTranscriptOfEveryHeldOutClip) {
  const Family fam = GetParam();
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + fam.name + ".refs.tsv");
  ASSERT_GE(truth.size(), 20u);
  ASSERT_EQ(refs.size(), truth.size()) << "every held-out clip needs its reference transcript";

  const TrainedModel trained(fam.name);
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_model* model = trained.model;
  transcribe_session* session = trained.session;
  EXPECT_STREQ(transcribe_model_arch_string(model), fam.arch);

  size_t ref_errors = 0, words = 0, long_clips = 0;
  std::set<std::string> used;
  for (const auto& [clip, text] : truth) {
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    if (pcm.size() > 7 * 16000) ++long_clips;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_OK) << clip;
    const auto got = words_of(transcribe_full_text(session));
    const auto want = words_of(refs.at(clip));
    EXPECT_EQ(got, want) << fam.name << " " << clip << ": library \"" << transcribe_full_text(session)
                         << "\", reference \"" << refs.at(clip) << "\" (spoken: \"" << text << "\")";
    ref_errors += edit_distance(want, words_of(text));
    words += words_of(text).size();
    used.insert(want.begin(), want.end());
  }
  EXPECT_GE(long_clips, 3u) << "the table must hold runs of several sentences";
  EXPECT_GE(used.size(), 40u) << fam.name
                              << ": the reference's transcripts use too few words to show it heard the clips";
  const double ref_wer = 100.0 * static_cast<double>(ref_errors) / static_cast<double>(words);
  EXPECT_LE(ref_wer, fam.max_wer) << fam.name << ": the reference did not hear the held-out clips";
  RecordProperty("reference_wer_percent", std::to_string(ref_wer));
}

// SenseVoice writes its four prefix frames as tags before the words: the trained model must have
// learnt the family's own (the language it hears under the automatic prompt, a neutral emotion,
// speech, and the text normalisation the prompt asked for), and the library reads the language from
// the first of them.
TEST(TrainedSenseVoice, WritesThePrefixTagsTheFamilyDefines) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const TrainedModel trained("sensevoice");
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_session* session = trained.session;
  struct Prompt {
    const char* language;
    uint32_t itn;
    const char* tags;
  } prompts[] = {{nullptr, 0, "<|en|><|NEUTRAL|><|Speech|><|woitn|>"},
                 {"en", 0, "<|en|><|NEUTRAL|><|Speech|><|woitn|>"},
                 {nullptr, 2, "<|en|><|NEUTRAL|><|Speech|><|withitn|>"}};
  int clips = 0;
  for (const auto& [clip, text] : truth) {
    if (++clips > 6) break;
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    for (const Prompt& p : prompts) {
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      rp.language = p.language;
      rp.itn = p.itn;
      ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_OK)
          << clip;
      const std::string raw = transcribe_raw_text(session);
      EXPECT_EQ(raw.compare(0, std::strlen(p.tags), p.tags), 0)
          << clip << " (language " << (p.language ? p.language : "auto") << ", itn " << p.itn << "): " << raw;
      EXPECT_EQ(raw.find("<|", std::strlen(p.tags)), std::string::npos)
          << clip << ": a tag among the words: " << raw;
      if (p.language == nullptr) {
        EXPECT_STREQ(transcribe_detected_language(session), "en") << clip;
      }
    }
  }
}

// Qwen3-ASR answers "language English<asr_text>" before the words: the trained model must have
// learnt that answer, the library reads the language from it, and a language hint (the same three
// tokens at the end of the prompt) leaves the words as they were. The clips whose reference
// transcript lacks the marker (it then starts with the header's words) say nothing of the hint, nor
// do the long runs: there the small model repeats words by slim margins, and a prompt read in one
// pass instead of three steps may round one of them the other way.
TEST(TrainedQwen3Asr, AnswersTheLanguageBeforeTheWords) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + "qwen3-asr.refs.tsv");
  const TrainedModel trained("qwen3-asr");
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_session* session = trained.session;
  int checked = 0, marked = 0;
  for (const auto& [clip, text] : truth) {
    if (checked == 10) break;
    ++checked;
    if (refs.at(clip).rfind("language ", 0) == 0) continue;
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    if (pcm.size() > 7 * 16000) continue;
    ++marked;
    for (const char* language : {static_cast<const char*>(nullptr), "en"}) {
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      rp.language = language;
      ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_OK)
          << clip;
      EXPECT_EQ(words_of(transcribe_full_text(session)), words_of(refs.at(clip)))
          << clip << " (language " << (language ? language : "auto") << ")";
      if (language == nullptr) {
        EXPECT_STREQ(transcribe_detected_language(session), "en") << clip;
        const std::string raw = transcribe_raw_text(session);
        EXPECT_EQ(raw.rfind("language English<asr_text>", 0), 0u) << clip << ": " << raw;
      }
    }
  }
  EXPECT_GE(marked, 6) << "the trained model must write the marker on most clips";
}

// Feeds every held-out clip to a streaming model in pieces of 80, 160 and 1000 ms: the stream writes
// the reference stream's transcript (<name>.stream.refs.tsv) of every clip, it commits words while
// the audio still arrives, never taking one back, and at least `min_early` of the words are written
// before the stream is finalised (the clips end in silence).
void expect_reference_stream(const std::string& name, double min_early) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + name + ".stream.refs.tsv");
  ASSERT_EQ(refs.size(), truth.size()) << "every held-out clip needs its reference stream's transcript";
  const TrainedModel trained(name, 1);  // hundreds of small chunks: a second thread only waits for work
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_model* model = trained.model;
  transcribe_session* session = trained.session;
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  EXPECT_TRUE(caps.streaming);
  const auto text_now = [&] {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session, &t), TRANSCRIBE_OK);
    return words_of(t.text != nullptr ? std::string(t.text, t.text_len) : std::string());
  };

  size_t committed = 0, words = 0;
  for (const auto& [clip, text] : truth) {
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    const auto want = words_of(refs.at(clip));
    for (const size_t piece : {size_t{1280}, size_t{2560}, size_t{16000}}) {
      SCOPED_TRACE(name + " " + clip + " in pieces of " + std::to_string(piece / 16) + " ms");
      ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), TRANSCRIBE_OK);
      std::vector<std::string> before;
      for (size_t pos = 0; pos < pcm.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - pos));
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(session, pcm.data() + pos, n, &u), TRANSCRIBE_OK);
        const auto now = text_now();
        // A committed word stays: what the stream wrote is the start of what it writes next.
        ASSERT_LE(before.size(), now.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), now.begin()))
            << "the stream took back a word after " << pos + static_cast<size_t>(n) << " samples";
        before = now;
      }
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      ASSERT_EQ(transcribe_stream_finalize(session, &u), TRANSCRIBE_OK);
      const auto got = text_now();
      EXPECT_EQ(got, want) << "the reference's stream: \"" << refs.at(clip) << "\" (spoken: \"" << text
                           << "\")";
      EXPECT_TRUE(before.size() <= got.size() && std::equal(before.begin(), before.end(), got.begin()));
      committed += before.size();
      words += got.size();
    }
  }
  ::testing::Test::RecordProperty("written_before_final_percent",
                                  std::to_string(100.0 * static_cast<double>(committed) /
                                                 static_cast<double>(std::max<size_t>(words, 1))));
  EXPECT_GE(static_cast<double>(committed), min_early * static_cast<double>(words));
}

// A cache-aware streaming parakeet (its features not normalised, so that a stream computes them a
// piece at a time). The whole-clip run of the same model is in the table below.
TEST(TrainedStream, CacheAwareParakeetWritesTheReferenceStreamInPiecesOfAnySize) {
  expect_reference_stream("parakeet-cache", 0.9);
}

// Realtime Voxtral writes one token an audio token, each word some 480 ms after it was spoken (its
// delay), so a stream's text only grows; the last of the clip's tokens come when it is finalised.
TEST(TrainedStream, VoxtralRealtimeWritesTheReferenceStreamInPiecesOfAnySize) {
  expect_reference_stream("voxtral-realtime", 0.85);
}

// Streaming Moonshine: the stream, fed in pieces of 80, 160 and 1000 ms, writes the reference
// stream's transcript of every held-out clip. It decodes again over all the frames it has every
// few hundred milliseconds, so its text may change while the audio arrives, but the part it
// reports as committed (the tokens its last hypotheses agree on) is never taken back.
TEST(TrainedStream, MoonshineStreamingWritesTheReferenceStreamInPiecesOfAnySize) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + "moonshine-streaming.stream.refs.tsv");
  ASSERT_EQ(refs.size(), truth.size()) << "every held-out clip needs its reference stream's transcript";
  const TrainedModel trained("moonshine-streaming",
                             1);  // hundreds of small chunks: a second thread only waits for work
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_model* model = trained.model;
  transcribe_session* session = trained.session;
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(model, &caps), TRANSCRIBE_OK);
  EXPECT_TRUE(caps.streaming);
  const auto now = [&](bool committed) {
    transcribe_stream_text t;
    transcribe_stream_text_init(&t);
    EXPECT_EQ(transcribe_stream_get_text(session, &t), TRANSCRIBE_OK);
    const char* p = committed ? t.committed : t.text;
    const size_t n = committed ? t.committed_len : t.text_len;
    return words_of(p != nullptr ? std::string(p, n) : std::string());
  };

  size_t early = 0, kept = 0, words = 0;
  for (const auto& [clip, text] : truth) {
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    const auto want = words_of(refs.at(clip));
    for (const size_t piece : {size_t{1280}, size_t{2560}, size_t{16000}}) {
      SCOPED_TRACE(clip + " in pieces of " + std::to_string(piece / 16) + " ms");
      ASSERT_EQ(transcribe_stream_begin(session, nullptr, nullptr), TRANSCRIBE_OK);
      std::vector<std::string> before;
      bool wrote = false;
      for (size_t pos = 0; pos < pcm.size(); pos += piece) {
        const int n = static_cast<int>(std::min(piece, pcm.size() - pos));
        transcribe_stream_update u;
        transcribe_stream_update_init(&u);
        ASSERT_EQ(transcribe_stream_feed(session, pcm.data() + pos, n, &u), TRANSCRIBE_OK);
        const auto committed = now(true);
        ASSERT_LE(before.size(), committed.size());
        EXPECT_TRUE(std::equal(before.begin(), before.end(), committed.begin()))
            << "the stream took back a committed word after " << pos + static_cast<size_t>(n) << " samples";
        before = committed;
        wrote = wrote || !now(false).empty();
      }
      transcribe_stream_update u;
      transcribe_stream_update_init(&u);
      ASSERT_EQ(transcribe_stream_finalize(session, &u), TRANSCRIBE_OK);
      const auto got = now(false);
      EXPECT_EQ(got, want) << "the reference's stream: \"" << refs.at(clip) << "\" (spoken: \"" << text
                           << "\")";
      // Finalising commits the last decode's whole text, which may differ from the committed words.
      size_t same = 0;
      while (same < before.size() && same < got.size() && before[same] == got[same]) ++same;
      kept += same;
      words += got.size();
      if (wrote) ++early;
    }
  }
  // The stream shows words while the audio still arrives, not only when it is finalised, and most
  // of the words it commits early stay in the final text.
  EXPECT_EQ(early, 3 * truth.size());
  RecordProperty(
      "committed_before_final_percent",
      std::to_string(100.0 * static_cast<double>(kept) / static_cast<double>(std::max<size_t>(words, 1))));
  EXPECT_GE(static_cast<double>(kept), 0.55 * static_cast<double>(words));
}

// The references' word error rates on these clips, and the training that made them (each model's
// entry in tests/fixtures/trained/README.md has the recipe); one line a model, so that each can change
// alone:
// - parakeet-ctc 14.4% after 66 minutes;
// - parakeet-tdt 12.5% after 143 more minutes on the CTC model's encoder;
// - parakeet-rnnt 11.9% after 125 more minutes on that encoder;
// - parakeet-cache (the streaming one) 14.4% after 195 more minutes on that model;
// - gigaam-ctc 13.1% after 116 minutes;
// - gigaam-rnnt 13.8% after 439 more minutes on that model's encoder (the last 59 with words said twice and
//   pauses after words);
// - sensevoice 11.3% after 38 minutes one clip at a time and 65 batched on four times the clips;
// - medasr 8.8% after 104 minutes;
// - moonshine 15.0% after 71 minutes from nothing and 553 more (batched, long examples, all the clips; the
//   last 329 with the cross-attention drawn to the words throughout, the last 288 with the decoder's own
//   words in its input, 75 of them with the MedASR model teaching a CTC head; the last 70 with a second
//   copy of each clip in another voice whose word distributions are drawn to the first's: the mean of that
//   run's step 4500 and its last);
// - canary 13.8% after 59 minutes on the CTC model's encoder (batched, with long examples of joined clips);
// - cohere 15.0% after 87 minutes, as canary;
// - granite-nar 13.8% after 109 minutes (73 of them batched on four times the clips);
// - qwen3-asr 13.8% after 191 minutes (56 one clip at a time, 64 batched on four times the clips with a
//   parakeet CTC teacher, 65 more at a third of that run's rate);
// - moonshine-streaming 12.5% after 90 minutes from nothing on seven processes, every encoder layer looking
//   three frames ahead (batched on all the clips with long examples, voice changes and noise), then 95 more
//   and 91 more on seven, each from the weights the one before kept, with the decoder's own words in its
//   input, then 71 more as before with the encoder widened to twice its width and 8 more from those weights
//   at a lower rate (the mean of the two), then 100 more from that mean with dropout in training (two
//   thirds that mean, a sixth each the last weights and step 5000), then 100 more from those weights
//   with most clips given another colour of the spectrum (a smooth gain, bands taken out, short runs
//   silenced; the last weights, its matrices stored as F16);
// - voxtral 15.0% after 47 minutes and 318 more (on a parakeet CTC teacher; its audio padded to windows of
//   4 s, so the long clips show whether every window's tokens reach the decoder; the last runs with the
//   decoder's own words in the answer's input, the last four from the weights of the one before; the
//   mean of the last run's steps 3400 and 10200);
// - funasr-nano 15.0% after 46 minutes and 176 batched on the sensevoice model's encoder of 11.3%, the
//   last 114 with longer joined examples (the last run's step 10500);
// - moss 14.4% after 430 minutes on the demo model's encoder, the last 400 batched on four times the clips,
//   the last 144 with two decoder layers added, the last 70 with voice changes and noise (the mean of the
//   file before, itself the mean of two steps of a run and the next run's step 1100, and a third run's
//   step 6400);
// - canary-qwen 11.9% after 95 minutes on the CTC model's encoder (its first projection widened to the
//   family's 128 mels), the last 50 batched with long examples, as canary;
// - granite 13.1% after 216 minutes batched on the one-pass Granite model's encoder of 13.8% (a Q-Former of
//   one layer over windows of 15 frames, three rows a window), 208 of them on four times the clips with
//   long examples (the mean of the last run's steps 7000 and 7500);
// - voxtral-realtime 17.5% after 154 minutes on the voxtral model's matching tensors and the parakeet CTC
//   teacher, 135 of them on four times the clips, the last 78 with long examples (one token an audio
//   token, each word 480 ms after its span ends); 15.0% after two runs of 76 minutes on from it with
//   the MedASR CTC model's word posteriors as the teacher (the mean of two steps of each).
INSTANTIATE_TEST_SUITE_P(
    Families, Trained,
    ::testing::Values(Family{"parakeet-ctc", "parakeet", 16.0}, Family{"parakeet-tdt", "parakeet", 14.0},
                      Family{"parakeet-rnnt", "parakeet", 13.5}, Family{"parakeet-cache", "parakeet", 15.0},
                      Family{"gigaam-ctc", "gigaam", 14.5}, Family{"gigaam-rnnt", "gigaam", 14.5},
                      Family{"sensevoice", "sensevoice", 12.0}, Family{"medasr", "medasr", 9.5},
                      Family{"moonshine", "moonshine", 15.5}, Family{"canary", "canary", 14.5},
                      Family{"cohere", "cohere_asr", 15.5}, Family{"granite-nar", "granite_speech_nar", 14.5},
                      Family{"qwen3-asr", "qwen3_asr", 15.0},
                      Family{"moonshine-streaming", "moonshine_streaming", 13.0},
                      Family{"voxtral", "voxtral", 16.0}, Family{"funasr-nano", "funasr_nano", 16.0},
                      Family{"moss", "moss", 15.0}, Family{"canary-qwen", "canary_qwen", 13.5},
                      Family{"granite", "granite_speech", 14.0},
                      Family{"voxtral-realtime", "voxtral_realtime", 15.5}),
    [](const ::testing::TestParamInfo<Family>& i) {
      std::string n = i.param.name;
      for (char& c : n)
        if (c == '-') c = '_';
      return n;
    });

// Voxtral's prompt may name the language ("lang:en" before [TRANSCRIBE]); the model was trained
// with and without it, and the library must write the reference's transcript under that prompt too.
TEST(TrainedVoxtral, WritesTheReferenceTranscriptUnderTheLanguagePrompt) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + "voxtral.en.refs.tsv");
  ASSERT_EQ(refs.size(), truth.size());
  const TrainedModel trained("voxtral");
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_session* session = trained.session;
  for (const auto& [clip, text] : truth) {
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "en";
    ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_OK) << clip;
    EXPECT_EQ(words_of(transcribe_full_text(session)), words_of(refs.at(clip)))
        << clip << ": library \"" << transcribe_full_text(session) << "\", reference \"" << refs.at(clip)
        << "\" (spoken: \"" << text << "\")";
  }
}

// Moss writes who speaks as part of the text: the trained model opens its transcript with the tag of
// the one speaker of the clip, kept out of the words. Asked for speakers and times, the library
// reads it into one turn of speaker 1 over the whole clip (no time stamp before the tag: the turn
// starts at 0 and runs to the end of the audio); not asked, it gives no turns and the same words.
TEST(TrainedMoss, ReadsTheSpeakerTagIntoOneTurnOverTheClip) {
  const auto truth = read_tsv(kClips + "texts.tsv");
  const auto refs = read_tsv(kModels + "moss.refs.tsv");
  const TrainedModel trained("moss");
  ASSERT_TRUE(trained.ok()) << "the trained model or its session could not be made";
  transcribe_session* session = trained.session;
  int clips = 0;
  for (const auto& [clip, text] : truth) {
    if (++clips > 8) break;
    const std::vector<float> pcm = word_errors::read_riff_pcm16(kClips + clip);
    ASSERT_FALSE(pcm.empty()) << clip;
    for (const bool turns : {false, true}) {
      SCOPED_TRACE(clip + (turns ? " with speakers and times" : ""));
      transcribe_run_params rp;
      transcribe_run_params_init(&rp);
      if (turns) {
        rp.diarize = 2;
        rp.timestamps = 1;
      }
      ASSERT_EQ(transcribe_run(session, pcm.data(), static_cast<int>(pcm.size()), &rp), TRANSCRIBE_OK);
      const std::string raw = transcribe_raw_text(session);
      EXPECT_EQ(raw.rfind("[S1]", 0), 0u) << raw;
      EXPECT_EQ(std::string(transcribe_full_text(session)).find('['), std::string::npos) << raw;
      EXPECT_EQ(words_of(transcribe_full_text(session)), words_of(refs.at(clip)));
      ASSERT_EQ(transcribe_n_speaker_segments(session), turns ? 1 : 0) << raw;
      if (!turns) continue;
      transcribe_speaker_segment turn;
      transcribe_speaker_segment_init(&turn);
      ASSERT_EQ(transcribe_get_speaker_segment(session, 0, &turn), TRANSCRIBE_OK);
      EXPECT_EQ(turn.speaker, 1);
      EXPECT_EQ(turn.t0_ms, 0);
      EXPECT_EQ(turn.t1_ms, static_cast<int64_t>(pcm.size()) * 1000 / 16000);
    }
  }
}

}  // namespace
