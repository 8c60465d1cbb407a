// How the feedback service's replies are judged, and which server ids may enter a path.
#include "app/feedback/client.h"

#include <gtest/gtest.h>

namespace pravik::feedback {
namespace {

TEST(Client, NonSuccessRepliesAreClassified) {
  struct Case {
    long status;
    std::string body;
    std::optional<std::string> retry_after;
    SendFailure expect;
  };
  const std::int64_t now = 1'000'000'000'000;
  for (const auto& c : std::vector<Case>{
           {503, R"({"error":"busy"})", std::nullopt, Offline{"HTTP 503 busy"}},
           {400, R"({"error":"busy"})", std::nullopt, Refused{"busy"}},
           {400, "<html>oops</html>", std::nullopt, Offline{"HTTP 400"}},
           {400, R"({"error":""})", std::nullopt, Offline{"HTTP 400"}},
           {401, R"({"error":"who"})", std::nullopt, Offline{"HTTP 401 who"}},
           {408, R"({"error":"slow"})", std::nullopt, Offline{"HTTP 408 slow"}},
           {429, R"({"error":"slow"})", std::nullopt, Offline{"HTTP 429 slow"}},
           {413, R"({"error":"feedback_too_long"})", std::nullopt, Refused{"feedback_too_long"}},
           {429, R"({"error":"feedback_rate_limited"})", std::string("30"), RateLimited{30'000}},
           {429, R"({"error":"feedback_rate_limited"})", std::string("-4"), RateLimited{0}},
           {429, R"({"error":"feedback_rate_limited"})", std::nullopt, RateLimited{std::nullopt}},
           {429, R"({"error":"feedback_rate_limited"})", std::string("soon"), RateLimited{std::nullopt}},
           {429, R"({"error":"feedback_rate_limited"})", std::string("99999999999999999999"),
            RateLimited{std::numeric_limits<std::int64_t>::max()}},
       })
    EXPECT_EQ(failure_from_reply(c.status, c.body, c.retry_after, now), c.expect)
        << c.status << " " << c.body;
}

TEST(Client, RetryAfterReadsSecondsAndHttpDates) {
  const std::int64_t now = 784'111'777'000;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(retry_after_ms("7200", now), 7'200'000);
  EXPECT_EQ(retry_after_ms("+5", now), 5000);
  EXPECT_EQ(retry_after_ms("Sun, 06 Nov 1994 08:50:37 GMT", now), 60'000);
  EXPECT_EQ(retry_after_ms("Sun, 06 Nov 1994 08:40:37 GMT", now), 0);
  EXPECT_EQ(retry_after_ms("", now), std::nullopt);
  EXPECT_EQ(retry_after_ms("1.5", now), std::nullopt);
}

TEST(Client, OnlyPlainIdsEnterAPath) {
  for (const std::string id : {"rep_1", "A-b_9", "0"}) {
    EXPECT_TRUE(is_safe_id(id)) << id;
    EXPECT_EQ(encode_segment(id), id);
  }
  for (const std::string& id :
       std::vector<std::string>{"", "..", "../../admin", "a/b", "a?x=1", "a#f", "a b", "%2e%2e",
                                "a\r\nHost: x", std::string("a\0b", 3), "ü", std::string(201, 'a')})
    EXPECT_FALSE(is_safe_id(id)) << id;
  EXPECT_EQ(encode_segment("a/b c"), "a%2Fb%20c");
}

TEST(Client, RepliesToAReportAndAPart) {
  auto ok = parse_report_reply(
      R"({"report_id":"r","uploads":[{"attachment_id":"a","part_size":5}],"question":"  Why?\n","x":1})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->question, "Why?");
  EXPECT_EQ(ok->uploads.size(), 1u);
  EXPECT_FALSE(parse_report_reply(R"({"report_id":"r","uploads":[],"question":"   "})")->question);
  EXPECT_FALSE(parse_report_reply(R"({"uploads":[]})").ok());
  EXPECT_FALSE(
      parse_report_reply(R"({"report_id":"r","uploads":[{"attachment_id":"a","part_size":-1}]})").ok());
  EXPECT_FALSE(parse_report_reply("not json").ok());
  EXPECT_EQ(parse_part_reply(R"({"etag":"e1"})").value(), "e1");
  EXPECT_FALSE(parse_part_reply(R"({"tag":"e1"})").ok());
}

TEST(Client, AMachineIdThatIsNoHeaderIsRefusedBeforeSending) {
  Call call{"POST", "http://127.0.0.1:1/v1/feedback", "application/json", "{}", std::chrono::seconds(1), {}};
  auto r = send_request(call, "id\nx", 0, true);
  ASSERT_TRUE(std::holds_alternative<SendFailure>(r));
  EXPECT_EQ(std::get<SendFailure>(r), SendFailure{Refused{"identity"}});
  auto down = send_request(call, "id\tok", 0, true);
  EXPECT_EQ(std::get<SendFailure>(down), SendFailure{Offline{"could not connect"}});
  EXPECT_EQ(log_form(RateLimited{5}), "RateLimited(Some(5))");
  EXPECT_EQ(log_form(RateLimited{}), "RateLimited(None)");
  EXPECT_EQ(log_form(Offline{"x"}), "Offline(\"x\")");
}

}  // namespace
}  // namespace pravik::feedback
