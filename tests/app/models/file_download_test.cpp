// Single-file downloads against a real file host on 127.0.0.1 that serves ranges, ignores them,
// answers with the wrong range, 416, stalls, drops the connection or sends the wrong length.
#include "app/models/file_download.h"

#include <thread>

#include "app/models/digest.h"
#include "test_server.h"
#include "test_support.h"

namespace pravik::testing {
namespace {

using models::DownloadOutcome;

enum class Mode {
  ranged,
  ignore_range,
  wrong_range,
  always_416,
  stall_half,
  drop_half,
  no_answer,
  extra_bytes,
  short_body,
  not_found
};

class FileDownloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir("dl");
    body_ = pattern(300000);
    sha_ = *models::sha256_file(write_tmp(body_));
    timeouts_.connect = std::chrono::milliseconds(2000);
    timeouts_.response = std::chrono::milliseconds(800);
    timeouts_.stall = std::chrono::milliseconds(800);
    server_ = std::make_unique<TestServer>([this](const Request& r, Conn& c) { handle(r, c); });
  }
  void TearDown() override {
    server_->stop();
    fs::remove_all(dir_);
  }
  fs::path write_tmp(const std::string& data) {
    auto p = dir_ / "reference";
    write_file(p, data);
    return p;
  }
  void handle(const Request& r, Conn& c) {
    const std::string& b = body_;
    switch (mode_.load()) {
      case Mode::ranged:
        return serve_ranged(r, c, b);
      case Mode::ignore_range:
        return c.respond(200, "OK", {}, b);
      case Mode::wrong_range:
        if (r.range())
          return c.respond(206, "Partial Content",
                           {{"Content-Range", "bytes 0-99/" + std::to_string(b.size())}}, b.substr(0, 100));
        return c.respond(200, "OK", {}, b);
      case Mode::always_416:
        return c.respond(416, "Range Not Satisfiable", {}, "");
      case Mode::stall_half:
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
               "\r\nConnection: close\r\n\r\n");
        c.send(b.substr(0, b.size() / 2));
        c.pause(std::chrono::milliseconds(4000));
        return;
      case Mode::drop_half:
        if (r.range()) return serve_ranged(r, c, b);
        c.send("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(b.size()) +
               "\r\nConnection: close\r\n\r\n");
        c.send(b.substr(0, b.size() / 2));
        return;  // the connection closes early
      case Mode::no_answer:
        c.pause(std::chrono::milliseconds(4000));
        return;
      case Mode::extra_bytes:
        return c.respond(200, "OK", {}, b + "tail", false, /*add_length=*/false);
      case Mode::short_body:
        return c.respond(200, "OK", {}, b.substr(0, 200000), false, /*add_length=*/false);
      case Mode::not_found:
        return c.respond(404, "Not Found", {}, "missing");
    }
  }
  pravik::Result<DownloadOutcome> run(std::optional<std::uint64_t> size, std::optional<std::string> sha,
                                      models::CancelToken* token = nullptr) {
    auto own = models::CancelToken::create();
    return models::download_model_file("m", server_->url("/m.bin"), partial(), size, sha,
                                       token ? *token : *own, timeouts_, events_.sink());
  }
  fs::path partial() const { return dir_ / "m.bin.partial"; }
  std::uint64_t first_progress() {
    auto p = events_.payloads("model-download-progress");
    return p.empty() ? UINT64_MAX : p.front()["downloaded"].get<std::uint64_t>();
  }

  fs::path dir_;
  std::string body_, sha_;
  models::DownloadTimeouts timeouts_;
  std::atomic<Mode> mode_{Mode::ranged};
  std::unique_ptr<TestServer> server_;
  Events events_;
};

TEST_F(FileDownloadTest, FreshDownloadIsVerifiedAndReportsProgress) {
  auto r = run(std::nullopt, sha_);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, DownloadOutcome::Completed);
  EXPECT_EQ(read_file(partial()), body_);
  EXPECT_EQ(first_progress(), 0u);
  auto last = events_.payloads("model-download-progress").back();
  EXPECT_EQ(last["downloaded"], body_.size());
  EXPECT_EQ(last["total"], body_.size());
  EXPECT_DOUBLE_EQ(last["percentage"].get<double>(), 100.0);
  EXPECT_EQ(events_.count("model-verification-started"), 1);
  EXPECT_EQ(events_.count("model-verification-completed"), 1);
}

TEST_F(FileDownloadTest, ResumeAppendsOnlyToAMatchingPartialContentAnswer) {
  struct Case {
    Mode mode;
    std::uint64_t first_progress;
    int requests;
  };
  for (const Case& c :
       {Case{Mode::ranged, 1000, 1}, Case{Mode::ignore_range, 0, 1}, Case{Mode::wrong_range, 0, 2}}) {
    mode_ = c.mode;
    events_.clear();
    const int before = server_->requests();
    write_file(partial(), body_.substr(0, 1000));
    auto r = run(std::nullopt, sha_);
    ASSERT_TRUE(r) << r.message();
    EXPECT_EQ(read_file(partial()), body_) << int(c.mode);
    EXPECT_EQ(first_progress(), c.first_progress) << int(c.mode);
    EXPECT_EQ(server_->requests() - before, c.requests) << int(c.mode);
    EXPECT_EQ(server_->log()[std::size_t(before)].headers.at("range"), "bytes=1000-");
    if (c.requests == 2) {
      EXPECT_EQ(server_->log().back().headers.count("range"), 0u);
    }
  }
}

