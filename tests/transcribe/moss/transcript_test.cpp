// The moss transcript reader: time stamps, speaker tags, turns and the filling of unknown times,
// the text outside turns, and the run options that keep or drop speakers and times.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "moss_transcript.h"

namespace m = transcribe::moss;

namespace {

TEST(MossTranscript, TimeStamps) {
  struct Row {
    const char* text;
    bool ok;
    int64_t ms;
  } rows[] = {
      {"[1.23456]", true, 1235},
      {"[1.2]", true, 1200},
      {"[7]", true, 7000},
      {"[1.2344]", true, 1234},
      {"[0.999]", true, 999},
      {"[1.]", false, 0},
      {"[.5]", false, 0},
      {"[12", false, 0},
      {"[12.5", false, 0},
      {"[", false, 0},
      {"[x]", false, 0},
      {"[1,5]", false, 0},
      {"[9223372036854775]", true, 9223372036854775000},
      {"[9223372036854776]", false, 0},
      {"[99999999999999999999]", false, 0},
  };
  for (const Row& r : rows) {
    int64_t ms = -1;
    size_t next = 0;
    EXPECT_EQ(m::parse_time_ms(r.text, 0, ms, next), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(ms, r.ms) << r.text;
      EXPECT_EQ(next, std::string(r.text).size()) << r.text;
    }
  }
}

TEST(MossTranscript, SpeakerTags) {
  struct Row {
    const char* text;
    bool ok;
    int32_t speaker;
  } rows[] = {{"[S1]", true, 1},
              {"[S007]", true, 7},
              {"[S0]", false, 0},
              {"[S]", false, 0},
              {"[S2147483647]", true, 2147483647},
              {"[S2147483648]", false, 0},
              {"[S12", false, 0},
              {"[s1]", false, 0}};
  for (const Row& r : rows) {
    int32_t spk = 0;
    size_t next = 0;
    EXPECT_EQ(m::parse_speaker_tag(r.text, 0, spk, next), r.ok) << r.text;
    if (r.ok) {
      EXPECT_EQ(spk, r.speaker) << r.text;
    }
  }
}

struct Seg {
  std::string text;
  int64_t t0, t1;
  int32_t speaker;
};

void expect_segments(const std::vector<transcribe::SegmentResult>& got, const std::vector<Seg>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].text, want[i].text);
    EXPECT_EQ(got[i].t0_ms, want[i].t0);
    EXPECT_EQ(got[i].t1_ms, want[i].t1);
    EXPECT_EQ(got[i].speaker, want[i].speaker);
  }
}

TEST(MossTranscript, TurnsAndTheirTimes) {
  struct Row {
    const char* text;
    int64_t duration;
    std::vector<Seg> segments;
    size_t speaker_segments;
    const char* full;
  } rows[] = {
      {"[0.00][S1]Hello[2.50][3.10][S2]Hi there[4.00]",
       5000,
       {{"Hello", 0, 2500, 1}, {"Hi there", 3100, 4000, 2}},
       2,
       "Hello Hi there"},
      {"[S1]Hello [S2]World", 3000, {{"Hello", 0, 0, 1}, {"World", 0, 3000, 2}}, 2, "Hello World"},
      {"Intro [1.0][S1]Body", 2000, {{"Intro", 0, 1000, 0}, {"Body", 1000, 2000, 1}}, 1, "Intro Body"},
      {"[S1]   ", 900, {{"", 0, 900, 1}}, 1, ""},
      {"[S1]a[5]b", 9000, {{"a[5]b", 0, 9000, 1}}, 1, "a[5]b"},
      // Without an open turn a lone stamp before a stamp and a tag stays outside.
      {"[1][2][S3]x", 4000, {{"[1]", 0, 2000, 0}, {"x", 2000, 4000, 3}}, 1, "[1] x"},
      // An end before the start is raised to the start.
      {"[5][S1]a[3][S2]b", 6000, {{"a", 5000, 5000, 1}, {"b", 3000, 6000, 2}}, 2, "a b"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    std::vector<transcribe::SegmentResult> segs;
    std::vector<transcribe::SpeakerSegmentResult> spk;
    std::string full;
    ASSERT_TRUE(m::parse_transcript(r.text, r.duration, segs, spk, full));
    expect_segments(segs, r.segments);
    EXPECT_EQ(spk.size(), r.speaker_segments);
    for (const auto& s : spk) EXPECT_TRUE(std::isnan(s.confidence));
    EXPECT_EQ(full, r.full);
  }
}

TEST(MossTranscript, TextWithoutTagsIsOneSegment) {
  for (const char* text : {"[S0]text", "[S]text", "plain words [1.5] here", ""}) {
    SCOPED_TRACE(text);
    std::vector<transcribe::SegmentResult> segs(1);
    std::vector<transcribe::SpeakerSegmentResult> spk;
    std::string full = "kept";
    EXPECT_FALSE(m::parse_transcript(text, 3000, segs, spk, full));
    EXPECT_EQ(segs.size(), 1u);
    EXPECT_EQ(full, "kept");
    transcribe_session session(nullptr);
    m::set_run_result(session, nullptr, text, 3000);
    expect_segments(session.segments, {{text, 0, 3000, 0}});
    EXPECT_EQ(session.text, text);
    EXPECT_TRUE(session.speaker_segments.empty());
    EXPECT_EQ(session.timestamp_kind, 0);
  }
}

TEST(MossTranscript, RunOptionsKeepOrDropSpeakersAndTimes) {
  const std::string text = "[0.00][S1]Hello[2.50][3.10][S2]Hi there[4.00]";
  transcribe_run_params defaults{};
  defaults.timestamps = 1;
  defaults.diarize = 0;
  transcribe_session a(nullptr);
  m::set_run_result(a, &defaults, text, 5000);
  EXPECT_EQ(a.raw_text, text);
  expect_segments(a.segments, {{"Hello", 0, 2500, 0}, {"Hi there", 3100, 4000, 0}});
  EXPECT_TRUE(a.speaker_segments.empty());
  EXPECT_EQ(a.timestamp_kind, 2);

  transcribe_run_params diarized{};
  diarized.timestamps = 0;
  diarized.diarize = 2;
  transcribe_session b(nullptr);
  m::set_run_result(b, &diarized, text, 5000);
  expect_segments(b.segments, {{"Hello", 0, 0, 1}, {"Hi there", 0, 0, 2}});
  ASSERT_EQ(b.speaker_segments.size(), 2u);
  EXPECT_EQ(b.speaker_segments[1].speaker, 2);
  EXPECT_EQ(b.speaker_segments[1].t0_ms, 0);
  EXPECT_EQ(b.timestamp_kind, 0);
  EXPECT_EQ(b.text, "Hello Hi there");
}

TEST(MossTranscript, TrimsOnlySpacesTabsAndLineBreaks) {
  EXPECT_EQ(m::trim_ws(" \t\r\nab c\n "), "ab c");
  EXPECT_EQ(m::trim_ws("\v x \f"), "\v x \f");
  EXPECT_EQ(m::trim_ws("   "), "");
}

}  // namespace
