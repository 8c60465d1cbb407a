// The update service: minisign keys and signatures in both algorithms, the feed, the check and the
// download against a local feed server, and the folder swap with what a failed install leaves.
#include "shell/services/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "shell/services/updater/feed.h"
#include "shell/services/updater/minisign.h"
#include "support/temp_dir.h"
#include "update_fixtures.h"

namespace fs = std::filesystem;
using namespace pravik;
using namespace pravik::shell::updater;
using pravik::testing::TestKey;

namespace {

std::string comment_for(const std::string& version, const std::string& notes = "") {
  std::string c = "timestamp:1700000000\tfile:pravik.tar.gz version:" + version;
  if (!notes.empty()) {
    unsigned char d[32];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(notes.data()), notes.size());
    char hex[65];
    sodium_bin2hex(hex, sizeof hex, d, 32);
    c += " notes-sha256:" + std::string(hex);
  }
  return c;
}

}  // namespace

TEST(Minisign, KeyIsReadInEveryFormTheConfigurationMayHold) {
  TestKey k;
  for (const std::string& text :
       {k.key_file(), k.key_line(), k.config_text(), "  " + k.config_text() + "\n"}) {
    auto key = parse_public_key(text);
    ASSERT_TRUE(key) << key.message();
    EXPECT_EQ(0, std::memcmp(key->key.data(), k.pk, 32));
    EXPECT_EQ(0, std::memcmp(key->key_id.data(), k.id, 8));
  }
  for (const std::string& bad : {std::string(), std::string("untrusted comment: x\n"), std::string("RWQ="),
                                 std::string("untrusted comment: x\nnot-base64!\n")})
    EXPECT_FALSE(parse_public_key(bad)) << bad;
}

TEST(Minisign, BothAlgorithmsVerifyAndAnyChangeIsRefused) {
  TestKey k, other;
  auto key = *parse_public_key(k.key_file());
  const std::string data = "the program folder";
  for (bool prehashed : {false, true}) {
    const std::string file = k.sign(data, "version:1.2.0", prehashed);
    auto sig = parse_signature(file);
    ASSERT_TRUE(sig) << sig.message();
    EXPECT_EQ(sig->prehashed, prehashed);
    auto ok = verify(key, *sig, data);
    ASSERT_TRUE(ok) << ok.message();
    EXPECT_EQ(*ok, "version:1.2.0");
    // The base64 of the file, as feeds carry it, is the same signature.
    EXPECT_TRUE(verify(key, *parse_signature(pravik::testing::b64(file.data(), file.size())), data));

    EXPECT_FALSE(verify(key, *sig, data + "!")) << "changed data";
    EXPECT_FALSE(verify(key, *sig, data.substr(1))) << "truncated data";
    Signature edited = *sig;
    edited.trusted_comment = "version:9.9.9";
    EXPECT_FALSE(verify(key, edited, data)) << "changed trusted comment";
    EXPECT_FALSE(verify(*parse_public_key(other.key_file()), *sig, data)) << "other key id";
    PublicKey same_id = *parse_public_key(other.key_file());
    same_id.key_id = key.key_id;
    EXPECT_FALSE(verify(same_id, *sig, data)) << "other key, same id";
  }
}

TEST(Minisign, MalformedSignatureFilesAreRefused) {
  TestKey k;
  const std::string good = k.sign("x", "c");
  const std::vector<std::string> bad = {
      "",
      "untrusted comment: a\n",
      good.substr(0, good.size() / 2),
      "untrusted comment: a\nRWQ=\ntrusted comment: c\nRWQ=\n",
      good.substr(0, good.find("trusted comment:", 10)) + "comment: c\n" +
          good.substr(good.rfind('\n', good.size() - 2) + 1),
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_signature(b)) << b;
  std::string unknown = good;
  // "Ex" is no algorithm of the format.
  auto line_start = unknown.find('\n') + 1;
  auto raw = *base64_decode(unknown.substr(line_start, unknown.find('\n', line_start) - line_start));
  raw[1] = 'x';
  unknown = "untrusted comment: a\n" + pravik::testing::b64(raw.data(), raw.size()) +
            good.substr(good.find("\ntrusted"));
  EXPECT_FALSE(parse_signature(unknown));
}

