// The transcript step: chunk cuts at quiet moments, the word-time check, the lines' moments, the
// whole build over a stand-in transcriber, the extractor's answer, and the files written beside a
// recording with a stand-in recorder program.
#include "app/transcript/transcript.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <random>

#include "app/audio/wav_reader.h"
#include "app/recording/store.h"
#include "app/studio/state.h"
#include "app/transcript/words.h"
#include "support/temp_dir.h"
#include "support/wait_until.h"
#include "support/wav_bytes.h"

namespace pravik::transcript {
namespace {

using testing::TempDir;

std::vector<float> noise(std::size_t n, unsigned seed = 7) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> d(-0.5f, 0.5f);
  std::vector<float> out(n);
  for (auto& x : out) x = d(g);
  return out;
}

TEST(ChunkCuts, OneChunkUpTo65Point3Seconds) {
  EXPECT_EQ(chunk_cuts(std::vector<float>(kOneChunkLimit, 0.1f)), std::vector<std::size_t>{0});
  auto cuts = chunk_cuts(noise(kOneChunkLimit + 1));
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_GE(cuts[1], kQuietSearchFrom);
  EXPECT_LE(cuts[1], kQuietSearchTo);
}

TEST(ChunkCuts, CutsInTheQuietestWindowTheEarliestOnTies) {
  auto x = noise(3 * 960000);
  for (std::size_t i = 950000; i < 950000 + kQuietWindow; ++i) x[i] = 0;
  for (std::size_t i = 1000000; i < 1000000 + kQuietWindow; ++i) x[i] = 0;
  auto cuts = chunk_cuts(x);
  ASSERT_GE(cuts.size(), 2u);
  EXPECT_EQ(cuts[1], 950000u);
  // Every chunk after a cut starts from that cut; the last chunk is at most 65.3 s.
  for (std::size_t k = 1; k < cuts.size(); ++k) EXPECT_GE(cuts[k], cuts[k - 1] + kQuietSearchFrom);
  EXPECT_LE(x.size() - cuts.back(), kOneChunkLimit);
}

TEST(WordTimes, BackwardsSteps) {
  std::vector<TimedWord> back200{{"a", 1000, 1100}, {"b", 800, 900}};
  std::vector<TimedWord> back201{{"a", 1000, 1100}, {"b", 799, 900}};
  EXPECT_EQ(kept_word_times(back200, 5000), back200);
  EXPECT_TRUE(kept_word_times(back201, 5000).empty());
  EXPECT_EQ(kept_word_times({{"a", 7000, std::nullopt}}, 5000).size(), 1u);
  EXPECT_TRUE(kept_word_times({{"a", 7001, std::nullopt}}, 5000).empty());
}

TEST(LineMoments, NudgedPastAMarkInTheSameTenth) {
  struct Case {
    std::uint64_t t;
    std::vector<std::uint64_t> marks;
    std::uint64_t want;
  } cases[] = {{1234, {1210}, 1300}, {1234, {1234}, 1300}, {1234, {1200}, 1234},      {1234, {1235}, 1234},
               {1200, {1200}, 1200}, {1234, {}, 1234},     {1299, {1201, 5000}, 1300}};
  for (const auto& c : cases) EXPECT_EQ(line_moment(c.t, c.marks), c.want) << c.t;
}

// All of a recording taken as speech, as when the speech cannot be found.
std::vector<audio::SpeechSpan> everything(std::size_t n) {
  return {{0, n}};
}

// A transcriber that answers from a script, one answer per chunk, and keeps the chunks' lengths.
struct Scripted {
  std::vector<Result<ChunkText>> answers;
  std::vector<std::size_t> lengths;
  Result<ChunkText> operator()(std::vector<float> samples) {
    lengths.push_back(samples.size());
    if (answers.empty()) return make_error("no more answers");
    auto a = answers.front();
    answers.erase(answers.begin());
    return a;
  }
};

TEST(BuildTranscript, LinesAndWordsFromTimedChunks) {
  Scripted s;
  s.answers.push_back(ChunkText{"Hello there. How are you?",
                                {{"hello", 500, 800},
                                 {"there", 900, 1200},
                                 {"how", 1700, 1900},
                                 {"are", 2000, 2100},
                                 {"you", 2200, 2500}}});
  auto t = build_transcript(std::vector<float>(16000 * 4, 0.1f), everything(16000 * 4), {}, std::ref(s));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->text, "[0:00.5] Hello there.\n[0:01.7] How are you?\n");
  ASSERT_EQ(t->words.size(), 5u);
  EXPECT_EQ(t->words[0], (TimedWord{"Hello", 500, 800}));
  EXPECT_EQ(t->words[4], (TimedWord{"you?", 2200, 2500}));
}

