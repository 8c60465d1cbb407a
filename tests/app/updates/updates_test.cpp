// The update flow against a local feed server: a check makes an update ready and tells the pages
// and the tray; the install refuses while busy, keeps the ready update when it fails, and on
// success leaves the marker and restarts into the new program. Also the picture and the schedule.
#include "app/updates/updates.h"

#include <gtest/gtest.h>

#include <functional>

#include "app/updates/dot.h"
#include "shell/services/updater/update_fixtures.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace pravik;
using namespace pravik::updates;

namespace {

std::string signed_comment(const std::string& version) {
  return "timestamp:1 version:" + version;
}

class UpdateFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    site = tmp.path() / "site";
    data = tmp.path() / "data";
    program = tmp.path() / "app" / "pravik";
    fs::create_directories(site);
    fs::create_directories(data);
    pravik::testing::write_file(program / "pravik", "old");
    server = std::make_unique<pravik::testing::FeedServer>(site);
  }
  void publish(const std::string& version, const std::string& package, const std::string& signature,
               const nlohmann::json& extra = nlohmann::json::object()) {
    pravik::testing::write_file(site / "p.tar.gz", package);
    nlohmann::json feed = {
        {"version", version},
        {"platforms", {{"linux-x86_64", {{"url", server->url("p.tar.gz")}, {"signature", signature}}}}}};
    feed.update(extra);
    pravik::testing::write_file(site / "latest.json", feed.dump());
  }
  std::unique_ptr<Updater> make() {
    UpdateEnvironment env;
    env.service.endpoints = {server->url("latest.json")};
    env.service.pubkey = key.config_text();
    env.service.current_version = "1.0.0";
    env.checks_enabled = [] { return true; };
    env.locked = [] { return false; };
    env.portable = [] { return false; };
    env.busy_reason = [this] { return busy(); };
    env.data_dir = [this]() -> std::optional<fs::path> { return data; };
    env.program_dir = [this] { return program; };
    env.emit_state = [this](const UpdateState& s) { events.push_back(commands::event_payload(s)); };
    env.refresh_tray = [this] { ++tray_refreshes; };
    env.restart = [this](const fs::path& p) { restarted_into = p; };
    env.picture_allow_loopback_http = true;
    env.busy_poll = std::chrono::milliseconds(5);
    return std::make_unique<Updater>(std::move(env));
  }
  pravik::testing::TempDir tmp{"updates"};
  fs::path site, data, program;
  std::unique_ptr<pravik::testing::FeedServer> server;
  pravik::testing::TestKey key;
  std::vector<nlohmann::json> events;
  int tray_refreshes = 0;
  std::function<std::optional<std::string>()> busy = [] { return std::optional<std::string>(); };
  std::optional<fs::path> restarted_into;
};

TEST_F(UpdateFlow, ACheckMakesTheUpdateReadyOnceAndTellsPagesAndTray) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")));
  auto u = make();
  EXPECT_EQ(u->update_state(),
            nlohmann::json::parse(R"({"ready":null,"installing":false,"unavailable":null})"));
  ASSERT_TRUE(u->check_for_update());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["ready"]["version"], "1.2.0");
  EXPECT_EQ(events[0]["ready"]["notes"], "");
  EXPECT_TRUE(events[0]["ready"]["picture"].is_null());
  EXPECT_EQ(events[0]["installing"], false);
  EXPECT_EQ(tray_refreshes, 1);
  EXPECT_EQ(u->ready_version(), "1.2.0");
  // The same version again: no download, no event.
  ASSERT_TRUE(u->check_for_update());
  EXPECT_EQ(events.size(), 1u);
}

// A build without a key or a feed says why in one sentence, before any check is tried.
TEST(UpdateAvailability, ABuildWithoutAKeyOrAFeedSaysWhyItCannotUpdate) {
  pravik::testing::TestKey key;
  struct Case {
    const char* what;
    std::string pubkey;
    std::vector<std::string> endpoints;
    const char* says;  // nullptr: it can update
  };
  for (const Case& c :
       {Case{"key and feed", key.config_text(), {"https://example.org/u.json"}, nullptr},
        Case{"no key", "", {"https://example.org/u.json"}, "without an update key"},
        Case{"a broken key", "not a key", {"https://example.org/u.json"}, "without an update key"},
        Case{"no feed", key.config_text(), {}, "no update address"}}) {
    pravik::shell::updater::Settings s;
    s.pubkey = c.pubkey;
    s.endpoints = c.endpoints;
    const auto why = unavailable_reason(s);
    if (!c.says) {
      EXPECT_FALSE(why) << c.what;
      continue;
    }
    ASSERT_TRUE(why) << c.what;
    EXPECT_NE(why->find(c.says), std::string::npos) << c.what << ": " << *why;
    EXPECT_EQ(why->find('('), std::string::npos) << "no technical detail: " << *why;
  }
}

