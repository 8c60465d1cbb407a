// The edit records: what a page's edit or a saved file must hold, the defaults of what it may leave
// out, the words of the errors, and the written form (key order, layout, number format).
#include "app/studio/edit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace pravik::studio {
namespace {

Json required_nine() {
  return Json::parse(R"({"background_kind":"gradient","background_colors":["#355c7d","#6c5b7b"],
    "background_angle":160,"padding":12,"corner_radius":10.5,"shadow":0.5,"follow":true,"ripples":false,
    "zooms":[]})");
}

std::string error_of(const Json& j) {
  auto s = read_studio_export_spec(j);
  return s ? std::string("<accepted>") : s.message();
}

TEST(EditRecords, TheNineRequiredKeysAloneReadWithEveryDefault) {
  auto s = read_studio_export_spec(required_nine());
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(s->padding, 12.0);  // a whole number reads as a double
  EXPECT_TRUE(s->clips.empty() && s->areas.empty() && s->texts.empty() && s->corrections.empty() &&
              s->struck.empty());
  EXPECT_FALSE(s->pointer || s->sound || s->captions || s->shape || s->keys || s->camera ||
               s->background_file || s->background_blobs);

  // The same nine values as an array in declared order read alike; eight are too few.
  Json arr =
      Json::array({"gradient", {"#355c7d", "#6c5b7b"}, 160, 12, 10.5, 0.5, true, false, Json::array()});
  auto a = read_studio_export_spec(arr);
  ASSERT_TRUE(a) << a.message();
  EXPECT_TRUE(*a == *s);
  arr.erase(arr.size() - 1);
  EXPECT_NE(error_of(arr).find("struct StudioExportSpec with 22 elements"), std::string::npos)
      << error_of(arr);
}

TEST(EditRecords, NestedDefaultsAndOptionalValues) {
  Json j = required_nine();
  j["clips"] = Json::parse(R"([{"start":1,"end":4},[1,4]])");
  j["areas"] = Json::parse(R"([{"kind":"blur","x":1,"y":2,"width":3,"height":4,"amount":100}])");
  j["texts"] = Json::parse(R"([{"kind":"title","text":"Hi","x":0.5,"y":0.1}])");
  j["captions"] = Json::parse(R"({"size":1,"position":"bottom","highlight":true,"color":null})");
  j["camera"] = Json::parse(R"({"shape":"circle","size":0.26,"corner":"top-left","mirror":false,"x":0.4})");
  j["zooms"] = Json::parse(R"([{"start":1,"end":2,"level":2,"x":0,"y":0,"follow":null},
                               {"start":0,"end":1,"level":2,"x":0,"y":0,"follow":false}])");
  j["pointer"] = nullptr;
  j["some_later_setting"] = {{"anything", 1}};
  auto s = read_studio_export_spec(j);
  ASSERT_TRUE(s) << s.message();
  EXPECT_EQ(s->clips[0], (StudioClip{1, 4, 1.0}));
  EXPECT_EQ(s->clips[1], s->clips[0]);
  EXPECT_EQ(s->areas[0].amount, 100.0);  // nothing is clamped
  EXPECT_EQ(s->areas[0].darkness, 0.5);
  EXPECT_FALSE(s->areas[0].start);
  EXPECT_EQ(s->texts[0].look, "tag");
  EXPECT_EQ(s->texts[0].size, 1.0);
  EXPECT_EQ(s->captions->look, "box");
  EXPECT_FALSE(s->captions->color);
  EXPECT_EQ(s->camera->x, 0.4);
  EXPECT_FALSE(s->camera->y);
  EXPECT_FALSE(s->zooms[0].follow);
  EXPECT_EQ(s->zooms[1].follow, false);
  EXPECT_EQ(s->zooms[1].start, 0.0);  // lists keep their order
  EXPECT_FALSE(s->pointer);
}

