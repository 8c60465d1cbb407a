// The cloud path against a local speech service and maker's server over TLS: the live stream and
// its outcomes, the one-request fallback, every way the cloud can fail and what the user is told,
// the key check, the minutes balance and history, and the cloud tidy.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "app/cloud/batch.h"
#include "app/cloud/commands.h"
#include "app/cloud/http_client.h"
#include "app/cloud/minutes_history.h"
#include "app/cloud/stream.h"
#include "base/text_file.h"
#include "cloud_fixture.h"
#include "support/wait_until.h"

namespace pravik::cloud::testing {
namespace {

using namespace std::chrono_literals;

const std::string kKey = "dg-secret-key-1234";

std::string batch_reply(const std::string& text) {
  return R"({"results":{"channels":[{"alternatives":[{"transcript":")" + text +
         R"(","words":[{"word":"a","start":0,"end":0.5}]}]}]}})";
}

// A handler for the one request and for refusing (or not) the stream's upgrade.
CloudServer::HttpHandler listen_answers(int stream_status, Reply one_request) {
  return [stream_status, one_request](const Recorded& r) {
    if (r.headers.count("upgrade"))
      return Reply{stream_status, stream_status == 101 ? "" : "", {}, {}, false};
    if (r.method == "HEAD") return Reply{200, ""};
    return one_request;
  };
}

class Stream : public CloudTest {};

TEST_F(Stream, ADictationIsStreamedAndItsFinalResultsJoined) {
  auto audio = std::make_shared<std::atomic<size_t>>(0);
  server_->on_http(listen_answers(101, Reply{500, "{}"}));
  server_->on_stream(answering_stream({"I went home.", "Too."}, audio));
  use_key(kKey);
  ASSERT_TRUE(cloud_dictation_start(SetupPractice::none));
  const auto recording = tone(16000 * 2);
  for (size_t i = 0; i < recording.size(); i += 480)
    feed_cloud_audio(
        std::span<const float>(recording).subspan(i, std::min<size_t>(480, recording.size() - i)));
  auto r = cloud_release(recording, SetupPractice::none);
  ASSERT_EQ(r.kind, ReleaseResult::Kind::text) << r.text;
  EXPECT_EQ(r.text, "I went home too.");
  EXPECT_EQ(*audio, recording.size() * 2) << "every sample reached the service, as 16-bit audio";
  EXPECT_EQ(dictation_word_source(), 2);
  EXPECT_TRUE(logged("Deepgram stream test-stream-1 open in "));
  EXPECT_TRUE(logged("Deepgram stream req-1 heard 2 words"));
  EXPECT_TRUE(logged("key ending 1234"));
  auto streams = server_->requests_to("/v1/listen?");
  ASSERT_FALSE(streams.empty());
  EXPECT_EQ(streams.front().headers["authorization"], "Token " + kKey);
  EXPECT_NE(streams.front().target.find("encoding=linear16"), std::string::npos);
  EXPECT_TRUE(server_->requests_to("/v1/listen?model").size() >= 1);
  expect_nowhere(kKey);
}

TEST_F(Stream, KeepAlivesGoOutOnlyWhenNothingElseDoes) {
  auto texts = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  server_->on_stream([texts, mu](WsPeer& peer, const Recorded&) {
    for (;;) {
      auto m = peer.read();
      if (m.closed) return;
      if (!m.text) continue;
      {
        std::lock_guard l(*mu);
        texts->push_back(m.data);
      }
      if (m.data.find("CloseStream") != std::string::npos) {
        peer.send_text(R"({"type":"Metadata","request_id":"r","duration":0})");
        (void)peer.read();
        return;
      }
    }
  });
  StreamSettings settings;
  settings.keepalive_every = 300ms;
  LiveStream live =
      open_stream("wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/listen", kKey, {}, settings);
  // Two keep-alives before the release, however late the connection opens on a busy machine.
  EXPECT_TRUE(pravik::testing::wait_until([&] {
    std::lock_guard l(*mu);
    return texts->size() >= 2;
  }));
  auto outcome = finish_stream(std::move(live), 0);
  ASSERT_TRUE(std::holds_alternative<Heard>(outcome)) << std::get<ProblemKind>(outcome).display();
  std::lock_guard l(*mu);
  ASSERT_GE(texts->size(), 3u);
  EXPECT_EQ(texts->front(), R"({"type":"KeepAlive"})");
  EXPECT_EQ(texts->back(), R"({"type":"CloseStream"})");
}

