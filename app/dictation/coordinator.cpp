// The coordinator's decisions (debounce, held-back releases, held keys, taps that lock a recording
// on, the one remembered press) and the thread that feeds them from the channel.
#include "app/dictation/coordinator.h"

#include <fmt/format.h>

#include <exception>
#include <mutex>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kTarget = log::app_target<"transcription_coordinator">;

std::chrono::nanoseconds since(Instant later, Instant earlier) {
  return later > earlier ? std::chrono::nanoseconds(later - earlier) : std::chrono::nanoseconds(0);
}

std::mutex g_coordinator_mutex;
std::weak_ptr<TranscriptionCoordinator> g_coordinator;

}  // namespace

std::string duration_text(std::chrono::nanoseconds d) {
  const auto ns = static_cast<uint64_t>(std::max<int64_t>(0, d.count()));
  struct Unit {
    uint64_t size;
    const char* name;
  };
  const Unit unit = ns >= 1'000'000'000 ? Unit{1'000'000'000, "s"}
                    : ns >= 1'000'000   ? Unit{1'000'000, "ms"}
                    : ns >= 1'000       ? Unit{1'000, "µs"}
                                        : Unit{1, "ns"};
  std::string text = fmt::format("{}", ns / unit.size);
  if (uint64_t frac = ns % unit.size; frac != 0) {
    std::string digits = fmt::format("{:0{}}", frac,
                                     unit.size == 1'000'000'000 ? 9
                                     : unit.size == 1'000'000   ? 6
                                                                : 3);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + unit.name;
}

std::optional<std::string> CoordinatorCore::recording_binding() const {
  if (stage_ != Stage::recording) return std::nullopt;
  return rec_binding_;
}

std::optional<Instant> CoordinatorCore::deadline() const {
  if (!pending_) return std::nullopt;
  return pending_->deadline;
}

void CoordinatorCore::run_action(ActionRequest request) {
  const bool began = run_(request);
  if (request.kind == ActionRequest::Kind::start && !began) {
    log::debug(kTarget, "Start for '{}' did not begin recording; staying idle", request.binding_id);
    if (stage_ == Stage::recording && rec_binding_ == request.binding_id) stage_ = Stage::idle;
  }
}

void CoordinatorCore::start_recording(const std::string& binding, Instant started_at, bool locked,
                                      const std::string& text) {
  stage_ = Stage::recording;
  rec_binding_ = binding;
  rec_started_ = started_at;
  rec_locked_ = locked;
  run_action({ActionRequest::Kind::start, binding, text, started_at});
}

void CoordinatorCore::deadline_passed() {
  if (!pending_) return;
  PendingRelease release = std::move(*pending_);
  pending_.reset();
  switch (stage_) {
    case Stage::idle:
      return;
    case Stage::recording:
      if (rec_binding_ == release.binding_id)
        decide_release(release.binding_id, release.hotkey_string, release.released_at,
                       release.hold_threshold);
      return;
    case Stage::processing:
      if (remembered_ && remembered_->binding_id == release.binding_id) {
        const auto held = since(release.released_at, remembered_->pressed_at);
        if (held < release.hold_threshold) {
          remembered_->locked = true;
          log::debug(kTarget, "Tap ({}) for '{}' while busy: will start locked on when the pipeline drains",
                     duration_text(held), release.binding_id);
        } else {
          log::debug(kTarget, "Forgetting remembered press for '{}': released after a {} hold while busy",
                     release.binding_id, duration_text(held));
          remembered_.reset();
        }
      }
      return;
  }
}

void CoordinatorCore::decide_release(const std::string& binding, const std::string& text, Instant released_at,
                                     std::chrono::nanoseconds hold_threshold) {
  if (stage_ == Stage::recording) {
    const auto held = since(released_at, rec_started_);
    if (held < hold_threshold) {
      rec_locked_ = true;
      log::debug(kTarget, "Tap ({}) for '{}': recording locked on until the next press", duration_text(held),
                 binding);
      return;
    }
  }
  stage_ = Stage::processing;
  run_action({ActionRequest::Kind::stop, binding, text, std::nullopt, true});
}

