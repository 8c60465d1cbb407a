// End to end: render projects of a testsrc recording exported to MP4 and GIF, checked with ffprobe
// and by decoding the result, and the line protocol the application's renderer reader reads.
#include "render/export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <vector>

#include "fixture.h"
#include "render/audio.h"

namespace pravik::render {
namespace {

using testing::Folder;
using testing::probe;

class Export : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing::make_recording(dir / "rec.mp4", 5)); }

  std::vector<nlohmann::json> render(const std::string& project) {
    std::ofstream(dir / "project.json") << project;
    std::vector<nlohmann::json> lines;
    status = render_project((dir / "project.json").string(),
                            [&](const std::string& line) { lines.push_back(nlohmann::json::parse(line)); });
    return lines;
  }

  std::string base() const {
    return R"("input":")" + (dir / "rec.mp4").string() + R"(","output":")" + (dir / "out").string();
  }

  Folder dir;
  int status = -1;
};

TEST_F(Export, CutsAndSpeedsGiveTheEditedLengthAt60Fps) {
  auto lines = render("{" + base() + R"(.mp4","fps":60,"format":"mp4","size":null,
      "background":{"kind":"gradient","colors":["#203040","#805030"]},"cornerRadius":16,
      "clips":[{"start":0,"end":2},{"start":3,"end":5,"speed":2}]})");
  ASSERT_EQ(status, 0) << (lines.empty() ? "" : lines.back().dump());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "progress");
  const auto& done = lines.back();
  EXPECT_EQ(done["event"], "done");
  EXPECT_EQ(done["path"], (dir / "out.mp4").string());
  EXPECT_DOUBLE_EQ(done["seconds"].get<double>(), 3.0);
  EXPECT_EQ(done["bytes"].get<std::uint64_t>(), std::filesystem::file_size(dir / "out.mp4"));
  double previous = 0;
  for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
    EXPECT_EQ(lines[i]["event"], "progress");
    EXPECT_GE(lines[i]["fraction"].get<double>(), previous);
    previous = lines[i]["fraction"].get<double>();
  }
  EXPECT_DOUBLE_EQ(previous, 1.0);

  auto out = dir / "out.mp4";
  EXPECT_EQ(probe(out, "v:0", "stream=r_frame_rate"), "60/1");
  EXPECT_EQ(probe(out, "v:0", "stream=nb_frames"), "180");
  EXPECT_NEAR(std::stod(probe(out, "v:0", "stream=duration")), 3.0, 0.02);
  EXPECT_EQ(probe(out, "v:0", "stream=codec_name"), "h264");
  EXPECT_EQ(probe(out, "a:0", "stream=codec_name"), "aac");
  EXPECT_NEAR(std::stod(probe(out, "a:0", "stream=duration")), 3.0, 0.05);
}

// The recorder program's `render --project`: the same lines on its standard output, and its exit
// status says whether it was done.
TEST_F(Export, TheRecorderProgramRendersAProjectAndPrintsItsLines) {
  std::ofstream(dir / "project.json") << "{" + base() + R"(.mp4","fps":30,"format":"mp4","size":null,
      "clips":[{"start":0,"end":1}]})";
  auto run = [&](const std::string& args, std::vector<nlohmann::json>* lines) {
    const std::string command = std::string(PRAVIK_SCREEN_RECORDER) + " render " + args + " 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) lines->push_back(nlohmann::json::parse(buf, nullptr, false));
    const int raw = ::pclose(p);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  };
  std::vector<nlohmann::json> lines;
  EXPECT_EQ(run("--project '" + (dir / "project.json").string() + "'", &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front()["event"], "progress");
  EXPECT_EQ(lines.back()["event"], "done");
  EXPECT_NEAR(lines.back()["seconds"].get<double>(), 1.0, 1e-6);
  EXPECT_TRUE(std::filesystem::exists(dir / "out.mp4"));

  lines.clear();
  EXPECT_NE(run("--project '" + (dir / "missing.json").string() + "'", &lines), 0);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back()["event"], "error");
  lines.clear();
  EXPECT_NE(run("", &lines), 0) << "no project named";
}

