// Sending against a stand-in of the maker's feedback service on 127.0.0.1: a report with two
// screenshots and a 30 MB recording goes up in parts, a connection lost mid-part and a restart
// resume at the missing part, the server's question and the answer round-trip, and refusals.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "app/feedback/fake_service.h"
#include "app/feedback/service.h"
#include "support/temp_dir.h"
#include "support/thread_limit.h"

namespace pravik::feedback {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kScript = std::string(PRAVIK_SOURCE_DIR) + "/tests/app/feedback/fake_service.py";

void write_pattern(const fs::path& p, std::uint64_t size) {
  std::ofstream f(p, std::ios::binary);
  std::string block(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size;) {
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = char((at + i) / 8388608 + 'A');
    const auto n = std::min<std::uint64_t>(block.size(), size - at);
    f.write(block.data(), std::streamsize(n));
    at += n;
  }
}

// The reports' and their files' states, for a failure's message.
std::string describe(const std::vector<FeedbackItem>& items) {
  std::string out = std::to_string(items.size()) + " items";
  for (const auto& item : items) {
    out += " [state " + std::to_string(int(item.state)) + ":";
    for (const auto& f : item.files)
      out += " file " + std::to_string(int(f.state)) + " at " + std::to_string(f.sent_bytes);
    out += "]";
  }
  return out;
}

struct Rig {
  testing::TempDir dir{"feedback"};
  testing::FakeService server{kScript};
  std::atomic<std::int64_t> now{1'700'000'000'000};
  std::atomic<int> events{0};

