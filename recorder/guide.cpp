// The `guide` subcommand (see guide.h): its flags, the transcript lines and event moments it reads,
// the timeline with at most a set number of pictures spread over it, and the "INDEX.md" page. The
// pure steps are apart from run_guide so that tests feed them text without a recording.
#include "recorder/guide.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "base/placed_file.h"
#include "recorder/frames.h"
#include "recorder/media.h"
#include "recorder/protocol.h"

namespace recorder {

namespace fs = std::filesystem;

namespace {

constexpr int kPictureWidth = 960;  // wide enough to read, small enough for an agent to take in many

std::string quoted(const std::string& text) {
  std::string out = "'";
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::optional<std::string> read_text(const fs::path& p) {
  // Side files named by the caller: a FIFO or a huge file there must not hold the guide.
  auto text = pravik::read_placed_file(p, 64u << 20, pravik::Links::follow);
  if (!text) return std::nullopt;
  return std::move(*text);
}

pravik::Status write_page(const fs::path& folder, const std::string& page) {
  const fs::path work = folder / ".INDEX.md.part";
  ::unlink(work.c_str());
  int fd = ::open(work.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0)
    return pravik::make_error("Could not write the guide page: " + std::string(std::strerror(errno)));
  std::size_t done = 0;
  while (done < page.size()) {
    ssize_t n = ::write(fd, page.data() + done, page.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    done += std::size_t(n);
  }
  const bool ok = done == page.size() && ::close(fd) == 0;
  if (!ok || ::rename(work.c_str(), (folder / "INDEX.md").c_str()) != 0) {
    int e = errno;
    ::unlink(work.c_str());
    return pravik::make_error("Could not write the guide page: " + std::string(std::strerror(e)));
  }
  return {};
}

const char* kind_word(GuideMoment::Kind k) {
  switch (k) {
    case GuideMoment::Kind::said:
      return "Said";
    case GuideMoment::Kind::click:
      return "Click";
    case GuideMoment::Kind::mark:
      return "Mark";
  }
  return "";
}

}  // namespace

pravik::Result<GuideOptions> parse_guide_options(const std::vector<std::string>& args) {
  GuideOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> pravik::Result<std::string> {
      if (i + 1 >= args.size()) return pravik::make_error(a + " needs a value");
      return args[++i];
    };
    if (a == "--await-transcript") {
      o.await_transcript = true;
    } else if (a == "--video" || a == "--events" || a == "--picture") {
      auto v = value();
      if (!v) return v.error();
      (a == "--video" ? o.video : a == "--events" ? o.events.emplace() : o.picture.emplace()) = *v;
    } else {
      return pravik::make_error("guide does not know " + a);
    }
  }
  if (o.video.empty()) return pravik::make_error("guide needs --video FILE");
  return o;
}

std::string moment_label(double seconds) {
  const long long tenths = std::llround(std::max(0.0, seconds) * 10.0);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%02lld.%lld", tenths / 600, (tenths / 10) % 60, tenths % 10);
  return buf;
}

std::vector<SaidLine> read_said_lines(const std::string& text) {
  std::vector<SaidLine> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    unsigned long long m = 0;
    unsigned s = 0, t = 0;
    char close = 0;
    if (line.compare(0, 1, "[") != 0 || std::sscanf(line.c_str(), "[%llu:%2u.%1u%c", &m, &s, &t, &close) != 4)
      continue;
    const std::size_t end = line.find(']');
    if (close != ']' || s > 59 || end == std::string::npos || line.compare(end, 2, "] ") != 0) continue;
    out.push_back({double(m) * 60 + s + t / 10.0, line.substr(end + 2)});
  }
  return out;
}

EventMoments read_event_moments(const std::string& text) {
  EventMoments out;
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return out;
  if (auto c = j.find("clicks"); c != j.end() && c->is_array())
    for (const auto& row : *c)
      if (row.is_array() && !row.empty() && row[0].is_number()) out.clicks.push_back(row[0].get<double>());
  if (auto m = j.find("marks"); m != j.end() && m->is_array())
    for (const auto& mark : *m) {
      std::optional<double> t;
      std::string label;
      if (mark.is_object()) {
        for (const char* key : {"t0", "t"})
          if (auto v = mark.find(key); !t && v != mark.end() && v->is_number()) t = v->get<double>();
        for (const char* key : {"label", "text", "name"})
          if (auto v = mark.find(key); label.empty() && v != mark.end() && v->is_string())
            label = v->get<std::string>();
      } else if (mark.is_array() && mark.size() == 1 && mark[0].is_number()) {
        t = mark[0].get<double>();
      }
      if (t) out.marks.emplace_back(*t, label);
    }
  return out;
}

std::vector<GuideMoment> guide_timeline(const std::vector<SaidLine>& said, const EventMoments& events,
                                        std::size_t max_pictures, double spacing) {
  std::vector<GuideMoment> all;
  for (const auto& s : said) all.push_back({GuideMoment::Kind::said, s.t, s.text, std::nullopt});
  for (double c : events.clicks)
    all.push_back({GuideMoment::Kind::click, std::max(0.0, c), {}, std::nullopt});
  for (const auto& [t, label] : events.marks)
    all.push_back({GuideMoment::Kind::mark, std::max(0.0, t), label, std::nullopt});
  std::stable_sort(all.begin(), all.end(),
                   [](const GuideMoment& a, const GuideMoment& b) { return a.t < b.t; });
  // Candidates for pictures: the first moment of every stretch of `spacing` seconds.
  std::vector<std::size_t> candidates;
  double last = -1e300;
  for (std::size_t i = 0; i < all.size(); ++i)
    if (all[i].t - last >= spacing) {
      candidates.push_back(i);
      last = all[i].t;
    }
  // More than allowed: spread the pictures evenly over the candidates.
  const std::size_t count = std::min(candidates.size(), max_pictures);
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = candidates[k * candidates.size() / count];
    all[i].picture = frame_file_name(all[i].t);
  }
  return all;
}