// The renderer child reads files the recording left beside it; one another program put there
// (a FIFO, a device) is taken as no events, and a project that is not a file ends it with an error,
// never a wait or an abort.
TEST_F(Export, TheRecorderProgramRefusesPlacedEventsAndProjectFiles) {
  ASSERT_EQ(::mkfifo((dir / "events.fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "project.fifo").c_str(), 0600), 0);
  auto run = [&](const std::filesystem::path& project, std::string* last) {
    // The time limit turns a hang into a failure instead of a stuck test.
    const std::string command = "timeout -s KILL 60 " + std::string(PRAVIK_SCREEN_RECORDER) +
                                " render --project '" + project.string() + "' 2>/dev/null";
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, p)) *last = buf;
    const int raw = ::pclose(p);
    return WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  };
  for (const std::string& events : {(dir / "events.fifo").string(), std::string("/dev/zero")}) {
    SCOPED_TRACE(events);
    std::filesystem::remove(dir / "out.mp4");
    std::ofstream(dir / "project.json") << "{" + base() + R"(.mp4","fps":30,"format":"mp4","size":null,
        "events":")" + events + R"(","clips":[{"start":0,"end":1}]})";
    std::string last;
    EXPECT_EQ(run(dir / "project.json", &last), 0) << last;
    EXPECT_EQ(nlohmann::json::parse(last, nullptr, false).value("event", ""), "done") << last;
  }
  std::string last;
  EXPECT_EQ(run(dir / "project.fifo", &last), 1);
  EXPECT_EQ(nlohmann::json::parse(last, nullptr, false).value("event", ""), "error") << last;
}

// The dominant frequency of a stretch, by counting rising zero crossings.
double frequency(const std::vector<float>& s, std::size_t from, std::size_t to) {
  int crossings = 0;
  for (std::size_t i = from + 1; i < to && i < s.size(); ++i)
    if (s[i - 1] < 0 && s[i] >= 0) ++crossings;
  return crossings / (double(to - from) / kMixRate);
}

TEST_F(Export, ToneKeepsItsPitchAtTwiceTheSpeed) {
  auto lines = render("{" + base() + R"(.mp4","clips":[{"start":0,"end":2},{"start":3,"end":5,"speed":2}]})");
  ASSERT_EQ(status, 0);
  double starts = 0;
  auto sound = decode_sound((dir / "out.mp4").string(), &starts);
  ASSERT_TRUE(sound);
  // 0.5-1.5 s plays at 1x, 2.2-2.8 s is the 2x piece.
  EXPECT_NEAR(frequency(*sound, kMixRate / 2, kMixRate * 3 / 2), 1000, 15);
  EXPECT_NEAR(frequency(*sound, std::size_t(kMixRate * 2.2), std::size_t(kMixRate * 2.8)), 1000, 15);
}

TEST_F(Export, GifFollowsTheSizeRuleAt15Fps) {
  struct Case {
    const char* size;
    int height;
  } cases[] = {
      {"null", 240}, {"100", 240}, {"480", 240}};  // 720 default and 480 never enlarge a 240-line picture
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "out.gif");
    auto lines = render("{" + base() + R"(.gif","format":"gif","fps":15,"size":)" + c.size +
                        R"(,"clips":[{"start":0,"end":1}]})");
    ASSERT_EQ(status, 0) << c.size;
    EXPECT_EQ(probe(dir / "out.gif", "v:0", "stream=codec_name"), "gif");
    EXPECT_EQ(probe(dir / "out.gif", "v:0", "stream=height"), std::to_string(c.height)) << c.size;
    EXPECT_EQ(probe(dir / "out.gif", "v:0", "stream=r_frame_rate"), "15/1");
  }
  // A larger recording is brought down to the asked shorter side, 240 at the least.
  ASSERT_TRUE(testing::make_recording(dir / "big.mp4", 1, 1280, 720));
  std::string big =
      R"("input":")" + (dir / "big.mp4").string() + R"(","output":")" + (dir / "big.gif").string() + R"(")";
  render("{" + big + R"(,"format":"gif","size":100})");
  ASSERT_EQ(status, 0);
  EXPECT_EQ(probe(dir / "big.gif", "v:0", "stream=height"), "240");
  EXPECT_EQ(probe(dir / "big.gif", "v:0", "stream=width"), "426");
}