  FeedbackEnv env() {
    FeedbackEnv e;
    e.data_dir = dir.path() / "data";
    e.server_base = server.base();
    e.sources.app_version = "1.0.0";
    e.sources.os_version = "Linux test";
    e.machine_id = [] { return std::optional<std::string>("test-machine"); };
    e.emit_progress = [this](const FeedbackProgress& p) {
      EXPECT_TRUE(pravik::commands::event_payload(p).contains("items"));
      ++events;
    };
    e.now_ms = [this] { return now.load(); };
    e.first_wait = std::chrono::milliseconds(0);
    return e;
  }
};

TEST(Sending, PartsResumeAfterALostConnectionAndARestartAndCompleteOnce) {
  Rig rig;
  const fs::path d = rig.dir.path();
  write_pattern(d / "one.png", 3000);
  write_pattern(d / "two.png", 5000);
  write_pattern(d / "clip.mp4", 30'000'000);
  rig.server.control({{"report_reply",
                       {{"report_id", "rep_1"},
                        {"question", "  What were you doing?  "},
                        {"uploads",
                         {{{"attachment_id", "a1"}, {"part_size", 1048576}},
                          {{"attachment_id", "a2"}, {"part_size", 1048576}},
                          {{"attachment_id", "a3"}, {"part_size", 8388608}}}}}},
                      {"drop_part_once", 2}});
  std::string local_id;
  {
    FeedbackService a(rig.env());
    auto sent = a.feedback_send("  The app froze.  ", {{(d / "one.png").string(), AttachmentKind::image},
                                                       {(d / "two.png").string(), AttachmentKind::image},
                                                       {(d / "clip.mp4").string(), AttachmentKind::video}});
    ASSERT_TRUE(std::holds_alternative<FeedbackSent>(sent)) << std::get<std::string>(sent);
    const auto& s = std::get<FeedbackSent>(sent);
    EXPECT_TRUE(s.sent);
    EXPECT_EQ(s.report_id, "rep_1");
    EXPECT_EQ(s.question, "What were you doing?");
    EXPECT_EQ(s.local_id.substr(s.local_id.size() - 2), "-1");
    local_id = s.local_id;
    // Both screenshots, then the recording's first part and the part whose connection is lost.
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(a.run_one_action());
    EXPECT_FALSE(a.run_one_action()) << "the report waits after the failure";
    auto items = a.feedback_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].state, FeedbackState::sending);
    EXPECT_EQ(items[0].files[0].state, FeedbackFileState::done);
    EXPECT_EQ(items[0].files[2].state, FeedbackFileState::sending);
    EXPECT_EQ(items[0].files[2].sent_bytes, 8388608u);
  }
  // A restart: a new service over the same folder, its sender running on its own.
  rig.now += 10'000;
  FeedbackService b(rig.env());
  b.start_sender();
  bool finished = false;
  std::vector<FeedbackItem> items;
  for (int i = 0; i < 600 && !finished; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    items = b.feedback_items();
    // Done shows as soon as the last completion is kept; the sender's next turn then moves the
    // report out of the outbox, which is checked at the end.
    finished = items.size() == 1 && items[0].state == FeedbackState::done &&
               b.with_outbox([](Outbox& o) { return o.reports.empty(); });
  }
  const json seen = rig.server.seen();
  ASSERT_TRUE(finished) << "after a minute: " << describe(items) << "; the server saw parts "
                        << seen["parts"].dump() << " and completions " << seen["completions"].dump()
                        << "; the outbox: " << b.with_outbox([](Outbox& o) { return o.reports.size(); })
                        << " reports";
  EXPECT_EQ(seen["reports"].size(), 1u);
  EXPECT_EQ(seen["reports"][0]["text"], "The app froze.");
  EXPECT_EQ(seen["reports"][0]["attachments"][2]["bytes"], 30'000'000);
  std::vector<std::pair<int, bool>> recording_parts;
  std::uint64_t recording_bytes = 0;
  for (const auto& p : seen["parts"])
    if (p["attachment"] == "a3") {
      recording_parts.emplace_back(p["n"].get<int>(), p["dropped"].get<bool>());
      if (!p["dropped"].get<bool>()) {
        recording_bytes += p["bytes"].get<std::uint64_t>();
        char hex[3];
        std::snprintf(hex, sizeof hex, "%02x", 'A' + p["n"].get<int>() - 1);
        EXPECT_EQ(p["first"], hex) << "part " << p["n"] << " carries its own bytes";
      }
    }
  EXPECT_EQ(recording_parts,
            (std::vector<std::pair<int, bool>>{{1, false}, {2, true}, {2, false}, {3, false}, {4, false}}));
  EXPECT_EQ(recording_bytes, 30'000'000u);
  int a3_completions = 0;
  for (const auto& c : seen["completions"])
    if (c["attachment"] == "a3") {
      ++a3_completions;
      EXPECT_EQ(c["body"], json::parse(R"({"parts":[{"n":1,"etag":"e-a3-1"},{"n":2,"etag":"e-a3-2"},)"
                                       R"({"n":3,"etag":"e-a3-3"},{"n":4,"etag":"e-a3-4"}]})"));
    }
  EXPECT_EQ(a3_completions, 1);
  EXPECT_EQ(seen["completions"].size(), 3u);
  for (const auto& h : seen["headers"]) {
    if (h.contains("pravik-mac")) {
      EXPECT_EQ(h["pravik-mac"], "test-machine");
    }
  }
  EXPECT_GT(rig.events.load(), 0);
  // The finished report stays listed for the run; the outbox no longer keeps it.
  EXPECT_EQ(b.with_outbox([](Outbox& o) { return o.reports.size(); }), 0u);
}

TEST(Sending, TheQuestionsAnswerGoesNowOrIsKeptUntilItCan) {
  Rig rig;
  FeedbackService s(rig.env());
  EXPECT_TRUE(s.feedback_answer("rep_1", "  Writing an email  ").ok());
  EXPECT_EQ(s.feedback_answer("rep_1", " \n ").message(), "empty");
  EXPECT_EQ(s.feedback_answer("rep_1", std::string(2001, 'x')).message(), "tooLong");
  EXPECT_TRUE(s.feedback_answer("rep_1", std::string(2000, 'x')).ok());
  json seen = rig.server.seen();
  ASSERT_EQ(seen["answers"].size(), 2u);
  EXPECT_EQ(seen["answers"][0]["report"], "rep_1");
  EXPECT_EQ(seen["answers"][0]["body"], json({{"answer", "Writing an email"}}));

  rig.server.control({{"answer_status", 503}});
  EXPECT_TRUE(s.feedback_answer("rep_1", "later").ok());
  auto kept = s.with_outbox([](Outbox& o) { return o.answers; });
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].tries, 1u);
  EXPECT_EQ(kept[0].next_try_ms, rig.now.load() + 2000);
  EXPECT_FALSE(s.run_one_action()) << "not due yet";
  rig.server.control({{"answer_status", 200}});
  rig.now += 2000;
  EXPECT_TRUE(s.run_one_action());
  EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.answers.size(); }), 0u);
  EXPECT_EQ(rig.server.seen()["answers"].size(), 4u);

  // An id that is no plain token never reaches a path, and is not kept to try again.
  EXPECT_TRUE(s.feedback_answer("../../admin", "x").ok());
  EXPECT_EQ(rig.server.seen()["answers"].size(), 4u);
  EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.answers.size(); }), 0u);
}

