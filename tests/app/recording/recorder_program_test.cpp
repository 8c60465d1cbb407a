// The application's side of the screen recorder, against stand-in scripts instead of the program:
// the event lines and replies read strictly, the record command line in its order, finding the
// program, a hung subcommand killed at its limit, and a command writer that never blocks.
#include "app/recording/recorder_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;

TEST(RecorderLine, TheLineCases) {
  struct Case {
    const char* line;
    const char* described;  // nullptr: nothing
  };
  const Case cases[] = {
      {R"({"event":"stopped","path":"/a.mp4"})", R"(Stopped { path: "/a.mp4", seconds: 0.0, bytes: 0 })"},
      {R"({"event":"stopped","seconds":3})", nullptr},
      {R"({"event":"error"})", R"(Error { message: "Unknown error" })"},
      {R"({"event":"error","message":null})", R"(Error { message: "Unknown error" })"},
      {R"({"event":"alert","kind":"mic-silent"})", nullptr},
      {R"({"event":"alert","kind":"Low-Disk","on":true})", nullptr},
      {R"({"event":"alert","kind":"low-disk","on":false})", "Alert { kind: LowDisk, on: false }"},
      {R"({"event":"takes","last":2.5})", nullptr},
      {R"({"event":"takes","count":0})", "Takes { count: 0, last: 0.0, kept: 0.0 }"},
      {R"({"event":"recovered","path":"/x.mp4"})", "Recovered { missing: 0.0 }"},
      {R"({"event":"stopped","path":"/a.mp4","bytes":-1})", nullptr},
      {R"({"event":"takes","count":4294967296})", nullptr},
      {R"({"event":"ready","foo":[1,2]})", "Ready"},
      {R"({"event":"ready"} {"event":"started"})", nullptr},
      {"  {\"event\":\"paused\"}  ", "Paused"},
      {R"({"event":"ready","event":"started"})", nullptr},
      {R"({"event":"Ready"})", nullptr},
      {R"(["stopped","/a.mp4",1.5,300,null,null,null,null,null,null,null])",
       R"(Stopped { path: "/a.mp4", seconds: 1.5, bytes: 300 })"},
      {R"(["stopped","/a.mp4",1.5,300])", nullptr},
      {R"({"event":"stopped","path":"/a.mp4","seconds":1.5e0,"bytes":300})",
       R"(Stopped { path: "/a.mp4", seconds: 1.5, bytes: 300 })"},
      {R"({"event":"stopped","path":"/a.mp4","bytes":1.5})", nullptr},
      {"", nullptr},
      {"not json", nullptr},
      {R"({"event":3})", nullptr},
      {R"({"event":"interrupted"})", "Interrupted"},
      {R"({"event":"discarded"})", "Discarded"},
  };
  for (const auto& c : cases) {
    auto e = parse_recorder_line(c.line);
    if (!c.described) {
      EXPECT_FALSE(e) << c.line;
    } else {
      ASSERT_TRUE(e) << c.line;
      EXPECT_EQ(describe(*e), c.described) << c.line;
    }
  }
  EXPECT_TRUE(is_final(*parse_recorder_line(R"({"event":"discarded"})")));
  EXPECT_FALSE(is_final(*parse_recorder_line(R"({"event":"started"})")));
}

