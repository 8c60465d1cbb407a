// `guide`: the page for agents beside a recording. It reads the transcript lines ("[M:SS.T] text"),
// the clicks and marks of the events file, takes a picture of the screen at each of those moments,
// and writes "INDEX.md" in the recording's guide folder: a timeline in words with its pictures and
// how to see any other frame with `frames --at`. Prints "working", "more" (one per picture), and
// "done" or "failed".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace recorder {

struct GuideOptions {
  std::string video;
  bool await_transcript = false;       // one line on standard input: the transcript's path or nothing
  std::optional<std::string> events;   // the events file
  std::optional<std::string> picture;  // a copy to take the pictures from (the clean copy)
};
pravik::Result<GuideOptions> parse_guide_options(const std::vector<std::string>& args);

struct SaidLine {
  double t = 0;  // seconds
  std::string text;
  bool operator==(const SaidLine&) const = default;
};
// The lines of a transcript file that have the "[M:SS.T] " form; other lines are skipped.
std::vector<SaidLine> read_said_lines(const std::string& text);

struct GuideMoment {
  enum class Kind { said, click, mark } kind = Kind::said;
  double t = 0;
  std::string text;                    // what was said, or a mark's label
  std::optional<std::string> picture;  // file name in the guide folder
};
// Clicks and marks of an events file's text: (clicks, marks with their labels); nothing when it
// cannot be read.
struct EventMoments {
  std::vector<double> clicks;
  std::vector<std::pair<double, std::string>> marks;
};
EventMoments read_event_moments(const std::string& text);

// All moments in time order (said lines first on equal times), and which of them get a picture:
// at most `max_pictures`, never two within `spacing` seconds of each other.
std::vector<GuideMoment> guide_timeline(const std::vector<SaidLine>& said, const EventMoments& events,
                                        std::size_t max_pictures = 60, double spacing = 1.0);

struct GuidePageFacts {
  std::string video, guide_folder, recorder;
  std::optional<std::string> transcript, events;
  double seconds = 0;
};
std::string guide_page(const GuidePageFacts& facts, const std::vector<GuideMoment>& timeline);

// "M:SS.T".
std::string moment_label(double seconds);

int run_guide(const GuideOptions& options, const std::string& recorder_program);

}  // namespace recorder
