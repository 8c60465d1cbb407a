// The agent guide job (see guide.h): the stand-in and failure pages written safely over any link
// or work file, the guide writer run as a child with piped input and output and a time limit, and
// the list of guides under way that moves and deletes wait on.
#include "app/transcript/guide.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/recording/store.h"
#include "app/studio/side_files.h"
#include "app/studio/state.h"
#include "app/transcript/transcript.h"
#include "base/child_process.h"
#include "base/log.h"

namespace pravik::transcript {

namespace {

constexpr auto kGuideTarget = log::app_target<"brindlewave::capture::video::guide">;
constexpr auto kTranscriptTarget = log::app_target<"brindlewave::capture::video::transcript">;

std::mutex& hooks_lock() {
  static std::mutex m;
  return m;
}
GuideCardHooks& hooks_slot() {
  static GuideCardHooks h;
  return h;
}

GuideCardHooks hooks() {
  std::lock_guard g(hooks_lock());
  GuideCardHooks h = hooks_slot();
  if (!h.card_seconds) h.card_seconds = [](const std::string&) { return std::optional<double>(); };
  if (!h.card_update)
    h.card_update = [](const std::string&, std::optional<std::string>, std::optional<std::string>) {};
  if (!h.card_event)
    h.card_event = [](const commands::PageEvent& event) {
      // The card and the Recordings page in the main window both follow the job.
      (void)commands::emit_to(kCardLabel, event);
      (void)commands::emit_to("main", event);
    };
  if (!h.studio_words_changed)
    h.studio_words_changed = [] {
      (void)commands::emit_to<commands::ev::VideoStudioWords>(studio::kStudioLabel);
    };
  if (!h.now) h.now = [] { return std::time(nullptr); };
  if (!h.write_transcript) h.write_transcript = [](const fs::path& r) { return write_transcript(r); };
  return h;
}

// The list of recordings whose guide job is past its first step, with the waiters' condition.
struct UnderWay {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<fs::path> paths;
};
UnderWay& under_way() {
  static UnderWay* u = new UnderWay;  // outlives detached jobs at exit
  return *u;
}

std::string text_of(const fs::path& p) {
  return studio::collect_path_text(p.string());
}

std::string local_time(std::time_t t) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%H:%M:%S on %Y-%m-%d", &tm);
  return buf;
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec)) && !ec;
}

template <class E>
void send(const GuideCardHooks& h, const fs::path& recording, const char* state) {
  h.card_event(commands::page_event<E>(commands::JobState{text_of(recording), state}));
}

// The guide writer's answer, read until it ends or its time is up.
Result<std::string> finish_writer(ChildProcess& writer, std::chrono::seconds limit) {
  auto done = writer.finish(limit);
  if (!done) return make_error("The guide writer stopped: " + done.message());
  if (done->timed_out)
    return make_error("The guide writer stopped: it did not finish in " + std::to_string(limit.count()) +
                      " s");
  return std::move(done->out);
}

}  // namespace

void set_guide_card_hooks(GuideCardHooks h) {
  std::lock_guard g(hooks_lock());
  hooks_slot() = std::move(h);
}

fs::path guide_dir(const fs::path& recording) {
  return recording::guide_dir(recording);
}

std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

Status write_guide_page(const fs::path& recording, const std::string& page) {
  const fs::path dir = guide_dir(recording);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return make_error(ec.message());
  const fs::path work = dir / ".INDEX.md.part";
  // A work file left behind, or a link put in its place, is taken away first: unlinking never
  // follows a link, and the new file is made only where nothing is.
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0 && errno == EEXIST) {
    ::unlink(work.c_str());
    fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  if (fd < 0) return make_error(std::strerror(errno));
  std::size_t done = 0;
  while (done < page.size()) {
    ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      ::unlink(work.c_str());
      return make_error(std::strerror(e));
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return make_error(std::strerror(e));
  }
  if (::rename(work.c_str(), (dir / "INDEX.md").c_str()) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return make_error(std::strerror(e));
  }
  return {};
}

std::string still_writing_page(const fs::path& recording, std::time_t start, std::time_t deadline) {
  const std::string rec = text_of(recording);
  std::string p;
  p += std::string(kStillWritingHeading) + "\n";
  p += "\n";
  p += "Pravik is writing this guide to the screen recording " + rec + " now. It\n";
  p += "started at " + local_time(start) + " and is usually done within a minute; a long\n";
  p += "recording takes longer.\n";
  p += "\n";
  p += "**Wait 5 seconds and read this file again**, until the full guide\n";
  p += "replaces it: a timeline of the recording in words, the pictures that\n";
  p += "matter, and how to see any other frame.\n";
  p += "\n";
  p += "If it still says this at " + local_time(deadline) + " (this computer's local time; `date` shows\n";
  p += "it), the guide was not finished. Tell the user, and work from the\n";
  p += "video itself: " + rec + "\n";
  return p;
}