TEST(BuildTranscript, ChunksWithoutTimesAndTheLaterChunksOffsets) {
  auto x = noise(kOneChunkLimit + 100000);
  for (std::size_t i = 900000; i < 900000 + kQuietWindow; ++i) x[i] = 0;
  Scripted s;
  s.answers.push_back(ChunkText{"first part", {}});
  s.answers.push_back(ChunkText{"second part", {{"second", 1000, 1500}, {"part", 1600, 2000}}});
  auto t = build_transcript(x, everything(x.size()), {}, std::ref(s));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(t->text, "[0:00.0] first part\n[0:57.2] second part\n") << "900000 samples are 56.25 s";
  ASSERT_EQ(t->words.size(), 2u) << "only the timed chunk's words are kept";
  EXPECT_EQ(t->words[0].start, 56250u + 1000u);
}

TEST(BuildTranscript, ShortLastChunkSkippedAndNothingSaidFails) {
  auto x = noise(kOneChunkLimit + 1);
  for (std::size_t i = kQuietSearchTo; i < kQuietSearchTo + kQuietWindow; ++i) x[i] = 0;
  Scripted s;
  s.answers.push_back(ChunkText{"  \n ", {}});
  auto t = build_transcript(x, everything(x.size()), {}, std::ref(s));
  EXPECT_EQ(s.lengths, std::vector<std::size_t>{kQuietSearchTo}) << "the 4,801-sample tail is skipped";
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "nothing was said");

  Scripted failing;
  failing.answers.push_back(make_error("Model is not loaded for transcription."));
  t = build_transcript(std::vector<float>(16000, 0.f), everything(16000), {}, std::ref(failing));
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "Model is not loaded for transcription.");
}

TEST(BuildTranscript, MarksStartSentencesAndNudgeLines) {
  Scripted s;
  s.answers.push_back(ChunkText{
      "one two three four", {{"one", 0, 100}, {"two", 300, 400}, {"three", 650, 700}, {"four", 900, 1000}}});
  auto t = build_transcript(std::vector<float>(16000 * 2, 0.1f), everything(16000 * 2), {620}, std::ref(s));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, "[0:00.0] one two\n[0:00.7] three four\n") << "the mark at 620 ms moves 650 to 700";
}

// Speech at 1-3 s and 10-12 s of a 12 s recording: the model hears the 4 s of speech joined, and
// the words' and lines' times are the recording's, across the silence left out.
TEST(BuildTranscript, OnlyTheSpeechIsHeardWithTheRecordingsTimes) {
  Scripted s;
  s.answers.push_back(ChunkText{"Hello there. How are you?",
                                {{"hello", 500, 800},
                                 {"there", 900, 1200},
                                 {"how", 2200, 2300},
                                 {"are", 2400, 2500},
                                 {"you", 2600, 2900}}});
  const std::vector<audio::SpeechSpan> speech = {{16000, 48000}, {160000, 192000}};
  auto t = build_transcript(std::vector<float>(16000 * 12, 0.1f), speech, {}, std::ref(s));
  ASSERT_TRUE(t.ok()) << t.message();
  EXPECT_EQ(s.lengths, std::vector<std::size_t>{64000}) << "the silence is left out";
  EXPECT_EQ(t->text, "[0:01.5] Hello there.\n[0:10.2] How are you?\n");
  ASSERT_EQ(t->words.size(), 5u);
  EXPECT_EQ(t->words[0], (TimedWord{"Hello", 1500, 1800}));
  EXPECT_EQ(t->words[2], (TimedWord{"How", 10200, 10300}));

  // Without times, a chunk's line is at its first speech, not at the recording's start.
  Scripted untimed;
  untimed.answers.push_back(ChunkText{"best country", {}});
  t = build_transcript(std::vector<float>(16000 * 12, 0.1f), {{56000, 80000}}, {}, std::ref(untimed));
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->text, "[0:03.5] best country\n");

  Scripted unheard;
  t = build_transcript(std::vector<float>(16000 * 12, 0.f), {}, {}, std::ref(unheard));
  EXPECT_TRUE(unheard.lengths.empty()) << "no speech, nothing for the model";
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.message(), "nothing was said");
}

