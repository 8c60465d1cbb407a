// The recorder's command lines: every flag of `record` in the order the application writes them,
// the defaults, the refusals, moments, and the flags of `frames`, `audio` and `recover`.
#include "recorder/options.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

using Args = std::vector<std::string>;

TEST(RecordOptions, ReadsEveryFlagInTheApplicationsOrder) {
  auto o = parse_record_options({"--out",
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
                                 "cam-1",
                                 "--mic-device",
                                 "mic-1",
                                 "--fps",
                                 "60",
                                 "--half-size",
                                 "--camera-window",
                                 "77",
                                 "--camera-stream",
                                 "/run/cam/camera",
                                 "--exclude-windows",
                                 "12,40,41",
                                 "--quiet-windows",
                                 "40"});
  ASSERT_TRUE(o) << o.message();
  EXPECT_EQ(o->out, "/v/r.mp4");
  EXPECT_EQ(o->display, 2u);
  ASSERT_TRUE(o->rect);
  EXPECT_DOUBLE_EQ(o->rect->y, 12.5);
  EXPECT_DOUBLE_EQ(o->rect->width, 640);
  EXPECT_TRUE(o->armed && o->clean && o->system_sound && o->keys && o->camera && o->half_size);
  EXPECT_FALSE(o->no_mic);
  EXPECT_EQ(o->camera_device, "cam-1");
  EXPECT_EQ(o->mic_device, "mic-1");
  EXPECT_EQ(o->fps, 60);
  EXPECT_EQ(o->camera_window, 77u);
  EXPECT_EQ(o->camera_stream, "/run/cam/camera");
  EXPECT_EQ(o->exclude_windows, (std::vector<std::uint32_t>{12, 40, 41}));
  EXPECT_EQ(o->quiet_windows, (std::vector<std::uint32_t>{40}));
}

TEST(RecordOptions, DefaultsAndWindowTarget) {
  auto o = parse_record_options({"--out", "a.mp4", "--window", "7", "--no-mic", "--armed"});
  ASSERT_TRUE(o) << o.message();
  EXPECT_EQ(o->window, 7u);
  EXPECT_FALSE(o->display);
  EXPECT_TRUE(o->no_mic);
  EXPECT_EQ(o->fps, 30);
  EXPECT_TRUE(o->exclude_windows.empty());
}

TEST(RecordOptions, ADesktopsStreamTakesThePlaceOfTheScreen) {
  auto o = parse_record_options({"--out", "a.mp4", "--pipewire-fd", "3", "--pipewire-node", "52", "--rect",
                                 "10,20,300,200", "--armed"});
  ASSERT_TRUE(o) << o.message();
  EXPECT_EQ(o->pipewire_fd, 3u);
  EXPECT_EQ(o->pipewire_node, 52u);
  EXPECT_FALSE(o->display);
  ASSERT_TRUE(o->rect);
  EXPECT_EQ(o->rect->width, 300);
}