TEST_F(Stream, TheWaitForTheLastWordsFollowsTheSamplesSent) {
  EXPECT_EQ(finish_wait(959999), 3s);
  EXPECT_EQ(finish_wait(960000), 4s);
  EXPECT_EQ(finish_wait(4800000), 8s);
  EXPECT_EQ(finish_wait(100000000), 8s);
}

TEST_F(Stream, StreamOutcomesAreTheProblemsTheyShouldBe) {
  struct Case {
    const char* what;
    int upgrade;
    CloudServer::StreamScript script;
    std::string expected;
  } cases[] = {
      {"an error message", 101,
       [](WsPeer& p, const Recorded&) {
         p.send_text(R"({"type":"Error","description":"bad audio"})");
         (void)p.read();
       },
       "Deepgram answered oddly: stream error: bad audio"},
      {"an unreadable message", 101,
       [](WsPeer& p, const Recorded&) {
         p.send_text("nonsense");
         (void)p.read();
       },
       "Deepgram answered oddly: unreadable stream message: "},
      {"closing metadata before the release", 101,
       [](WsPeer& p, const Recorded&) {
         p.send_text(R"({"type":"Metadata","duration":1})");
         (void)p.read();
       },
       "Deepgram answered oddly: Deepgram ended the stream before you let go"},
      {"a close frame", 101, [](WsPeer& p, const Recorded&) { p.close(1011, "internal"); },
       "Deepgram didn't answer: Deepgram closed the stream (1011 internal) without its last words"},
      {"a dropped connection", 101, [](WsPeer& p, const Recorded&) { p.drop(); },
       "Deepgram didn't answer: Deepgram closed the stream without its last words"},
      {"a refused key", 401, nullptr, "Deepgram: wrongKey"},
      {"a busy service", 429, nullptr, "Deepgram: busy"},
  };
  for (const auto& c : cases) {
    server_->on_http(listen_answers(c.upgrade, Reply{200, "{}"}));
    server_->on_stream(c.script);
    LiveStream live =
        open_stream("wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/listen", kKey, {});
    // Each script ends the stream on its own; the release comes after the task has seen that.
    EXPECT_EQ(live.task.outcome.wait_for(30s), std::future_status::ready) << c.what;
    auto outcome = finish_stream(std::move(live), 0);
    ASSERT_TRUE(std::holds_alternative<ProblemKind>(outcome)) << c.what;
    EXPECT_TRUE(std::get<ProblemKind>(outcome).display().starts_with(c.expected))
        << c.what << ": " << std::get<ProblemKind>(outcome).display();
  }
  EXPECT_TRUE(logged("Deepgram refused the stream, HTTP 401: "));
}

