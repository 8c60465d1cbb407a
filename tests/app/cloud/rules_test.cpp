// The pure rules of the cloud path: refusals to problems, the fallback tables, the route
// fingerprint, the request options and language choice, the key terms, the replies and the joining
// of the stream's final results, the WAV body, and the kept files' readers.
#include <gtest/gtest.h>

#include <cmath>

#include "app/cloud/balance.h"
#include "app/cloud/batch.h"
#include "app/cloud/engine.h"
#include "app/cloud/minutes_history.h"
#include "app/cloud/options.h"
#include "app/cloud/problems.h"
#include "app/cloud/replies.h"
#include "app/cloud/tidy.h"

namespace pravik::cloud {
namespace {

using K = ProblemKindTag;

TEST(Refusals, DeepgramAnswersBecomeNamedProblems) {
  struct Case {
    long status;
    std::string body;
    std::string name;
    std::string detail;
  } cases[] = {
      {401, R"({"category":"INSUFFICIENT_PERMISSIONS"})", "notAllowed", ""},
      {401, "", "wrongKey", ""},
      {400, R"({"err_msg":"Too many KEYTERMS"})", "tooManyKeyterms", ""},
      {400, R"({"err_code":"invalid_query_parameter"})", "badOption", ""},
      {400, R"({"message":"bad language_hint"})", "badOption", ""},
      {400, R"({"err_code":"x"})", "unexpected", "HTTP 400 X"},
      {402, "not json", "outOfCredit", ""},
      {403, "{}", "noNova3", ""},
      {403, R"({"err_code":"insufficient_permissions"})", "notAllowed", ""},
      {404, R"({"err_code":"not_found"})", "unexpected", "HTTP 404 NOT_FOUND"},
      {429, "", "busy", ""},
      {503, "anything", "noAnswer", "HTTP 503"},
  };
  for (const auto& c : cases) {
    auto p = speech_refusal(c.status, c.body);
    EXPECT_EQ(p.name(), c.name) << c.status << " " << c.body;
    EXPECT_EQ(p.detail, c.detail) << c.status << " " << c.body;
  }
}

TEST(Refusals, TheMakersAnswersBecomeNamedProblems) {
  struct Case {
    long status;
    std::string body;
    std::string name;
    std::string detail;
  } cases[] = {
      {402, R"({"error":"whatever"})", "outOfMinutes", ""},
      {400, R"({"error":"too_long"})", "tooLong", ""},
      {409, R"({"error":"not_enough_minutes"})", "notEnoughMinutes", ""},
      {400, R"({"err_msg":"keyterm"})", "tooManyKeyterms", ""},
      {502, "", "noAnswer", "HTTP 502"},
      {500, R"({"error":"overloaded"})", "noAnswer", "Pravik minutes: overloaded"},
      {418, R"({"error":"teapot"})", "unexpected", "HTTP 418 teapot"},
      {429, "", "busy", ""},
  };
  for (const auto& c : cases) {
    auto p = minutes_refusal(c.status, c.body);
    EXPECT_EQ(p.name(), c.name) << c.status << " " << c.body;
    EXPECT_EQ(p.detail, c.detail) << c.status << " " << c.body;
  }
}

TEST(Problems, DisplayTextsNameTheServiceAndTheDetail) {
  EXPECT_EQ(ProblemKind::of(K::wrongKey).display(), "Deepgram: wrongKey");
  EXPECT_EQ(ProblemKind::no_answer("timed out").display(), "Deepgram didn't answer: timed out");
  EXPECT_EQ(ProblemKind::unexpected_answer("x").display(), "Deepgram answered oddly: x");
  EXPECT_EQ(ProblemKind::of(K::noWords).display(), "Deepgram heard no words");
  EXPECT_EQ(ProblemKind::of(K::tooLong).display(), "Pravik minutes (Deepgram): tooLong");
  EXPECT_EQ(ProblemKind::of(K::cancelled).display(), "the dictation was cancelled");
}

TEST(Problems, TheReleaseTableGivesReasonsWithAModelAndFinalNoticesWithout) {
  struct Case {
    ProblemKind p;
    std::string reason, notice, final_notice;
  } cases[] = {
      {ProblemKind::of(K::wrongKey), "keyProblem", "deepgramRefused", "deepgramRefused"},
      {ProblemKind::of(K::notAllowed), "keyProblem", "deepgramNotAllowed", "deepgramNotAllowed"},
      {ProblemKind::of(K::noNova3), "keyProblem", "deepgramNoNova3", "deepgramNoNova3"},
      {ProblemKind::of(K::outOfCredit), "keyProblem", "deepgramNoCredit", "deepgramNoCredit"},
      {ProblemKind::of(K::noWords), "deepgramNoWords", "", "noWordsSavedOnHome"},
      {ProblemKind::of(K::outOfMinutes), "outOfMinutes", "minutesOut", "minutesOut"},
      {ProblemKind::of(K::notEnoughMinutes), "notEnoughMinutes", "minutesNotEnough", "minutesNotEnough"},
      {ProblemKind::of(K::tooLong), "tooLongForMinutes", "", "minutesTooLong"},
      {ProblemKind::of(K::busy), "deepgramDown", "", "savedOnHome"},
      {ProblemKind::unexpected_answer("x"), "deepgramDown", "", "savedOnHome"},
      {ProblemKind::no_answer("timed out"), "deepgramDown", "", "savedOnHome"},
  };
  for (const auto& c : cases) {
    auto with = release_fallback(c.p, true);
    ASSERT_TRUE(with.reason) << c.p.name();
    EXPECT_EQ(reason_name(*with.reason), c.reason);
    EXPECT_EQ(with.notice.value_or(""), c.notice) << c.p.name();
    EXPECT_FALSE(with.final_notice);
    auto without = release_fallback(c.p, false);
    EXPECT_FALSE(without.reason);
    EXPECT_FALSE(without.notice);
    EXPECT_EQ(without.final_notice.value_or(""), c.final_notice) << c.p.name();
  }
}

TEST(Problems, OnlyKeyAndAccountProblemsAreKeptForTheirRouteForFifteenMinutes) {
  set_problem_clock_for_tests(1'000'000);
  clear_cloud_problem();
  const uint64_t a = engine_fingerprint("key-a"), b = engine_fingerprint("key-b");
  EXPECT_NE(a, b);
  EXPECT_EQ(a, engine_fingerprint("key-a"));
  set_cloud_problem(ProblemKind::no_answer("timed out"), a);
  EXPECT_FALSE(kept_problem_for(a)) << "a time-out is tried again at the next key press";
  set_cloud_problem(ProblemKind::of(K::wrongKey), a);
  ASSERT_TRUE(kept_problem_for(a));
  EXPECT_FALSE(kept_problem_for(b)) << "another key is another route";
  set_problem_clock_for_tests(1'000'899);
  EXPECT_TRUE(kept_problem_for(a));
  set_problem_clock_for_tests(1'000'900);
  EXPECT_FALSE(kept_problem_for(a)) << "the comparison is strictly less than";
  set_problem_clock_for_tests(std::nullopt);
  clear_cloud_problem();
}

TEST(Fingerprint, SipHashMatchesTheReferenceVector) {
  // The reference implementation's SipHash-1-3 of the empty input with zero keys.
  EXPECT_EQ(siphash13(""), 0xd1fba762150c532cULL);
}

TEST(Options, TheQueriesCarryTheOptionsInOrder) {
  CloudOptions o;
  o.language = "multi";
  o.hints = {"de", "fr"};
  o.keyterms = {"Pravik", "two words"};
  const Query q = listen_query(o);
  const Query expected{{"model", "nova-3"},      {"smart_format", "true"}, {"mip_opt_out", "true"},
                       {"redact_usage", "true"}, {"language", "multi"},    {"language_hint", "de"},
                       {"language_hint", "fr"},  {"keyterm", "Pravik"},    {"keyterm", "two words"}};
  EXPECT_EQ(q, expected);
  o.language = "en";
  o.filler_words = true;
  auto s = stream_query(o);
  EXPECT_EQ(
      encode_query(s),
      "model=nova-3&smart_format=true&mip_opt_out=true&redact_usage=true&language=en&filler_words=true&"
      "keyterm=Pravik&keyterm=two+words&encoding=linear16&sample_rate=16000&channels=1&interim_results=false&"
      "endpointing=false");
  EXPECT_EQ(form_encode("a*b-c._d ü/"), "a*b-c._d+%C3%BC%2F");
}

TEST(Options, LanguagesResolveToOneOrSeveralWithHints) {
  using LK = LanguageChoice::Kind;
  struct Case {
    std::string selected;
    std::vector<std::string> preferred;
    LK kind;
    std::vector<std::string> codes;
  } cases[] = {
      {"auto", {"en-US", "en-GB", "de-DE"}, LK::Multi, {"en-US", "de"}},
      {"auto", {"fr-CA"}, LK::Single, {"fr-CA"}},
      {"auto", {}, LK::Multi, {}},
      {"auto", {"zh-HK", "yue", "zh-CN"}, LK::Multi, {"zh-HK", "zh-CN"}},
      {"auto", {"zh-HK"}, LK::Single, {"zh-HK"}},
      {"yue", {}, LK::Single, {"zh-HK"}},
      {"nb_NO", {}, LK::Single, {"no"}},
      {"en-GB-oxendict", {}, LK::Single, {"en-GB"}},
      {"xx", {}, LK::NotInCloud, {}},
      {"DE", {}, LK::Single, {"de"}},
  };
  for (const auto& c : cases) {
    auto r = resolve_cloud_language(c.selected, c.preferred);
    EXPECT_EQ(r.kind, c.kind) << c.selected;
    EXPECT_EQ(r.codes, c.codes) << c.selected;
  }
  EXPECT_EQ(cloud_languages().size(), 142u);
  EXPECT_EQ(hint_languages().size(), 63u);
}

TEST(Options, KeyTermsStopAtTheTokenBudget) {
  std::vector<std::string> words(120, "abcdefghi");
  EXPECT_EQ(select_keyterms(words).size(), 112u) << "each costs 4; 113 would make 452";
  EXPECT_EQ(select_keyterms({"  ", " Pravik ", std::string(2000, 'x'), "short"}),
            std::vector<std::string>{"Pravik"})
      << "spaces are skipped, a term over the budget ends the list";
}

TEST(Options, ARefusedOptionIsDroppedOnceAndOnlyWhenItIsThere) {
  CloudOptions o;
  o.keyterms = {"a"};
  o.hints = {"de"};
  auto next = options_without_refused(o, ProblemKind::of(K::tooManyKeyterms), "Deepgram");
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->keyterms.empty());
  EXPECT_FALSE(options_without_refused(*next, ProblemKind::of(K::tooManyKeyterms), "Deepgram"));
  auto third = options_without_refused(*next, ProblemKind::of(K::badOption), "Deepgram");
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->hints.empty());
  EXPECT_FALSE(options_without_refused(*third, ProblemKind::of(K::badOption), "Deepgram"));
}