TEST(RecordArguments, OrderOfTheCommandLine) {
  RecordRequest r;
  r.out = "/v/r.mp4";
  r.target = {RecordTarget::Kind::area, 2, 0, 12.5, 640, 480, 0};
  r.studio = true;
  r.system_sound = true;
  r.keys = true;
  r.camera = true;
  r.camera_device = "cam";
  r.mic_device = "mic";
  r.fps60 = true;
  r.half_size = true;
  r.camera_window = 9;
  r.camera_stream = "/run/cam/camera";
  r.exclude_windows = {12, 40, 41};
  r.quiet_windows = {40};
  EXPECT_EQ(record_arguments(r), (std::vector<std::string>{"record",
                                                           "--out",
                                                           "/v/r.mp4",
                                                           "--display",
                                                           "2",
                                                           "--rect",
                                                           "0,12.5,640,480",
                                                           "--armed",
                                                           "--clean",
                                                           "--system-sound",
                                                           "--keys",
                                                           "--camera",
                                                           "--camera-device",
                                                           "cam",
                                                           "--mic-device",
                                                           "mic",
                                                           "--fps",
                                                           "60",
                                                           "--half-size",
                                                           "--camera-window",
                                                           "9",
                                                           "--camera-stream",
                                                           "/run/cam/camera",
                                                           "--exclude-windows",
                                                           "12,40,41",
                                                           "--quiet-windows",
                                                           "40"}));
  RecordRequest w;
  w.out = "a.mp4";
  w.target = {RecordTarget::Kind::window, 0, 0, 0, 0, 0, 7};
  w.mic_off = true;
  w.mic_device = "mic";
  w.camera = true;  // Instant: the camera is not filmed on its own
  w.camera_device = "cam";
  w.camera_stream = "/run/cam/camera";
  EXPECT_EQ(record_arguments(w),
            (std::vector<std::string>{"record", "--out", "a.mp4", "--window", "7", "--no-mic", "--armed"}));
  // A desktop's cast: the stream in place of the screen or window, with an area cut from it, and
  // no X11 window numbers, which mean nothing in it.
  RecordRequest c = r;
  c.pipewire_node = 57;
  c.fps60 = false;
  c.half_size = false;
  c.studio = false;
  c.camera = false;
  c.system_sound = false;
  c.keys = false;
  c.mic_device.reset();
  EXPECT_EQ(record_arguments(c),
            (std::vector<std::string>{"record", "--out", "/v/r.mp4", "--pipewire-fd", "3", "--pipewire-node",
                                      "57", "--rect", "0,12.5,640,480", "--armed"}));
  c.target = {RecordTarget::Kind::window, 0, 0, 0, 0, 0, 7};
  EXPECT_EQ(record_arguments(c), (std::vector<std::string>{"record", "--out", "/v/r.mp4", "--pipewire-fd",
                                                           "3", "--pipewire-node", "57", "--armed"}));
  EXPECT_EQ(short_decimal(100), "100");
  EXPECT_EQ(short_decimal(0.1), "0.1");
  EXPECT_EQ(short_decimal(1e21), "1000000000000000000000");
}

TEST(RecorderReplies, DevicesWindowsAndKept) {
  auto d = read_devices(R"({"microphones":[{"id":"mic-1","name":"Desk Mic"}],"cameras":[]})");
  ASSERT_TRUE(d) << d.message();
  ASSERT_EQ(d->microphones.size(), 1u);
  EXPECT_FALSE(d->microphones[0].usual);
  auto no_cameras = read_devices(R"({"microphones":[]})");
  ASSERT_FALSE(no_cameras);
  EXPECT_EQ(no_cameras.message().rfind("Unreadable device list: ", 0), 0u);
  EXPECT_FALSE(read_devices(R"({"microphones":[{"id":"m","name":"n","usual":null}],"cameras":[]})"));

  EXPECT_TRUE(read_shareable(R"({"displays":[],"windows":[]})"));
  auto w = read_shareable(R"({"displays":[{"id":1,"x":0,"y":0,"width":10,"height":10}],)"
                          R"("windows":[{"id":3,"app":"A","title":"T","x":0,"y":0,"width":1,"height":1}]})");
  ASSERT_TRUE(w) << w.message();
  EXPECT_EQ(w->windows[0].bundle, "");
  EXPECT_FALSE(read_shareable(
      R"({"displays":[],"windows":[{"id":3,"app":"A","bundle":null,"title":"T","x":0,"y":0,"width":1,"height":1}]})"));
  EXPECT_EQ(read_shareable(R"({"event":"error","message":"Screen Recording permission missing"})").message(),
            "Screen Recording permission missing");
  EXPECT_EQ(read_shareable(R"({"event":"error"})").message(), "Unknown error");
  EXPECT_EQ(
      read_shareable("{\"displays\":[],\"windows\":[]}\n{\"event\":\"error\",\"message\":\"x\"}").message(),
      "x");
  EXPECT_FALSE(
      read_shareable(R"({"displays":[{"id":4294967296,"x":0,"y":0,"width":1,"height":1}],"windows":[]})"));
  EXPECT_FALSE(read_shareable(R"({"displays":[{"id":-1,"x":0,"y":0,"width":1,"height":1}],"windows":[]})"));

  const std::string kept =
      R"({"event":"kept","path":"/r.mp4","seconds":3,"bytes":99,"finished":true,"cameraFilmed":false})";
  auto k = read_kept("working\n" + kept + "\n");
  ASSERT_TRUE(k) << k.message();
  EXPECT_DOUBLE_EQ(k->seconds, 3.0);
  EXPECT_TRUE(k->finished);
  EXPECT_FALSE(read_kept(R"({"event":"kept","path":"/r.mp4","seconds":3,"bytes":99,"finished":true})"));
  EXPECT_EQ(read_kept(R"({"event":"nothing"})").message(), "Nothing was kept");
  EXPECT_EQ(read_kept(R"({"event":"failed","message":"No pieces found"})").message(), "No pieces found");
  EXPECT_EQ(read_kept("").message(), "No answer from the recorder: ");
  EXPECT_EQ(read_kept("done").message(), "No answer from the recorder: done");
  EXPECT_EQ(read_kept(kept + "\nnot json").message(), "No answer from the recorder: not json");
  EXPECT_FALSE(read_kept(
      R"({"event":"kept","path":"/r.mp4","seconds":3,"bytes":1.5,"finished":true,"cameraFilmed":false})"));
  EXPECT_FALSE(read_kept(
      R"({"event":"kept","path":"/r.mp4","seconds":3,"bytes":-1,"finished":true,"cameraFilmed":false})"));
}

class RecorderFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pravik-recorder-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path dir_;
};

TEST_F(RecorderFolder, FindsTheProgramBesideTheExecutable) {
  auto missing = screen_recorder_path_for(dir_ / "pravik");
  EXPECT_EQ(missing.message(),
            "The screen recorder is missing (" + (dir_ / "screen-recorder").string() + ")");
  EXPECT_EQ(screen_recorder_path_for("pravik").message(), "No folder for the app");
  script("screen-recorder", "exit 0");
  EXPECT_TRUE(screen_recorder_path_for(dir_ / "pravik"));
}

TEST_F(RecorderFolder, FindsTheProgramWhereItIsInstalledWithTheExecutable) {
  fs::create_directories(dir_ / "bin");
  fs::create_directories(dir_ / "libexec" / "pravik");
  script("libexec/pravik/screen-recorder", "exit 0");
  auto found = screen_recorder_path_for(dir_ / "bin" / "pravik");
  ASSERT_TRUE(found) << found.message();
  EXPECT_EQ(*found, dir_ / "libexec" / "pravik" / "screen-recorder");
  // One beside the program wins over the installed one.
  script("bin/screen-recorder", "exit 0");
  EXPECT_EQ(*screen_recorder_path_for(dir_ / "bin" / "pravik"), dir_ / "bin" / "screen-recorder");
}

TEST_F(RecorderFolder, AHungSubcommandIsKilledAtItsLimit) {
  auto hung = script("hung", "echo started; exec sleep 30");
  auto start = std::chrono::steady_clock::now();
  auto run = run_recorder(hung, {}, std::chrono::milliseconds(500));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  ASSERT_FALSE(run);
  EXPECT_EQ(run.message(), "The screen recorder did not answer in 0 s");
  auto fine = run_recorder(script("fine", "echo out; echo err >&2; exit 3"), {}, std::chrono::seconds(10));
  ASSERT_TRUE(fine) << fine.message();
  EXPECT_EQ(fine->out, "out\n");
  EXPECT_EQ(fine->err, "err\n");
  EXPECT_EQ(fine->status, 3);
  EXPECT_FALSE(run_recorder(dir_ / "nothing-here", {}, std::chrono::seconds(1)));
}

TEST_F(RecorderFolder, FramePictureIsTheFirstFrameNamedPng) {
  fs::create_directories(dir_ / "a");
  std::ofstream(dir_ / "a" / "frame-1.PNG");
  EXPECT_FALSE(first_frame_picture(dir_ / "a"));
  std::ofstream(dir_ / "a" / "frames.png");
  EXPECT_EQ(first_frame_picture(dir_ / "a"), dir_ / "a" / "frames.png");
  EXPECT_FALSE(first_frame_picture(dir_ / "none"));
}

TEST(CommandWriter, NeverBlocksOnARecorderThatStoppedReading) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto start = std::chrono::steady_clock::now();
  {
    CommandWriter writer(fds[1]);
    // Far more than a pipe holds; nobody reads the other end.
    for (int i = 0; i < 20000; ++i)
      writer.send("mark {\"id\":" + std::to_string(i) + ",\"pad\":\"xxxxxxxxxxxxxxxx\"}");
    writer.close();
  }
  // A blocking writer would never get here; the bound only keeps a fault from hanging the suite.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  char buf[16] = {};
  ASSERT_GT(::read(fds[0], buf, 10), 0);
  EXPECT_EQ(std::string(buf, 5), "mark ");
  ::close(fds[0]);  // the writer sees a broken pipe and ends
}

}  // namespace
}  // namespace pravik::recording