TEST(Feed, EntriesAndVersionOrder) {
  auto e = parse_feed(R"({"version":"v1.2.0","notes":"Faster.","picture":"https://x/p.png",
      "platforms":{"linux-x86_64":{"url":"https://x/p.tar.gz","signature":"sig"}}})",
                      "linux-x86_64");
  ASSERT_TRUE(e) << e.message();
  EXPECT_EQ(e->version, "1.2.0");
  EXPECT_EQ(e->notes, "Faster.");
  EXPECT_EQ(e->raw["picture"], "https://x/p.png");
  for (const char* bad : {"", "[]", R"({"version":"1.2"})", R"({"version":"1.2.0"})",
                          R"({"version":"1.2.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
                          R"({"version":"1.2.0","platforms":{"linux-x86_64":{"url":1,"signature":"s"}}})"})
    EXPECT_FALSE(parse_feed(bad, "linux-x86_64")) << bad;
  struct Case {
    const char *a, *b;
    int order;
  };
  for (const auto& c :
       {Case{"1.0.0", "1.0.0", 0}, Case{"1.0.1", "1.0.0", 1}, Case{"1.10.0", "1.9.9", 1},
        Case{"1.0.0-beta", "1.0.0", -1}, Case{"1.0.0+7", "1.0.0", 0}, Case{"2.0.0", "10.0.0", -1}})
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
  EXPECT_FALSE(compare_versions("1.0", "1.0.0"));
  EXPECT_EQ(comment_field("timestamp:1\tfile:a version:1.2.0", "version"), "1.2.0");
  EXPECT_FALSE(comment_field("subversion:1", "version"));
}

class UpdateService : public ::testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() / "site";
    fs::create_directories(root);
    server = std::make_unique<pravik::testing::FeedServer>(root);
    settings.pubkey = key.config_text();
    settings.current_version = "1.0.0";
    settings.endpoints = {server->url("{{target}}-{{arch}}/latest.json")};
  }
  void publish(const std::string& version, const std::string& package_name, const std::string& signature,
               const std::string& notes = "") {
    nlohmann::json feed = {
        {"version", version},
        {"notes", notes},
        {"platforms", {{"linux-x86_64", {{"url", server->url(package_name)}, {"signature", signature}}}}}};
    pravik::testing::write_file(root / "linux-x86_64" / "latest.json", feed.dump());
  }
  pravik::testing::TempDir tmp{"updater"};
  fs::path root;
  std::unique_ptr<pravik::testing::FeedServer> server;
  TestKey key;
  Settings settings;
};

TEST_F(UpdateService, SignedPackageIsDownloadedAndVerified) {
  const std::string package =
      pravik::testing::make_tarball({{"pravik", "#!/bin/sh\n"}, {"resources/a.txt", "a"}});
  pravik::testing::write_file(root / "p.tar.gz", package);
  publish("1.2.0", "p.tar.gz", key.sign(package, comment_for("1.2.0", "New things.")), "New things.");
  auto found = check(settings, std::chrono::seconds(10));
  ASSERT_TRUE(found) << found.message();
  ASSERT_TRUE(found->has_value());
  auto v = download(settings, **found, std::chrono::seconds(10));
  ASSERT_TRUE(v) << v.message();
  EXPECT_EQ(*v->bytes, package);
  EXPECT_EQ(v->notes, "New things.");
}

TEST_F(UpdateService, BadlySignedTruncatedOrRolledBackPackagesAreRefused) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "#!/bin/sh\n"}});
  pravik::testing::write_file(root / "p.tar.gz", package);
  pravik::testing::write_file(root / "cut.tar.gz", package.substr(0, package.size() / 2));
  pravik::testing::write_file(root / "p.tar.gz.short", package);
  TestKey stranger;
  struct Case {
    const char* name;
    std::string file, signature, expect;
  };
  const std::vector<Case> cases = {
      {"signed by another key", "p.tar.gz", stranger.sign(package, comment_for("1.2.0")), "another key"},
      {"signature of other bytes", "p.tar.gz", key.sign(package + "x", comment_for("1.2.0")),
       "does not match"},
      {"truncated file", "cut.tar.gz", key.sign(package, comment_for("1.2.0")), "does not match"},
      {"cut transfer", "p.tar.gz.short", key.sign(package, comment_for("1.2.0")), "Could not fetch"},
      {"older signed build offered as newer", "p.tar.gz", key.sign(package, comment_for("0.9.0")), "vouch"},
      {"no version in the comment", "p.tar.gz", key.sign(package, "timestamp:1"), "vouch"},
      {"garbage signature", "p.tar.gz", "not a signature", "neither"},
  };
  for (const auto& c : cases) {
    publish("1.2.0", c.file, c.signature);
    auto found = check(settings, std::chrono::seconds(10));
    ASSERT_TRUE(found && found->has_value()) << c.name;
    auto v = download(settings, **found, std::chrono::seconds(10));
    ASSERT_FALSE(v) << c.name;
    EXPECT_NE(v.message().find(c.expect), std::string::npos) << c.name << ": " << v.message();
  }
}

TEST_F(UpdateService, NotesTheSignatureDoesNotCoverAreDropped) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "x"}});
  pravik::testing::write_file(root / "p.tar.gz", package);
  publish("1.2.0", "p.tar.gz", key.sign(package, comment_for("1.2.0", "Signed notes.")),
          "<img src=x onerror=alert(1)>");
  auto found = check(settings, std::chrono::seconds(10));
  auto v = download(settings, **found, std::chrono::seconds(10));
  ASSERT_TRUE(v) << v.message();
  EXPECT_EQ(v->notes, "");
}