TEST(Replies, TheFirstAlternativeBecomesTheTranscript) {
  auto r = parse_batch_reply(R"({"results":{"channels":[{"detected_language":"en","alternatives":[
      {"transcript":"  Hello there. ","languages":["es"],"words":[
        {"word":"hello","start":1.2345,"end":1.2344,"punctuated_word":"Hello","language":"de"},
        {"word":"there","start":-0.5,"end":2,"language":"en"},
        {"word":"x","start":2,"end":3,"language":"de"},
        {"word":"y","start":3,"end":4,"language":"en"},
        {"word":"z","start":4,"end":5,"language":"fr"}]},
      {"transcript":"other"}]},{"alternatives":[{"transcript":"second channel"}]}]}}  )");
  ASSERT_TRUE(std::holds_alternative<CloudTranscript>(r));
  auto& t = std::get<CloudTranscript>(r);
  EXPECT_EQ(t.text, "Hello there.");
  EXPECT_EQ(t.language, "de") << "two each for de and en; de came first";
  ASSERT_EQ(t.words.size(), 5u);
  EXPECT_EQ(t.words[0].text, "Hello");
  EXPECT_EQ(t.words[0].start_ms, 1235u);
  EXPECT_FALSE(t.words[0].end_ms);
  EXPECT_EQ(t.words[1].start_ms, 0u);
  EXPECT_EQ(t.words[1].end_ms, 2000u);
}

