// The asset table compiled into the program from the page build: every entry is found through the
// perfect hash, and each script's SHA-256 is among the hashes the pages' content security policy
// allows. A program of its own, since a tree built without the pages has no table to check.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app/config/assets.h"
#include "support/ci_skip.h"

using namespace pravik::config;

namespace {

std::string sha256_base64(const std::vector<unsigned char>& in) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, int(len));
  return std::string(reinterpret_cast<char*>(b64), std::size_t(n));
}

}  // namespace

TEST(CompiledAssets, ScriptHashesMatchTheServedScripts) {
  const AssetTable& table = AssetTable::compiled();
  if (!table.find("/index.html")) PRAVIK_SKIP_UNLESS_CI("the pages were not built into this program");
  auto hashes = table.script_hashes();
  std::size_t scripts = 0;
  for (const AssetEntry& e : table) {
    std::string key(e.key, e.key_len);
    EXPECT_EQ(table.find(key), &e) << key;
    if (!key.ends_with(".js")) continue;
    ++scripts;
    auto bytes = table.get(key);
    ASSERT_TRUE(bytes);
    std::string want = "'sha256-" + sha256_base64(*bytes) + "'";
    EXPECT_EQ(want.size(), 53u);
    EXPECT_NE(std::find(hashes.begin(), hashes.end(), want), hashes.end()) << key;
  }
  EXPECT_EQ(scripts, hashes.size());
  EXPECT_GT(scripts, 0u);
  std::string csp = content_security_policy(table);
  for (const auto& h : hashes) EXPECT_NE(csp.find(h), std::string::npos);
  EXPECT_NE(csp.find("object-src 'none'"), std::string::npos);
}
