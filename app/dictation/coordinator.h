// The transcription coordinator: the one thread that turns shortcut presses and releases, toggle
// requests (control signals, a second launch), the pill's finish button, cancels and the news that
// a dictation drained into at most one start or stop of a dictation action at a time. It alone owns
// the dictation stage; everyone else only sends it messages.
//
// CoordinatorCore is the decision logic with no thread and no clock of its own (every time comes
// from the messages), so tests drive it with made-up instants; TranscriptionCoordinator wraps it in
// the channel and the thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "app/audio/channel.h"
#include "app/settings/types.h"

namespace pravik::dictation {

using Clock = std::chrono::steady_clock;
using Instant = Clock::time_point;
using settings::ShortcutActivation;

struct InputMsg {
  std::string binding_id;
  std::string hotkey_string;
  bool is_pressed = false;
  ShortcutActivation activation = ShortcutActivation::toggle;
  std::chrono::nanoseconds hold_threshold{0};
  bool skip_debounce = false;
  Instant at{};
};
struct FinishMsg {};
struct CancelMsg {
  bool recording_was_active = false;
};
struct ProcessingFinishedMsg {};

using CoordinatorMsg = std::variant<InputMsg, FinishMsg, CancelMsg, ProcessingFinishedMsg>;

struct ActionRequest {
  enum class Kind { start, stop };
  Kind kind = Kind::start;
  std::string binding_id;
  std::string shortcut;
  // A start's press: the recording keeps the sound from this moment where the microphone allows.
  std::optional<Instant> asked_at;
  // A stop's cause: true when the key was let go after being held past the hold threshold (or in
  // push-to-talk), false when a press stopped a locked or toggled recording; unset for a stop no key
  // made (the pill's finish). The set-up tells the user from this how they dictated.
  std::optional<bool> held;
  // The same request whenever it was asked.
  bool operator==(const ActionRequest& o) const {
    return kind == o.kind && binding_id == o.binding_id && shortcut == o.shortcut;
  }
};

// Carries a request out; for a start it answers whether a recording began (the recording
// manager's flag after the action returned). The answer of a stop is not used.
using ActionRunner = std::function<bool(const ActionRequest&)>;

// The press length, release delay and debounce rules.
inline constexpr std::chrono::milliseconds kDebounce{30};
inline constexpr std::chrono::milliseconds kReleaseHold{50};

// "180ms", "1.25s", "40µs": a held time with its unit, for the logs.
std::string duration_text(std::chrono::nanoseconds d);

class CoordinatorCore {
 public:
  enum class Stage { idle, recording, processing };

  explicit CoordinatorCore(ActionRunner run) : run_(std::move(run)) {}

  void handle(const CoordinatorMsg& msg);
  // The held-back release's deadline passed with no message.
  void deadline_passed();
  std::optional<Instant> deadline() const;

  Stage stage() const { return stage_; }
  bool recording_locked() const { return stage_ == Stage::recording && rec_locked_; }
  std::optional<std::string> recording_binding() const;
  bool has_remembered_press() const { return remembered_.has_value(); }
  bool remembered_press_locked() const { return remembered_ && remembered_->locked; }
  bool has_pending_release() const { return pending_.has_value(); }

 private:
  struct PendingRelease {
    std::string binding_id;
    std::string hotkey_string;
    Instant deadline;
    Instant released_at;
    std::chrono::nanoseconds hold_threshold;
  };
  struct RememberedPress {
    std::string binding_id;
    std::string hotkey_string;
    Instant pressed_at;
    bool locked;
  };

  void on_input(const InputMsg& in);
  void decide_release(const std::string& binding, const std::string& text, Instant released_at,
                      std::chrono::nanoseconds hold_threshold);
  void run_action(ActionRequest request);
  void start_recording(const std::string& binding, Instant started_at, bool locked, const std::string& text);

  ActionRunner run_;
  Stage stage_ = Stage::idle;
  std::string rec_binding_;
  Instant rec_started_{};
  bool rec_locked_ = false;
  std::optional<PendingRelease> pending_;
  std::optional<RememberedPress> remembered_;
  std::optional<Instant> last_press_at_;
};

// Managed state: the sending end of the coordinator's channel and its thread.
class TranscriptionCoordinator {
 public:
  // Opens the channel and starts the thread; `run` carries out the action requests on it.
  static std::shared_ptr<TranscriptionCoordinator> start(ActionRunner run);
  ~TranscriptionCoordinator();
  TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
  TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

  // Stamps the input with the monotonic clock first (or with `at`, when it was given earlier: a second
  // launch's start) and sends it without waiting.
  void send_input(std::string_view binding_id, std::string_view hotkey_string, bool is_pressed,
                  ShortcutActivation activation, std::chrono::nanoseconds hold_threshold, bool skip_debounce,
                  std::optional<Instant> at = std::nullopt);
  void notify_processing_finished();
  void finish();
  // False when the channel is closed (the thread ended).
  bool cancel(bool recording_was_active);
  bool send(CoordinatorMsg msg);

  // Closes the channel and waits for the thread (the end of the process, and tests).
  void shut_down();

 private:
  TranscriptionCoordinator() = default;
  bool send_quiet(CoordinatorMsg msg);
  // Senders on any thread meet the shut-down at the end of the process here.
  std::mutex tx_mutex_;
  audio::Channel<CoordinatorMsg>::Sender tx_;
  std::thread thread_;
};

// The one a running program holds, for the senders that are not handed it (signals, commands).
void set_coordinator(std::shared_ptr<TranscriptionCoordinator> coordinator);
std::shared_ptr<TranscriptionCoordinator> coordinator();

}  // namespace pravik::dictation