TEST(Replies, LanguageFallsBackToTheListThenTheChannel) {
  auto a = std::get<CloudTranscript>(parse_batch_reply(
      R"({"results":{"channels":[{"detected_language":"en","alternatives":[{"languages":["es"]}]}]}})"));
  EXPECT_EQ(a.language, "es");
  auto b = std::get<CloudTranscript>(
      parse_batch_reply(R"({"results":{"channels":[{"detected_language":"en","alternatives":[{}]}]}})"));
  EXPECT_EQ(b.language, "en");
  auto c = std::get<CloudTranscript>(parse_batch_reply(R"({"results":{"channels":[]}})"));
  EXPECT_EQ(c.text, "");
  EXPECT_FALSE(c.language);
}

TEST(Replies, UnreadableRepliesAreUnexpected) {
  for (const char* body :
       {"{}", "", "[1]", R"({"results":{}} x)",
        R"({"results":{"channels":[{"alternatives":[{"words":[{"word":"a","end":1}]}]}]}})",
        R"({"results":{"channels":"no"}})", R"({"results":{},"results":{}})"}) {
    auto r = parse_batch_reply(body);
    ASSERT_TRUE(std::holds_alternative<ProblemKind>(r)) << body;
    EXPECT_EQ(std::get<ProblemKind>(r).name(), "unexpected");
    EXPECT_TRUE(std::get<ProblemKind>(r).detail.starts_with("unreadable reply: ")) << body;
  }
  EXPECT_NE(std::get<ProblemKind>(parse_batch_reply("{}")).detail.find("results"), std::string::npos);
}

