// Headless runs against scripted services: listings, input checks, timing runs and the exact
// output and exit status of each outcome.
#include "app/startup/headless.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app/audio/wav_reader.h"
#include "support/temp_dir.h"
#include "support/wav_bytes.h"

namespace fs = std::filesystem;

namespace pravik::startup {
namespace {

class FakeServices : public HeadlessServices {
 public:
  std::vector<DeviceEntry> device_list;
  std::vector<ModelEntry> model_list;
  std::string selected;
  Status load_result;
  int loads = 0;
  bool unload_after_each_run = false;
  bool loaded = false;
  std::vector<Result<std::string>> transcripts;
  std::size_t next = 0;
  std::size_t last_sample_count = 0;

  std::vector<DeviceEntry> devices() override { return device_list; }
  std::vector<ModelEntry> models() override { return model_list; }
  std::string selected_model() override { return selected; }
  Status load_model(const std::string&, std::optional<std::uint64_t>) override {
    ++loads;
    loaded = load_result.ok();
    return load_result;
  }
  bool engine_loaded_or_loading() override { return loaded; }
  Result<std::string> transcribe(std::vector<float> samples) override {
    last_sample_count = samples.size();
    if (unload_after_each_run) loaded = false;
    return transcripts.at(std::min(next++, transcripts.size() - 1));
  }
  std::optional<std::string> bound_backend() override {
    return loaded ? std::optional<std::string>("CPU") : std::nullopt;
  }
  void unload() override { loaded = false; }
};

struct Outcome {
  int rc;
  std::string out, err;
};

Outcome run(const CliArgs& args, FakeServices& s) {
  std::ostringstream out, err;
  int rc = run_headless(args, s, out, err);
  return {rc, out.str(), err.str()};
}

class HeadlessRun : public ::testing::Test {
 protected:
  fs::path wav(const std::string& name, const WavBuild& w) {
    fs::path p = dir_ / name;
    write_bytes(p, w.bytes());
    return p;
  }
  pravik::testing::TempDir temp_{"headless"};
  const fs::path dir_ = temp_.path();
};

TEST_F(HeadlessRun, ListsDevices) {
  FakeServices s;
  CliArgs a;
  a.list_devices = true;
  a.list_models = true;  // not served when listing devices without a file
  auto none = run(a, s);
  EXPECT_EQ(none.rc, 0);
  EXPECT_EQ(none.out, "No sorvane compute devices registered.\n");

  s.device_list = {{0, "CPU", "", "CPU", 3u * 1048576 + 5}, {1, "gpu0", "A graphics card", "Vulkan", 0}};
  auto two = run(a, s);
  EXPECT_EQ(two.out,
            "sorvane compute devices:\n"
            "  index=0 kind=CPU name=CPU vram=3MB\n"
            "  index=1 kind=Vulkan name=A graphics card vram=0MB\n");
}

TEST_F(HeadlessRun, ListsModels) {
  FakeServices s;
  CliArgs a;
  a.list_models = true;
  EXPECT_EQ(run(a, s).out, "No models available.\n");
  a.json = true;
  EXPECT_EQ(run(a, s).out, "[]\n");

  s.model_list = {{"tiny", "Tiny", true, false, {{"id", "tiny"}}},
                  {"base-large", "Base", false, true, {{"id", "base-large"}}}};
  auto j = run(a, s);
  EXPECT_EQ(j.out, "[\n  {\n    \"id\": \"tiny\"\n  },\n  {\n    \"id\": \"base-large\"\n  }\n]\n");
  a.json = false;
  EXPECT_EQ(run(a, s).out,
            "Available models (\u2713 = installed):\n"
            "  \u2713  tiny        Tiny\n"
            "     base-large  Base  [recommended]\n");
}

TEST_F(HeadlessRun, RefusesInputThatIsNotSixteenKilohertzMonoPcm) {
  struct Case {
    const char* name;
    std::optional<WavBuild> wav;  // nothing: the file does not exist
    const char* err_prefix;
  };
  WavBuild stereo;
  stereo.rate = 44100;
  stereo.channels = 2;
  WavBuild flt;
  flt.tag = 3;
  flt.bits = 32;
  WavBuild truncated;
  truncated.data = pcm16({1, 2});
  truncated.declared_data = 1000;
  const Case cases[] = {
      {"missing", std::nullopt, "error: cannot open "},
      {"stereo", stereo, "error: expected 16 kHz mono 16-bit PCM WAV, got 44100 Hz / 2 ch / 16-bit Int\n"},
      {"float", flt, "error: expected 16 kHz mono 16-bit PCM WAV, got 16000 Hz / 1 ch / 32-bit Float\n"},
      {"truncated", truncated, "error: cannot open "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServices s;
    s.selected = "m";
    CliArgs a;
    a.transcribe_file = c.wav ? wav(std::string(c.name) + ".wav", *c.wav) : dir_ / "absent.wav";
    auto o = run(a, s);
    EXPECT_EQ(o.rc, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.err.rfind(c.err_prefix, 0), 0u) << o.err;
    EXPECT_EQ(s.loads, 0);
  }
  // A file that is not audio at all.
  fs::path text = dir_ / "notes.wav";
  write_bytes(text, {'j', 'u', 's', 't', ' ', 't', 'e', 'x', 't', '.', '.', '.'});
  FakeServices s;
  CliArgs a;
  a.transcribe_file = text;
  auto o = run(a, s);
  EXPECT_EQ(o.rc, 2);
  EXPECT_NE(o.err.find("error: cannot open " + text.string() + ": no RIFF tag"), std::string::npos) << o.err;
}

// What is not a regular file is refused before anything is read: a folder would fail inside the
// read, and a FIFO or a device such as /dev/zero would be read without end.
TEST_F(HeadlessRun, RefusesWhatIsNotARegularFile) {
  const fs::path fifo = dir_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // An open writer keeps the FIFO endless; the run must neither wait for it nor read from it.
  int writer_keep = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer_keep, 0);
  struct Case {
    fs::path path;
    std::string err;
  };
  const Case cases[] = {
      {dir_, ": it is a folder, not a WAV file\n"},
      {fifo, ": it is not a regular file\n"},
      {"/dev/zero", ": it is not a regular file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    FakeServices s;
    s.selected = "m";
    CliArgs a;
    a.transcribe_file = c.path;
    auto o = run(a, s);
    EXPECT_EQ(o.rc, 2);
    EXPECT_TRUE(o.out.empty());
    EXPECT_EQ(o.err, "error: cannot open " + c.path.string() + c.err);
    EXPECT_EQ(s.loads, 0);
  }
  ::close(writer_keep);
}

// A stream header ("length unknown") on a file far larger than any recording is refused, not read.
TEST_F(HeadlessRun, RefusesSamplesBeyondTheLimit) {
  WavBuild w;
  w.declared_data = 0xFFFFFFFF;
  const fs::path big = wav("endless.wav", w);
  // Sparse: the size is there without the disk space.
  ASSERT_EQ(::truncate(big.c_str(), off_t(audio::kMaxSampleBytes + 4096)), 0);
  FakeServices s;
  s.selected = "m";
  CliArgs a;
  a.transcribe_file = big;
  auto o = run(a, s);
  EXPECT_EQ(o.rc, 2);
  EXPECT_TRUE(o.out.empty());
  EXPECT_EQ(o.err.rfind("error: failed to read " + big.string() + ": its samples take ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("this reader accepts"), std::string::npos) << o.err;
  EXPECT_EQ(s.loads, 0);
}

TEST_F(HeadlessRun, NeedsAModel) {
  FakeServices s;
  CliArgs a;
  a.transcribe_file = wav("ok.wav", WavBuild{});
  auto o = run(a, s);
  EXPECT_EQ(o.rc, 2);
  EXPECT_EQ(o.err, "error: no model selected (pass --model or pick one in the app)\n");
}

TEST_F(HeadlessRun, RepeatsAndReportsTheFastestRun) {
  FakeServices s;
  s.selected = "tiny";
  s.transcripts = {std::string("one"), std::string("two"), std::string("three")};
  s.unload_after_each_run = true;  // every run after the first needs a reload
  WavBuild w;
  w.data = pcm16(std::vector<std::int16_t>(8000, 100));
  CliArgs a;
  a.transcribe_file = wav("half-second.wav", w);
  a.repeat = 3;
  a.json = true;
  auto o = run(a, s);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(s.loads, 3);
  EXPECT_EQ(s.last_sample_count, 8000u);
  auto j = nlohmann::json::parse(o.out);
  EXPECT_EQ(j["transcribe_ms"].size(), 3u);
  EXPECT_EQ(j["best_ms"], *std::min_element(j["transcribe_ms"].begin(), j["transcribe_ms"].end()));
  EXPECT_EQ(j["text"], "three");
  EXPECT_EQ(j["model"], "tiny");
  EXPECT_EQ(j["requested_device"], "settings");
  EXPECT_DOUBLE_EQ(j["audio_secs"].get<double>(), 0.5);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"audio_secs", "best_ms", "bound_backend", "load_ms", "model",
                                            "requested_device", "rtf", "text", "transcribe_ms"}));
  EXPECT_EQ(std::count(o.out.begin(), o.out.end(), '\n'), 1);
}

TEST_F(HeadlessRun, TextFormAndEmptyAudio) {
  FakeServices s;
  s.transcripts = {std::string("")};
  CliArgs a;
  a.transcribe_file = wav("empty.wav", WavBuild{});
  a.model = "tiny";
  a.device_index = 2;
  a.repeat = 0;
  auto o = run(a, s);
  ASSERT_EQ(o.rc, 0) << o.err;
  EXPECT_EQ(o.out.rfind("model=tiny device=index 2 backend=CPU audio=0.00s load=", 0), 0u) << o.out;
  EXPECT_NE(o.out.find("rtf=0.00x\ntext: \n"), std::string::npos) << o.out;
}

TEST_F(HeadlessRun, EngineFailuresExitWithOne) {
  {
    FakeServices s;
    s.load_result = make_error("no such model");
    CliArgs a;
    a.transcribe_file = wav("a.wav", WavBuild{});
    a.model = "ghost";
    auto o = run(a, s);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "error: load_model('ghost') failed: no such model\n");
  }
  {
    FakeServices s;
    s.transcripts = {make_error("the engine stopped")};
    CliArgs a;
    a.transcribe_file = wav("b.wav", WavBuild{});
    a.model = "tiny";
    auto o = run(a, s);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.err, "error: transcribe failed: the engine stopped\n");
    EXPECT_TRUE(o.out.empty());
  }
}

}  // namespace
}  // namespace pravik::startup