TEST(Sending, HostileServerIdsNeverReachAPath) {
  Rig rig;
  write_pattern(rig.dir.path() / "one.png", 3000);
  for (const auto& [report_id, attachment_id] : std::vector<std::pair<std::string, std::string>>{
           {"../../admin", "a1"}, {"rep", "../x"}, {"rep", "a?b"}, {"rep%2F..", "a"}, {"rep", ""}}) {
    rig.server.control({{"report_reply",
                         {{"report_id", report_id},
                          {"uploads", {{{"attachment_id", attachment_id}, {"part_size", 1024}}}}}}});
    FeedbackService s(rig.env());
    auto sent = s.feedback_send("hi", {{(rig.dir.path() / "one.png").string(), AttachmentKind::image}});
    ASSERT_TRUE(std::holds_alternative<FeedbackSent>(sent));
    while (s.run_one_action()) {
    }
    auto items = s.feedback_items();
    ASSERT_EQ(items.size(), 1u) << report_id;
    EXPECT_EQ(items[0].state, FeedbackState::done);
    EXPECT_EQ(items[0].files[0].state, FeedbackFileState::dropped);
    s.with_outbox([](Outbox& o) { o.reports.clear(); });
  }
  EXPECT_EQ(rig.server.seen()["parts"].size(), 0u);
  EXPECT_EQ(rig.server.seen()["completions"].size(), 0u);
}