TEST(EditRecords, RefusalsNameTheFault) {
  struct Case {
    const char* what;
    std::function<void(Json&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"no zooms", [](Json& j) { j.erase("zooms"); }, "missing field `zooms`"},
      {"the earlier missing key first", [](Json& j) { j.erase("zooms"), j.erase("follow"); },
       "missing field `follow`"},
      {"padding as text", [](Json& j) { j["padding"] = "12"; }, "invalid type: string \"12\", expected f64"},
      {"follow as a number", [](Json& j) { j["follow"] = 1; }, "expected a boolean"},
      {"clips null", [](Json& j) { j["clips"] = nullptr; }, "invalid type: null"},
      {"zooms null", [](Json& j) { j["zooms"] = nullptr; }, "invalid type: null"},
      {"look null",
       [](Json& j) { j["texts"] = Json::parse(R"([{"kind":"t","text":"a","x":0,"y":0,"look":null}])"); },
       "invalid type: null"},
      {"index 1.5", [](Json& j) { j["corrections"] = Json::parse(R"([{"index":1.5,"from":"a","to":"b"}])"); },
       "expected u64"},
      {"index 2.0", [](Json& j) { j["corrections"] = Json::parse(R"([{"index":2.0,"from":"a","to":"b"}])"); },
       "expected u64"},
      {"index -1", [](Json& j) { j["corrections"] = Json::parse(R"([{"index":-1,"from":"a","to":"b"}])"); },
       "expected u64"},
      {"struck of three", [](Json& j) { j["struck"] = Json::parse("[[1,2,3]]"); },
       "invalid length 3, expected an array of length 2"},
      {"struck as object", [](Json& j) { j["struck"] = Json::parse(R"([{"start":1,"end":2}])"); },
       "expected an array of length 2"},
      {"clip of one", [](Json& j) { j["clips"] = Json::parse("[[1]]"); },
       "invalid length 1, expected struct StudioClip with 3 elements"},
      {"clip of four", [](Json& j) { j["clips"] = Json::parse("[[1,2,3,4]]"); }, "invalid length 4"},
      {"keys as text", [](Json& j) { j["keys"] = "big"; }, "expected struct StudioKeys"},
      {"zoom as number", [](Json& j) { j["zooms"] = Json::parse("[3]"); }, "expected struct ZoomSpec"},
      {"not a record", [](Json& j) { j = 5; }, "expected struct StudioExportSpec"},
  };
  for (const auto& c : cases) {
    Json j = required_nine();
    c.change(j);
    EXPECT_NE(error_of(j).find(c.expected), std::string::npos) << c.what << ": " << error_of(j);
  }
  auto d = decode_studio_edit(Json::object(), "video_studio_save");
  ASSERT_FALSE(d);
  EXPECT_NE(d.message().find("`spec`"), std::string::npos);
  EXPECT_NE(d.message().find("video_studio_save"), std::string::npos);
  EXPECT_NE(d.message().find("background_kind"), std::string::npos);
}

std::string file_with_style(const std::string& style_text, const std::string& extra = "") {
  return R"({"version":1,"style":)" + style_text + extra + "}";
}