TEST_F(UpdateFlow, BadPackagesNeverBecomeReady) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  pravik::testing::TestKey stranger;
  for (const auto& [name, sig] : std::vector<std::pair<std::string, std::string>>{
           {"other key", stranger.sign(package, signed_comment("1.2.0"))},
           {"other bytes", key.sign(package + "!", signed_comment("1.2.0"))}}) {
    publish("1.2.0", package, sig);
    auto u = make();
    EXPECT_FALSE(u->check_for_update()) << name;
    EXPECT_FALSE(u->ready_version()) << name;
  }
  EXPECT_TRUE(events.empty());
}

TEST_F(UpdateFlow, InstallRefusesWhileBusyOrWithNothingReady) {
  auto u = make();
  EXPECT_EQ(u->update_install().message(), "gone");
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")));
  ASSERT_TRUE(u->check_for_update());
  for (const char* word : {"dictating", "recording", "exporting"}) {
    busy = [word] { return std::optional<std::string>(word); };
    EXPECT_EQ(u->update_install().message(), word);
  }
  EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "old");
  EXPECT_FALSE(restarted_into);
}

TEST_F(UpdateFlow, AFailedInstallKeepsTheUpdateReadyAndTheRunningVersion) {
  // Signed, but not a program folder: the install fails after the signature held.
  const std::string package = pravik::testing::make_tarball({{"readme.txt", "x"}});
  publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")));
  auto u = make();
  ASSERT_TRUE(u->check_for_update());
  events.clear();
  EXPECT_EQ(u->update_install().message(), "failed");
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0]["installing"], true);
  EXPECT_EQ(events[1]["installing"], false);
  EXPECT_EQ(events[1]["ready"]["version"], "1.2.0");
  EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "old");
  EXPECT_FALSE(fs::exists(data / kShowAfterUpdateMarker));
  EXPECT_EQ(u->update_install().message(), "failed") << "a second press tries again";
}

TEST_F(UpdateFlow, ASuccessfulInstallWaitsForIdleThenRestartsIntoTheNewProgram) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")));
  auto u = make();
  ASSERT_TRUE(u->check_for_update());
  ASSERT_TRUE(u->update_install());
  EXPECT_EQ(pravik::testing::read_file(program / "pravik"), "new");
  ASSERT_TRUE(restarted_into);
  EXPECT_EQ(*restarted_into, fs::weakly_canonical(program) / "pravik");
  EXPECT_TRUE(fs::exists(data / kShowAfterUpdateMarker));
  EXPECT_EQ(u->update_state()["installing"], true);
  EXPECT_EQ(u->update_install().message(), "installing");
}

TEST_F(UpdateFlow, TheRestartWaitsWhileTheApplicationIsBusy) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")));
  auto u = make();
  ASSERT_TRUE(u->check_for_update());
  // Idle when pressed, then a dictation runs for three polls after the install.
  int calls = 0;
  busy = [&calls]() -> std::optional<std::string> {
    ++calls;
    if (calls >= 2 && calls <= 4) return "dictating";
    return std::nullopt;
  };
  ASSERT_TRUE(u->update_install());
  EXPECT_EQ(calls, 5) << "polled until idle";
  EXPECT_TRUE(restarted_into);
}

TEST_F(UpdateFlow, ThePictureIsSavedUnderTheVersionsName) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  pravik::testing::write_file(site / "notes.JPEG", "jpeg bytes");
  pravik::testing::write_file(data / "update-notes" / "old.png", "old");
  publish("1.2.3-rc.1", package, key.sign(package, signed_comment("1.2.3-rc.1")),
          {{"picture", server->url("notes.JPEG")}});
  auto u = make();
  ASSERT_TRUE(u->check_for_update());
  const fs::path expected = data / "update-notes" / "1.2.3-rc.1.jpg";
  EXPECT_EQ(u->update_state()["ready"]["picture"], expected.string());
  EXPECT_EQ(pravik::testing::read_file(expected), "jpeg bytes");
  EXPECT_FALSE(fs::exists(data / "update-notes" / "old.png"));
}

