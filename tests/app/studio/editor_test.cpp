// The editor's work on a recording's files: words and caption lines, the camera place, the first
// zooms, the opening data, the render plan, saving and versions, and the backdrop names and sizes.
#include "app/studio/editor.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/studio/export.h"
#include "app/studio/wallpapers.h"
#include "render/events.h"
#include "support/temp_dir.h"

namespace pravik::studio {
namespace {

void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

StudioExportSpec base_edit() {
  auto s =
      read_studio_export_spec(Json::parse(R"({"background_kind":"gradient","background_colors":["#111111"],
    "background_angle":90,"padding":0.1,"corner_radius":8,"shadow":0.4,"follow":false,"ripples":true,"zooms":[]})"));
  return *s;
}

class Recording : public ::testing::Test {
 protected:
  void SetUp() override {
    rec = (dir.path() / "Demo.mp4").string();
    write(rec, "video");
    load_editor_recording(rec, std::nullopt);
  }
  fs::path media() const { return media_dir(rec); }
  testing::TempDir dir{"studio"};
  std::string rec;
};

TEST(WordsFile, LayoutsAndRefusals) {
  EXPECT_EQ(read_words_text(R"({"version":2,"words":[[1200,1460,"Hello,"],[1500,null,"there"]]})"),
            (std::vector<TimedWord>{{"Hello,", 1200, 1460}, {"there", 1500, std::nullopt}}));
  EXPECT_EQ(read_words_text(R"({"version":1,"words":[[0,"Hi"],[400,"there"]]})").size(), 2u);
  for (const char* bad :
       {R"({"version":3,"words":[]})", R"({"words":[[0,null,"a"]]})", R"({"version":2,"words":[[100,"a"]]})",
        R"({"version":2,"words":[[100,50,"a","b"]]})", R"({"version":2.0,"words":[]})",
        R"({"version":"2","words":[]})", R"({"version":2,"words":[[-1,null,"a"]]})",
        R"({"version":2,"words":[[1.5,null,"a"]]})", R"({"version":2,"words":[[1,null,5]]})", "not json"})
    EXPECT_TRUE(read_words_text(bad).empty()) << bad;
}

std::vector<TimedWord> words_every(std::size_t n, std::uint64_t gap = 300) {
  std::vector<TimedWord> w;
  for (std::size_t i = 0; i < n; ++i) w.push_back({"w" + std::to_string(i), i * gap, std::nullopt});
  return w;
}

std::vector<std::size_t> line_sizes(const std::vector<CaptionLine>& lines) {
  std::vector<std::size_t> out;
  for (const auto& l : lines) out.push_back(l.words.size());
  return out;
}

TEST(CaptionLines, LinesOfAboutSixWords) {
  EXPECT_EQ(line_sizes(build_caption_lines(words_every(10))), (std::vector<std::size_t>{6, 4}));
  EXPECT_EQ(line_sizes(build_caption_lines(words_every(7))), (std::vector<std::size_t>{7}));
  EXPECT_EQ(line_sizes(build_caption_lines(words_every(11))), (std::vector<std::size_t>{6, 5}));
  auto joined = words_every(15);
  joined[5].text = "the";
  EXPECT_EQ(line_sizes(build_caption_lines(joined))[0], 7u);
  joined[5].text = "the,";
  EXPECT_EQ(line_sizes(build_caption_lines(joined))[0], 6u);
  joined[5].text = "the", joined[6].text = "and", joined[7].text = "of";
  EXPECT_EQ(line_sizes(build_caption_lines(joined))[0], 8u);
  auto paused = words_every(4);
  paused[1].start = 1500, paused[2].start = 1800, paused[3].start = 2100;
  EXPECT_EQ(line_sizes(build_caption_lines(paused)), (std::vector<std::size_t>{1, 3}));
  paused[1].start = 1499;
  EXPECT_EQ(line_sizes(build_caption_lines(paused)), (std::vector<std::size_t>{4}));
  auto lines = build_caption_lines(words_every(10));
  EXPECT_DOUBLE_EQ(lines[0].end, 1.8);  // the next line's first word
  EXPECT_DOUBLE_EQ(lines[1].end, 2.7 + 1.2);
  EXPECT_TRUE(build_caption_lines({}).empty());
}

TEST(CameraPlace, ObjectOrArray) {
  auto place = read_camera_place_text(R"({"shape":"circle","x":0.8,"size":0.2,"y":0.7,"other":1})");
  ASSERT_TRUE(place);
  EXPECT_EQ(*place, (CameraPlace{0.8, 0.7, 0.2, "circle"}));
  EXPECT_EQ(read_camera_place_text(R"( [0.8,0.7,0.2,"circle"] )"), place);
  for (const char* bad : {R"({"x":1,"y":2})", R"([1,2,3])", R"({"x":1,"x":1,"y":2,"size":3,"shape":"c"})",
                          R"({"x":"1","y":2,"size":3,"shape":"c"})", R"([1,2,3,"c"] x)"})
    EXPECT_FALSE(read_camera_place_text(bad)) << bad;
}

TEST(FirstZooms, OneZoomPerBurstOfClicks) {
  auto z = plan_first_zooms({{1.0, 100, 200}, {5.9, 300, 400}, {9.2, 5, 5}}, 10);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_DOUBLE_EQ(z[0].start, 0.7);
  EXPECT_DOUBLE_EQ(z[0].end, 8.4);
  EXPECT_EQ(z[0].x, 200);
  EXPECT_EQ(z[0].y, 300);
  EXPECT_EQ(z[0].level, 2.0);
  EXPECT_FALSE(z[0].follow);
  auto two = plan_first_zooms({{6.4, 0, 0}, {1.0, 0, 0}}, 20);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(format_number(two[1].start), "6.1000000000000005");
  EXPECT_DOUBLE_EQ(two[1].end, 8.9);
  EXPECT_EQ(plan_first_zooms({{0.1, 0, 0}}, 20)[0].start, 0.0);
  EXPECT_DOUBLE_EQ(plan_first_zooms({{18.9, 0, 0}}, 20)[0].end, 19.2);
  EXPECT_TRUE(plan_first_zooms({{0.1, 0, 0}}, 1).empty());
  EXPECT_TRUE(plan_first_zooms({{std::nan(""), 0, 0}}, 20).empty());
}

TEST_F(Recording, OpeningDataWithoutAndWithSideFiles) {
  auto d = studio_data_for();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["duration"], 0.0);
  EXPECT_TRUE((*d)["cursor"].empty() && (*d)["zooms"].empty());
  EXPECT_EQ((*d)["has_keys"], false);
  EXPECT_TRUE((*d)["saved"].is_null() && (*d)["camera_place"].is_null());
  std::vector<std::string> keys;
  for (auto it = d->begin(); it != d->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "path",         "duration",   "width",         "height",           "cursor",
                      "clicks",       "zooms",      "saved",         "can_draw_pointer", "has_computer_sound",
                      "has_keys",     "has_camera", "camera_place",  "captions",         "words",
                      "transcribing", "instant",    "camera_filmed", "has_earlier_edit", "exporting"}));

  write(
      rec + ".events.json",
      R"({"duration":10,"width":1920,"height":1080,"cursor":[[0,1,2]],"clicks":[[1,10,20]],"keys":[{"t":1,"label":"⌘C"}]})");
  write(media() / "words.json", R"({"version":2,"words":[[100,400,"Hello"],[500,null,"world"]]})");
  write(media() / "camera.mp4", "c");
  write(media() / "camera-filmed.txt", kCameraFilmedText);
  write(media() / "camera.json", R"([0.8,0.7,0.2,"circle"])");
  load_editor_recording(rec, rec + ".events.json");
  mark_transcribing(dir.str() + "//Demo.mp4", true);
  d = studio_data_for();
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)["duration"], 10.0);
  EXPECT_EQ((*d)["zooms"].size(), 1u);
  EXPECT_EQ((*d)["has_keys"], true);
  EXPECT_EQ((*d)["has_camera"], false);  // filmed in, and no clean copy
  EXPECT_EQ((*d)["camera_filmed"], true);
  EXPECT_EQ((*d)["transcribing"], true);  // a repeated separator is still the same path
  EXPECT_EQ((*d)["words"][1]["end"], nullptr);
  EXPECT_EQ((*d)["words"][0]["end"], 0.4);
  EXPECT_EQ((*d)["camera_place"]["shape"], "circle");
  write(media() / "clean.mp4", "c");
  EXPECT_EQ((*studio_data_for())["has_camera"], true);
  mark_transcribing(dir.str() + "//Demo.mp4", false);
}

