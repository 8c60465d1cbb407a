// Report assembly: the attachment limits and content types, the log tail and its trimming, the
// masking of the home folder and of secrets, and trimming the report to the size the server takes.
#include "app/feedback/report.h"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_dir.h"

namespace pravik::feedback {
namespace {

namespace fs = std::filesystem;

void write_size(const fs::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary);
  if (size) {
    f.seekp(std::streamoff(size - 1));
    f.put('x');
  }
}

void write(const fs::path& p, const std::string& s) {
  std::ofstream(p, std::ios::binary) << s;
}

std::string lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(Report, ContentTypeFollowsTheExtensionAlone) {
  struct Case {
    std::string path;
    AttachmentKind kind;
    std::string type;
  };
  const auto I = AttachmentKind::image, V = AttachmentKind::video;
  for (const auto& c : std::vector<Case>{{"/a/Shot.PNG", I, "image/png"},
                                         {"/a/x.jpg", I, "image/jpeg"},
                                         {"x.JPEG", I, "image/jpeg"},
                                         {"x.gif", I, "image/gif"},
                                         {"x.tif", I, "image/tiff"},
                                         {"x.tiff", V, "image/tiff"},
                                         {"x.webp", I, "image/webp"},
                                         {"x.heic", I, "image/heic"},
                                         {"x.mp4", V, "video/mp4"},
                                         {"clip.mov", I, "video/quicktime"},
                                         {"x.m4v", V, "video/x-m4v"},
                                         {"x.webm", V, "video/webm"},
                                         {"/a/.png", I, "image/octet-stream"},
                                         {"/a/noext", V, "video/octet-stream"},
                                         {"/a/..", I, "image/octet-stream"},
                                         {"/a/x.png.exe", I, "image/octet-stream"},
                                         {"/a/x.\xff", I, "image/octet-stream"}})
    EXPECT_EQ(content_type_for(c.path, c.kind), c.type) << c.path;
}

TEST(Report, AttachmentLimits) {
  testing::TempDir dir("report");
  const auto d = dir.path();
  write_size(d / "exact.png", kMaxImageBytes);
  write_size(d / "over.png", kMaxImageBytes + 1);
  write_size(d / "clip.mp4", 30'000'000);
  write_size(d / "empty.png", 0);
  fs::create_directory(d / "folder.png");
  fs::create_symlink(d / "exact.png", d / "link.png");
  ReportSources src;
  struct Case {
    std::string name;
    AttachmentKind kind;
    std::string outcome;  // empty: accepted
  };
  for (const auto& c : std::vector<Case>{{"exact.png", AttachmentKind::image, ""},
                                         {"over.png", AttachmentKind::image, "attachmentTooBig"},
                                         {"over.png", AttachmentKind::video, ""},
                                         {"clip.mp4", AttachmentKind::video, ""},
                                         {"empty.png", AttachmentKind::image, "fileGone"},
                                         {"folder.png", AttachmentKind::image, "fileGone"},
                                         {"missing.png", AttachmentKind::image, "fileGone"},
                                         {"link.png", AttachmentKind::image, ""}}) {
    auto a = attachment_for({(d / c.name).string(), c.kind}, src);
    if (c.outcome.empty()) {
      ASSERT_TRUE(std::holds_alternative<Attachment>(a)) << c.name;
      EXPECT_EQ(std::get<Attachment>(a).name, c.name);
    } else {
      ASSERT_TRUE(std::holds_alternative<std::string>(a)) << c.name;
      EXPECT_EQ(std::get<std::string>(a), c.outcome) << c.name;
    }
  }
  std::vector<FeedbackFile> five(5, {(d / "exact.png").string(), AttachmentKind::image});
  EXPECT_TRUE(std::holds_alternative<Report>(assemble_report("t", five, src)));
  five.push_back(five[0]);
  EXPECT_EQ(std::get<std::string>(assemble_report("t", five, src)), "tooManyAttachments");
  auto r1 = std::get<Report>(assemble_report("t", {}, src));
  auto r2 = std::get<Report>(assemble_report("t", {}, src));
  EXPECT_NE(r1.client_id, r2.client_id);
  EXPECT_EQ(r1.client_id[14], '4');
}

TEST(Report, TranscriptsAreTrimmedAndCut) {
  testing::TempDir dir("report");
  const auto d = dir.path();
  write_size(d / "a.mp4", 10);
  write_size(d / "b.mp4", 10);
  write(d / "a.txt", "  \n\t ");
  // A two-byte character straddles the cut at 32,768 bytes.
  write(d / "b.txt", std::string(32'767, 'x') + "\xC3\xA9" + std::string(8000, 'y'));
  ReportSources src;
  src.transcript_path = [](const fs::path& p) {
    return std::optional<fs::path>(fs::path(p).replace_extension(".txt"));
  };
  auto a = std::get<Attachment>(attachment_for({(d / "a.mp4").string(), AttachmentKind::video}, src));
  EXPECT_FALSE(a.transcript);
  auto b = std::get<Attachment>(attachment_for({(d / "b.mp4").string(), AttachmentKind::video}, src));
  ASSERT_TRUE(b.transcript);
  EXPECT_EQ(b.transcript->size(), 32'767u);
  auto img = std::get<Attachment>(attachment_for({(d / "b.mp4").string(), AttachmentKind::image}, src));
  EXPECT_FALSE(img.transcript);
}

TEST(Report, LogTailTakesWholeLinesOfTheLastWindow) {
  testing::TempDir dir("report");
  const auto d = dir.path();
  std::string big;
  while (big.size() < 1024 * 1024) big += "0123456789abcdefghij " + std::to_string(big.size()) + "\n";
  write(d / "big.log", big);
  auto tail = read_log_tail(d / "big.log");
  ASSERT_TRUE(tail);
  EXPECT_LE(tail->size(), kLogTailBytes);
  EXPECT_EQ(big.substr(big.size() - tail->size()), *tail) << "starts at a whole line";
  EXPECT_EQ(big[big.size() - tail->size() - 1], '\n');
  write(d / "oneline.log", std::string(300'000, 'z'));
  EXPECT_EQ(read_log_tail(d / "oneline.log"), "");
  EXPECT_FALSE(read_log_tail(d / "none.log"));
}

TEST(Report, LogsJoinTheOlderLogWhenTheCurrentOneIsShort) {
  testing::TempDir dir("report");
  const auto d = dir.path();
  write(d / "pravik.log", lines(1, 150));
  write(d / "pravik_2025-01-01.log", lines(-99, -1));
  write(d / "pravik_2025-02-01.log", lines(-300, 0) + "\n\n");
  write(d / "other.log", "nope\n");
  auto logs = split_lines(gather_logs(d, std::nullopt));
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front(), "line -49");
  EXPECT_EQ(logs.back(), "line 150");

  write(d / "pravik.log", lines(1, 500));
  logs = split_lines(gather_logs(d, std::nullopt));
  EXPECT_EQ(logs.front(), "line 301");

  // Long lines: the kept text stays within 65,536 bytes, whole lines first, then a cut.
  std::string longer;
  for (int i = 0; i < 50; ++i) longer += std::string(2000, char('a' + i % 26)) + "\r\n";
  write(d / "pravik.log", longer);
  EXPECT_LE(gather_logs(d, std::nullopt).size(), kLogBytes);
  EXPECT_EQ(keep_log_lines(std::string(70'000, 'q')).size(), kLogBytes);
  EXPECT_EQ(gather_logs(std::nullopt, std::nullopt), "");
}

TEST(Report, TheHomeFolderAndSecretsLeaveTheLog) {
  EXPECT_EQ(mask_home("at /Users/ann/Library and /Users/ann", std::string("/Users/ann/")),
            "at ~/Library and ~");
  EXPECT_EQ(mask_home("/x", std::string("///")), "/x");
  EXPECT_EQ(mask_home("/x", std::nullopt), "/x");
  struct Case {
    std::string in;
    std::string gone;
  };
  for (const auto& c :
       std::vector<Case>{{"Authorization: Bearer abcdefgh12345678", "abcdefgh12345678"},
                         {"sent header authorization=Basic dXNlcjpwYXNz", "dXNlcjpwYXNz"},
                         {"the key sk-proj-ABCDEFGHIJKLMNOP1234 was used", "ABCDEFGHIJKLMNOP1234"},
                         {"analytics phc_abcdefghijklmnopqrstuvwxyz012345", "abcdefghijklmnopqrstuvwxyz"},
                         {R"({"api_key":"hunter2hunter2"})", "hunter2hunter2"},
                         {"token=abc123secret&x=1", "abc123secret"},
                         {"password: correct-horse", "correct-horse"},
                         {"pravik-mac: 0f0e0d0c-aaaa-4bbb-8ccc-123456789abc", "123456789abc"}}) {
    const std::string out = scrub_secrets(c.in);
    EXPECT_EQ(out.find(c.gone), std::string::npos) << c.in << " -> " << out;
    EXPECT_NE(out.find("[removed]"), std::string::npos) << c.in;
  }
  EXPECT_EQ(scrub_secrets("Dictation finished in 1.2 s with 12 tokens of text."),
            "Dictation finished in 1.2 s with 12 tokens of text.");
}

TEST(Report, OversizedReportsLoseOldLogLinesFirstThenTranscripts) {
  Report r;
  r.client_id = "c";
  r.text = std::string(100'000, 't');
  std::string logs;
  // Control characters are written as six-byte escapes, so these lines weigh six times their length.
  for (int i = 0; i < 200; ++i) logs += std::to_string(i) + std::string(320, '\x01') + "\n";
  r.logs = keep_log_lines(logs);
  r.attachments.push_back({AttachmentKind::video, "a", "video/mp4", 1, std::string(30'000, 'a')});
  r.attachments.push_back({AttachmentKind::video, "b", "video/mp4", 1, std::string(20'000, 'b')});
  ASSERT_GT(report_json_len(r), kReportBytes);
  trim_report(r);
  EXPECT_LE(report_json_len(r), kReportBytes);
  EXPECT_FALSE(r.logs.empty());
  EXPECT_NE(r.logs.find("199"), std::string::npos) << "the newest lines stay";
  EXPECT_EQ(r.attachments[0].transcript->size(), 30'000u);

  Report t;
  t.attachments.push_back({AttachmentKind::video, "a", "video/mp4", 1, std::string(32'768, '\x02')});
  t.attachments.push_back({AttachmentKind::video, "b", "video/mp4", 1, std::string(32'768, '\x02')});
  t.attachments.push_back({AttachmentKind::video, "c", "video/mp4", 1, std::string(32'768, '\x02')});
  t.logs = "x";
  trim_report(t);
  EXPECT_TRUE(t.logs.empty());
  EXPECT_LE(report_json_len(t), kReportBytes);
  EXPECT_LT(t.attachments[2].transcript->size(), 32'768u) << "the later of equally long ones goes first";

  Report huge;
  huge.text = std::string(600'000, 'x');
  trim_report(huge);
  EXPECT_EQ(huge.text.size(), 600'000u) << "returned even when it still does not fit";
}

TEST(Report, SystemTextsNameThisSystem) {
  EXPECT_EQ(os_version_text().rfind("Linux", 0), 0u);
  EXPECT_FALSE(arch_text().empty());
}

}  // namespace
}  // namespace pravik::feedback
