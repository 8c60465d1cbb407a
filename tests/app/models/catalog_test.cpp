// The catalogue reader's rules and the shipped resource itself.
#include "app/models/catalog.h"

#include <gtest/gtest.h>

#include <set>

namespace pravik::models {
namespace {

const char* kModel = R"({"id":"o/m","name":"M","description":"d","languages":["en"],
  "capabilities":{"streaming":true,"translate":false,"lang_detect":false,"timestamps":"word"},
  "files":[{"filename":"m-Q4.gguf","quant":"Q4","size_bytes":10},{"filename":"m-Q8.gguf","quant":"Q8","size_bytes":20,"sha256":null}],
  "default_quant":"Q9","speed_score":null,"extra":1})";

TEST(Catalog, ShippedResourceParsesAndNamesItsModels) {
  auto c = parse_catalog(embedded_catalog_text());
  ASSERT_TRUE(c) << c.message();
  EXPECT_EQ(c->models.size(), 69u);
  std::set<std::string> ids;
  for (const auto& m : c->models) {
    EXPECT_EQ(m.id.rfind("vakro-computer/", 0), 0u);
    EXPECT_FALSE(m.files.empty()) << m.id;
    EXPECT_TRUE(ids.insert(m.id).second) << m.id;
  }
  const auto& view = *embedded_catalog();
  EXPECT_EQ(view.entries.front().id,
            "vakro-computer/parakeet-unified-en-0.6b-gguf/parakeet-unified-en-0.6b-Q8_0.gguf");
  EXPECT_EQ(view.rank_of(view.entries.front().id), 1u);
  // The model with a bundle folder lists each quant twice; its default is the top-level file.
  auto [m, f] = view.find_file(
      "vakro-computer/multitalker-parakeet-streaming-0.6b-v1-gguf/bundle/"
      "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
  ASSERT_TRUE(f);
  EXPECT_TRUE(view.is_non_default_quant(m->id, f->filename));
  EXPECT_EQ(default_file(m->files, m->default_quant)->filename,
            "multitalker-parakeet-streaming-0.6b-v1-Q8_0.gguf");
}

TEST(Catalog, SeedsUseDefaultsForMissingValues) {
  auto c = parse_catalog(std::string(R"({"models":[)") + kModel + "]}");
  ASSERT_TRUE(c) << c.message();
  auto e = make_entries(*c);
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].revision, "main");
  EXPECT_EQ(e[0].id, "o/m/m-Q4.gguf");  // default_quant names no file: the first file
  EXPECT_EQ(e[0].speed_score, 0.0f);
  EXPECT_FALSE(e[0].recommended);
  EXPECT_FALSE(e[0].recommended_rank);
  EXPECT_FALSE(e[0].files[1].sha256);
}

TEST(Catalog, InvalidResourcesAreRefused) {
  std::string m = kModel;
  auto without = [&](const std::string& part) {
    std::string s = m;
    auto at = s.find(part);
    s.erase(at, part.size());
    return std::string(R"({"models":[)") + s + "]}";
  };
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"no capabilities",
       without(
           R"("capabilities":{"streaming":true,"translate":false,"lang_detect":false,"timestamps":"word"},)")},
      {"file without size", without(R"(,"size_bytes":10)")},
      {"duplicate key", R"({"models":[],"models":[]})"},
      {"trailing text", R"({"models":[]} x)"},
      {"no models", R"({"mirrors":[]})"},
      {"negative size", std::string(R"({"models":[)") +
                            std::string(kModel).replace(std::string(kModel).find("10"), 2, "-1") + "]}"},
  };
  for (const auto& [what, text] : cases) EXPECT_FALSE(parse_catalog(text)) << what;
}

}  // namespace
}  // namespace pravik::models