// Side files another program put in place (FIFOs with no writer, a device, an oversized file):
// the opening data come at once as if they were not there, and nothing blocks the asker.
TEST_F(Recording, PlacedSideFilesGiveTheOpeningDataAtOnce) {
  fs::create_directories(media());
  const std::vector<fs::path> fifos = {rec + ".edit.json", media() / "words.json", media() / "camera.json"};
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  fs::path fifo_events = rec + ".events.json";
  ASSERT_EQ(::mkfifo(fifo_events.c_str(), 0600), 0);
  const fs::path huge = dir.path() / "huge.events.json";
  {
    std::ofstream out(huge, std::ios::binary);
    out << R"({"duration":10,"cursor":[)";
  }
  fs::resize_file(huge, render::kMaxEventsFileBytes + 1);
  for (const std::string& events : {fifo_events.string(), std::string("/dev/zero"), huge.string()}) {
    SCOPED_TRACE(events);
    auto asked = std::async(std::launch::async, [&] {
      load_editor_recording(rec, events);  // reads the words
      return studio_data_for();
    });
    if (asked.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the opening data waited for a side file";
      for (const auto& f : fifos)  // a writer lets a waiting open go on
        if (int w = ::open(f.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
      if (int w = ::open(fifo_events.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
    auto d = asked.get();
    ASSERT_TRUE(d) << d.message();
    EXPECT_EQ((*d)["duration"], 0.0);
    EXPECT_TRUE((*d)["saved"].is_null());
    EXPECT_TRUE((*d)["camera_place"].is_null());
  }
}

TEST_F(Recording, PlanBackdropFallbacks) {
  auto s = base_edit();
  s.background_kind = "image";
  auto p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  EXPECT_EQ(p["background"]["kind"], "gradient");
  EXPECT_EQ(p["background"]["colors"], first_gradient_colors());
  EXPECT_EQ(p["background"]["angle"], 160.0);
  write(dir.path() / "pic.jpg", "x");
  s.background_file = (dir.path() / "pic.jpg").string();
  p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  EXPECT_EQ(p["background"]["kind"], "image");
  EXPECT_EQ(p["background"]["file"], *s.background_file);
  EXPECT_EQ(p["background"]["colors"], first_gradient_colors());
  s.background_kind = "Mesh";
  p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  EXPECT_EQ(p["background"], (Json{{"kind", "Mesh"}, {"colors", {"#111111"}}, {"angle", 90.0}}));
  s.background_kind = "mesh";
  EXPECT_TRUE(build_render_plan(s, rec, std::nullopt, std::nullopt)["background"]["blobs"].empty());
  // The plan's other keys: 21 always written, nulls where a side file or setting is absent.
  EXPECT_EQ(p.size(), 21u);
  EXPECT_TRUE(p["output"].is_null() && p["systemSound"].is_null() && p["camera"].is_null() &&
              p["pointer"].is_null());
  EXPECT_NE(p.dump().find("\"padding\":0.1"), std::string::npos);
}

TEST_F(Recording, PlanPointerCameraAndCaptionCorrections) {
  auto s = base_edit();
  write(media() / "camera-filmed.txt", "x");
  write(media() / "clean.mp4", "x");
  auto p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  EXPECT_EQ(p["pointer"], (Json{{"size", 1.0}, {"smooth", false}}));
  EXPECT_EQ(p["clean"], (media() / "clean.mp4").string());
  s.camera = StudioCamera{"circle", 0.3, "top-left", true, 0.5, std::nullopt};
  write(media() / "camera.mp4", "x");
  p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  EXPECT_EQ(p["camera"]["x"], 0.5);
  EXPECT_TRUE(p["camera"]["y"].is_null());
  fs::remove(media() / "clean.mp4");
  EXPECT_TRUE(build_render_plan(s, rec, std::nullopt, std::nullopt)["camera"].is_null());

  write(media() / "words.json",
        R"({"version":2,"words":[[0,null,"teh"],[300,null,"cat"],[600,null,"sat"]]})");
  load_editor_recording(rec, std::nullopt);
  s.captions = StudioCaptions{1, "bottom", true, "box", std::nullopt, std::nullopt};
  s.corrections = {
      {0, "  teh ", " the "}, {0, "the", "a"}, {1, "dog", "bird"}, {2, "sat", "   "}, {3, "x", "y"}};
  p = build_render_plan(s, rec, std::nullopt, std::nullopt);
  const auto& words = p["captions"]["lines"][0]["words"];
  EXPECT_EQ(words[0]["text"], "a");  // the second correction compares with the first one's word
  EXPECT_EQ(words[1]["text"], "cat");
  EXPECT_EQ(words[2]["text"], "");
  EXPECT_TRUE(p["captions"]["color"].is_null());
  // The editor's own lines are untouched; another recording's words come from its own file.
  EXPECT_EQ(studio_state().recording.captions[0].words[0].text, "teh");
  std::string other = (dir.path() / "Other.mp4").string();
  write(other, "v");
  EXPECT_TRUE(build_render_plan(s, other, std::nullopt, std::nullopt)["captions"]["lines"].empty());
}

TEST_F(Recording, SavingAndVersions) {
  auto a = base_edit(), b = base_edit(), c = base_edit();
  b.padding = 0.2, c.padding = 0.3;
  ASSERT_TRUE(save_studio_edit(a));
  EXPECT_EQ(read_saved_edit(rec)->padding, 0.1);

  // No version waiting: null, and nothing changes.
  auto none = take_version();
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  auto wait_for = [&](const StudioExportSpec& v, const std::string& path) {
    auto& p = pending_version();
    std::lock_guard g(p.lock);
    p.path = path;
    p.edit = v;
  };
  wait_for(b, rec);
  auto taken = take_version();
  ASSERT_TRUE(taken && *taken);
  EXPECT_EQ((*taken)->style.padding, 0.2);
  EXPECT_TRUE((*taken)->has_earlier_edit);
  EXPECT_EQ(earlier_edit_files(rec),
            (std::vector<std::string>{(earlier_edits_dir(rec) / "000001.json").string()}));
  // The same saved edit again: the newest set-aside one equals it, so no second file.
  wait_for(c, rec);
  ASSERT_TRUE(take_version());
  EXPECT_EQ(earlier_edit_files(rec).size(), 1u);
  // A version for another recording stays waiting.
  wait_for(c, rec + "-other");
  EXPECT_FALSE(*take_version());
  EXPECT_TRUE(pending_version().edit);

  ASSERT_TRUE(save_studio_edit(b));
  wait_for(c, rec);
  ASSERT_TRUE(take_version());
  ASSERT_EQ(earlier_edit_files(rec).size(), 2u);
  EXPECT_EQ(read_studio_edit(earlier_edit_files(rec)[1])->padding, 0.2);

  auto back = back_to_earlier();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->style.padding, 0.2);
  EXPECT_TRUE((*back)->has_earlier_edit);
  EXPECT_EQ(read_saved_edit(rec)->padding, 0.2);
  write(earlier_edits_dir(rec) / "000003.json", "damaged");  // newest, and unreadable: deleted on the way
  back = back_to_earlier();
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->style.padding, 0.1);
  EXPECT_FALSE((*back)->has_earlier_edit);
  EXPECT_FALSE(fs::exists(earlier_edits_dir(rec)));
  EXPECT_FALSE(*back_to_earlier());
}

TEST_F(Recording, VersionFromAnExport) {
  VersionHooks hooks;
  std::string opened;
  hooks.open_recording_editor = [&](const std::string& p) -> Status {
    opened = p;
    return {};
  };
  std::string exported = (dir.path() / "Demo-styled-2.mp4").string();
  write(exported, "v");
  EXPECT_EQ(recording_edit_version(rec, exported, hooks).message(), "That export has no saved edit");
  ASSERT_TRUE(write_edit_file(exported + ".edit.json", base_edit()));
  EXPECT_TRUE(recording_edit_version(rec, exported, hooks));
  EXPECT_EQ(opened, rec);
  EXPECT_TRUE(pending_version().edit);
  EXPECT_EQ(recording_edit_version(rec, (dir.path() / "Demo-styled-.mp4").string(), hooks).message(),
            "That export did not come from that recording");
  EXPECT_EQ(recording_edit_version(rec, (dir.path() / "Demo-styled-ab.mp4").string(), hooks).message(),
            "That export did not come from that recording");
  hooks.open_recording_editor = [](const std::string&) -> Status {
    return make_error("That recording is gone");
  };
  EXPECT_EQ(recording_edit_version(rec, exported, hooks).message(), "That recording is gone");
  EXPECT_FALSE(pending_version().edit);
  EXPECT_TRUE(is_export_file("/a/x.GIF"));
  EXPECT_TRUE(is_export_file("/a/Demo-styled-3.mp4"));
  EXPECT_FALSE(is_export_file("/a/Demo.mp4"));
}

TEST_F(Recording, SideFilesMoveWithTheRecording) {
  write(rec + ".edit.json", "{}");
  write(media() / "words.json", "{}");
  const fs::path moved = dir.path() / "elsewhere" / "Demo.mp4";
  auto r = recording_side_files(rec, moved);
  EXPECT_FALSE(r.events);
  EXPECT_EQ(r.edit, moved.string() + ".edit.json");
  EXPECT_EQ(r.media, moved.string() + ".media");
  EXPECT_TRUE(fs::exists(moved.string() + ".media/words.json"));
  EXPECT_FALSE(fs::exists(rec + ".edit.json"));
  EXPECT_EQ(collect_path_text("plain/ok"), "plain/ok");
  EXPECT_EQ(collect_path_text("a\xff"
                              "b"),
            "a\xEF\xBF\xBD"
            "b");
}

TEST(TimeMap, CutsAndSpeeds) {
  auto map = build_time_map({{0, 10, 1}, {20, 30, 2}});
  const std::string text = "[0:05.0] kept\n[0:15.0] cut\n[0:24.0] faster\nplain line\n[1:60.0] odd\r\n";
  EXPECT_EQ(retime_transcript(text, map), "[0:05.0] kept\n[0:12.0] faster\nplain line\n[1:60.0] odd\n");
  EXPECT_EQ(build_time_map({{0, 10, 1}, {5, 15, 1}}), (std::vector<Stretch>{{0, 10, 1, 0}, {10, 15, 1, 10}}));
  auto fast = build_time_map({{0, 10, 4}, {10, 20, 1}});
  EXPECT_EQ(retime_transcript("[0:05.0] a\n[0:12.0] b\n", fast), "[0:04.5] b\n");
  EXPECT_EQ(build_time_map({}).size(), 1u);
  EXPECT_EQ(build_time_map({{0, 10, std::nan("")}})[0].speed, 1.0);
}

TEST(RenderLines, WhatTheReaderAccepts) {
  auto e = parse_render_event(R"( {"event":"done","path":"/x.mp4","seconds":2.5,"bytes":100,"extra":1} )");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path, "/x.mp4");
  EXPECT_EQ(e->bytes, 100u);
  EXPECT_EQ(parse_render_event(R"({"event":"progress"})")->fraction, 0.0);
  EXPECT_EQ(parse_render_event(R"(["progress",0.5])")->fraction, 0.5);
  EXPECT_EQ(parse_render_event(R"({"event":"error","message":null})")->message, std::nullopt);
  for (const char* bad : {"", "  ", "not json", R"({"event":"done","event":"error"})", R"({"event":null})",
                          R"({"event":"progress","fraction":null})", R"({"event":"done","bytes":-1})",
                          R"({"event":"done","bytes":1.5})", R"({"event":"done"} x)"})
    EXPECT_FALSE(parse_render_event(bad)) << bad;
  EXPECT_EQ(error_payload("Rendering stopped: DISK FULL"), "noRoom");
  EXPECT_EQ(error_payload("The codec failed"), "The codec failed");
}

TEST(ExportNames, FreeNamesAndOptions) {
  testing::TempDir dir("studio-names");
  EXPECT_EQ(export_name("/r/Demo.mp4", {}), "Demo-styled.mp4");
  EXPECT_EQ(export_name("/r/Demo.mp4", {"gif", {}}), "Demo-styled.gif");
  EXPECT_EQ(export_name("/r/Demo.mp4", {"GIF", {}}), "Demo-styled.mp4");
  EXPECT_EQ(export_name("/r/.hidden", {}), ".hidden-styled.mp4");
  fs::path wanted = dir.path() / "Demo-styled.mp4";
  EXPECT_EQ(first_free_path(wanted), wanted);
  write(wanted, "first");
  EXPECT_EQ(first_free_path(wanted), dir.path() / "Demo-styled-2.mp4");
  write(dir.path() / "new.mp4", "second");
  auto moved = move_to_free_name(dir.path() / "new.mp4", wanted);
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir.path() / "Demo-styled-2.mp4");
  std::ifstream first(wanted);
  std::string text;
  first >> text;
  EXPECT_EQ(text, "first");  // never replaced

  auto o = read_export_options(nullptr);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->format, "mp4");
  Json no_format = {{"size", 720}};
  EXPECT_FALSE(read_export_options(&no_format));
  Json arr = Json::array({"gif", nullptr});
  EXPECT_EQ(read_export_options(&arr)->format, "gif");
}