TEST_F(Stream, AServerThatNeverFinishesTheHandshakeGivesUpAfterThreeSeconds) {
  server_->hang(true);
  const auto start = std::chrono::steady_clock::now();
  LiveStream live =
      open_stream("wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/listen", kKey, {});
  auto outcome = finish_stream(std::move(live), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(std::holds_alternative<ProblemKind>(outcome));
  EXPECT_EQ(std::get<ProblemKind>(outcome).display(), "Deepgram didn't answer: the stream didn't open in 3s");
  EXPECT_LT(took, 15s);  // the message above names the cause; this only rules out a hang
}

TEST_F(Stream, ConnectionsAreRefusedOrDistrustedWithTheirReasons) {
  const std::string closed_port = [] {
    net::io_context io;
    tcp::acceptor a(io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0));
    return std::to_string(a.local_endpoint().port());
  }();
  auto refused = finish_stream(open_stream("wss://127.0.0.1:" + closed_port + "/v1/listen", kKey, {}), 0);
  EXPECT_EQ(std::get<ProblemKind>(refused).display(),
            "Deepgram didn't answer: could not connect (ConnectionRefused)");

  // Without the test's certificate among the trusted ones, the handshake must fail: nothing
  // switches verification off.
  CloudEnv e = env();
  e.extra_trust_file.reset();
  install(e);
  server_->on_http(listen_answers(101, Reply{200, "{}"}));
  server_->on_stream(answering_stream({"x"}));
  auto distrusted = finish_stream(
      open_stream("wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/listen", kKey, {}), 0);
  EXPECT_EQ(std::get<ProblemKind>(distrusted).display(),
            "Deepgram didn't answer: the secure connection failed");
  auto one = listen_with_key(listen_address(), kKey, CloudOptions{}, tone(100));
  EXPECT_EQ(std::get<ProblemKind>(one).name(), "noAnswer");

  auto bad = finish_stream(open_stream("https://127.0.0.1/v1/listen", kKey, {}), 0);
  EXPECT_EQ(std::get<ProblemKind>(bad).display(), "Deepgram answered oddly: a bad address");
}

TEST_F(Stream, AKeyThatCannotBeAHeaderIsRefusedWithoutAnyTraffic) {
  auto s = finish_stream(
      open_stream("wss://127.0.0.1:" + std::to_string(server_->port()) + "/v1/listen", "abc\n", {}), 0);
  EXPECT_EQ(std::get<ProblemKind>(s).name(), "wrongKey");
  auto one = listen_with_key(listen_address(), "abc\r\n", CloudOptions{}, tone(100));
  EXPECT_EQ(std::get<ProblemKind>(one).name(), "wrongKey");
  EXPECT_EQ(server_->connections(), 0);
}

TEST_F(Stream, ACancelledDictationLetsTheStreamGo) {
  auto closed = std::make_shared<std::atomic<bool>>(false);
  server_->on_http(listen_answers(101, Reply{200, "{}"}));
  server_->on_stream([closed](WsPeer& p, const Recorded&) {
    for (;;)
      if (p.read().closed) break;
    *closed = true;
  });
  use_key(kKey);
  ASSERT_TRUE(cloud_dictation_start(SetupPractice::none));
  feed_cloud_audio(tone(3200));
  std::this_thread::sleep_for(300ms);
  cancel_cloud_dictation();
  cancel_cloud_dictation();
  EXPECT_EQ(logged_count("Deepgram stream let go before it finished"), 1);
  EXPECT_TRUE(pravik::testing::wait_until([&] { return closed->load(); }))
      << "the service saw the stream end";
}

// ---- The release: the stream, one request, this machine's model.

struct ReleaseCase {
  const char* what;
  bool mac_model;
  int upgrade;  // 101: the stream opens
  CloudServer::StreamScript stream;
  Reply one_request;
  bool silent = false;
  ReleaseResult::Kind kind;
  std::string text;
  std::string working;  // the reason on the pill while this machine works
  std::string pending;  // the notice after the dictation
  std::string final_notice;
  std::string published;  // the problem Settings shows
};

class Release : public CloudTest, public ::testing::WithParamInterface<ReleaseCase> {};

TEST_P(Release, EachWayTheCloudFailsFallsBackAndSaysWhy) {
  const auto& c = GetParam();
  if (c.mac_model) with_mac_model();
  server_->on_http(listen_answers(c.upgrade, c.one_request));
  server_->on_stream(c.stream);
  use_key(kKey);
  ASSERT_TRUE(cloud_dictation_start(SetupPractice::none));
  const auto recording = c.silent ? std::vector<float>(8000, 0.0f) : tone(8000);
  feed_cloud_audio(recording);
  auto r = cloud_release(recording, SetupPractice::none);
  EXPECT_EQ(r.kind, c.kind) << r.text;
  EXPECT_EQ(r.text, c.text);
  auto working = payloads("overlay-working-notice");
  EXPECT_EQ(working.empty() ? "" : working.back()["kind"].get<std::string>(), c.working);
  if (!working.empty()) {
    EXPECT_EQ(working.back()["model"], "Local Small");
  }
  EXPECT_EQ(take_pending_notice().value_or(""), c.pending);
  EXPECT_EQ(take_final_notice().value_or(""), c.final_notice);
  auto published = published_problem();
  EXPECT_EQ(published ? std::string(published->name()) : "", c.published);
  expect_nowhere(kKey);
}