std::string final_result(const std::string& transcript, const std::string& words_json = "[]",
                         const std::string& languages = "[]") {
  return R"({"type":"Results","is_final":true,"channel":{"alternatives":[{"transcript":")" + transcript +
         R"(","words":)" + words_json + R"(,"languages":)" + languages + "}]}}";
}

TEST(LiveResults, FalseSentenceEndsAreMendedOnlyForShortContinuations) {
  struct Case {
    std::vector<std::string> pieces;
    std::string joined;
  } cases[] = {
      {{"I went home.", "Too."}, "I went home too."},
      {{"We met.", "And then we talked about it for hours."},
       "We met. And then we talked about it for hours."},
      {{"We met.", "And left. It rained."}, "We met and left. It rained."},
      {{"He said...", "Anyway."}, "He said... Anyway."},
      {{"Done!", "Too."}, "Done! Too."},
      {{"Fine.", "(Also) yes."}, "Fine (Also) yes."},
      {{"Hello.", "How are you?"}, "Hello. How are you?"},
  };
  for (const auto& c : cases) {
    HeardSoFar heard;
    for (const auto& p : c.pieces)
      EXPECT_EQ(apply_live_message(final_result(p), heard).kind, LiveAnswer::Kind::went_on);
    EXPECT_EQ(heard_transcript(heard).text, c.joined);
  }
}

