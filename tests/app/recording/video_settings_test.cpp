// "brindlewave-video.json": reading with the older keys carried over, writing every key in order,
// and the store, which writes no file before the first change, loses no change, and keeps nothing a
// full disk refused.
#include "app/recording/video_settings.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/text_file.h"
#include "support/small_disk.h"

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;

TEST(VideoSettingsFile, ReadsAndMigrations) {
  VideoSettings defaults;
  struct Case {
    const char* text;
    std::function<void(VideoSettings&)> expect;  // applied to the defaults
  };
  const Case cases[] = {
      {"", [](VideoSettings&) {}},
      {"42", [](VideoSettings&) {}},
      {R"("text")", [](VideoSettings&) {}},
      {R"({"fps":60})", [](VideoSettings& s) { s.fps = 60; }},
      {R"({"keep_days":null})", [](VideoSettings& s) { s.studio_keep_days.reset(); }},
      {R"({"keep_days":7})", [](VideoSettings&) {}},
      {R"({"keep_days":null,"studio_keep_days":14})", [](VideoSettings& s) { s.studio_keep_days = 14; }},
      {R"({"fps":"60"})", [](VideoSettings&) {}},
      {R"({"fps":60,"instant_keep_days":-1})", [](VideoSettings&) {}},
      {R"({"fps":60,"studio_keep_days":1.5})", [](VideoSettings&) {}},
      {R"({"fps":60,"studio_keep_days":4294967296})", [](VideoSettings&) {}},
      {R"({"fps":60,"mode":"movie"})", [](VideoSettings&) {}},
      {R"({"fps":60,"bar_position":[1]})", [](VideoSettings&) {}},
      {R"({"fps":60,"transcribe":null})", [](VideoSettings&) {}},
      {R"({"mode":"studio","clean_copy":true,"Mode":"x","bar_position":[1.5,2],"instant_keep_days":null})",
       [](VideoSettings& s) {
         s.mode = RecordingMode::studio;
         s.bar_position = std::pair{1.5, 2.0};
         s.instant_keep_days.reset();
       }},
  };
  for (const auto& c : cases) {
    VideoSettings want = defaults;
    c.expect(want);
    EXPECT_EQ(parse_video_settings(c.text), want) << c.text;
  }
}

TEST(VideoSettingsFile, WritesEveryKeyPrettyInOrder) {
  VideoSettings s;
  s.camera_width = 200;
  s.camera_spot = std::pair{0.25, 0.5};
  std::string text = serialize(s);
  EXPECT_EQ(text.substr(0, 24), "{\n  \"mode\": \"instant\",\n ");
  EXPECT_NE(text.find("\"camera_width\": 200.0,"), std::string::npos);
  EXPECT_NE(text.find("\"camera_spot\": [\n    0.25,\n    0.5\n  ],"), std::string::npos);
  EXPECT_NE(text.find("\"save_dir\": null,"), std::string::npos);
  EXPECT_EQ(text.back(), '}');
  EXPECT_EQ(parse_video_settings(text), s);
  s.camera_width = std::numeric_limits<double>::infinity();
  VideoSettings back = parse_video_settings(serialize(s));
  EXPECT_FALSE(back.camera_width);
}

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("pravik-video-settings-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SettingsFolder, NoFileUntilTheFirstChangeAndNoChangeLost) {
  VideoSettingsStore store([this]() -> Result<fs::path> { return dir_; });
  EXPECT_EQ(store.load(), VideoSettings{});
  EXPECT_FALSE(fs::exists(dir_ / kVideoSettingsFile));
  // Changes from many threads at once: each one lands.
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&store, i] {
      for (int k = 0; k < 25; ++k)
        store.change([&](VideoSettings& s) {
          s.fps += 1;
          s.source = "t" + std::to_string(i);
          return true;
        });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(store.load().fps, 30u + 200u);
  VideoSettingsStore reread([this]() -> Result<fs::path> { return dir_; });
  EXPECT_EQ(reread.load().fps, 230u);
  // A refused change writes nothing.
  EXPECT_FALSE(store.change([](VideoSettings& s) {
    s.fps = 1;
    return false;
  }));
  EXPECT_EQ(store.load().fps, 230u);
}

// A full disk: the change is refused with a sentence, and neither memory nor the file takes it.
TEST(VideoSettingsStoreFullDisk, AChangeThatCouldNotBeSavedIsNotKept) {
  testing::SmallDisk disk("256k");
  PRAVIK_NEED_SMALL_DISK(disk);
  VideoSettingsStore store([&]() -> Result<fs::path> { return disk.path(); });
  ASSERT_TRUE(store.change_saved([](VideoSettings& s) {
    s.fps = 60;
    return true;
  }));
  const std::string before = *read_text_file(disk.path() / kVideoSettingsFile);
  disk.fill();
  Status st = store.change_saved([](VideoSettings& s) {
    s.fps = 24;
    return true;
  });
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("the change was not kept"), std::string::npos) << st.message();
  EXPECT_NE(st.message().find("No space left on device"), std::string::npos) << st.message();
  EXPECT_EQ(store.load().fps, 60u);
  EXPECT_EQ(*read_text_file(disk.path() / kVideoSettingsFile), before);
  EXPECT_EQ(testing::leftovers(disk.path()), std::vector<std::string>{});
}

TEST(VideoSettingsStoreNoFolder, ChangesStayInMemory) {
  VideoSettingsStore store([]() -> Result<fs::path> { return make_error("unknown path"); });
  store.change([](VideoSettings& s) {
    s.keys = true;
    return true;
  });
  EXPECT_TRUE(store.load().keys);
}

}  // namespace
}  // namespace pravik::recording