const CloudServer::StreamScript kDrops = [](WsPeer& p, const Recorded&) {
  (void)p.read();
  p.drop();
};

INSTANTIATE_TEST_SUITE_P(
    Cloud, Release,
    ::testing::Values(
        ReleaseCase{"a dropped stream, then one request", true, 101, kDrops,
                    Reply{200, batch_reply("from one request")}, false, ReleaseResult::Kind::text,
                    "from one request", "", "", "", ""},
        ReleaseCase{"a refused key, with a model", true, 401, nullptr, Reply{401, "{}"}, false,
                    ReleaseResult::Kind::text, "words from this machine", "keyProblem", "deepgramRefused", "",
                    "wrongKey"},
        ReleaseCase{"a refused key, without a model", false, 401, nullptr, Reply{401, "{}"}, false,
                    ReleaseResult::Kind::error,
                    "Deepgram: wrongKey, and there is no speech model on this computer to do it instead", "",
                    "", "deepgramRefused", "wrongKey"},
        ReleaseCase{"no credit", true, 402, nullptr, Reply{402, "{}"}, false, ReleaseResult::Kind::text,
                    "words from this machine", "keyProblem", "deepgramNoCredit", "", "outOfCredit"},
        ReleaseCase{"a server error", true, 503, nullptr, Reply{503, "{}"}, false, ReleaseResult::Kind::text,
                    "words from this machine", "deepgramDown", "", "", ""},
        ReleaseCase{"a dropped one request, without a model", false, 503, nullptr,
                    Reply{200, "", {}, {}, true}, false, ReleaseResult::Kind::error,
                    "Deepgram didn't answer: Empty reply from server, and there is no speech model on this "
                    "computer to do "
                    "it instead",
                    "", "", "savedOnHome", ""},
        ReleaseCase{"no words although there was sound", true, 101, answering_stream({""}),
                    Reply{200, batch_reply("")}, false, ReleaseResult::Kind::text, "words from this machine",
                    "deepgramNoWords", "", "", ""},
        ReleaseCase{"nothing said in silence", true, 101, answering_stream({""}), Reply{200, batch_reply("")},
                    true, ReleaseResult::Kind::text, "", "", "", "", ""}));

TEST_F(Release, ARefusedKeyIsKeptSoTheNextKeyPressGoesToThisMachine) {
  with_mac_model();
  server_->on_http(listen_answers(401, Reply{401, "{}"}));
  use_key(kKey);
  ASSERT_TRUE(cloud_dictation_start(SetupPractice::none));
  (void)cloud_release(tone(8000), SetupPractice::none);
  EXPECT_TRUE(
      logged("Deepgram: wrongKey: this computer does dictation from the key press until that changes (or for "
             "15 min)"));
  server_->clear();
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::none)) << "the kept problem sends it to this machine";
  auto r = cloud_release(tone(8000), SetupPractice::none);
  EXPECT_EQ(r.kind, ReleaseResult::Kind::no_cloud_result);
  EXPECT_EQ(take_pending_notice(), "deepgramRefused");
  EXPECT_TRUE(server_->requests().empty()) << "Deepgram was not asked";
  set_cached_key("another-key");
  EXPECT_TRUE(cloud_dictation_start(SetupPractice::none)) << "another key is tried";
  cancel_cloud_dictation();
}