TEST(LiveResults, TheMendReachesThePunctuatedWords) {
  HeardSoFar heard;
  apply_live_message(
      final_result("I went home.", R"([{"word":"home","start":0,"end":1,"punctuated_word":"home."}])",
                   R"(["en","de"])"),
      heard);
  apply_live_message(final_result("Too.", R"([{"word":"too","start":1,"end":2,"punctuated_word":"Too."}])",
                                  R"(["de","fr"])"),
                     heard);
  auto t = heard_transcript(heard);
  ASSERT_EQ(t.words.size(), 2u);
  EXPECT_EQ(t.words[0].text, "home");
  EXPECT_EQ(t.words[1].text, "too.");
  EXPECT_EQ(heard.languages, (std::vector<std::string>{"en", "de", "fr"}));
}

TEST(LiveResults, MessagesAreSortedIntoTheirKinds) {
  HeardSoFar heard;
  EXPECT_EQ(
      apply_live_message(
          final_result("   ", R"([{"word":"a","start":0,"end":1},{"word":"b","start":1,"end":2}])"), heard)
          .kind,
      LiveAnswer::Kind::went_on);
  EXPECT_TRUE(heard.pieces.empty());
  EXPECT_EQ(heard.words.size(), 2u) << "the words of an empty result are kept";
  EXPECT_EQ(
      apply_live_message(
          R"({"type":"Results","is_final":false,"channel":{"alternatives":[{"transcript":"x"}]}})", heard)
          .kind,
      LiveAnswer::Kind::went_on);
  EXPECT_EQ(apply_live_message(R"({"type":"SpeechStarted"})", heard).kind, LiveAnswer::Kind::went_on);
  EXPECT_TRUE(heard.pieces.empty());
  auto e = apply_live_message(R"({"type":"Error","description":"bad audio"})", heard);
  EXPECT_EQ(e.kind, LiveAnswer::Kind::error);
  EXPECT_EQ(e.text, "bad audio");
  auto m = apply_live_message(R"({"type":"Metadata","request_id":"r1","duration":2.5})", heard);
  EXPECT_EQ(m.kind, LiveAnswer::Kind::closing);
  EXPECT_EQ(m.request_id, "r1");
  EXPECT_EQ(m.duration, 2.5);
  EXPECT_EQ(apply_live_message("not json", heard).kind, LiveAnswer::Kind::unreadable);
  EXPECT_EQ(apply_live_message(R"({"type":"Results","type":"Metadata"})", heard).kind,
            LiveAnswer::Kind::unreadable);
}

TEST(Wav, TheBodyIsSixteenBitMonoAtSixteenKilohertz) {
  EXPECT_EQ(wav_body({}).size(), 44u);
  auto w = wav_body({1.5f, -2.0f, 0.99999f, NAN});
  ASSERT_EQ(w.size(), 52u);
  EXPECT_EQ(w.substr(0, 4), "RIFF");
  auto at = [&](size_t i) { return int16_t(uint8_t(w[i]) | (uint8_t(w[i + 1]) << 8)); };
  EXPECT_EQ(at(44), 32767);
  EXPECT_EQ(at(46), -32767);
  EXPECT_EQ(at(48), 32766);
  EXPECT_EQ(at(50), 0);
  EXPECT_EQ(to_pcm16(0.5f), 16383);
  EXPECT_EQ(to_pcm16(-0.5f), -16383);
  EXPECT_EQ(to_pcm16(-1.5f), -32767);
}

TEST(KeptFiles, TheEngineAndMinutesFilesReadStrictly) {
  EXPECT_EQ(parse_engine_file(R"({"engine":"deepgram","other":1})"), SpeechEngine::deepgram);
  EXPECT_EQ(parse_engine_file(R"({"engine":"minutes"})"), SpeechEngine::minutes);
  EXPECT_FALSE(parse_engine_file(R"({"engine":"cloud"})"));
  EXPECT_FALSE(parse_engine_file("plain text"));
  EXPECT_FALSE(parse_engine_file(R"({"engine":"mac","engine":"mac"})"));
  EXPECT_FALSE(parse_engine_file(R"({"engine":"mac"} x)"));

  auto k = parse_kept(R"({"low_said":true})");
  ASSERT_TRUE(k);
  EXPECT_FALSE(k->balance);
  EXPECT_FALSE(parse_kept(R"({"balance":{"seconds_left":12.5},"low_said":false})"));
  EXPECT_FALSE(parse_kept(R"({"balance":null} trailing)"));
  Kept kept{Balance{90}, true};
  EXPECT_EQ(kept_json(kept), R"({"balance":{"seconds_left":90},"low_said":true})");
  EXPECT_EQ(parse_kept(kept_json(kept))->balance->seconds_left, 90);
}