std::string could_not_page(const fs::path& recording, const std::string& reason,
                           const std::optional<fs::path>& recorder) {
  const std::string rec = text_of(recording);
  std::string p;
  p += "# This guide could not be made\n";
  p += "\n";
  p += "Pravik tried to write this guide to the screen recording " + rec + " and\n";
  p += "could not: " + reason + ".\n";
  p += "\n";
  p += "Tell the user, and work from the originals:\n";
  p += "\n";
  p += "- Video: " + rec + "\n";
  const fs::path transcript = recording::transcript_path(recording);
  if (present(transcript)) p += "- What was said: " + text_of(transcript) + "\n";
  const fs::path events = recording.string() + ".events.json";
  if (present(events)) p += "- Pointer and clicks: " + text_of(events) + "\n";
  if (recorder) {
    p += "\n";
    p += "To see the frame on screen at a moment (the picture lands in " +
         text_of(guide_dir(recording) / "more") + "):\n";
    p += "\n";
    p += "```\n";
    // Quoted for a POSIX shell, so that no file name can run anything when an agent runs the line.
    p += shell_quote(text_of(*recorder)) + " frames --video " + shell_quote(rec) + " --at 0:03.5\n";
    p += "```\n";
  }
  return p;
}

Result<fs::path> read_writer_answer(const std::string& output, const fs::path& recording) {
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t nl = output.find('\n', at);
    std::string line = output.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      auto e = j.find("event");
      if (e != j.end() && e->is_string()) {
        const auto event = e->get<std::string>();
        if (event == "done") return guide_dir(recording) / "INDEX.md";
        // The writer says "failed"; "error" is the recorder's usual word for the same.
        if (event == "error" || event == "failed") {
          auto m = j.find("message");
          return make_error(m != j.end() && m->is_string() ? m->get<std::string>() : "unreadable video");
        }
      }
    }
    if (nl == std::string::npos) break;
    at = nl + 1;
  }
  return make_error("the guide writer said nothing");
}