TEST_F(FileDownloadTest, WrongHashDeletesThePartialAndFails) {
  auto r = run(std::nullopt, std::string(64, 'a'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "Download verification failed for model m: file is corrupt. Please retry.");
  EXPECT_FALSE(fs::exists(partial()));
  EXPECT_EQ(events_.count("model-verification-completed"), 0);
  // Upper-case digits never match.
  std::string upper = sha_;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_FALSE(run(std::nullopt, upper));
}

TEST_F(FileDownloadTest, FailuresKeepOrDeleteThePartialAsTheyShould) {
  struct Case {
    Mode mode;
    std::optional<std::uint64_t> size;
    std::string message;
    bool partial_kept;
  };
  const std::vector<Case> cases = {
      {Mode::not_found, std::nullopt, "server returned HTTP 404 Not Found", true},
      {Mode::stall_half, std::nullopt, "transfer stalled: no data for 0.8s", true},
      {Mode::no_answer, std::nullopt, "no response within 0.8s from " + server_->url("/m.bin"), true},
      {Mode::extra_bytes, 300000, "server sent more than the expected 300000 bytes", false},
      {Mode::short_body, 300000, "download incomplete: expected 300000 bytes, got 200000", false},
      {Mode::short_body, std::nullopt,
       "Download verification failed for model m: file is corrupt. Please retry.", false},
      {Mode::ranged, 299999, "server advertises 300000 bytes, expected 299999", false},
  };
  for (const auto& c : cases) {
    mode_ = c.mode;
    fs::remove(partial());
    write_file(partial(), "");
    auto r = run(c.size, sha_);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.message(), c.message);
    EXPECT_EQ(fs::exists(partial()), c.partial_kept) << c.message;
  }
}

TEST_F(FileDownloadTest, DroppedConnectionFailsAndTheNextAttemptResumes) {
  mode_ = Mode::drop_half;
  auto r = run(std::nullopt, sha_);
  ASSERT_FALSE(r);
  auto kept = fs::file_size(partial());
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, body_.size());
  auto again = run(std::nullopt, sha_);
  ASSERT_TRUE(again) << again.message();
  EXPECT_EQ(read_file(partial()), body_);
  EXPECT_EQ(server_->log().back().headers.at("range"), "bytes=" + std::to_string(kept) + "-");
}

TEST_F(FileDownloadTest, RangeNotSatisfiable) {
  mode_ = Mode::always_416;
  // With a size, or without a hash, the partial goes and the download fails.
  write_file(partial(), body_.substr(0, 10));
  auto r = run(std::nullopt, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.message(), "server object ends before the expected size (HTTP 416)");
  EXPECT_FALSE(fs::exists(partial()));
  // With only a hash, a whole partial is verified in place.
  write_file(partial(), body_);
  auto ok = run(std::nullopt, sha_);
  ASSERT_TRUE(ok) << ok.message();
  EXPECT_EQ(*ok, DownloadOutcome::Completed);
  EXPECT_EQ(events_.count("model-download-progress"), 0);
}

TEST_F(FileDownloadTest, FullSizePartialIsVerifiedWithoutARequest) {
  write_file(partial(), body_);
  auto r = run(body_.size(), sha_);
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(server_->requests(), 0);
  EXPECT_EQ(events_.names(),
            (std::vector<std::string>{"model-verification-started", "model-verification-completed"}));
}

TEST_F(FileDownloadTest, CancelDuringTheTransferKeepsThePartial) {
  mode_ = Mode::stall_half;
  timeouts_.stall = std::chrono::milliseconds(10000);
  auto token = models::CancelToken::create();
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    token->cancel();
  });
  auto r = run(std::nullopt, sha_, token.get());
  canceller.join();
  ASSERT_TRUE(r) << r.message();
  EXPECT_EQ(*r, DownloadOutcome::Cancelled);
  EXPECT_EQ(fs::file_size(partial()), body_.size() / 2);
}

TEST_F(FileDownloadTest, PlainHttpToOtherHostsIsRefused) {
  auto token = models::CancelToken::create();
  auto r = models::download_model_file("m", "http://example.invalid/m.bin", partial(), std::nullopt,
                                       std::nullopt, *token, timeouts_, {});
  ASSERT_FALSE(r);
  EXPECT_NE(r.message().find("plain HTTP"), std::string::npos);
}

TEST(ContentRange, StartOffsets) {
  const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
      {"bytes 100-199/200", 100},
      {"bytes  +7 -9/10", 7},
      {"bytes=100-", std::nullopt},
      {"items 1-2/3", std::nullopt},
      {"bytes 18446744073709551616-1/2", std::nullopt},
      {"bytes -5/10", std::nullopt}};
  for (const auto& [h, v] : cases) EXPECT_EQ(models::parse_content_range_start(h), v) << h;
}

}  // namespace
}  // namespace pravik::testing