std::string guide_page(const GuidePageFacts& f, const std::vector<GuideMoment>& timeline) {
  std::string p;
  p += "# Guide to a screen recording\n\n";
  p += "This page describes the screen recording " + f.video + " for an agent: what was\n";
  p += "said and done in it, in time order, with pictures of the screen at those moments.\n\n";
  p += "- Video: " + f.video + " (" + moment_label(f.seconds) + " long)\n";
  if (f.transcript) p += "- What was said: " + *f.transcript + "\n";
  if (f.events) p += "- Pointer and clicks: " + *f.events + "\n";
  p += "\n## Timeline\n\n";
  if (timeline.empty()) p += "Nothing was said, clicked or marked in this recording.\n";
  for (const auto& m : timeline) {
    p += "- **" + moment_label(m.t) + "** " + kind_word(m.kind);
    if (m.kind == GuideMoment::Kind::said) p += ": " + m.text;
    if (m.kind == GuideMoment::Kind::mark && !m.text.empty()) p += ": " + m.text;
    if (m.picture) p += " ([picture](" + *m.picture + "))";
    p += "\n";
  }
  p += "\n## Seeing any other frame\n\n";
  p += "The pictures above are in this folder, " + f.guide_folder + ". To see the frame on\n";
  p += "screen at any other moment, run this with the moment as M:SS.T; the picture lands in\n";
  p += (fs::path(f.guide_folder) / "more").string() + ":\n\n";
  p += "```\n" + quoted(f.recorder) + " frames --video " + quoted(f.video) + " --at 0:03.5\n```\n";
  return p;
}

int run_guide(const GuideOptions& o, const std::string& recorder_program) {
  auto fail = [](const std::string& message) {
    emit({{"event", "failed"}, {"message", message}});
    return 1;
  };
  emit_event("working");
  std::string transcript;
  if (o.await_transcript) {
    std::getline(std::cin, transcript);
    if (!transcript.empty() && transcript.back() == '\r') transcript.pop_back();
  }
  auto in = open_input(o.video, nullptr, nullptr);
  if (!in) return fail(in.message());
  const double seconds = (*in)->duration > 0 ? double((*in)->duration) / AV_TIME_BASE : 0;
  in->reset();

  std::vector<SaidLine> said;
  std::optional<std::string> transcript_shown;
  if (!transcript.empty()) {
    if (auto text = read_text(transcript)) {
      said = read_said_lines(*text);
      transcript_shown = transcript;
    }
  }
  EventMoments events;
  if (o.events)
    if (auto text = read_text(*o.events)) events = read_event_moments(*text);

  const fs::path folder = guide_folder(o.video);
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return fail("Could not make " + folder.string() + ": " + ec.message());

  auto timeline = guide_timeline(said, events);
  const std::string source = o.picture.value_or(o.video);
  std::size_t total = 0, done = 0;
  for (const auto& m : timeline) total += m.picture ? 1 : 0;
  for (auto& m : timeline) {
    if (!m.picture) continue;
    const fs::path target = folder / *m.picture;
    if (auto s = save_frame(source, std::nullopt, m.t, 0, kPictureWidth, target); !s) {
      std::cerr << "No picture at " << moment_label(m.t) << ": " << s.message() << "\n";
      m.picture.reset();
      continue;
    }
    emit({{"event", "more"}, {"path", target.string()}, {"done", ++done}, {"of", total}});
  }
  GuidePageFacts facts{o.video, folder.string(), recorder_program, transcript_shown, o.events, seconds};
  if (auto s = write_page(folder, guide_page(facts, timeline)); !s) return fail(s.message());
  emit({{"event", "done"}, {"path", (folder / "INDEX.md").string()}});
  return 0;
}

}  // namespace recorder