void write_agent_guide(const fs::path& recording, bool transcribe) {
  const GuideCardHooks h = hooks();
  const TranscriptEnv env = transcript_env();
  const std::string rec = text_of(recording);
  const fs::path index = guide_dir(recording) / "INDEX.md";

  // 1. The stand-in page, unless a guide made earlier is there.
  if (!present(index)) {
    double expected = 600;
    if (auto s = h.card_seconds(recording.string())) expected = std::ceil(std::max(0.0, *s));
    const std::time_t start = h.now();
    const std::time_t deadline = start + std::time_t(expected) + 120;
    if (auto st = write_guide_page(recording, still_writing_page(recording, start, deadline)); !st)
      log::warn(kGuideTarget, "No stand-in guide for {}: {}", rec, st.message());
  }
  // 2. Under way until this job ends.
  {
    std::lock_guard g(under_way().lock);
    under_way().paths.push_back(recording);
  }
  // 3.
  send<commands::ev::VideoGuide>(h, recording, "working");

  // 4. The writer.
  std::optional<std::string> reason;
  std::optional<ChildProcess> writer;
  auto program = env.recorder_path();
  std::optional<fs::path> recorder_found;
  if (!program) {
    reason = program.message();
  } else {
    recorder_found = *program;
    std::vector<std::string> args{"guide", "--video", recording.string(), "--await-transcript"};
    if (auto events = events_file_path(recording)) {
      args.push_back("--events");
      args.push_back(events->string());
    }
    const fs::path media = studio::media_dir(recording);
    if (present(media / "camera-filmed.txt") && present(media / "clean.mp4")) {
      args.push_back("--picture");
      args.push_back((media / "clean.mp4").string());
    }
    // The writer waits for the transcript's text on its standard input and answers on its output.
    auto started = ChildProcess::start(*program, args,
                                       ChildSetup{ChildStream::pipe, ChildStream::pipe, ChildStream::null});
    if (!started)
      reason = "Could not run the guide writer: " + started.message();
    else
      writer = std::move(*started);
  }

  // 5. The transcript.
  if (transcribe) {
    send<commands::ev::VideoTranscript>(h, recording, "working");
    auto written = h.write_transcript(recording);
    if (!written) {
      log::warn(kTranscriptTarget, "No transcript for {}: {}", rec, written.message());
      send<commands::ev::VideoTranscript>(h, recording, "failed");
    } else {
      h.card_update(recording.string(), text_of(*written), std::nullopt);
      send<commands::ev::VideoTranscript>(h, recording, "done");
    }
    studio::mark_transcribing(recording.string(), false);
    if (studio::store_editor_words(recording.string(), studio::read_words_file(recording)))
      h.studio_words_changed();
  }

  // 6, 7. Feed the writer the transcript's path and read its verdict.
  std::optional<fs::path> page;
  if (writer) {
    const fs::path transcript = recording::transcript_path(recording);
    std::error_code ec;
    writer->write_in((fs::is_regular_file(transcript, ec) ? text_of(transcript) : std::string()) + "\n");
    auto output = finish_writer(*writer, h.writer_limit);
    if (!output) {
      reason = output.message();
    } else {
      auto answer = read_writer_answer(*output, recording);
      if (answer)
        page = *answer;
      else
        reason = answer.message();
    }
  }

  // 8. This job's own entry only: another job for the same recording may still be writing.
  {
    std::lock_guard g(under_way().lock);
    auto& l = under_way().paths;
    auto it = std::find(l.begin(), l.end(), recording);
    if (it != l.end()) l.erase(it);
    under_way().changed.notify_all();
  }

  if (!page) {
    // 9.
    log::warn(kGuideTarget, "No guide for {}: {}", rec, reason.value_or("the guide writer said nothing"));
    auto old = studio::read_small_file(index);
    if (!old || old->rfind(kStillWritingHeading, 0) == 0) {
      auto st = write_guide_page(
          recording,
          could_not_page(recording, reason.value_or("the guide writer said nothing"), recorder_found));
      if (!st) log::warn(kGuideTarget, "Could not say the guide failed: {}", st.message());
    }
    send<commands::ev::VideoGuide>(h, recording, "failed");
    return;
  }
  // 10.
  h.card_update(recording.string(), std::nullopt, text_of(*page));
  send<commands::ev::VideoGuide>(h, recording, "done");
}

void wait_for_guide_writer(const fs::path& recording, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& u = under_way();
  std::unique_lock g(u.lock);
  for (;;) {
    if (std::find(u.paths.begin(), u.paths.end(), recording) == u.paths.end()) return;
    if (std::chrono::steady_clock::now() >= deadline) return;
    u.changed.wait_until(g, deadline);
  }
}

std::size_t guides_under_way_count(const fs::path& recording) {
  auto& u = under_way();
  std::lock_guard g(u.lock);
  return std::size_t(std::count(u.paths.begin(), u.paths.end(), recording));
}

std::optional<std::string> write_guide_index(
    const fs::path& old_recording, const fs::path& new_recording,
    const std::optional<std::pair<std::string, std::string>>& extra) {
  const fs::path old_guide = guide_dir(old_recording);
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(old_guide, ec))) return std::nullopt;
  const fs::path new_guide = guide_dir(new_recording);
  if (old_guide != new_guide) {
    fs::rename(old_guide, new_guide, ec);
    if (ec) {
      log::warn(kGuideTarget, "The guide stayed behind at {}: {}", text_of(old_guide), ec.message());
      return text_of(old_guide / "INDEX.md");
    }
  }
  const fs::path index = new_guide / "INDEX.md";
  if (auto text = studio::read_small_file(index)) {
    std::vector<std::pair<std::string, std::string>> pairs{
        {text_of(old_recording), text_of(new_recording)},
        {text_of(old_guide), text_of(new_guide)},
        {text_of(recording::transcript_path(old_recording)),
         text_of(recording::transcript_path(new_recording))}};
    if (extra) pairs.push_back(*extra);
    std::string page = *text;
    for (const auto& [from, to] : pairs) {
      if (from == to || from.empty()) continue;
      std::string out;
      std::size_t at = 0;
      for (std::size_t hit; (hit = page.find(from, at)) != std::string::npos; at = hit + from.size())
        out.append(page, at, hit - at).append(to);
      out.append(page, at, std::string::npos);
      page = std::move(out);
    }
    (void)write_guide_page(new_recording, page);
  }
  return text_of(index);
}

}  // namespace pravik::transcript