void CoordinatorCore::handle(const CoordinatorMsg& msg) {
  if (const auto* in = std::get_if<InputMsg>(&msg)) {
    on_input(*in);
  } else if (const auto* cancel = std::get_if<CancelMsg>(&msg)) {
    pending_.reset();
    remembered_.reset();
    if (stage_ != Stage::processing && (stage_ == Stage::recording || cancel->recording_was_active))
      stage_ = Stage::idle;
  } else if (std::holds_alternative<FinishMsg>(msg)) {
    if (stage_ != Stage::recording) return;
    pending_.reset();
    remembered_.reset();
    stage_ = Stage::processing;
    run_action({ActionRequest::Kind::stop, rec_binding_, "overlay-done"});
  } else if (std::holds_alternative<ProcessingFinishedMsg>(msg)) {
    stage_ = Stage::idle;
    if (remembered_) {
      RememberedPress press = std::move(*remembered_);
      remembered_.reset();
      log::debug(kTarget, "Pipeline drained; starting remembered press for '{}'", press.binding_id);
      start_recording(press.binding_id, press.pressed_at, press.locked, press.hotkey_string);
    }
  }
}

void CoordinatorCore::on_input(const InputMsg& in) {
  const bool held_mode = in.activation == ShortcutActivation::push_to_talk ||
                         in.activation == ShortcutActivation::hold_or_toggle;
  const bool locked_state = (stage_ == Stage::recording && rec_locked_) ||
                            (stage_ != Stage::recording && remembered_ && remembered_->locked);

  // Step A: releases are held back so that a bounce of the same key cancels out.
  const bool through_a = held_mode && !locked_state;
  if (through_a) {
    std::optional<std::string> current;
    if (stage_ == Stage::recording)
      current = rec_binding_;
    else if (stage_ == Stage::processing && remembered_)
      current = remembered_->binding_id;
    if (in.is_pressed && pending_ && pending_->binding_id == in.binding_id) {
      pending_.reset();
      return;
    }
    if (!in.is_pressed && current == in.binding_id && !pending_) {
      const auto threshold =
          in.activation == ShortcutActivation::push_to_talk ? std::chrono::nanoseconds(0) : in.hold_threshold;
      pending_ = PendingRelease{in.binding_id, in.hotkey_string, in.at + kReleaseHold, in.at, threshold};
      return;
    }
  }

  // Step B: debounce.
  if (in.is_pressed && !in.skip_debounce) {
    if (last_press_at_ && (in.at < *last_press_at_ || in.at - *last_press_at_ < kDebounce)) {
      log::debug(kTarget, "Debounced press for '{}'", in.binding_id);
      return;
    }
    last_press_at_ = in.at;
  }

  // Step C: by stage.
  switch (stage_) {
    case Stage::idle:
      if (in.is_pressed)
        start_recording(in.binding_id, in.at, in.activation == ShortcutActivation::toggle, in.hotkey_string);
      return;
    case Stage::recording:
      if (in.is_pressed) {
        if (in.binding_id != rec_binding_) {
          log::debug(kTarget, "Ignoring press for '{}': another binding is recording", in.binding_id);
        } else if (rec_locked_ || in.activation == ShortcutActivation::toggle) {
          stage_ = Stage::processing;
          run_action({ActionRequest::Kind::stop, in.binding_id, in.hotkey_string, std::nullopt, false});
        } else {
          log::debug(kTarget, "Ignoring press for '{}': key is held", in.binding_id);
        }
      } else if (through_a && in.binding_id == rec_binding_) {
        const auto threshold = in.activation == ShortcutActivation::hold_or_toggle
                                   ? in.hold_threshold
                                   : std::chrono::nanoseconds(0);
        decide_release(in.binding_id, in.hotkey_string, in.at, threshold);
      }
      return;
    case Stage::processing: {
      if (remembered_ && remembered_->binding_id != in.binding_id) {
        log::debug(kTarget, "Ignoring input for '{}': '{}' is already pending", in.binding_id,
                   remembered_->binding_id);
        return;
      }
      if (!in.is_pressed) {
        log::debug(kTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
        return;
      }
      const bool toggle = in.activation == ShortcutActivation::toggle;
      if (!remembered_) {
        log::debug(kTarget, "Remembering press for '{}': pipeline busy", in.binding_id);
        remembered_ = RememberedPress{in.binding_id, in.hotkey_string, in.at, toggle};
      } else if (toggle || remembered_->locked) {
        log::debug(kTarget, "Forgetting remembered press for '{}'", in.binding_id);
        remembered_.reset();
      } else {
        log::debug(kTarget, "Ignoring input for '{}': pipeline busy", in.binding_id);
      }
      return;
    }
  }
}

// ---- The thread

std::shared_ptr<TranscriptionCoordinator> TranscriptionCoordinator::start(ActionRunner run) {
  auto [tx, rx] = audio::Channel<CoordinatorMsg>::make();
  std::shared_ptr<TranscriptionCoordinator> c(new TranscriptionCoordinator());
  c->tx_ = std::move(tx);
  auto started =
      try_start_thread("the dictation's coordinator", [rx = std::move(rx), run = std::move(run)]() mutable {
        try {
          CoordinatorCore core(std::move(run));
          for (;;) {
            std::optional<CoordinatorMsg> msg;
            if (auto deadline = core.deadline()) {
              const auto left = since(*deadline, Clock::now());
              auto status = rx.recv_for(left, msg);
              if (status == audio::Channel<CoordinatorMsg>::RecvStatus::closed) break;
              if (status == audio::Channel<CoordinatorMsg>::RecvStatus::empty) {
                // A wake-up before the deadline (the wait may end early): wait again for what is left.
                if (Clock::now() >= *deadline) core.deadline_passed();
                continue;
              }
            } else {
              msg = rx.recv();
              if (!msg) break;
            }
            core.handle(*msg);
          }
          log::debug(kTarget, "Transcription coordinator exited");
        } catch (const std::exception& e) {
          log::error(kTarget, "Transcription coordinator panicked: {}", e.what());
        } catch (...) {
          log::error(kTarget, "Transcription coordinator panicked: unknown fault");
        }
      });
  if (started)
    c->thread_ = std::move(*started);
  else
    c->tx_.reset();  // every key press is then refused as on a closed channel, and logged
  return c;
}

TranscriptionCoordinator::~TranscriptionCoordinator() {
  shut_down();
}

void TranscriptionCoordinator::shut_down() {
  {
    std::lock_guard l(tx_mutex_);
    tx_.reset();
  }
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id())
      thread_.detach();  // checked thread
    else
      thread_.join();
  }
}