TEST_F(Release, KeyPressRoutesThatStayOnThisMachine) {
  with_mac_model();
  ASSERT_TRUE(write_engine(SpeechEngine::deepgram));
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::none));
  auto r = cloud_release(tone(800), SetupPractice::none);
  EXPECT_EQ(r.kind, ReleaseResult::Kind::no_cloud_result);
  EXPECT_EQ(payloads("overlay-working-notice").back()["kind"], "noKey");
  EXPECT_TRUE(logged("Deepgram is chosen but there is no key; the Mac does this dictation"));

  EXPECT_FALSE(cloud_dictation_start(SetupPractice::inCloud));
  EXPECT_EQ(cloud_release(tone(800), SetupPractice::inCloud).text, "Cloud dictation is unavailable");

  set_cached_key(kKey);
  set_settings([](settings::AppSettings& s) { s.selected_language = "xx"; });
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::none));
  (void)cloud_release(tone(800), SetupPractice::none);
  EXPECT_EQ(payloads("overlay-working-notice").back()["kind"], "languageNotInCloud");

  set_settings([](settings::AppSettings& s) { s.selected_language = "en"; });
  EXPECT_FALSE(cloud_dictation_start(SetupPractice::onMac)) << "set-up asked for this machine";
  { std::ofstream(dir_.path() / "brindlewave-dictation.json") << R"({"engine":"minutes"})"; }
  reset_engine_cache_for_tests();
  EXPECT_EQ(stored_engine(), SpeechEngine::mac) << "a stored minutes choice dictates here";
  EXPECT_TRUE(server_->requests().empty());
}

// ---- The key, the minutes and the tidy.

class Commands : public CloudTest {};

TEST_F(Commands, AKeyThatPassesIsKeptTrimmedAndChosenAndNeverShown) {
  server_->on_http(listen_answers(101, Reply{200, batch_reply("")}));
  auto ending = check_key("  " + kKey + "\n", true);
  ASSERT_TRUE(ending) << ending.message();
  EXPECT_EQ(*ending, "1234");
  EXPECT_EQ(secrets_->contents().at("api-key"), kKey);
  EXPECT_EQ(cached_key(), kKey);
  EXPECT_EQ(stored_engine(), SpeechEngine::deepgram);
  auto state = cloud_state();
  EXPECT_EQ(state["engine"], "deepgram");
  EXPECT_EQ(state["keyEnding"], "1234");
  auto req = server_->requests_to("/v1/listen");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0].body.size(), 44u + 16000u) << "half a second of silence";
  EXPECT_NE(req[0].target.find("language=en"), std::string::npos);
  EXPECT_TRUE(logged("A Deepgram key passed Check and was kept"));
  expect_nowhere(kKey);
  EXPECT_NE(state.dump().find("1234"), std::string::npos);
  EXPECT_EQ(state.dump().find(kKey), std::string::npos);

  ASSERT_TRUE(remove_key());
  EXPECT_TRUE(secrets_->contents().empty());
  EXPECT_EQ(stored_engine(), SpeechEngine::mac);
  EXPECT_EQ(choose_engine(SpeechEngine::deepgram).message(), "noKey");
}

TEST_F(Commands, KeysThatFailChangeNothing) {
  ASSERT_TRUE(secrets_->write("api-key", "old-key-9999"));
  set_cached_key("old-key-9999");
  struct Case {
    int status;
    std::string body;
    std::string error;
  } cases[] = {{401, "", "wrongKey"},
               {401, R"({"category":"INSUFFICIENT_PERMISSIONS"})", "notAllowed"},
               {403, "", "noNova3"},
               {402, "", "outOfCredit"}};
  for (const auto& c : cases) {
    server_->on_http(listen_answers(101, Reply{c.status, c.body}));
    clear_events();
    auto r = check_key("new-key-0000", true);
    EXPECT_EQ(r.message(), c.error);
    EXPECT_EQ(events_named("cloud-changed"), 0);
  }
  EXPECT_EQ(check_key("   ", true).message(), "empty");
  EXPECT_EQ(secrets_->contents().at("api-key"), "old-key-9999");
  EXPECT_EQ(cached_key(), "old-key-9999");
  secrets_->set_unavailable(false, true);
  server_->on_http(listen_answers(101, Reply{200, batch_reply("")}));
  EXPECT_EQ(check_key("new-key-0000", false).message(), "keychain");
  EXPECT_EQ(cached_key(), "old-key-9999");
  expect_nowhere("new-key-0000");
}