TEST(Sending, TheSendCommandChecksTextAndFilesAndMapsRefusals) {
  Rig rig;
  const fs::path d = rig.dir.path();
  write_pattern(d / "one.png", 100);
  fs::create_directories(d / ".hidden");
  write_pattern(d / ".hidden" / "x.png", 100);
  fs::create_symlink(d / ".hidden" / "x.png", d / "link.png");
  write_pattern(d / "notes.txt", 100);
  FeedbackEnv env = rig.env();
  env.data_dir = d / ".local" / "share";
  FeedbackService s(std::move(env));
  auto word = [&](const std::string& text, std::vector<FeedbackFile> files = {}) {
    auto r = s.feedback_send(text, files);
    return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : std::string("sent");
  };
  EXPECT_EQ(word(" \n\t "), "empty");
  EXPECT_EQ(word(std::string(10'001, 'x')), "tooLong");
  std::string accents;
  for (int i = 0; i < 10'000; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(word("  " + accents + "\n"), "sent") << "characters are counted, not bytes";
  EXPECT_EQ(word("hi", {{(d / "notes.txt").string(), AttachmentKind::image}}), "refused");
  EXPECT_EQ(word("hi", {{(d / ".hidden" / "x.png").string(), AttachmentKind::image}}), "refused");
  EXPECT_EQ(word("hi", {{(d / "link.png").string(), AttachmentKind::image}}), "refused");
  EXPECT_EQ(word("hi", {{(d / "gone.png").string(), AttachmentKind::image}}), "fileGone");
  // The app's own data folder may sit under a hidden one ("~/.local/share"); its files may go.
  const fs::path share = d / ".local" / "share";
  fs::create_directories(share / ".cache");
  write_pattern(share / "shot.png", 100);
  write_pattern(share / ".cache" / "x.png", 100);
  EXPECT_EQ(word("hi", {{(share / "shot.png").string(), AttachmentKind::image}}), "sent");
  EXPECT_EQ(word("hi", {{(share / ".cache" / "x.png").string(), AttachmentKind::image}}), "refused");
  const auto kept = s.with_outbox([](Outbox& o) { return o.reports.size(); });

  for (const auto& [code, word_for] :
       std::vector<std::pair<std::string, std::string>>{{"feedback_too_long", "tooLong"},
                                                        {"too_many_attachments", "tooManyAttachments"},
                                                        {"attachment_too_big", "attachmentTooBig"},
                                                        {"spam", "refused"}}) {
    rig.server.control({{"report_status", 400}, {"report_reply", {{"error", code}}}});
    EXPECT_EQ(word("hi"), word_for);
  }
  EXPECT_EQ(s.with_outbox([](Outbox& o) { return o.reports.size(); }), kept)
      << "refused reports are not kept";
}

// The outbox is a file another program could write: a report planted there, or one whose files
// were swapped since, is checked again at every send, as the send command checks it, and nothing of
// a file it may not send goes up. A planted report has no copies the program kept, so not even a
// picture it could read (fine.png) leaves.
TEST(Sending, APlantedOutboxSendsNothingItMayNot) {
  Rig rig;
  const fs::path d = rig.dir.path();
  fs::create_directories(d / ".ssh");
  write_pattern(d / ".ssh" / "id_ed25519.png", 4000);
  write_pattern(d / "notes.txt", 4000);
  write_pattern(d / "fine.png", 4000);
  ASSERT_EQ(::mkfifo((d / "pipe.png").c_str(), 0600), 0);
  auto attachment = [](const std::string& name, const std::string& type) {
    return Attachment{AttachmentKind::image, name, type, 4000, std::nullopt};
  };
  auto report = [&](const std::string& id, std::vector<std::string> files, std::vector<Attachment> as) {
    Pending p;
    p.id = id;
    p.created_ms = rig.now.load();
    p.report.client_id = "00000000-0000-4000-8000-000000000000";
    p.report.text = "planted";
    p.report.app_version = "1";
    p.report.os_version = "Linux";
    p.report.arch = "x86_64";
    p.report.attachments = std::move(as);
    p.files = std::move(files);
    return p;
  };
  {
    FeedbackService planter(rig.env());
    planter.with_outbox([&](Outbox& o) {
      // Not yet taken: a hidden file, a type that is not sent, a file swapped for another name,
      // one list too short.
      o.reports.push_back(report("local-1-1", {(d / ".ssh" / "id_ed25519.png").string()},
                                 {attachment("id_ed25519.png", "image/png")}));
      o.reports.push_back(
          report("local-1-2", {(d / "notes.txt").string()}, {attachment("notes.txt", "image/png")}));
      o.reports.push_back(report("local-1-3", {(d / ".ssh" / "id_ed25519.png").string()},
                                 {attachment("fine.png", "image/png")}));
      o.reports.push_back(report("local-1-4", {}, {attachment("fine.png", "image/png")}));
      // Taken already, with its parts to go: a hidden file, and a FIFO where a picture was.
      Pending taken = report(
          "local-1-5",
          {(d / ".ssh" / "id_ed25519.png").string(), (d / "pipe.png").string(), (d / "fine.png").string()},
          {attachment("id_ed25519.png", "image/png"), attachment("pipe.png", "image/png"),
           attachment("fine.png", "image/png")});
      taken.accepted = Accepted{"rep_9", std::nullopt, {}};
      for (const char* a : {"a1", "a2", "a3"})
        taken.accepted->uploads.push_back(Upload{a, 1024, 4000, {}, false, {}});
      o.reports.push_back(taken);
    });
  }
  // The next start works through the outbox as it finds it.
  FeedbackService s(rig.env());
  for (int i = 0; i < 50 && s.run_one_action(); ++i) {
  }
  const json seen = rig.server.seen();
  EXPECT_EQ(seen["reports"].size(), 0u) << seen["reports"].dump();
  EXPECT_EQ(seen["parts"].size(), 0u) << seen["parts"].dump();
  auto items = s.feedback_items();
  ASSERT_EQ(items.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(items[i].state, FeedbackState::refused) << i;
  for (std::size_t f = 0; f < 3; ++f) EXPECT_EQ(items[4].files[f].state, FeedbackFileState::dropped) << f;
}

// What goes up later is the copy the program kept when the report was made: the attached file
// changed since, or the entry edited to name another file, changes nothing that is sent; a kept
// copy that was changed is not sent at all. The copies go once the report is done.
TEST(Sending, OnlyTheProgramsOwnKeptCopiesGoUp) {
  Rig rig;
  const fs::path d = rig.dir.path();
  fs::create_directories(d / "elsewhere");
  write_pattern(d / "one.png", 3000);  // 'A's
  write_pattern(d / "two.png", 3000);
  rig.server.control({{"report_reply",
                       {{"report_id", "rep_1"},
                        {"uploads",
                         {{{"attachment_id", "a1"}, {"part_size", 1048576}},
                          {{"attachment_id", "a2"}, {"part_size", 1048576}}}}}}});
  std::string local_id;
  {
    FeedbackService a(rig.env());
    auto sent = a.feedback_send("hi", {{(d / "one.png").string(), AttachmentKind::image},
                                       {(d / "two.png").string(), AttachmentKind::image}});
    ASSERT_TRUE(std::holds_alternative<FeedbackSent>(sent)) << std::get<std::string>(sent);
    local_id = std::get<FeedbackSent>(sent).local_id;
  }
  const fs::path copies = d / "data" / kKeptFilesFolder / local_id;
  ASSERT_TRUE(fs::is_regular_file(copies / "0"));
  // The user's file changes; the entry is edited to name a private picture of the same size and name;
  // the second kept copy is changed in place.
  {
    std::ofstream(d / "one.png", std::ios::binary) << std::string(3000, 'Z');
    std::ofstream(d / "elsewhere" / "two.png", std::ios::binary) << std::string(3000, 'P');
    std::ofstream(copies / "1", std::ios::binary) << std::string(3000, 'Q');
  }
  {
    FeedbackService planter(rig.env());
    planter.with_outbox([&](Outbox& o) { o.reports[0].files[1] = (d / "elsewhere" / "two.png").string(); });
  }
  FeedbackService s(rig.env());
  for (int i = 0; i < 20 && s.run_one_action(); ++i) {
  }
  const json seen = rig.server.seen();
  ASSERT_EQ(seen["parts"].size(), 1u) << seen["parts"].dump();
  EXPECT_EQ(seen["parts"][0]["attachment"], "a1");
  EXPECT_EQ(seen["parts"][0]["first"], "41") << "the kept copy, not the file as it is now";
  auto items = s.feedback_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].files[0].state, FeedbackFileState::done);
  EXPECT_EQ(items[0].files[1].state, FeedbackFileState::dropped);
  for (int i = 0; i < 5 && !s.with_outbox([](Outbox& o) { return o.reports.empty(); }); ++i)
    s.run_one_action();
  s.run_one_action();
  EXPECT_FALSE(fs::exists(copies)) << "the copies of a finished report stay behind";
}

// Writes to the data folder fail while it is alive, as on a full disk: the kernel refuses any
// file grown past a few kilobytes.
struct FullDisk {
  rlimit before{};
  explicit FullDisk(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit small = before;
    small.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &small);
  }
  ~FullDisk() { ::setrlimit(RLIMIT_FSIZE, &before); }
};

// A report or an answer that could not be written is not said to be kept: the page hears
// "notKept", nothing of it is in memory, and a restart finds the outbox as it was.
TEST(Sending, WhatCannotBeWrittenIsNotSaidToBeKept) {
  Rig rig;
  // Either would make the outbox larger than the disk takes.
  const std::string words(6000, 'w');
  const std::string answer(2000, 'a');
  {
    FeedbackService s(rig.env());
    ASSERT_TRUE(std::holds_alternative<FeedbackSent>(s.feedback_send("first", {})));
    rig.server.control({{"answer_status", 503}});
    {
      FullDisk full(2048);
      auto sent = s.feedback_send(words, {});
      ASSERT_TRUE(std::holds_alternative<std::string>(sent));
      EXPECT_EQ(std::get<std::string>(sent), kNotKept);
      EXPECT_EQ(s.feedback_answer("rep_1", answer).message(), kNotKept);
    }
    auto kept = s.with_outbox([](Outbox& o) { return o; });
    EXPECT_EQ(kept.reports.size(), 1u);
    EXPECT_TRUE(kept.answers.empty());
  }
  EXPECT_EQ(rig.server.seen()["reports"].size(), 1u) << "a report that was not kept was not posted either";
  FeedbackService again(rig.env());
  auto kept = again.with_outbox([](Outbox& o) { return o; });
  EXPECT_EQ(kept.reports.size(), 1u);
  EXPECT_TRUE(kept.answers.empty());
  // With room again, the same words are kept.
  EXPECT_TRUE(again.feedback_answer("rep_1", answer).ok());
  EXPECT_EQ(again.with_outbox([](Outbox& o) { return o.answers.size(); }), 1u);
}

TEST(Sending, WithTheServerDownTheReportWaitsInTheOutbox) {
  Rig rig;
  FeedbackEnv env = rig.env();
  env.server_base = "http://127.0.0.1:1";
  FeedbackService s(std::move(env));
  auto first = std::get<FeedbackSent>(s.feedback_send("one", {}));
  auto second = std::get<FeedbackSent>(s.feedback_send("two", {}));
  EXPECT_FALSE(first.sent);
  EXPECT_FALSE(first.report_id);
  EXPECT_EQ(first.local_id.substr(first.local_id.size() - 2), "-1");
  EXPECT_EQ(second.local_id.substr(second.local_id.size() - 2), "-2");
  auto items = s.feedback_items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].state, FeedbackState::waiting);
  auto kept = s.with_outbox([](Outbox& o) { return o.reports; });
  EXPECT_EQ(kept[0].tries, 1u);
  EXPECT_EQ(kept[0].next_try_ms, rig.now.load() + 2000);
}

