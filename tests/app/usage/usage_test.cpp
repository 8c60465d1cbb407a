// The usage store and its events: the switch file (off until the user agrees), counting, what
// switching off forgets, the event body and its allow-list, and a pass against a local analytics
// endpoint answering batch by batch under a fake clock.
#include "app/usage/usage.h"

#include <gtest/gtest.h>

#include <fstream>

#include "app/feedback/fake_service.h"
#include "base/log.h"
#include "support/temp_dir.h"

namespace pravik::usage {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Fake {
  testing::TempDir dir{"usage"};
  std::string today = "2025-03-07";
  Clock::time_point mono = Clock::time_point(std::chrono::hours(1000));
  bool ended = true;

  UsageEnv env(const std::string& endpoint = "http://127.0.0.1:1") {
    UsageEnv e;
    e.folder = dir.path();
    e.endpoint = endpoint;
    e.key = "phc_testkey";
    e.app_version = "1.0.0";
    e.facts = [] { return Facts{"1.0.0", 6, "intel", "en"}; };
    e.today = [this] { return today; };
    e.mono_now = [this] { return mono; };
    e.created_at = [] { return std::string("2025-03-07T09:15:02.123Z"); };
    e.setup_has_ended = [this] { return ended; };
    return e;
  }
};

TEST(UsageStore, TheSwitchIsOffUntilTheUserTurnsItOn) {
  struct Case {
    std::optional<std::string> file;
    bool on;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, false},
                                         {R"({"on":true})", true},
                                         {R"({"on":false})", false},
                                         {"{}", false},
                                         {"not json", false},
                                         {R"({"on":"yes"})", false}}) {
    Fake f;
    if (c.file) write(f.dir.path() / "brindlewave-usage.json", *c.file);
    auto s = UsageService::start(f.env());
    ASSERT_TRUE(s);
    EXPECT_EQ(s->usage_counts_on(), c.on) << c.file.value_or("(no file)");
  }
  UsageEnv none;
  EXPECT_FALSE(UsageService::start(std::move(none)));
}

TEST(UsageStore, CountsLandInTodaysRecordOnlyWhileOnAndSetUpHasEnded) {
  Fake f;
  auto s = UsageService::start(f.env());
  s->record_count({UsageCount::Kind::screenshot_copied});
  EXPECT_TRUE(s->days().empty()) << "off";
  ASSERT_TRUE(s->set_usage_counts(true).ok());
  EXPECT_EQ(read(f.dir.path() / "brindlewave-usage.json"), R"({"on":true})");
  s->record_count({UsageCount::Kind::screenshot_copied});
  EXPECT_TRUE(s->days().empty()) << "set-up not ended";
  s->mark_setup_ended();
  s->record_count({UsageCount::Kind::dictation, Engine::pravik_minutes, 12});
  s->record_count({UsageCount::Kind::recording, Engine::on_mac, 7});
  s->record_count({UsageCount::Kind::clipboard_opened});
  auto days = s->days();
  ASSERT_EQ(days.size(), 1u);
  const auto& d = days.at("2025-03-07");
  EXPECT_EQ(d.totals[2], 1u);
  EXPECT_EQ(d.totals[3], 12u);
  EXPECT_EQ(d.totals[12], 1u);
  EXPECT_EQ(d.totals[13], 7u);
  EXPECT_EQ(d.totals[19], 1u);
  EXPECT_EQ(d.active_id.size(), 36u);
  EXPECT_NE(d.active_id, d.use_id);
  auto stored = parse_waiting(read(f.dir.path() / "usage-waiting.json"));
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored.value(), days);

  // A restart reads the waiting days back.
  auto again = UsageService::start(f.env());
  EXPECT_EQ(again->days(), days);
}

TEST(UsageStore, CountersSaturate) {
  DayRecord d;
  d.totals[0] = UINT32_MAX - 1;
  d.totals[1] = UINT32_MAX - 3;
  apply_count(d, {UsageCount::Kind::dictation, Engine::on_mac, 10});
  EXPECT_EQ(d.totals[0], UINT32_MAX);
  EXPECT_EQ(d.totals[1], UINT32_MAX);
  apply_count(d, {UsageCount::Kind::dictation, Engine::on_mac, 10});
  EXPECT_EQ(d.totals[0], UINT32_MAX);
}

TEST(UsageStore, Sanitisers) {
  for (const auto& [in, out] :
       std::vector<std::pair<std::string, std::string>>{{"1.0.3-beta+7", "1.0.3-beta+7"},
                                                        {std::string(21, '1'), "unknown"},
                                                        {"", "unknown"},
                                                        {"1 0", "unknown"}})
    EXPECT_EQ(sanitise_app_version(in), out) << in;
  for (const auto& [in, out] : std::vector<std::pair<std::string, std::string>>{{"en", "en"},
                                                                                {"zh-Hans", "zh-Hans"},
                                                                                {"x", "other"},
                                                                                {"abcdefghijk", "other"},
                                                                                {"espa\xC3\xB1ol", "other"}})
    EXPECT_EQ(sanitise_language(in), out) << in;
}