TEST_F(UpdateFlow, PicturesThatCannotBeShownGiveNone) {
  const std::string package = pravik::testing::make_tarball({{"pravik", "new"}});
  pravik::testing::write_file(site / "a.gif", "gif");
  for (const std::string& url : {server->url("missing.png"), server->url("a.gif"),
                                 std::string("ftp://x/a.png"), std::string("not a url")}) {
    publish("1.2.0", package, key.sign(package, signed_comment("1.2.0")), {{"picture", url}});
    auto u = make();
    ASSERT_TRUE(u->check_for_update()) << url;
    EXPECT_TRUE(u->update_state()["ready"]["picture"].is_null()) << url;
  }
}

TEST(UpdatePicture, NamesAndExtensions) {
  EXPECT_EQ(picture_file_name("1.2.3+build 7/x", "png"), "1.2.3build7x.png");
  struct Case {
    const char* url;
    std::optional<std::string> ext;
  };
  for (const auto& c :
       {Case{"https://h/a/b.PNG", "png"}, Case{"https://h/b.jpeg?x=1", "jpg"},
        Case{"https://h/b.jpg#f", "jpg"}, Case{"https://h/b.webp", "webp"}, Case{"https://h/b.gif", {}},
        Case{"https://h/b", {}}, Case{"https://h.png", {}}, Case{"https://h/x.png/", {}}})
    EXPECT_EQ(picture_extension(c.url), c.ext) << c.url;
}

TEST(UpdateSchedule, ChecksAreDueAfterADayOrAnHourOrWhenTheClockWentBack) {
  using namespace std::chrono;
  const auto t0 = system_clock::time_point(seconds(1'000'000));
  struct Case {
    std::optional<system_clock::time_point> last;
    bool ok;
    system_clock::time_point now;
    bool due;
  };
  for (const auto& c :
       {Case{std::nullopt, false, t0, true}, Case{t0, true, t0 + seconds(86'399), false},
        Case{t0, true, t0 + seconds(86'400), true}, Case{t0, false, t0 + seconds(3'599), false},
        Case{t0, false, t0 + seconds(3'600), true}, Case{t0, true, t0 - seconds(1), true}})
    EXPECT_EQ(Updater::check_due(c.last, c.ok, c.now), c.due);
}

RgbaImage solid(std::uint32_t w, std::uint32_t h, std::uint8_t alpha) {
  RgbaImage img{std::vector<std::uint8_t>(std::size_t(w) * h * 4), w, h};
  for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
    img.rgba[i * 4] = 10;
    img.rgba[i * 4 + 1] = 20;
    img.rgba[i * 4 + 2] = 30;
    img.rgba[i * 4 + 3] = alpha;
  }
  return img;
}

TEST(UpdateDot, DrawsADiscCutFreeOfTheGlyph) {
  const RgbaImage img = solid(64, 64, 255);
  const RgbaImage out = draw_update_dot("resources/tray_idle.png#update", img);
  auto alpha = [&](int x, int y) { return out.rgba[(std::size_t(y) * 64 + std::size_t(x)) * 4 + 3]; };
  EXPECT_EQ(alpha(52, 12), 255) << "the dot's centre";
  EXPECT_EQ(alpha(52, 3), 255) << "inside the radius";
  EXPECT_EQ(alpha(40, 4), 0) << "cut-out rectangle beside the dot";
  EXPECT_EQ(alpha(60, 25), 0) << "cut-out strip below the dot";
  EXPECT_EQ(alpha(52, 25), 0) << "the ring within 14 pixels";
  EXPECT_EQ(alpha(10, 50), 255) << "the glyph elsewhere";
  EXPECT_EQ(alpha(52, 28), 255) << "beyond 15 pixels the glyph is back";
  EXPECT_EQ(draw_update_dot("resources/tray_idle.png", img).rgba, img.rgba);
  EXPECT_EQ(draw_update_dot("resources/tray_recording.png#update", img).rgba, img.rgba);
  RgbaImage wrong = img;
  wrong.rgba.pop_back();
  EXPECT_EQ(draw_update_dot("resources/tray_idle_dark.png#update", wrong).rgba, wrong.rgba);
}

TEST(UpdateDot, OnATransparentImageOnlyTheDotShows) {
  RgbaImage img = solid(64, 64, 0);
  img.rgba[(64 * 64 - 1) * 4] = 200;  // the last pixel's colour wins among equal alphas
  const RgbaImage out = draw_update_dot("resources/tray_idle_dark.png#update", img);
  const std::size_t centre = (12 * 64 + 52) * 4;
  EXPECT_EQ(out.rgba[centre], 200);
  EXPECT_EQ(out.rgba[centre + 3], 255);
  EXPECT_EQ(out.rgba[(40 * 64 + 10) * 4 + 3], 0);
}

}  // namespace
