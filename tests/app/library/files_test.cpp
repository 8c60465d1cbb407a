// The library's file rules: which names are recordings, exports and pictures, the date stamp and the
// local time it stands for across clock changes, exports filed to recordings, and free names.
#include "app/library/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "support/temp_dir.h"

namespace pravik::library {
namespace {

TEST(LibraryNames, VideoFilesExportsAndPictures) {
  struct Case {
    const char* name;
    bool video, exported;
  };
  for (const Case& c :
       {Case{"a.GIF", true, true}, Case{"a.Mp4", true, false}, Case{".gif", false, false},
        Case{"a.mp4.txt", false, false}, Case{"a.mpeg", false, false}, Case{"mp4", false, false},
        Case{"S-styled.mp4", true, true}, Case{"S-styled-12.mp4", true, true}, Case{"S.mp4", true, false},
        Case{"S-styled-.mp4", true, false}, Case{"S-styled-1a.mp4", true, false},
        Case{"x-styled-2-3.mp4", true, false}, Case{"x-Styled.mp4", true, false}}) {
    EXPECT_EQ(is_video_file(c.name), c.video) << c.name;
    EXPECT_EQ(is_export_file(c.name), c.exported) << c.name;
  }
  for (auto [name, picture] : {std::pair{"frame-001.png", true},
                               {"frame.PNG", false},
                               {"closeup-1.png", false},
                               {"a-closeup.png", false},
                               {".png", false},
                               {"frame.jpg", false}})
    EXPECT_EQ(is_recording_picture(name), picture) << name;
}

TEST(LibraryNames, ExportsBelongToTheirRecording) {
  for (auto [exported, yes] : {std::pair{"Recording-x-styled.mp4", true},
                               {"Recording-x-styled-2.mp4", true},
                               {"Recording-x-styled.gif", true},
                               {"Recording-x-Styled.mp4", false},
                               {"Recording-x-styled-.mp4", false},
                               {"Recording-x-styled-2a.mp4", false},
                               {"Recording-xy-styled.mp4", false},
                               {"other/Recording-x-styled.mp4", true}})
    EXPECT_EQ(is_export_of(exported, "/v/Recording-x.mp4"), yes) << exported;
  // A stem that is only "-styled" belongs to nothing, not even to a recording without a name.
  EXPECT_FALSE(is_export_of("-styled.mp4", ".mp4"));
  EXPECT_FALSE(is_export_of("-styled.mp4", "x.mp4"));
}

TEST(LibraryNames, TranscriptAndGuidePaths) {
  EXPECT_EQ(transcript_path("/v/a.GIF"), "/v/a.GIF.transcript.txt");
  EXPECT_EQ(transcript_path("/v/a.mp4"), "/v/a.transcript.txt");
  EXPECT_EQ(guide_dir("/v/Recording-x.mp4"), "/v/Recording-x.agent");
  EXPECT_EQ(guide_dir("/v/y.gif"), "/v/y.gif.agent");
}

TEST(LibraryNames, PathsCompareByComponents) {
  EXPECT_TRUE(same_path("/a//b/", "/a/b"));
  EXPECT_FALSE(same_path("/a/B", "/a/b"));
  EXPECT_TRUE(parent_is("/v//x.mp4", "/v/"));
  EXPECT_FALSE(parent_is("/v/sub/x.mp4", "/v"));
}

TEST(LibraryDateStamp, OnlyTheRecordersOwnPattern) {
  EXPECT_TRUE(date_stamp("Recording-2026-03-07-at-14.05.09"));
  auto with_rest = date_stamp("Recording-2026-03-07-at-14.05.09 meeting");
  ASSERT_TRUE(with_rest);
  EXPECT_EQ(with_rest->rest, " meeting");
  for (const char* bad : {"Recording-2026-3-7-at-14.05.09", "Recording-2026-02-30-at-14.05.09",
                          "Recording-2026-03-07-at-24.05.09", "recording-2026-03-07-at-14.05.09",
                          "Recording-2026-03-07_at-14.05.09", "Recording-2026-03-07-at-14.05.0\xc3\xa9"})
    EXPECT_FALSE(date_stamp(bad)) << bad;
  // The byte after the stamp must begin a character.
  EXPECT_FALSE(date_stamp(std::string("Recording-2026-03-07-at-14.05.09") + "\x80"));
}

class LocalTime : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
  }
  void TearDown() override {
    if (saved_)
      setenv("TZ", saved_->c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTime, StampAcrossClockChanges) {
  struct Case {
    const char* stem;
    std::optional<std::int64_t> ms;
  };
  // 2026-03-29 02:30 does not exist in Berlin; 2026-10-25 02:30 comes twice (first in summer time).
  for (const Case& c : {Case{"Recording-2026-01-15-at-12.00.00", 1768474800000},
                        Case{"Recording-2026-07-15-at-12.00.00", 1784109600000},
                        Case{"Recording-2026-03-29-at-02.30.00", std::nullopt},
                        Case{"Recording-2026-03-29-at-03.00.00", 1774746000000},
                        Case{"Recording-2026-10-25-at-02.30.00", 1792888200000}}) {
    auto stamp = date_stamp(c.stem);
    ASSERT_TRUE(stamp) << c.stem;
    EXPECT_EQ(local_time_ms(stamp->time), c.ms) << c.stem;
  }
}

TEST(LibraryFreeNames, FirstFreeNameNeverReplaces) {
  pravik::testing::TempDir dir("library-free");
  const auto d = dir.path();
  EXPECT_EQ(first_free_path(d / "Clip.mp4"), d / "Clip.mp4");
  std::ofstream(d / "Clip.mp4") << "x";
  EXPECT_EQ(first_free_path(d / "Clip.mp4"), d / "Clip-2.mp4");
  std::ofstream(d / "Clip-2.mp4") << "x";
  EXPECT_EQ(first_free_path(d / "Clip.mp4"), d / "Clip-3.mp4");
  // A link that leads nowhere still takes the name: writing through it would land elsewhere.
  std::filesystem::create_symlink(d / "nowhere", d / "Shot.png");
  EXPECT_EQ(first_free_path(d / "Shot.png"), d / "Shot-2.png");
  std::ofstream(d / "README") << "x";
  EXPECT_EQ(first_free_path(d / "README"), d / "README-2");
}

TEST(LibraryFiles, LooksLikeRecordingAndVideoFilesIn) {
  pravik::testing::TempDir dir("library-looks");
  const auto d = dir.path();
  std::ofstream(d / "clip.mp4") << "x";
  EXPECT_FALSE(looks_like_recording(d / "clip.mp4"));
  std::ofstream(d / "clip.transcript.txt") << "[0:00.0] Hello";
  EXPECT_TRUE(looks_like_recording(d / "clip.mp4"));
  std::filesystem::create_directory(d / "other.agent");
  EXPECT_TRUE(looks_like_recording(d / "other.mp4"));
  EXPECT_TRUE(looks_like_recording(d / "Recording-2026-03-07-at-14.05.09.mp4"));
  std::ofstream(d / "movie.MP4") << "x";
  std::ofstream(d / "movie.mov") << "x";
  std::ofstream(d / ".mp4") << "x";
  auto found = video_files_in(d);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::filesystem::path>{d / "clip.mp4", d / "movie.MP4"}));
  EXPECT_TRUE(video_files_in(d / "missing").empty());
  EXPECT_TRUE(lacks_instant_marker(d / "clip.mp4"));
  std::filesystem::create_directories(d / "clip.mp4.media");
  std::ofstream(d / "clip.mp4.media" / "instant.txt") << "";
  EXPECT_FALSE(lacks_instant_marker(d / "clip.mp4"));
}

}  // namespace
}  // namespace pravik::library