TEST(UsageStore, SwitchingOffForgetsEverything) {
  Fake f;
  auto s = UsageService::start(f.env());
  ASSERT_TRUE(s->set_usage_counts(true).ok());
  s->mark_setup_ended();
  s->record_count({UsageCount::Kind::marker_drawing});
  write(f.dir.path() / "usage-id", "0f0e0d0c-aaaa-4bbb-8ccc-123456789abc");
  ASSERT_TRUE(fs::exists(f.dir.path() / "usage-waiting.json"));
  ASSERT_TRUE(s->set_usage_counts(false).ok());
  EXPECT_TRUE(s->days().empty());
  EXPECT_FALSE(fs::exists(f.dir.path() / "usage-waiting.json"));
  EXPECT_FALSE(fs::exists(f.dir.path() / "usage-id"));
  EXPECT_FALSE(s->usage_counts_on());
  s->record_count({UsageCount::Kind::marker_drawing});
  EXPECT_FALSE(fs::exists(f.dir.path() / "usage-waiting.json"));
  EXPECT_TRUE(s->set_usage_counts(false).ok()) << "nothing to delete is fine";
}

TEST(UsageEvents, TheBodyCarriesOnlyAllowedPropertiesDatedToTheirDay) {
  PendingEvent a{
      EventKind::app_active, "id-a", "2025-03-06", {std::string(21, '9'), 6, "intel", "espa\xC3\xB1ol"}, {}};
  PendingEvent u{EventKind::daily_use, "id-u", "2025-03-06", {"1.0.0", 6, "intel", "en"}, {}};
  u.totals[0] = 3;
  const json body = events_body({a, u}, "install", "2025-03-07T09:15:02.123Z");
  EXPECT_EQ(body["created_at"], "2025-03-07T09:15:02.123Z");
  ASSERT_EQ(body["batch"].size(), 2u);
  const auto& ea = body["batch"][0];
  EXPECT_EQ(ea["event"], "app_active");
  EXPECT_EQ(ea["distinct_id"], "install");
  EXPECT_EQ(ea["timestamp"], "2025-03-06T12:00:00.000Z");
  EXPECT_EQ(ea["options"], json({{"process_person_profile", false}, {"disable_skew_correction", true}}));
  EXPECT_EQ(ea["properties"]["app_version"], "unknown");
  EXPECT_EQ(ea["properties"]["language"], "other");
  EXPECT_EQ(ea["properties"]["$ip"], "0.0.0.0");
  EXPECT_EQ(ea["properties"].size(), 7u);
  EXPECT_EQ(body["batch"][1]["properties"].size(), 27u);
  EXPECT_EQ(body["batch"][1]["properties"]["dictations_on_mac"], 3);
}

TEST(UsageEvents, RepliesDecideWhatCountsAsDelivered) {
  const std::vector<std::string> sent = {"a", "b"};
  struct Case {
    long status;
    std::string body;
    SendOutcome::Kind kind;
    std::vector<std::string> ids;
  };
  for (const auto& c :
       std::vector<Case>{{200,
                          R"({"results":{"a":{"result":"ok"},"b":{"result":"retry"}}})",
                          SendOutcome::Kind::some,
                          {"a"}},
                         {200, R"({"results":{"a":{"result":1},"b":"ok"}})", SendOutcome::Kind::some, {}},
                         {200, "not json", SendOutcome::Kind::all, {}},
                         {200, R"({"results":[]})", SendOutcome::Kind::all, {}},
                         {400, "", SendOutcome::Kind::all, {}},
                         {401, "", SendOutcome::Kind::none, {}},
                         {403, "", SendOutcome::Kind::none, {}},
                         {404, "", SendOutcome::Kind::none, {}},
                         {408, "", SendOutcome::Kind::none, {}},
                         {429, "", SendOutcome::Kind::none, {}},
                         {503, "", SendOutcome::Kind::none, {}}}) {
    auto o = judge_reply(c.status, c.body, sent);
    EXPECT_EQ(o.kind, c.kind) << c.status << " " << c.body;
    EXPECT_EQ(o.ids, c.ids) << c.status << " " << c.body;
  }
}

