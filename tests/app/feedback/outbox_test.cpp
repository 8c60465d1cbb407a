// The outbox file: what reads, what is unreadable, the retry waits of a failed try, and that the
// file is written only on a change and a damaged one is set aside rather than written over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>

#include "app/feedback/service.h"
#include "support/temp_dir.h"

namespace pravik::feedback {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

const char* kReport =
    R"({"id":"local-1-1","created_ms":1,"report":{"client_id":"c","text":"t","app_version":"1","os_version":"o","arch":"a","logs":"","attachments":[]},"files":[]})";

TEST(Outbox, ReadsWhatItWritesAndRefusesDamagedFiles) {
  struct Case {
    std::string text;
    bool readable;
    std::size_t reports;
  };
  const std::vector<Case> cases = {
      {"{}", true, 0},
      {R"({"reports":[],"answers":[],"extra":1})", true, 0},
      {std::string(R"({"reports":[)") + kReport + "]}", true, 1},
      {std::string(R"({"reports":[)") + kReport + "]}  \n", true, 1},
      {std::string(R"({"reports":[)") + kReport + "]} x", false, 0},
      {R"({"reports":[],"reports":[]})", false, 0},
      {R"({"reports":[{"id":"a","created_ms":1,"report":{"text":"t","app_version":"1","os_version":"o","arch":"a","logs":"","attachments":[]}}]})",
       false, 0},  // no files
      {R"({"reports":[{"id":"a","created_ms":"1","report":{},"files":[]}]})", false, 0},
      {R"({"answers":[{"report_id":"r","answer":"a","tries":-1}]})", false, 0},
      {R"({"reports":[{"id":"a","created_ms":1,"report":{"text":"t","app_version":"1","os_version":"o","arch":"a","logs":"","attachments":[{"kind":"audio","name":"n","content_type":"c","bytes":1}]},"files":["x"]}]})",
       false, 0},
      {"[]", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    auto o = parse_outbox(c.text);
    EXPECT_EQ(o.ok(), c.readable) << c.text;
    if (o.ok()) {
      EXPECT_EQ(o->reports.size(), c.reports) << c.text;
      EXPECT_EQ(parse_outbox(outbox_text(*o)).value(), *o) << "round trip of " << c.text;
    }
  }
}

TEST(Outbox, AReportWithoutClientIdGetsAFreshOne) {
  std::string text = std::string(R"({"reports":[)") + kReport + "]}";
  text.replace(text.find(R"("client_id":"c",)"), 16, "");
  auto a = parse_outbox(text), b = parse_outbox(text);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->reports[0].report.client_id.size(), 36u);
  EXPECT_NE(a->reports[0].report.client_id, b->reports[0].report.client_id);
}

TEST(Outbox, AttachmentTranscriptIsLastAndOnlyWhenThere) {
  Attachment a{AttachmentKind::video, "r.mp4", "video/mp4", 5, std::nullopt};
  EXPECT_EQ(to_json(a).dump(), R"({"kind":"video","name":"r.mp4","content_type":"video/mp4","bytes":5})");
  a.transcript = "hi";
  EXPECT_EQ(to_json(a).dump(),
            R"({"kind":"video","name":"r.mp4","content_type":"video/mp4","bytes":5,"transcript":"hi"})");
}

TEST(Outbox, FailedTriesWaitAsTheFailureAsks) {
  const std::int64_t now = 1'000'000;
  Pending p;
  std::vector<std::int64_t> waits;
  for (int i = 0; i < 10; ++i) {
    note_failed_try(p, Offline{"x"}, now);
    waits.push_back(p.next_try_ms - now);
  }
  EXPECT_EQ(waits, (std::vector<std::int64_t>{2000, 4000, 8000, 16000, 32000, 64000, 128000, 256000, 300000,
                                              300000}));
  EXPECT_EQ(p.tries, 10u);

  struct Case {
    std::optional<std::int64_t> asked;
    std::int64_t wait;
  };
  for (const auto& c : std::vector<Case>{{10'000, 60'000},
                                         {200'000'000, 90'000'000},
                                         {std::nullopt, 3'600'000},
                                         {7'200'000, 7'200'000},
                                         {-5, 60'000}}) {
    Pending q;
    q.tries = 3;
    note_failed_try(q, RateLimited{c.asked}, now);
    EXPECT_EQ(q.next_try_ms - now, c.wait);
    EXPECT_EQ(q.tries, 4u);
  }

  Pending r;
  r.tries = 7;
  r.next_try_ms = 42;
  note_failed_try(r, Refused{"no"}, now);
  EXPECT_EQ(r.refused, "no");
  EXPECT_EQ(r.tries, 7u);
  EXPECT_EQ(r.next_try_ms, 42);

  Pending s;
  s.tries = UINT32_MAX;
  note_failed_try(s, Offline{"x"}, now);
  EXPECT_EQ(s.tries, UINT32_MAX);
}

FeedbackEnv env_in(const fs::path& dir) {
  FeedbackEnv env;
  env.data_dir = dir;
  env.now_ms = [] { return std::int64_t(1'700'000'000'000); };
  return env;
}

TEST(Outbox, IsWrittenOnlyWhenSomethingChanged) {
  testing::TempDir dir("outbox");
  FeedbackService s(env_in(dir.path()));
  const fs::path file = dir.path() / "brindlewave-feedback.json";
  s.with_outbox([](Outbox&) {});
  EXPECT_FALSE(fs::exists(file)) << "first use creates no file";
  s.with_outbox([](Outbox& o) { o.answers.push_back({"r", "a", 0, 0}); });
  ASSERT_TRUE(fs::exists(file));
  const auto before = fs::last_write_time(file);
  const std::string text = read(file);
  EXPECT_EQ(text, R"({"reports":[],"answers":[{"report_id":"r","answer":"a","tries":0,"next_try_ms":0}]})");
  EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.answers.size(); }), 1u);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::others_read, fs::perms::none);
}