TEST(Backdrops, SizeStepsNamesAndOrder) {
  struct Case {
    std::uint32_t longest, rounded;
  };
  for (auto [in, out] : {Case{0, 512},
                         {1, 512},
                         {512, 512},
                         {513, 1024},
                         {700, 1024},
                         {1000, 1024},
                         {8192, 8192},
                         {8193, 8192},
                         {100000, 8192}})
    EXPECT_EQ(rounded_backdrop_size(in), out) << in;
  EXPECT_EQ(wallpaper_thumbnail_name("/p/Blue Hills.heic", 1234567), "Blue-Hills-1234567.jpg");
  EXPECT_EQ(wallpaper_thumbnail_name("/p/Été.jpg", 10), "Été-10.jpg");
  EXPECT_EQ(wallpaper_thumbnail_name("/p/.x", 5), "-x-5.jpg");
  std::vector<fs::path> names = {"/p/b.jpg", "/p/A.jpg", "/p/ab.jpg"};
  std::stable_sort(names.begin(), names.end(), wallpaper_name_order);
  EXPECT_EQ(names, (std::vector<fs::path>{"/p/A.jpg", "/p/ab.jpg", "/p/b.jpg"}));
  EXPECT_EQ(picture_ending("/p/.gif"), "");
  EXPECT_EQ(picture_ending("/p/x.JPG"), "jpg");
  EXPECT_EQ(siphash13("/p/a.jpg"), siphash13("/p/a.jpg"));
  EXPECT_NE(siphash13("/p/a.jpg"), siphash13("/p/b.jpg"));
}

