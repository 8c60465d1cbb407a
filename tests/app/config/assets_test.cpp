// Serving pages from an asset table: lookups through the perfect hash, the fallbacks for routes and
// folders, and content types. The compiled table's own script hashes are checked in
// compiled_assets_test.cpp, which needs the built pages.
#include "app/config/assets.h"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <map>

using namespace pravik::config;

namespace {

// A table built the way the generator builds one: brotli values, one displacement per bucket.
struct BuiltTable {
  std::vector<std::string> keys;
  std::vector<std::vector<unsigned char>> data;
  std::vector<AssetEntry> entries;
  std::vector<std::uint32_t> disp;
  std::vector<const char*> hashes;
  AssetTableData table{};

  explicit BuiltTable(const std::map<std::string, std::string>& files) {
    for (const auto& [k, v] : files) {
      keys.push_back(k);
      std::size_t n = BrotliEncoderMaxCompressedSize(v.size()) + 16;
      std::vector<unsigned char> out(n);
      EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, v.size(),
                                        reinterpret_cast<const std::uint8_t*>(v.data()), &n, out.data()));
      out.resize(n);
      data.push_back(std::move(out));
    }
    const std::size_t n = keys.size();
    const std::size_t nb = std::max<std::size_t>(1, n / 2);
    disp.assign(nb, 0);
    std::vector<int> slot(n, -1);
    std::vector<std::vector<std::size_t>> buckets(nb);
    for (std::size_t i = 0; i < n; ++i) buckets[asset_key_hash(keys[i], 0) % nb].push_back(i);
    for (std::size_t b = 0; b < nb; ++b) {
      if (buckets[b].empty()) continue;
      for (std::uint32_t d = 1;; ++d) {
        std::vector<std::size_t> s;
        bool ok = true;
        for (std::size_t i : buckets[b]) {
          std::size_t x = asset_key_hash(keys[i], d) % n;
          if (slot[x] != -1 || std::find(s.begin(), s.end(), x) != s.end()) {
            ok = false;
            break;
          }
          s.push_back(x);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < s.size(); ++k) slot[s[k]] = int(buckets[b][k]);
        disp[b] = d;
        break;
      }
    }
    for (std::size_t s = 0; s < n; ++s) {
      std::size_t i = std::size_t(slot[s]);
      entries.push_back(AssetEntry{keys[i].c_str(), keys[i].size(), data[i].data(), data[i].size()});
    }
    hashes.push_back("'sha256-abc'");
    table = AssetTableData{entries.data(), n, disp.data(), nb, hashes.data(), hashes.size()};
  }
};

std::string text(const std::vector<unsigned char>& b) {
  return std::string(b.begin(), b.end());
}

}  // namespace

TEST(AssetServing, FindsFilesAndFallsBackToTheMainPage) {
  const std::string font("wOF2\0\1\2\3", 8);
  BuiltTable built({{"/index.html", "<main>"},
                    {"/src/brindlewave/clipboard/index.html", "<clipboard>"},
                    {"/src/overlay/index.html", "<overlay>"},
                    {"/assets/main-1a2b3c4d.js", "console.log(1)"},
                    {"/assets/main-1a2b3c4d.css", "body{}"},
                    {"/assets/a b.png", "\x89PNG...."},
                    {"/assets/inter-latin.woff2", font}});
  AssetTable table(built.table);
  struct Case {
    const char* path;
    const char* key;
    const char* mime;
  };
  const Case cases[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/settings", "/index.html", "text/html"},
      {"/settings/general?tab=1", "/index.html", "text/html"},
      {"/src/brindlewave/clipboard/", "/src/brindlewave/clipboard/index.html", "text/html"},
      {"/src/overlay", "/src/overlay/index.html", "text/html"},
      {"/assets/main-1a2b3c4d.js", "/assets/main-1a2b3c4d.js", "text/javascript"},
      {"/assets/main-1a2b3c4d.css", "/assets/main-1a2b3c4d.css", "text/css"},
      {"/assets/a%20b.png", "/assets/a b.png", "image/png"},
      {"/assets/inter-latin.woff2", "/assets/inter-latin.woff2", "application/font-woff"},
      {"/../../etc/passwd", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto served = serve_asset(table, c.path);
    ASSERT_TRUE(served.ok()) << served.message();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->mime, c.mime);
    EXPECT_EQ(served->content_security_policy.empty(), std::string(c.mime) != "text/html");
  }
  EXPECT_EQ(text(*table.get("assets/inter-latin.woff2")), font);
  EXPECT_EQ(text(*table.get("/src/overlay/index.html")), "<overlay>");
  EXPECT_FALSE(table.get("/INDEX.html").has_value());
  EXPECT_FALSE(table.get("/index.htm").has_value());
  EXPECT_NE(serve_asset(table, "/").value().content_security_policy.find("'sha256-abc'"), std::string::npos);
}

TEST(AssetServing, ReportsMissingFilesWhenThereIsNoMainPage) {
  BuiltTable built(std::map<std::string, std::string>{{"/other.html", "x"}});
  AssetTable table(built.table);
  auto served = serve_asset(table, "/nothing/here");
  ASSERT_FALSE(served.ok());
  EXPECT_EQ(served.message(), "asset not found: nothing/here");
  BuiltTable empty(std::map<std::string, std::string>{});
  AssetTable none(empty.table);
  EXPECT_FALSE(none.find("/index.html"));
  EXPECT_EQ(serve_asset(none, "/").message(), "asset not found: index.html");
}
