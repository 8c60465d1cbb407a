// The chooser's icon files: made once per application, shared by ids with the same safe name,
// made again when deleted, and what cannot be had is left out.
#include "app/recording/app_icons.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace pravik::recording {
namespace {

namespace fs = std::filesystem;

TEST(AppIcons, MadeOnceAnsweredFromTheFolderAfterwards) {
  std::string pattern = (fs::temp_directory_path() / "icons-test-XXXXXX").string();
  ASSERT_TRUE(::mkdtemp(pattern.data()));
  fs::path data = pattern;
  std::vector<std::string> made;
  IconMaker maker = [&](const std::string& id, const fs::path& out) {
    if (id == "org.missing") return false;
    made.push_back(id);
    std::ofstream(out) << "png";
    return true;
  };
  auto icons =
      collect_app_icons({"org.files", "", "org.files", "org.missing", "my app", "my_app"}, data, maker);
  ASSERT_EQ(icons.size(), 3u);
  EXPECT_EQ(icons["org.files"], data / "app-icons" / "org.files.png");
  EXPECT_EQ(icons["my app"], icons["my_app"]) << "one file for one safe name";
  EXPECT_EQ(icons["my app"], data / "app-icons" / "my_app.png");
  EXPECT_EQ(made, (std::vector<std::string>{"org.files", "my app"}));
  EXPECT_FALSE(icons.count("org.missing"));
  made.clear();
  fs::remove(data / "app-icons" / "org.files.png");
  icons = collect_app_icons({"org.files", "my app"}, data, maker);
  EXPECT_EQ(made, (std::vector<std::string>{"org.files"})) << "a deleted file is made again, the other kept";
  EXPECT_TRUE(collect_app_icons({}, data, maker).empty());
  EXPECT_TRUE(collect_app_icons({"org.files"}, std::nullopt, maker).empty());
  // A folder that cannot be made: nothing more is collected.
  fs::remove_all(data / "app-icons");
  std::ofstream(data / "app-icons") << "in the way";
  EXPECT_TRUE(collect_app_icons({"org.files"}, data, maker).empty());
  fs::remove_all(data);
}

}  // namespace
}  // namespace pravik::recording