TEST(Backdrops, ThumbnailsAndSizedCopiesAreMadeOnceAndReused) {
  testing::TempDir dir("studio-pictures");
  const fs::path pictures = dir.path() / "backgrounds", pic = pictures / "Blue Hills.png";
  fs::create_directories(pictures / "more");
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 600, 300);
  gdk_pixbuf_fill(pb, 0x3060c0ff);
  ASSERT_TRUE(gdk_pixbuf_save(pb, pic.c_str(), "png", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(pb, (pictures / "more" / "a-Thumbnail.png").c_str(), "png", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(pb, (pictures / "more" / "aurora.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  auto listed = list_wallpapers({pictures}, std::nullopt, dir.path() / "cache");
  ASSERT_EQ(listed.size(), 2u);  // the subfolder's "Thumbnail" copy is not offered
  EXPECT_EQ(listed[0].name, "aurora");
  EXPECT_EQ(listed[1].name, "Blue Hills");
  GdkPixbuf* thumb = gdk_pixbuf_new_from_file(listed[1].thumb.c_str(), nullptr);
  ASSERT_TRUE(thumb);
  EXPECT_EQ(gdk_pixbuf_get_width(thumb), 240);
  g_object_unref(thumb);
  // The current desktop picture comes first, once.
  listed = list_wallpapers({pictures}, pic, dir.path() / "cache");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0].path, pic.string());

  auto a = sized_backdrop(pic, dir.path() / "backdrops", 700);
  ASSERT_TRUE(a) << a.message();
  auto b = sized_backdrop(pic, dir.path() / "backdrops", 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(*a, *b);  // both round to 1024
  GdkPixbuf* copy = gdk_pixbuf_new_from_file(a->c_str(), nullptr);
  ASSERT_TRUE(copy);
  EXPECT_EQ(gdk_pixbuf_get_width(copy), 1024);
  g_object_unref(copy);
  EXPECT_EQ(fs::path(*a).filename().string().rfind("Blue-Hills-", 0), 0u);
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path() / "backdrops")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no part file stays
}

TEST(Backdrops, OnlyPictureFilesAreCopied) {
  testing::TempDir dir("studio-backdrop");
  write(dir.path() / "secret.txt", "password");
  write(dir.path() / "fake.png", "not a png at all");
  for (const char* name : {"secret.txt", "fake.png", "missing.jpg"}) {
    auto r = sized_backdrop(dir.path() / name, dir.path() / "cache", 700);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.message(), "No picture to draw at " + (dir.path() / name).string());
  }
  EXPECT_FALSE(sized_backdrop(dir.path(), dir.path() / "cache", 700));
}

// A small JPEG whose frame header is made to say `w` x `h`: what a planted picture that lies looks like.
std::string jpeg_saying(int w, int h) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 16, 16);
  gdk_pixbuf_fill(pb, 0x808080ff);
  gchar* buffer = nullptr;
  gsize size = 0;
  EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pb, &buffer, &size, "jpeg", nullptr, nullptr));
  g_object_unref(pb);
  std::string bytes(buffer, size);
  g_free(buffer);
  const auto sof = bytes.find("\xFF\xC0");
  EXPECT_NE(sof, std::string::npos);
  bytes[sof + 5] = char(h >> 8), bytes[sof + 6] = char(h & 255);
  bytes[sof + 7] = char(w >> 8), bytes[sof + 8] = char(w & 255);
  return bytes;
}