TEST_F(UpdateService, CheckAnswersNothingForTheSameOrAnOlderVersion) {
  for (const char* version : {"1.0.0", "0.9.0"}) {
    publish(version, "p.tar.gz", "s");
    auto found = check(settings, std::chrono::seconds(10));
    ASSERT_TRUE(found) << found.message();
    EXPECT_FALSE(found->has_value()) << version;
  }
}

TEST_F(UpdateService, CheckFailuresSayWhy) {
  Settings no_key = settings;
  no_key.pubkey = "";
  EXPECT_NE(check(no_key, std::chrono::seconds(5)).message().find("no usable update key"), std::string::npos);
  EXPECT_NE(check(settings, std::chrono::seconds(5)).message().find("status 404"), std::string::npos);
  EXPECT_NE(check(settings, std::chrono::seconds(5), "http://example.invalid/feed.json")
                .message()
                .find("not https"),
            std::string::npos);
  Settings strict = settings;
  strict.allow_loopback_http = false;
  EXPECT_NE(check(strict, std::chrono::seconds(5)).message().find("not https"), std::string::npos);
  EXPECT_TRUE(address_allowed("https://example.org/x", false));
  EXPECT_TRUE(address_allowed("http://127.0.0.1:8/x", true));
  EXPECT_FALSE(address_allowed("http://127.0.0.1.example.org/x", true));
  EXPECT_FALSE(address_allowed("file:///etc/passwd", true));
}

class Install : public ::testing::Test {
 protected:
  void SetUp() override {
    program = tmp.path() / "opt" / "pravik";
    pravik::testing::write_file(program / "pravik", "old program");
    pravik::testing::write_file(program / "resources" / "old.txt", "old");
  }
  std::vector<fs::path> leftovers() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(program.parent_path()))
      if (e.path().filename().string().starts_with(".pravik-update-")) out.push_back(e.path());
    return out;
  }
  pravik::testing::TempDir tmp{"install"};
  fs::path program;
};

TEST_F(Install, PackageIsSwappedInAndTheOldFolderGoesAtTheNextStart) {
  const std::string package = pravik::testing::make_tarball(
      {{"./pravik", "new program"}, {"resources/", ""}, {"resources/new.txt", "new"}},
      {{"resources/link.txt", "new.txt"}});
  auto exe = install(package, program);
  ASSERT_TRUE(exe) << exe.message();
  EXPECT_EQ(*exe, fs::weakly_canonical(program) / "pravik");
  EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "new program");
  EXPECT_EQ(pravik::testing::read_file(program / "resources" / "link.txt"), "new");
  EXPECT_FALSE(fs::exists(program / "resources" / "old.txt"));
  struct stat st {};
  ASSERT_EQ(::stat((program / "pravik").c_str(), &st), 0);
  EXPECT_TRUE(st.st_mode & S_IXUSR);
  // The running copy's folder waits beside it until the next start.
  auto left = leftovers();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(pravik::testing::read_file(left[0] / "pravik"), "old program");
  remove_leftovers(program);
  EXPECT_TRUE(leftovers().empty());
  EXPECT_TRUE(fs::exists(program / "pravik"));
}

TEST_F(Install, AFailedInstallLeavesTheRunningVersionIntact) {
  const std::string good = pravik::testing::make_tarball({{"pravik", "new"}});
  struct Case {
    const char* name;
    std::string package;
  };
  const std::vector<Case> cases = {
      {"truncated archive", good.substr(0, good.size() - 20)},
      {"not an archive", "hello"},
      {"no program at the top", pravik::testing::make_tarball({{"bin/pravik", "x"}})},
      {"path leaving the folder", pravik::testing::make_tarball({{"pravik", "x"}, {"../escape.txt", "x"}})},
      {"absolute path", pravik::testing::make_tarball({{"pravik", "x"}, {"/absolute/escape.txt", "x"}})},
      {"link leaving the folder",
       pravik::testing::make_tarball({{"pravik", "x"}}, {{"resources", "../../etc"}})},
      {"absolute link", pravik::testing::make_tarball({{"pravik", "x"}}, {{"home", "/home"}})},
  };
  for (const auto& c : cases) {
    auto exe = install(c.package, program);
    EXPECT_FALSE(exe) << c.name;
    EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "old program") << c.name;
    EXPECT_EQ(pravik::testing::read_file(program / "resources" / "old.txt"), "old") << c.name;
    EXPECT_TRUE(leftovers().empty()) << c.name << ": the unpacked copy must go";
    EXPECT_FALSE(fs::exists(tmp.path() / "escape.txt")) << c.name;
  }
}