TEST(UsageEvents, FailedBatchesBackOffAndNoEventIsLost) {
  Fake f;
  testing::FakeService server(std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py");
  server.control({{"analytics_statuses", {500, 401, 500, 403, 200}}});
  write(f.dir.path() / "brindlewave-usage.json", R"({"on":true})");
  auto s = UsageService::start(f.env(server.base()));
  s->mark_setup_ended();
  f.today = "2025-03-05";
  s->record_count({UsageCount::Kind::recording_exported});
  f.today = "2025-03-07";
  const auto ids_before = s->days();

  std::vector<long> waits;
  for (int i = 0; i < 4; ++i) {
    s->usage_pass();
    ASSERT_TRUE(s->next_try());
    waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(*s->next_try() - f.mono).count());
    s->usage_pass();  // still waiting: nothing goes out
    f.mono = *s->next_try();
  }
  EXPECT_EQ(waits, (std::vector<long>{300, 900, 3600, 21600}));
  json seen = server.seen();
  ASSERT_EQ(seen["batches"].size(), 4u);
  auto days = s->days();
  EXPECT_EQ(days.size(), 2u) << "nothing was dropped";
  for (const auto& [k, d] : ids_before) EXPECT_EQ(days.at(k).use_id, d.use_id);

  s->usage_pass();
  EXPECT_FALSE(s->next_try());
  EXPECT_EQ(s->failed_tries(), 0u);
  seen = server.seen();
  ASSERT_EQ(seen["batches"].size(), 5u);
  const auto& batch = seen["batches"][4]["body"]["batch"];
  std::vector<std::string> names;
  for (const auto& e : batch)
    names.push_back(e["event"].get<std::string>() + " " + e["properties"]["day"].get<std::string>());
  EXPECT_EQ(names, (std::vector<std::string>{"app_active 2025-03-05", "daily_use 2025-03-05",
                                             "app_active 2025-03-07"}));
  EXPECT_EQ(batch[1]["properties"]["recordings_exported"], 1);
  EXPECT_EQ(batch[0]["uuid"], ids_before.at("2025-03-05").active_id);
  days = s->days();
  ASSERT_EQ(days.size(), 1u) << "the finished day left once its daily use was delivered";
  EXPECT_TRUE(days.at("2025-03-07").active_sent);
  const auto& headers = seen["headers"];
  bool authorised = false;
  for (const auto& h : headers)
    if (h.contains("authorization")) authorised = h["authorization"] == "Bearer phc_testkey";
  EXPECT_TRUE(authorised);
  const std::string id = read(f.dir.path() / "usage-id");
  EXPECT_EQ(batch[0]["distinct_id"], id);

  s->usage_pass();
  EXPECT_EQ(server.seen()["batches"].size(), 5u) << "today's app_active went already";
}

TEST(UsageEvents, OldRecordsLeaveUnsentAndNothingGoesWhileOff) {
  Fake f;
  testing::FakeService server(std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py");
  write(f.dir.path() / "brindlewave-usage.json", R"({"on":true})");
  auto s = UsageService::start(f.env(server.base()));
  s->mark_setup_ended();
  for (const char* day : {"2025-02-04", "2025-02-05", "nonsense"}) {
    f.today = day;
    s->record_count({UsageCount::Kind::clipboard_paste});
  }
  f.today = "2025-03-07";  // 2025-02-04 is 31 days back, 2025-02-05 is 30
  s->usage_pass();
  const auto batch = server.seen()["batches"][0]["body"]["batch"];
  std::set<std::string> days;
  for (const auto& e : batch) days.insert(e["properties"]["day"].get<std::string>());
  EXPECT_EQ(days, (std::set<std::string>{"2025-02-05", "2025-03-07"}));

  ASSERT_TRUE(s->set_usage_counts(false).ok());
  f.today = "2025-03-08";
  s->usage_pass();
  EXPECT_EQ(server.seen()["batches"].size(), 1u);
}

TEST(UsageEvents, ARefusedKeyIsAnErrorInTheLogAndTheKeyNeverIs) {
  Fake f;
  testing::FakeService server(std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py");
  server.control({{"analytics_statuses", {401}}});
  std::vector<std::pair<log::Level, std::string>> lines;
  const int sink =
      log::add_sink([](log::Level, std::string_view) { return true; },
                    [&](const log::Record& r) { lines.emplace_back(r.level, std::string(r.message)); });
  write(f.dir.path() / "brindlewave-usage.json", R"({"on":true})");
  auto s = UsageService::start(f.env(server.base()));
  s->mark_setup_ended();
  s->usage_pass();
  ASSERT_TRUE(s->set_usage_counts(true).ok());
  log::remove_sink(sink);
  EXPECT_EQ(s->failed_tries(), 1u);
  EXPECT_EQ(s->days().size(), 1u) << "the event is kept for the next try";
  bool error = false;
  for (const auto& [level, text] : lines) {
    EXPECT_EQ(text.find("phc_testkey"), std::string::npos) << text;
    if (level == log::Level::error && text.find("HTTP 401") != std::string::npos) error = true;
  }
  EXPECT_TRUE(error);
  std::vector<std::string> texts;
  for (const auto& l : lines) texts.push_back(l.second);
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Usage counts are on"), texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Usage counts: 0 of 1 sent; the rest wait for a later try"),
            texts.end());
  EXPECT_NE(std::find(texts.begin(), texts.end(), "Usage counts switched on"), texts.end());
}

}  // namespace
}  // namespace pravik::usage