// The sender is one of the threads a quit waits for: the process's end stops it in its wait, and
// none of its threads is left running under the static destructors.
TEST(Sending, TheSenderEndsWithTheProcess) {
  Rig rig;
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto* service = new FeedbackService(rig.env());  // kept for the life of the process, as start-up does
    service->start_sender();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // into its idle wait
    const auto started = std::chrono::steady_clock::now();
    const bool ended = wait_for_tracked_threads(std::chrono::seconds(10));
    const bool quick = std::chrono::steady_clock::now() - started < std::chrono::seconds(5);
    bool alone = false;
    for (int i = 0; i < 100 && !alone; ++i) {
      alone = testing::running_threads() == 1;
      if (!alone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::_exit(!ended ? 1 : !quick ? 2 : !alone ? 3 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not ended, 2: not within 5 s, 3: a thread still runs";
}

#if defined(PRAVIK_THREAD_LIMIT_TESTS)
// Under a memory limit that leaves no room for another thread, the sender is refused and logged,
// and a report the user sends still goes (the send itself runs on the command's thread).
TEST(Sending, WithNoThreadLeftTheReportStillGoes) {
  Rig rig;
  const pid_t pid = ::fork();
  if (pid == 0) {
    FeedbackService service(rig.env());
    if (!testing::leave_no_room_for_a_stack(8u << 20)) ::_exit(90);
    (void)testing::take_every_thread_left();
    service.start_sender();
    auto sent = service.feedback_send("It froze.", {});
    const auto* s = std::get_if<FeedbackSent>(&sent);
    ::_exit(!s ? 2 : !s->sent ? 3 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: refused as a word, 3: kept but not sent";
}
#endif

TEST(Sending, ReportsGoBeforePartsAndAnEmptyUploadIsCompletedAtOnce) {
  Rig rig;
  write_pattern(rig.dir.path() / "one.png", 3000);
  rig.server.control({{"report_reply",
                       {{"report_id", "rep_2"}, {"uploads", {{{"attachment_id", "z"}, {"part_size", 0}}}}}}});
  FeedbackEnv env = rig.env();
  FeedbackService s(std::move(env));
  // The first report is taken at once; a second one, not yet taken, is kept behind it by hand.
  auto first = std::get<FeedbackSent>(
      s.feedback_send("first", {{(rig.dir.path() / "one.png").string(), AttachmentKind::image}}));
  ASSERT_TRUE(first.sent);
  s.with_outbox([&](Outbox& o) {
    Pending later = o.reports[0];
    later.id = "local-later";
    later.accepted.reset();
    later.next_try_ms = 0;
    o.reports.push_back(later);
  });
  const fs::path copies = rig.dir.path() / "data" / kKeptFilesFolder;
  fs::copy(copies / first.local_id, copies / "local-later", fs::copy_options::recursive);
  ASSERT_TRUE(s.run_one_action());
  json seen = rig.server.seen();
  EXPECT_EQ(seen["reports"].size(), 2u) << "the report not yet taken went first";
  EXPECT_EQ(seen["completions"].size(), 0u);
  ASSERT_TRUE(s.run_one_action());
  seen = rig.server.seen();
  ASSERT_EQ(seen["completions"].size(), 1u);
  EXPECT_EQ(seen["completions"][0]["body"], json::parse(R"({"parts":[]})"));
  EXPECT_EQ(seen["parts"].size(), 0u);
}

TEST(Sending, TheTidyStepKeepsTheOutboxSmall) {
  Rig rig;
  FeedbackService s(rig.env());
  const std::int64_t now = rig.now.load();
  s.with_outbox([&](Outbox& o) {
    for (int i = 0; i < 55; ++i) {
      Pending p;
      p.id = "local-" + std::to_string(i);
      p.created_ms = now - 1000 + i;
      p.next_try_ms = now + 3'600'000;
      o.reports.push_back(p);
    }
    o.reports[0].created_ms = now - 604'800'001;  // seven days and a millisecond
    o.reports[1].created_ms = now - 604'800'000;  // exactly seven days
    for (int i = 0; i < 30; ++i) {
      o.reports[10 + i].accepted = Accepted{"r" + std::to_string(i), std::nullopt, {}};
    }
    for (int i = 0; i < 60; ++i) o.answers.push_back({"r", std::to_string(i), 0, now + 3'600'000});
  });
  s.tidy_outbox();
  auto kept = s.with_outbox([](Outbox& o) { return o; });
  EXPECT_EQ(kept.answers.size(), 50u);
  EXPECT_EQ(kept.answers.front().answer, "10");
  // 54 left after the age rule, the oldest four go to leave 50, then the 30 done ones move out.
  EXPECT_EQ(kept.reports.size(), 20u);
  EXPECT_EQ(kept.reports.front().id, "local-5");
  auto items = s.feedback_items();
  EXPECT_EQ(items.size(), 40u) << "the newest 20 finished, then the 20 kept";
  EXPECT_EQ(items.front().local_id, "local-20");
  EXPECT_EQ(items.front().state, FeedbackState::done);
}

TEST(Progress, ItemsFollowTheUploads) {
  Pending p;
  p.id = "local-1-1";
  p.report.attachments = {{AttachmentKind::image, "a.png", "image/png", 1000, {}},
                          {AttachmentKind::video, "b.mp4", "video/mp4", 20'000'000, {}},
                          {AttachmentKind::video, "c.mp4", "video/mp4", 12'000'000, {}}};
  auto waiting = feedback_item_for(p, 0);
  EXPECT_EQ(waiting.state, FeedbackState::waiting);
  EXPECT_EQ(waiting.files[1].total_bytes, 20'000'000u);
  EXPECT_EQ(waiting.files[1].sent_bytes, 0u);
  p.accepted = Accepted{"r", "q?", {}};
  p.accepted->uploads = {{"a", 1000, 1000, {}, true, {}},
                         {"b", 5'242'880, 20'000'000, {"1", "2"}, false, {}},
                         {"c", 5'242'880, 12'000'000, {"1", "2", "3"}, false, {}}};
  auto going = feedback_item_for(p, 300'000);
  EXPECT_EQ(going.state, FeedbackState::sending);
  EXPECT_EQ(going.files[0].state, FeedbackFileState::done);
  EXPECT_EQ(going.files[0].sent_bytes, 1000u);
  EXPECT_EQ(going.files[1].state, FeedbackFileState::sending);
  EXPECT_EQ(going.files[1].sent_bytes, 10'785'760u);
  EXPECT_EQ(going.files[2].state, FeedbackFileState::waiting);
  EXPECT_EQ(going.files[2].sent_bytes, 12'000'000u);
  p.accepted->uploads[1].dropped = "gone";
  p.accepted->uploads[2].complete = true;
  auto done = feedback_item_for(p, 0);
  EXPECT_EQ(done.state, FeedbackState::done);
  EXPECT_EQ(done.files[1].state, FeedbackFileState::dropped);
  EXPECT_EQ(done.files[1].sent_bytes, 10'485'760u);
  p.refused = "no";
  EXPECT_EQ(feedback_item_for(p, 0).state, FeedbackState::refused);
  const auto page = to_page(std::vector<FeedbackItem>{done});
  EXPECT_EQ(page["items"][0]["files"][1]["state"], "dropped");
  EXPECT_EQ(page["items"][0]["reportId"], "r");
}

}  // namespace
}  // namespace pravik::feedback
