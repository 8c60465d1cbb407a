// Notices on the pill: the sequence that lets only the newest notice hide the pill, the timer
// threads, and the working notices.
#include "app/dictation/notices.h"

#include <nlohmann/json.hpp>
#include <thread>

#include "app/commands/event_records.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::silent_dictation">;

constexpr std::string_view kNames[] = {
    "nothingHeard",
    "noModel",
    "modelMissing",
    "modelFailed",
    "deepgramRefused",
    "deepgramNotAllowed",
    "deepgramNoNova3",
    "deepgramNoCredit",
    "savedOnHome",
    "minutesOut",
    "minutesLow",
    "minutesSavedOnHome",
    "minutesNotEnough",
    "minutesTooLong",
    "noWordsSavedOnHome",
    "tidyNoMinutes",
    "tidyLimit",
    "tidyDown",
    "noMicrophone",
    "micNotAllowed",
    "micFailed",
    "pasteFailed",
    "pasteOnClipboard",
    "pasteOnClipboardTerminal",
    "pastedOnClipboardToo",
    "notTranscribedSavedOnHome",
    "notTranscribed",
    "modelComingSavedOnHome",
    "modelComing",
    "nowOnThisMac",
    "notKept",
};

std::atomic<uint64_t> g_sequence{0};

}  // namespace

std::string_view notice_name(NoticeKind kind) {
  return kNames[static_cast<size_t>(kind)];
}

std::optional<NoticeKind> notice_from_name(std::string_view name) {
  for (size_t i = 0; i < std::size(kNames); ++i)
    if (kNames[i] == name) return static_cast<NoticeKind>(i);
  return std::nullopt;
}

uint64_t bump_notice_sequence() {
  return g_sequence.fetch_add(1, std::memory_order_acq_rel) + 1;
}

uint64_t notice_sequence() {
  return g_sequence.load(std::memory_order_acquire);
}

void show_overlay_notice(const NoticeOutput& out, NoticeKind kind) {
  log::warn(kTarget, "The pill says: {}", notice_name(kind));
  const uint64_t s = bump_notice_sequence();
  if (out.emit)
    out.emit(commands::page_event<commands::ev::OverlayNotice>(std::string(notice_name(kind))),
             "recording_overlay");
  const auto stay = kind == NoticeKind::minutesOut ? out.long_stay : out.short_stay;
  // Without a thread for its timer the notice stays until the next one or the next recording.
  (void)try_detach_thread("the pill notice's timer", [hide = out.hide_recording_overlay, stay, s] {
    // sleep_for restarts after a signal for the time that is left.
    std::this_thread::sleep_for(stay);
    if (notice_sequence() == s && hide) hide();
  });
}

void show_working_notice(const NoticeOutput& out, std::string_view kind, std::string_view model_text) {
  log::info(kTarget, "The pill says while the dictation is made: {}", kind);
  std::string_view model = model_text;
  const auto ws = " \t\n\r\f\v";
  if (auto b = model_text.find_first_not_of(ws); b != std::string_view::npos) {
    auto e = model_text.find_first_of(ws, b);
    model = model_text.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b);
  }
  if (out.emit)
    out.emit(commands::page_event<commands::ev::OverlayWorkingNotice>(
                 commands::WorkingNotice{std::string(kind), std::string(model)}),
             "recording_overlay");
}

bool silent_at_stop(bool heard_nonzero, uint32_t rate, uint64_t zero_count) {
  return !heard_nonzero && rate != 0 && zero_count * 2 >= uint64_t(rate);
}

}  // namespace pravik::dictation
