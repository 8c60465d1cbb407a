// The pill's notices: one short line that says why nothing (or something else) was pasted, hidden
// again by its own timer unless something newer came, and the working notices that name the model
// doing the work when the system fell back to it. Also the silent-microphone rule at the stop.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/commands/page_events.h"

namespace pravik::dictation {

enum class NoticeKind {
  nothingHeard,
  noModel,
  modelMissing,
  modelFailed,
  deepgramRefused,
  deepgramNotAllowed,
  deepgramNoNova3,
  deepgramNoCredit,
  savedOnHome,
  minutesOut,
  minutesLow,
  minutesSavedOnHome,
  minutesNotEnough,
  minutesTooLong,
  noWordsSavedOnHome,
  tidyNoMinutes,
  tidyLimit,
  tidyDown,
  noMicrophone,
  micNotAllowed,
  micFailed,
  pasteFailed,
  // Not known to have arrived: the text waits on the clipboard, to paste with Ctrl+V (in a
  // terminal, with its own paste key).
  pasteOnClipboard,
  pasteOnClipboardTerminal,
  // Pasted, but not known to have arrived: the text is on the clipboard too.
  pastedOnClipboardToo,
  notTranscribedSavedOnHome,
  notTranscribed,
  modelComingSavedOnHome,
  modelComing,
  nowOnThisMac,
  // Pasted, but the recording or its history row could not be written (a full disk, for one).
  notKept,
};

// The name the pill page keys its text by ("nothingHeard").
std::string_view notice_name(NoticeKind kind);
std::optional<NoticeKind> notice_from_name(std::string_view name);

// Every notice, recording start and pill button moves it on; a notice's timer hides the pill only
// when it still holds the notice's value.
uint64_t bump_notice_sequence();
uint64_t notice_sequence();

struct NoticeOutput {
  commands::EventHook emit;
  std::function<void()> hide_recording_overlay;
  // How long a notice stays; tests shorten it.
  std::chrono::milliseconds short_stay{4500};
  std::chrono::milliseconds long_stay{8000};
};

// Shows the notice now (the caller has shown the pill); callable from any thread.
void show_overlay_notice(const NoticeOutput& out, NoticeKind kind);
// The model value is the first white-space-separated word of the model text (the whole text when
// it has none).
void show_working_notice(const NoticeOutput& out, std::string_view kind, std::string_view model_text);

// The processing task's silent rule: no sample other than zero, a known rate, and at least half a
// second of exact zeros.
bool silent_at_stop(bool heard_nonzero, uint32_t rate, uint64_t zero_count);

}  // namespace pravik::dictation