// A header that promises billions of pixels is refused from the header, before any is allocated
// (it took 12.8 GB and 20 s when decoded whole), both as a backdrop and in the desktop's folder;
// a FIFO named like a picture is passed over instead of holding the listing.
TEST(Backdrops, PicturesWhoseHeaderLiesOrThatAreNoFilesAreRefused) {
  testing::TempDir dir("studio-lies");
  const fs::path pictures = dir.path() / "backgrounds";
  fs::create_directories(pictures);
  write(pictures / "huge.jpg", jpeg_saying(65000, 65000));
  write(pictures / "wide.jpg", jpeg_saying(20000, 20000));
  write(pictures / "fine.jpg", jpeg_saying(16, 16));
  ASSERT_EQ(::mkfifo((pictures / "pipe.jpg").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", pictures / "zero.jpg");
  for (const char* name : {"huge.jpg", "wide.jpg", "pipe.jpg", "zero.jpg"}) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(sized_backdrop(pictures / name, dir.path() / "backdrops", 700));
  }
  auto listed = list_wallpapers({pictures}, std::nullopt, dir.path() / "cache");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].name, "fine");
}

std::string hex(const std::string& text) {
  std::string out;
  char b[3];
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

TEST(Backdrops, PagesAreServedOnlyTheCopiesInTheCache) {
  testing::TempDir dir("studio-served");
  const fs::path cache = dir.path() / "cache";
  write(cache / "backdrops" / "Hills-1f-20-3-512.jpg", "jpeg");
  write(cache / "wallpapers" / "Hills-20.jpg", "jpeg");
  write(cache / "backdrops" / "Hills.png", "png");
  write(cache / "other" / "a.jpg", "jpeg");
  write(dir.path() / "secret.jpg", "jpeg");
  fs::create_symlink(dir.path() / "secret.jpg", cache / "backdrops" / "link.jpg");
  fs::create_directories(cache / "backdrops" / "folder.jpg");
  for (const fs::path& served :
       {cache / "backdrops" / "Hills-1f-20-3-512.jpg", cache / "wallpapers" / "Hills-20.jpg"}) {
    auto r = backdrop_page_file(hex(served.string()), cache);
    ASSERT_TRUE(r) << served;
    EXPECT_EQ(*r, served);
  }
  const std::string refused[] = {
      hex((cache / "backdrops" / "Hills.png").string()),  // not one of the JPEG copies
      hex((cache / "other" / "a.jpg").string()),          // another folder of the cache
      hex((dir.path() / "secret.jpg").string()),          // outside the cache
      hex((cache / "backdrops" / ".." / ".." / "secret.jpg").string()),
      hex((cache / "backdrops" / "link.jpg").string()),    // a link out of the folder
      hex((cache / "backdrops" / "folder.jpg").string()),  // not a file
      hex((cache / "backdrops" / "missing.jpg").string()),
      hex((cache / "backdrops" / "Hills-1f-20-3-512.jpg").string()).substr(1),  // odd length
      "zz",
      "",
      hex((cache / "backdrops" / "Hills-1f-20-3-512.jpg").string() + std::string(1, '\0')),
  };
  for (const auto& rest : refused) {
    auto r = backdrop_page_file(rest, cache);
    ASSERT_FALSE(r) << rest;
    EXPECT_EQ(r.message(), "No such picture");
  }
}

}  // namespace
}  // namespace pravik::studio