TEST(SpeechChunks, AboutAMinuteOfSpeechAChunkAndLongSpeechCutAtItsQuiet) {
  auto x = noise(16000 * 200);
  const struct {
    std::vector<audio::SpeechSpan> speech;
    std::vector<std::size_t> chunk_lengths;
  } cases[] = {
      {{{0, 16000 * 30}, {16000 * 40, 16000 * 60}}, {16000 * 50}},
      {{{0, 16000 * 40}, {16000 * 45, 16000 * 85}}, {16000 * 40, 16000 * 40}},
      {{{16000 * 10, 16000 * 10 + kOneChunkLimit}}, {kOneChunkLimit}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> lengths;
    for (const auto& chunk : speech_chunks(x, c.speech)) {
      std::size_t n = 0;
      for (const auto& piece : chunk) n += piece.to - piece.from;
      lengths.push_back(n);
    }
    EXPECT_EQ(lengths, c.chunk_lengths);
  }
  // A stretch longer than a chunk is cut at its quietest moment, as a whole recording would be.
  for (std::size_t i = 16000 * 70; i < 16000 * 70 + kQuietWindow; ++i) x[i] = 0;
  auto chunks = speech_chunks(x, {{16000 * 10, 16000 * 100}});
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].front().from, std::size_t(16000 * 70));
}

TEST(ExtractorAnswer, DoneErrorOrNothing) {
  struct Case {
    const char* out;
    const char* error;  // nullptr: success
  } cases[] = {
      {"{\"event\":\"done\",\"path\":\"x\"}\n", nullptr},
      {"log line\n{\"event\":\"progress\"}\r\n{\"event\":\"done\"}\r\n", nullptr},
      {"{\"event\":\"error\",\"message\":\"no sound track\"}\n{\"event\":\"done\"}\n", "no sound track"},
      {"{\"event\":\"error\"}\n", "unreadable sound"},
      {"{\"event\":\"error\",\"message\":3}\n", "unreadable sound"},
      {"", "the audio extractor said nothing"},
      {"[1,2]\n\"done\"\n", "the audio extractor said nothing"}};
  for (const auto& c : cases) {
    auto st = read_extractor_answer(c.out);
    if (!c.error)
      EXPECT_TRUE(st.ok()) << c.out;
    else
      EXPECT_EQ(st.ok() ? std::string("ok") : st.message(), c.error) << c.out;
  }
}

// The recorder's "audio" played by a stand-in that writes a WAV where it is told to.
class WriteTranscript : public ::testing::Test {
 protected:
  void SetUp() override {
    recording_ = dir_.path() / "take.mp4";
    std::ofstream(recording_) << "video";
    use({});
  }
  void TearDown() override { set_transcript_env({}); }

