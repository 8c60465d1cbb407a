// What the recording's control bar shows ("video-bar-state" and the video_bar_state answer): the
// records with the member listings that write them and describe them for the page bindings.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/commands/event_records.h"

namespace pravik::recording {

enum class Phase : std::uint8_t { idle, choosing, countdown, starting, recording, paused, stopping };

enum class WarningKind { restarting, recovered, mic_silent, low_disk, started };

// What threatens the recording; `missing` is sent only for a recovered one.
struct BarWarning {
  static constexpr const char* kName = "BarWarning";
  static constexpr const char* kDoc = " What threatens the recording, the most pressing first.";
  static constexpr const char* kTag = "kind";
  WarningKind kind;
  double missing = 0;  // recovered
  template <class Io, class R>
  static void each_of(WarningKind word, Io& io, R& r) {
    if (word == WarningKind::recovered) io.req("missing", r.missing);
  }
};

struct BarInk {
  static constexpr const char* kName = "BarInk";
  static constexpr const char* kDoc = " The pen on the bar.";
  bool can = false, on = false, hold = false, explain = false;
  std::uint32_t shots = 0;
  std::vector<std::string> thumbs;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("can", r.can);
    io.req("on", r.on);
    io.req("hold", r.hold);
    io.req("explain", r.explain);
    io.req("shots", r.shots);
    io.req("thumbs", r.thumbs);
  }
};

struct BarTakes {
  static constexpr const char* kName = "BarTakes";
  static constexpr const char* kDoc = " The takes that could be thrown away, while paused.";
  std::uint32_t count = 0;
  double last_seconds = 0;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("count", r.count);
    io.req("last_seconds", r.last_seconds);
  }
};

struct BarState {
  static constexpr const char* kName = "BarState";
  static constexpr const char* kDoc = " What the control bar shows.";
  Phase phase = Phase::idle;
  std::uint64_t elapsed_ms = 0;
  std::optional<BarWarning> warning;
  BarInk ink;
  BarTakes takes;
  bool resuming = false;
  bool escaping = false;
  template <class Io, class R>
  static void each(Io& io, R& r) {
    io.req("phase", r.phase);
    io.req("elapsed_ms", r.elapsed_ms);
    io.req("warning", r.warning);
    io.req("ink", r.ink);
    io.req("takes", r.takes);
    io.req("resuming", r.resuming);
    io.req("escaping", r.escaping);
  }
};

}  // namespace pravik::recording

namespace pravik::commands {

template <>
struct EventWords<recording::Phase> {
  static constexpr const char* kName = "VideoPhase";
  static constexpr const char* kDoc = " Where the screen recording is.";
  static constexpr std::array<const char*, 7> kWords = {"idle",      "choosing", "countdown", "starting",
                                                        "recording", "paused",   "stopping"};
};

template <>
struct EventWords<recording::WarningKind> {
  static constexpr const char* kName = "BarWarningKind";
  static constexpr std::array<const char*, 5> kWords = {"restarting", "recovered", "micSilent", "lowDisk",
                                                        "started"};
};

}  // namespace pravik::commands