TEST_F(Commands, TheMinutesNeverShowMoreThanTheServerSaid) {
  server_->on_http([](const Recorded& r) {
    if (r.target == "/v1/balance") return Reply{200, R"({"seconds_left":3599.9})"};
    if (r.target.rfind("/v1/history", 0) == 0)
      return Reply{
          200,
          R"({"seconds_left":3599.9,"entries":[{"id":5,"kind":"dictation","at":"2026-12-01T10:00:00Z","seconds":-12}],"next":5})"};
    return Reply{404, "{}"};
  });
  EXPECT_EQ(cloud_state()["minutes"].dump(), R"({"minutesLeft":null,"problem":null})");
  // Before this installation has an identity, the page's refresh and history ask nothing of the
  // server and write nothing to the keyring (which could make the desktop ask for a password).
  ASSERT_TRUE(minutes_refresh());
  auto none = minutes_history(std::nullopt);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(none));
  EXPECT_TRUE(std::get<nlohmann::ordered_json>(none)["lines"].empty());
  EXPECT_TRUE(server_->requests_to("/v1/balance").empty());
  EXPECT_TRUE(server_->requests_to("/v1/history").empty());
  EXPECT_EQ(identity_->contents().count("install-id"), 0u);
  ASSERT_TRUE(maker_identity());  // as choosing the minutes makes it

  ASSERT_TRUE(minutes_refresh());
  EXPECT_EQ(cloud_state()["minutes"].dump(), R"({"minutesLeft":59,"problem":null})");
  EXPECT_EQ(events_named("cloud-changed"), 1);
  ASSERT_TRUE(minutes_refresh());
  EXPECT_EQ(events_named("cloud-changed"), 1) << "an unchanged balance sends nothing";
  auto id = identity_->contents().at("install-id");
  EXPECT_EQ(server_->requests_to("/v1/balance").back().headers["pravik-mac"], id);
  EXPECT_EQ(id.size(), 36u) << "a random id of this installation";

  auto page = minutes_history(12345);
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(page));
  EXPECT_EQ(server_->requests_to("/v1/history").back().target, "/v1/history?limit=100&before=12345");
  EXPECT_EQ(std::get<nlohmann::ordered_json>(page)["lines"][0]["seconds"], -12);
  (void)minutes_history(std::nullopt);
  EXPECT_EQ(server_->requests_to("/v1/history").back().target, "/v1/history?limit=100");

  server_->on_http([](const Recorded&) { return Reply{429, ""}; });
  EXPECT_EQ(minutes_refresh().message(), "busy");
  EXPECT_EQ(std::get<std::string>(minutes_history(std::nullopt)), "busy");
  EXPECT_EQ(cloud_state()["minutes"]["minutesLeft"], 59) << "a failed refresh keeps what the server said";

  EXPECT_FALSE(keep_balance(std::nullopt));
  EXPECT_TRUE(keep_balance(600)) << "the minutes just ran low";
  EXPECT_FALSE(keep_balance(540));
  EXPECT_FALSE(keep_balance(601));
  EXPECT_TRUE(keep_balance(300));
  EXPECT_FALSE(keep_balance(0));
  EXPECT_TRUE(known_out_of_minutes());
  EXPECT_EQ(cloud_state()["minutes"].dump(), R"({"minutesLeft":0,"problem":"outOfMinutes"})");
  auto kept = parse_kept(*read_text_file(dir_.path() / "brindlewave-minutes.json"));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->balance->seconds_left, 0);
}