TEST(MinutesReplies, BalanceAndHistoryRoundDownAndKeepTheirOrder) {
  EXPECT_EQ(std::get<Balance>(parse_balance(R"({"seconds_left":90.9})")).seconds_left, 90);
  EXPECT_EQ(std::get<Balance>(parse_balance(R"({"seconds_left":-0.5})")).seconds_left, -1);
  EXPECT_TRUE(std::holds_alternative<std::string>(parse_balance(R"({"seconds":1})")));

  auto only = parse_history_reply(R"({"seconds_left":59.99})");
  ASSERT_TRUE(std::holds_alternative<nlohmann::ordered_json>(only));
  EXPECT_EQ(std::get<nlohmann::ordered_json>(only).dump(),
            R"({"secondsLeft":59,"totals":{"used":0,"givenBack":0,"takenOff":0},"lines":[],"next":null})");
  auto page = parse_history_reply(R"({"next":7,"entries":[{"at":"2026-01-01T00:00:00Z","seconds":-30,
      "kind":"refund-ish","id":9}],"seconds_left":-0.01,"totals":{"used_seconds":30}})");
  EXPECT_EQ(
      std::get<nlohmann::ordered_json>(page).dump(),
      R"({"secondsLeft":-1,"totals":{"used":30,"givenBack":0,"takenOff":0},"lines":[{"id":9,"kind":"refund-ish","seconds":-30,"at":"2026-01-01T00:00:00Z"}],"next":7})");
  EXPECT_TRUE(std::holds_alternative<std::string>(
      parse_history_reply(R"({"seconds_left":1,"entries":[{"id":1,"kind":"dictation","seconds":1}]})")));
  EXPECT_TRUE(std::holds_alternative<std::string>(
      parse_history_reply(R"({"seconds_left":1,"entries":[{"id":1,"kind":"d","at":"x","seconds":1.5}]})")));
}

TEST(TidyReplies, RefusalsAnswersAndHeadersRead) {
  struct Case {
    long status;
    std::string body;
    std::string shown;
  } cases[] = {
      {200, R"({"error":"out_of_minutes"})", "OutOfMinutes"},
      {200, R"({"error":"slow_down"})", "Limit"},
      {200, R"({"error":"tidy_unavailable"})", "Down(\"tidy_unavailable\")"},
      {400, R"({"error":"too_long"})", "Refused(\"too_long\")"},
      {402, R"({"error":"other"})", "OutOfMinutes"},
      {429, R"({"error":"other"})", "Limit"},
      {503, R"({"error":"other"})", "Down(\"other\")"},
      {503, "", "Down(\"HTTP 503\")"},
      {418, "", "Refused(\"HTTP 418\")"},
      {402, "", "OutOfMinutes"},
  };
  for (const auto& c : cases) EXPECT_EQ(tidy_refusal(c.status, c.body).display(), c.shown) << c.body;
  EXPECT_FALSE(parse_tidy_answer(R"({"charged_seconds":1})")) << "text is required";
  auto a = parse_tidy_answer(R"({"text":"Hi.","charged_seconds":0.2,"seconds_left":599.7})");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->seconds_left, 599.7);
  EXPECT_EQ(header_seconds_left(std::string(" 42.9 ")), 42);
  EXPECT_FALSE(header_seconds_left(std::string("4x")));
  EXPECT_FALSE(header_seconds_left(std::string("4\x01")));
  EXPECT_EQ(turn_seconds(23999), 1u);
  EXPECT_EQ(turn_seconds(24000), 2u);
}

}  // namespace
}  // namespace pravik::cloud