TEST(EditFile, ReadingASavedFile) {
  const std::string style = required_nine().dump();
  struct Case {
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {file_with_style(style), true},
      {file_with_style(style) + " \n\t", true},
      {file_with_style(style) + "x", false},
      {R"({"version":1})", false},
      {R"({"version":7,"style":)" + style + "}", true},
      {R"({"version":4294967295,"style":)" + style + "}", true},
      {R"({"version":4294967296,"style":)" + style + "}", false},
      {R"({"version":-1,"style":)" + style + "}", false},
      {R"({"version":1.5,"style":)" + style + "}", false},
      {R"({"version":1,"version":1,"style":)" + style + "}", false},
      {file_with_style(style, R"(,"unknown":[1,{"a":2}])"), true},
      {"[1," + style + "]", true},
      {"[1]", false},
      {"[1," + style + ",2]", false},
      {R"({"version":1,"style":{"background_kind":"a","background_kind":"b"}})", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(read_project_text(c.text).has_value(), c.reads) << c.text;

  // A repeated key inside a nested record is refused too.
  Json j = required_nine();
  std::string text = j.dump();
  text.replace(text.find(R"("zooms":[])"), 10,
               R"("zooms":[{"start":1,"start":2,"end":3,"level":2,"x":0,"y":0}])");
  EXPECT_FALSE(read_project_text(file_with_style(text)));
}

TEST(EditFile, NumbersAreShortestWithAFraction) {
  struct Case {
    double v;
    const char* text;
  };
  const Case cases[] = {{2, "2.0"},
                        {160, "160.0"},
                        {0.26, "0.26"},
                        {1e-7, "1e-7"},
                        {6.4 - 0.3, "6.1000000000000005"},
                        {-0.0, "-0.0"},
                        {1e22, "1e22"},
                        {std::numeric_limits<double>::infinity(), "null"},
                        {std::nan(""), "null"}};
  for (const auto& c : cases) EXPECT_EQ(format_number(c.v), c.text);
}

TEST(EditFile, WrittenLayoutAndRoundTrip) {
  auto s = read_studio_export_spec(required_nine());
  ASSERT_TRUE(s);
  s->zooms.push_back({1, 2, 2, 3, 4, std::nullopt});
  s->texts.push_back({"title", "Hi", "tag", std::nullopt, 5.0, 0.5, 0.1, 1.0});
  s->camera = StudioCamera{"circle", 0.26, "bottom-right", false, std::nullopt, std::nullopt};
  s->struck = {{1.5, std::numeric_limits<double>::infinity()}};
  s->corrections = {{3, "teh", "the \"x\""}};
  const std::string text = edit_file_text(*s);
  EXPECT_EQ(text.rfind("{\n  \"version\": 1,\n  \"style\": {\n    \"background_kind\": \"gradient\",\n", 0),
            0u)
      << text;
  EXPECT_NE(text.back(), '\n');
  EXPECT_NE(text.find("\"clips\": [],"), std::string::npos);
  EXPECT_NE(text.find("\"captions\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"x\": null"), std::string::npos);  // the camera's place is always written
  EXPECT_NE(text.find("\"padding\": 12.0,"), std::string::npos);
  EXPECT_NE(text.find("\"index\": 3,"), std::string::npos);
  EXPECT_NE(text.find("1.5,\n        null\n"), std::string::npos) << text;  // the infinite end
  // The zoom has no follow key, the text no start key.
  auto zoom_at = text.find("\"zooms\": [");
  EXPECT_EQ(text.find("follow", zoom_at), std::string::npos);
  EXPECT_EQ(text.find("\"start\"", text.find("\"texts\": [")), std::string::npos);

  s->struck = {{1.5, 2.25}};
  auto back = read_project_text(edit_file_text(*s));
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->style == *s);
  const std::string compact = write_json(spec_json(*s), false);
  EXPECT_EQ(compact.find('\n'), std::string::npos);
  EXPECT_EQ(compact.find(": "), std::string::npos);
  EXPECT_EQ(compact.rfind("{\"background_kind\":\"gradient\",\"background_colors\":[", 0), 0u);
}

TEST(EditFile, SavingReplacesTheFileAndLeavesNoPart) {
  testing::TempDir dir("studio-edit");
  auto target = dir.path() / "a.mp4.edit.json";
  auto s = read_studio_export_spec(required_nine());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_edit_file(target, *s));
  s->padding = 30;
  ASSERT_TRUE(write_edit_file(target, *s));
  EXPECT_EQ(read_studio_edit(target)->padding, 30.0);
  EXPECT_FALSE(std::filesystem::exists(target.string() + ".part"));
  EXPECT_EQ(read_saved_edit(dir.path() / "a.mp4")->padding, 30.0);
  EXPECT_FALSE(read_saved_edit(dir.path() / "a"));  // the name is appended, never put in place of ".mp4"

  // A folder where the file should go: the writer's error, and the old content stays.
  auto blocked = dir.path() / "b.edit.json";
  std::filesystem::create_directories(blocked / "x");
  EXPECT_FALSE(write_edit_file(blocked, *s));
}

// A full disk: the save fails with the disk's reason, the edit saved before stays whole and
// readable, and no partial file is left beside it.
TEST(EditFile, AFullDiskKeepsTheEditBefore) {
  testing::SmallDisk disk("256k");
  PRAVIK_NEED_SMALL_DISK(disk);
  auto target = disk.path() / "a.mp4.edit.json";
  auto s = read_studio_export_spec(required_nine());
  ASSERT_TRUE(s);
  ASSERT_TRUE(write_edit_file(target, *s));
  disk.fill();
  s->padding = 30;
  auto st = write_edit_file(target, *s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.message().find("No space left on device"), std::string::npos) << st.message();
  ASSERT_TRUE(read_studio_edit(target));
  EXPECT_NE(read_studio_edit(target)->padding, 30.0);
  EXPECT_EQ(testing::leftovers(disk.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace pravik::studio