TEST(Outbox, ADamagedFileIsSetAsideNotWrittenOver) {
  testing::TempDir dir("outbox");
  const fs::path file = dir.path() / "brindlewave-feedback.json";
  const std::string damaged = std::string(R"({"reports":[)") + kReport + R"(,{"id":"x"}]})";
  write(file, damaged);
  {
    FeedbackService s(env_in(dir.path()));
    EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.reports.size(); }), 0u);
    s.with_outbox([](Outbox& o) { o.answers.push_back({"r", "a", 0, 0}); });
  }
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().rfind("brindlewave-feedback.json.damaged-", 0) == 0)
      aside.push_back(read(e.path()));
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(aside[0], damaged);
  EXPECT_TRUE(parse_outbox(read(file)).ok());
}

// Start-up loads the outbox: a FIFO (with no writer) or a device in its place is refused at once,
// set aside, and a new outbox written in its place.
TEST(Outbox, AFifoInTheOutboxsPlaceNeitherBlocksNorIsWrittenInto) {
  testing::TempDir dir("outbox");
  const fs::path file = dir.path() / "brindlewave-feedback.json";
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  auto loaded = std::async(std::launch::async, [&] {
    FeedbackService s(env_in(dir.path()));
    const auto n = s.with_outbox([](Outbox& o) { return o.reports.size(); });
    s.with_outbox([](Outbox& o) { o.answers.push_back({"r", "a", 0, 0}); });
    return n;
  });
  if (loaded.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "loading the outbox waited for a writer";
    if (int w = ::open(file.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
  }
  EXPECT_EQ(loaded.get(), 0u);
  EXPECT_TRUE(fs::is_regular_file(file));
  EXPECT_EQ(parse_outbox(read(file))->answers.size(), 1u);
}

TEST(Outbox, AnUploadOfAnyRecordedSizeIsWorkedThroughWithoutSending) {
  // Sizes a damaged or edited file may hold: the sender must still pick a sane step for them.
  FeedbackEnv env;
  env.server_base = "http://127.0.0.1:1";
  env.machine_id = [] { return std::optional<std::string>("m"); };
  env.now_ms = [] { return std::int64_t(1'700'000'000'000); };
  FeedbackService s(std::move(env));
  s.with_outbox([](Outbox& o) {
    Pending p;
    p.id = "local-1-1";
    p.created_ms = 1'700'000'000'000;
    // The attachment as the send command kept it; the upload's record is the damaged part.
    p.report.attachments = {{AttachmentKind::video, "v.mp4", "video/mp4", 1000, {}}};
    p.files = {"/nonexistent/v.mp4"};
    p.accepted = Accepted{"r", std::nullopt, {{"a", UINT64_MAX - 1, UINT64_MAX, {}, false, {}}}};
    o.reports.push_back(p);
  });
  EXPECT_TRUE(s.run_one_action());
  auto kept = s.with_outbox([](Outbox& o) { return o.reports; });
  ASSERT_EQ(kept.size(), 1u);
  ASSERT_TRUE(kept[0].accepted->uploads[0].dropped);
  EXPECT_EQ(kept[0].accepted->uploads[0].dropped->rfind("can't open", 0), 0u)
      << *kept[0].accepted->uploads[0].dropped;
}

TEST(Outbox, NoDataFolderKeepsTheOutboxInMemory) {
  FeedbackEnv env;
  FeedbackService s(std::move(env));
  s.with_outbox([](Outbox& o) { o.answers.push_back({"r", "a", 0, 0}); });
  EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.answers.size(); }), 1u);
}

}  // namespace
}  // namespace pravik::feedback
