// The whole road with real parts: a short video with the demo model's sample speech made at test
// time with ffmpeg, its sound extracted by the real recorder program, the demo model transcribing it
// with the word time collector armed, and the recorder's guide writer replacing the stand-in page.
#include <gtest/gtest.h>

#include <fstream>

#include "app/models/model_manager.h"
#include "app/recording/store.h"
#include "app/studio/side_files.h"
#include "app/transcript/guide.h"
#include "app/transcript/transcript.h"
#include "app/transcript/words.h"
#include "app/transcription/transcription_manager.h"
#include "support/demo_engine.h"
#include "support/temp_dir.h"

namespace pravik::transcript {
namespace {

const fs::path kResources = fs::path(PRAVIK_SOURCE_DIR) / "resources";

std::string read(const fs::path& p) {
  return studio::read_small_file(p).value_or("<missing>");
}

TEST(TranscriptRoad, DemoModelTranscriptAndTheRecordersGuide) {
  testing::TempDir dir("transcript-e2e");
  const fs::path video = dir.path() / "take.mp4";
  // Five seconds of picture; the sample sentence starts after one second of quiet.
  const std::string make = std::string(PRAVIK_FFMPEG) +
                           " -hide_banner -loglevel error -f lavfi -i color=c=navy:s=320x240:r=10:d=5 -i '" +
                           (kResources / "samples" / "sample-en.wav").string() +
                           "' -filter_complex '[1:a]adelay=1000,apad=whole_dur=5[a]' -map 0:v -map '[a]'"
                           " -c:v libx264 -pix_fmt yuv420p -c:a aac -t 5 '" +
                           video.string() + "'";
  ASSERT_EQ(std::system(make.c_str()), 0) << make;
  std::ofstream(video.string() + ".events.json")
      << R"({"version":1,"clicks":[[0.5,10,10]],"marks":[{"t0":4.0,"label":"the end"}]})";

  auto demo = pravik::testing::make_demo_engine(dir.path() / "models", kResources);
  ASSERT_TRUE(demo.ok()) << demo.message();
  auto tm = demo->engine;
  set_transcription_manager(tm);
  TranscriptEnv env;
  env.recorder_path = []() -> Result<fs::path> { return fs::path(PRAVIK_SCREEN_RECORDER); };
  env.selected_model = [] { return std::string("pravik-demo-en"); };
  set_transcript_env(env);

  auto written = write_transcript(video);
  ASSERT_TRUE(written.ok()) << written.message();
  const std::string text = read(*written);
  EXPECT_EQ(text.rfind("[0:0", 0), 0u) << text;
  for (const char* word : {"best", "country", "take"}) EXPECT_NE(text.find(word), std::string::npos) << text;
  auto words = read_words_text(read(words_file_path(video)));
  ASSERT_FALSE(words.empty()) << "words.json holds the timed words";
  // The demo model's family gives times per stretch of speech; its words share them out in order.
  for (std::size_t i = 1; i < words.size(); ++i) EXPECT_GE(words[i].start, words[i - 1].start);
  EXPECT_LE(words.back().start, 5000u);

  std::vector<std::string> states;
  GuideCardHooks h;
  h.card_event = [&](const commands::PageEvent& event) {
    states.push_back(event.name() + " " + event.payload()["state"].get<std::string>());
  };
  set_guide_card_hooks(h);
  write_agent_guide(video, false);
  const std::string page = read(guide_dir(video) / "INDEX.md");
  EXPECT_EQ(page.find(kStillWritingHeading), std::string::npos) << page;
  EXPECT_NE(page.find("## Timeline"), std::string::npos) << page;
  EXPECT_NE(page.find("best"), std::string::npos) << page;
  EXPECT_NE(page.find("Click"), std::string::npos) << page;
  EXPECT_NE(page.find("Mark: the end"), std::string::npos) << page;
  EXPECT_NE(page.find(" frames --video "), std::string::npos) << page;
  EXPECT_TRUE(fs::exists(guide_dir(video) / "frame-at-0.04.0.png")) << "a picture at the mark";
  EXPECT_EQ(states, (std::vector<std::string>{"video-guide working", "video-guide done"}));
  set_guide_card_hooks({});
  set_transcript_env({});
  set_transcription_manager({});
}

}  // namespace
}  // namespace pravik::transcript