TEST(RecordOptions, RefusesWhatTheRecorderCannotDo) {
  struct Case {
    Args args;
    std::string message;
  };
  const Case cases[] = {
      {{"--display", "1"}, "record needs --out and the file to write"},
      {{"--out", "a.mp4"}, "record needs --display or --window"},
      {{"--out", "a.mp4", "--display"}, "--display needs a value"},
      {{"--out", "a.mp4", "--display", "-1"}, "--display needs a whole number, not -1"},
      {{"--out", "a.mp4", "--display", "4294967296"}, "--display needs a whole number, not 4294967296"},
      {{"--out", "a.mp4", "--window", "3", "--display", "1"},
       "--window cannot be combined with --display or --rect"},
      {{"--out", "a.mp4", "--rect", "0,0,10,10", "--window", "1"},
       "--window cannot be combined with --display or --rect"},
      {{"--out", "a.mp4", "--display", "1", "--rect", "0,0,10"},
       "--rect needs x,y,width,height with a width and height above 0, not 0,0,10"},
      {{"--out", "a.mp4", "--display", "1", "--rect", "0,0,0,10"},
       "--rect needs x,y,width,height with a width and height above 0, not 0,0,0,10"},
      {{"--out", "a.mp4", "--display", "1", "--fps", "45"}, "--fps takes 30 or 60, not 45"},
      {{"--out", "a.mp4", "--display", "1", "--camera-device", "c"}, "--camera-device needs --camera"},
      {{"--out", "a.mp4", "--display", "1", "--camera-stream", "/s"}, "--camera-stream needs --camera"},
      {{"--out", "a.mp4", "--display", "1", "--no-mic", "--mic-device", "m"},
       "--mic-device cannot be combined with --no-mic"},
      {{"--out", "a.mp4", "--display", "1", "--exclude-windows", "1,,2"},
       "--exclude-windows needs window numbers joined by commas, not 1,,2"},
      {{"--out", "a.mp4", "--display", "1", "--loud"}, "Unknown argument: --loud"},
      {{"--out", "a.mp4", "--pipewire-node", "5"}, "--pipewire-fd and --pipewire-node go together"},
      {{"--out", "a.mp4", "--pipewire-fd", "3"}, "--pipewire-fd and --pipewire-node go together"},
      {{"--out", "a.mp4", "--pipewire-fd", "1", "--pipewire-node", "5"},
       "--pipewire-fd needs a descriptor above 2, not 1"},
      {{"--out", "a.mp4", "--pipewire-fd", "3", "--pipewire-node", "5", "--display", "0"},
       "--pipewire-node cannot be combined with --display or --window"},
      {{"--out", "a.mp4", "--pipewire-fd", "3", "--pipewire-node", "5", "--window", "9"},
       "--pipewire-node cannot be combined with --display or --window"},
      {{"--out", "a.mp4", "--pipewire-fd", "3", "--pipewire-node", "5", "--exclude-windows", "4"},
       "--pipewire-node cannot be combined with X11 window numbers"},
      {{"--out", "a.mp4", "--pipewire-fd", "3", "--pipewire-node", "x"},
       "--pipewire-node needs a whole number, not x"},
  };
  for (const auto& c : cases) {
    auto o = parse_record_options(c.args);
    ASSERT_FALSE(o) << c.message;
    EXPECT_EQ(o.message(), c.message);
  }
}

TEST(Moments, ReadMinutesSecondsAndTenths) {
  struct Case {
    const char* text;
    std::optional<double> seconds;
  };
  const Case cases[] = {{"0:03.5", 3.5},        {"1:00", 60},
                        {"12.25", 12.25},       {"1:02:03", 3723},
                        {"0:60", std::nullopt}, {"-1", std::nullopt},
                        {"", std::nullopt},     {"1.5:00", std::nullopt},
                        {"a:b", std::nullopt},  {"1:2:3:4", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(parse_moment(c.text), c.seconds) << c.text;
}

TEST(FramesOptions, FrameOrMomentAndWidth) {
  auto o = parse_frames_options({"--video", "r.mp4", "--frame", "1", "--width", "1200", "--out", "d"});
  ASSERT_TRUE(o) << o.message();
  EXPECT_EQ(o->frame, 1u);
  EXPECT_EQ(o->width, 1200);
  EXPECT_EQ(o->out, "d");
  auto at = parse_frames_options({"--video", "r.mp4", "--at", "0:03.5"});
  ASSERT_TRUE(at) << at.message();
  EXPECT_FALSE(at->frame);
  EXPECT_DOUBLE_EQ(*at->at, 3.5);
  auto plain = parse_frames_options({"--video", "r.mp4"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->frame, 1u);
  EXPECT_FALSE(parse_frames_options({"--video", "r.mp4", "--frame", "0"}));
  EXPECT_FALSE(parse_frames_options({"--video", "r.mp4", "--frame", "2", "--at", "1"}));
  EXPECT_FALSE(parse_frames_options({"--video", "r.mp4", "--width", "1"}));
  EXPECT_FALSE(parse_frames_options({"--frame", "1"}));
}

TEST(OtherOptions, AudioAndRecover) {
  auto a = parse_audio_options({"--in", "r.mp4", "--out", "r.wav"});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->in, "r.mp4");
  EXPECT_FALSE(parse_audio_options({"--in", "r.mp4"}));
  auto r = parse_recover_options({"--out", "r.mp4"});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, "r.mp4");
  EXPECT_FALSE(parse_recover_options({}));
}

}  // namespace
}  // namespace recorder