TEST_F(Commands, TheTidyAsksOnceMoreQuicklyWithTheSameIdAndFoldsInTheBalance) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  server_->on_http([calls](const Recorded& r) {
    if (r.target != "/v1/tidy") return Reply{404, "{}"};
    if ((*calls)++ == 0) return Reply{503, ""};
    return Reply{200, R"({"text":"Tidied.","charged_seconds":0.2,"seconds_left":599.7})"};
  });
  (void)keep_balance(5000);
  begin_tidy_turn("turn-1", 3, false);
  auto text = cloud_tidy("tidied", "en", 5s);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Tidied.");
  auto tidy = server_->requests_to("/v1/tidy");
  ASSERT_EQ(tidy.size(), 2u);
  EXPECT_EQ(tidy[0].body, tidy[1].body);
  EXPECT_EQ(tidy[0].body, R"({"id":"turn-1","text":"tidied","seconds":3,"source":"mac","language":"en"})");
  EXPECT_EQ(take_pending_notice(), "minutesLow");
  EXPECT_EQ(cloud_state()["minutes"]["minutesLeft"], 9);
  EXPECT_FALSE(cloud_tidy("again", "en", 5s)) << "one turn is tidied at most once";
  EXPECT_TRUE(logged("Pravik tidy: no dictation under way (cancelled, or over); nothing is sent"));

  server_->on_http([](const Recorded&) { return Reply{429, R"({"error":"slow_down"})"}; });
  begin_tidy_turn("turn-2", 1, false);
  EXPECT_FALSE(cloud_tidy("x", "en", 5s));
  EXPECT_EQ(take_pending_notice(), "tidyLimit");
  begin_tidy_turn("turn-3", 1, false);
  EXPECT_FALSE(cloud_tidy("x", "en", 5s));
  EXPECT_FALSE(take_pending_notice()) << "the same failure is not told twice in a row";
}

}  // namespace
}  // namespace pravik::cloud::testing

namespace pravik::cloud::testing {
namespace {

// A plain-http listener on 127.0.0.1 that answers one request and keeps what it was sent.
struct PlainHttp {
  net::io_context io;
  tcp::acceptor acceptor{io, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::string received;
  std::thread thread{[this] {
    beast::error_code ec;
    tcp::socket s(io);
    acceptor.accept(s, ec);
    if (ec) return;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(s, buffer, req, ec);
    for (const auto& f : req) received += std::string(f.name_string()) + ": " + std::string(f.value()) + "\n";
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    net::write(s, net::buffer(reply), ec);
  }};
  std::string base() const { return "http://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()); }
  ~PlainHttp() {
    beast::error_code ec;
    acceptor.close(ec);
    thread.join();
  }
};

// The speech service and the maker's server are named by a file in the data folder: one named
// there with plain http to another machine never gets the key; this computer's own may.
TEST_F(Stream, TheKeyNeverGoesOverPlainHttpToAnotherMachine) {
  for (const char* url : {"http://192.0.2.1:9/v1/listen", "http://example.com/v1/listen",
                          "ftp://127.0.0.1/v1/listen", "HTTP://10.0.0.1/v1/listen"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(address_allowed(url));
    auto sent =
        send_recording(url, {}, {"Authorization: Token " + kKey}, std::vector<float>(16000, 0.f), "test");
    auto* problem = std::get_if<ProblemKind>(&sent);
    ASSERT_TRUE(problem);
    EXPECT_NE(problem->detail.find("plain http goes only to this computer"), std::string::npos)
        << problem->display();
  }
  for (const char* url : {"https://192.0.2.1/v1/listen", "http://localhost:1/x", "http://[::1]:1/x"})
    EXPECT_TRUE(address_allowed(url)) << url;
  PlainHttp local;
  HttpRequest req;
  req.method = "POST";
  req.url = local.base() + "/v1/listen";
  req.headers = {"Authorization: Token " + kKey};
  req.body = "x";
  HttpResponse r = http_send(req);
  EXPECT_TRUE(r.answered) << r.error;
  EXPECT_EQ(r.body, "ok");
}

}  // namespace
}  // namespace pravik::cloud::testing