bool TranscriptionCoordinator::send_quiet(CoordinatorMsg msg) {
  std::lock_guard l(tx_mutex_);
  return tx_.send(std::move(msg));
}

bool TranscriptionCoordinator::send(CoordinatorMsg msg) {
  if (send_quiet(std::move(msg))) return true;
  log::warn(kTarget, "Transcription coordinator channel closed");
  return false;
}

void TranscriptionCoordinator::send_input(std::string_view binding_id, std::string_view hotkey_string,
                                          bool is_pressed, ShortcutActivation activation,
                                          std::chrono::nanoseconds hold_threshold, bool skip_debounce,
                                          std::optional<Instant> given_at) {
  const Instant at = given_at.value_or(Clock::now());
  send(InputMsg{std::string(binding_id), std::string(hotkey_string), is_pressed, activation, hold_threshold,
                skip_debounce, at});
}

void TranscriptionCoordinator::notify_processing_finished() {
  send(ProcessingFinishedMsg{});
}

void TranscriptionCoordinator::finish() {
  send(FinishMsg{});
}

bool TranscriptionCoordinator::cancel(bool recording_was_active) {
  return send_quiet(CancelMsg{recording_was_active});
}

void set_coordinator(std::shared_ptr<TranscriptionCoordinator> c) {
  std::lock_guard l(g_coordinator_mutex);
  g_coordinator = c;
}

std::shared_ptr<TranscriptionCoordinator> coordinator() {
  std::lock_guard l(g_coordinator_mutex);
  return g_coordinator.lock();
}

}  // namespace pravik::dictation