TEST_F(Export, NeverWritesOverOrThroughAnExistingPath) {
  { std::ofstream(dir / "taken.mp4") << "keep me"; }
  std::filesystem::create_symlink(dir / "elsewhere.mp4", dir / "link.mp4");
  for (const char* name : {"taken", "link"}) {
    std::string project = R"({"input":")" + (dir / "rec.mp4").string() + R"(","output":")" +
                          (dir / name).string() + R"(.mp4"})";
    auto lines = render(project);
    EXPECT_EQ(status, 1) << name;
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["event"], "error");
  }
  std::ifstream kept(dir / "taken.mp4");
  std::string text((std::istreambuf_iterator<char>(kept)), {});
  EXPECT_EQ(text, "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.mp4"));
}

TEST_F(Export, FailuresAreReportedAsOneErrorLineAndLeaveNoFile) {
  struct Case {
    std::string project, message;
  } cases[] = {
      {"not json", "The render project could not be read"},
      {R"({"input":")" + (dir / "rec.mp4").string() + R"("})", "The render project names no output file"},
      {R"({"input":")" + (dir / "missing.mp4").string() + R"(","output":")" + (dir / "x.mp4").string() +
           R"("})",
       "The recording could not be opened: " + (dir / "missing.mp4").string()},
      {R"({"input":")" + (dir / "sound.wav").string() + R"(","output":")" + (dir / "x.mp4").string() +
           R"("})",
       "The recording has no picture"},
  };
  ASSERT_EQ(testing::run(std::string(PRAVIK_FFMPEG) + " -nostdin -y -f lavfi -i sine=duration=1 '" +
                         (dir / "sound.wav").string() + "'"),
            0);
  for (const auto& c : cases) {
    auto lines = render(c.project);
    EXPECT_EQ(status, 1) << c.project;
    ASSERT_EQ(lines.size(), 1u) << c.project;
    EXPECT_EQ(lines[0]["event"], "error");
    EXPECT_EQ(lines[0]["message"], c.message);
    EXPECT_FALSE(std::filesystem::exists(dir / "x.mp4"));
  }
  EXPECT_EQ(render_project((dir / "no-project.json").string(), [](const std::string&) {}), 1);
}

TEST(SoundLevels, GainsFollowTheDecibelRules) {
  struct {
    std::optional<double> db;
    double gain;
  } cases[] = {{std::nullopt, 1}, {0, 1}, {6, 1}, {-30, 0}, {-31, 0}, {-29.9, 0.0319890}, {-6, 0.5011872}};
  for (auto c : cases) EXPECT_NEAR(level_gain(c.db), c.gain, 1e-6) << c.db.value_or(999);
  EXPECT_EQ(level_gain(std::numeric_limits<double>::infinity()), 0);

  RenderPlan plan;
  EXPECT_EQ(plan_gains(plan), (std::pair<double, double>{1, 1}));
  plan.sound = SoundPlan{-6.0, -40.0, std::nullopt};
  EXPECT_NEAR(plan_gains(plan).first, 0.5011872, 1e-6);
  EXPECT_EQ(plan_gains(plan).second, 0);
  plan.sound->mute = true;
  EXPECT_EQ(plan_gains(plan), (std::pair<double, double>{0, 0}));
}

TEST(SoundLevels, RampsFadeAtCuts) {
  std::vector<VolumeRamp> ramps = {{1.97, 2, 0.5, 0}, {2, 2, 0.5, 0.5}, {3, 3.03, 0, 0.5}};
  struct {
    double t, gain;
  } cases[] = {{0, 0.5}, {1.97, 0.5}, {1.985, 0.25}, {1.999999, 0.0000167},
               {2, 0.5}, {2.5, 0.5},  {3.015, 0.25}, {4, 0.5}};
  for (auto c : cases) EXPECT_NEAR(gain_at(ramps, 0.5, c.t), c.gain, 1e-4) << c.t;
}

}  // namespace
}  // namespace pravik::render