  void use(std::vector<std::int16_t> wav, const char* answer = "{\"event\":\"done\"}\n",
           std::string model = "pravik-demo-en") {
    TranscriptEnv env;
    env.recorder_path = []() -> Result<fs::path> { return fs::path("/stand-in/screen-recorder"); };
    env.run_program = [this, wav, answer](const fs::path&,
                                          const std::vector<std::string>& args) -> Result<std::string> {
      std::lock_guard g(lock_);
      args_ = args;
      const fs::path out = args.at(4);
      struct stat st {};
      folder_mode_ = ::stat(out.parent_path().c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
      wav_ = out;
      if (!wav.empty()) ::write_bytes(out, ::WavBuild{.data = ::pcm16(wav)}.bytes());
      return std::string(answer);
    };
    env.selected_model = [model] { return model; };
    env.find_speech = [](const std::vector<float>& samples) -> Result<std::vector<audio::SpeechSpan>> {
      return std::vector<audio::SpeechSpan>{{0, samples.size()}};
    };
    env.transcribe_chunk = [](const std::string&, std::vector<float> samples) -> Result<ChunkText> {
      if (samples.size() < 16000) return ChunkText{"short", {}};
      return ChunkText{"Hello world.", {{"hello", 100, 400}, {"world", 500, 900}}};
    };
    set_transcript_env(std::move(env));
  }

  TempDir dir_{"transcript"};
  fs::path recording_;
  std::mutex lock_;
  std::vector<std::string> args_;
  fs::path wav_;
  unsigned folder_mode_ = 0;
};

TEST_F(WriteTranscript, WritesBothFilesAndRemovesTheSound) {
  use(std::vector<std::int16_t>(32000, 1000));
  auto written = write_transcript(recording_);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(*written, recording::transcript_path(recording_));
  EXPECT_EQ(args_.at(0), "audio");
  EXPECT_EQ(args_.at(2), recording_.string());
  EXPECT_EQ(folder_mode_, 0700u) << "the sound goes to a folder only this user can enter";
  EXPECT_FALSE(fs::exists(wav_));
  EXPECT_FALSE(fs::exists(wav_.parent_path())) << "the private folder is removed too";
  EXPECT_NE(wav_.filename().string().find("brindlewave-transcribe-"), std::string::npos);
  std::ifstream t(*written);
  std::string text((std::istreambuf_iterator<char>(t)), {});
  EXPECT_EQ(text, "[0:00.1] Hello world.\n");
  auto words = read_words_text(*studio::read_small_file(words_file_path(recording_)));
  EXPECT_EQ(words, (std::vector<TimedWord>{{"Hello", 100, 400}, {"world.", 500, 900}}));
}

TEST_F(WriteTranscript, TheSpeechFoundIsTranscribedOrAllOfItWhenItCannotBeFound) {
  use(std::vector<std::int16_t>(16000 * 6, 1000));
  auto env = transcript_env();
  std::vector<std::size_t> heard;
  env.transcribe_chunk = [&](const std::string&, std::vector<float> samples) -> Result<ChunkText> {
    heard.push_back(samples.size());
    return ChunkText{"Hello world.", {{"hello", 100, 400}, {"world", 500, 900}}};
  };
  env.find_speech = [](const std::vector<float>&) -> Result<std::vector<audio::SpeechSpan>> {
    return std::vector<audio::SpeechSpan>{{16000 * 3, 16000 * 5}};
  };
  set_transcript_env(env);
  auto written = write_transcript(recording_);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(heard, std::vector<std::size_t>{16000 * 2});
  EXPECT_EQ(*studio::read_small_file(*written), "[0:03.1] Hello world.\n");

  heard.clear();
  env.find_speech = [](const std::vector<float>&) -> Result<std::vector<audio::SpeechSpan>> {
    return make_error("the detector failed");
  };
  set_transcript_env(env);
  written = write_transcript(recording_);
  ASSERT_TRUE(written.ok()) << written.message();
  EXPECT_EQ(heard, std::vector<std::size_t>{16000 * 6}) << "nothing is lost when the speech cannot be found";
}

TEST_F(WriteTranscript, FailuresWriteNothing) {
  struct Case {
    std::vector<std::int16_t> wav;
    const char* answer;
    std::string model;
    const char* error;
  } cases[] = {
      {std::vector<std::int16_t>(32000, 1), "", "m", "the audio extractor said nothing"},
      {std::vector<std::int16_t>(32000, 1), "{\"event\":\"error\",\"message\":\"no sound\"}\n", "m",
       "no sound"},
      {std::vector<std::int16_t>(7999, 1), "{\"event\":\"done\"}\n", "m", "under half a second of sound"},
      {std::vector<std::int16_t>(32000, 1), "{\"event\":\"done\"}\n", "", "no transcription model selected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    use(c.wav, c.answer, c.model);
    auto written = write_transcript(recording_);
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.message(), c.error);
    EXPECT_FALSE(fs::exists(recording::transcript_path(recording_)));
    EXPECT_FALSE(fs::exists(wav_.parent_path()));
  }
  // No WAV at all: the reader's own text.
  use({});
  auto written = write_transcript(recording_);
  ASSERT_FALSE(written.ok());
  EXPECT_FALSE(written.message().empty());
}

TEST_F(WriteTranscript, AnOlderWordsFileStaysWhenNoWordHasTimes) {
  fs::create_directories(studio::media_dir(recording_));
  std::ofstream(words_file_path(recording_)) << R"({"version":2,"words":[[0,null,"old"]]})";
  TranscriptEnv env = transcript_env();
  env.run_program = [](const fs::path&, const std::vector<std::string>& args) -> Result<std::string> {
    ::write_bytes(args.at(4), ::WavBuild{.data = ::pcm16(std::vector<std::int16_t>(20000, 5))}.bytes());
    return std::string("{\"event\":\"done\"}");
  };
  env.transcribe_chunk = [](const std::string&, std::vector<float>) -> Result<ChunkText> {
    return ChunkText{"no times here", {}};
  };
  set_transcript_env(env);
  ASSERT_TRUE(write_transcript(recording_).ok());
  EXPECT_EQ(read_words_text(*studio::read_small_file(words_file_path(recording_))).at(0).text, "old");
}

TEST_F(WriteTranscript, LaterStartsTheJobAndListsTheRecording) {
  std::mutex m;
  std::optional<bool> flag;
  bool listed = false;
  TranscriptEnv env = transcript_env();
  env.transcribe_setting = [] { return true; };
  env.guide_job = [&](const fs::path& rec, bool transcribe) {
    std::lock_guard g(m);
    listed = studio::is_transcribing(rec.string());
    flag = transcribe;
    studio::mark_transcribing(rec.string(), false);
  };
  set_transcript_env(env);
  transcribe_recording_later(recording_);
  ASSERT_TRUE(testing::wait_until([&] {
    std::lock_guard g(m);
    return flag.has_value();
  }));
  std::lock_guard g(m);
  EXPECT_TRUE(*flag);
  EXPECT_TRUE(listed);
}

TEST(ReadWav, SpeechFormatOrConvertedOrRefused) {
  TempDir dir("wav");
  auto write = [&](const char* name, ::WavBuild w) {
    ::write_bytes(dir.path() / name, w.bytes());
    return audio::read_wav_samples(dir.path() / name);
  };
  auto mono = write("mono.wav", {.data = ::pcm16({32767, -32767, 0})});
  ASSERT_TRUE(mono.ok());
  EXPECT_EQ(*mono, (std::vector<float>{1.f, -1.f, 0.f}));
  // Two channels become one.
  auto stereo = write("stereo.wav", {.channels = 2, .data = ::pcm16({32767, -32767, 16384, 16384})});
  ASSERT_TRUE(stereo.ok()) << stereo.message();
  ASSERT_EQ(stereo->size(), 2u);
  EXPECT_FLOAT_EQ((*stereo)[0], 0.f);
  EXPECT_NEAR((*stereo)[1], 0.5f, 1e-3);
  // 48 kHz becomes 16 kHz: a third as many samples.
  auto fast = write("48k.wav", {.rate = 48000, .data = ::pcm16(std::vector<std::int16_t>(48000, 8000))});
  ASSERT_TRUE(fast.ok()) << fast.message();
  EXPECT_NEAR(double(fast->size()), 16000.0, 16.0);
  EXPECT_NEAR((*fast)[8000], 8000.0 / 32767.0, 0.01);
  // Refused: float samples, 24-bit samples, an impossible rate.
  EXPECT_FALSE(write("float.wav", {.bits = 32, .tag = 3, .data = std::vector<std::uint8_t>(16, 0)}).ok());
  EXPECT_FALSE(write("24.wav", {.bits = 24, .data = std::vector<std::uint8_t>(12, 0)}).ok());
  auto slow = write("slow.wav", {.rate = 8, .data = ::pcm16({1, 2})});
  ASSERT_FALSE(slow.ok());
  EXPECT_NE(slow.message().find("sample rate"), std::string::npos);
}

}  // namespace
}  // namespace pravik::transcript
