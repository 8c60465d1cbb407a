// The action table, the start and stop of a dictation, the processing task (stop, WAV, cloud or
// local transcription, output steps, endings) and the paste hand-off. Every dictation tells the
// coordinator exactly once that its processing finished: the task's finish guard does, unless the
// paste job was queued, which then does it itself.
#include "app/dictation/dictation.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <future>
#include <thread>

#include "app/audio/manager.h"
#include "app/audio/readiness.h"
#include "app/audio/visualizer.h"
#include "app/audio/wav_writer.h"
#include "app/commands/event_records.h"
#include "app/dictation/cleanup_text.h"
#include "app/models/model_manager.h"
#include "app/stats/stats.h"
#include "app/transcription/language.h"
#include "app/transcription/transcription_manager.h"
#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::dictation {
namespace {

constexpr std::string_view kActions = log::app_target<"actions">;
// The press of the start that runs on this thread now (see DictationApp::run_action).
thread_local std::optional<Instant> t_start_press;
// How the key ended the stop that runs on this thread now, when a key ended it.
thread_local std::optional<bool> t_stop_held;
constexpr std::string_view kAudioTarget = log::app_target<"managers::audio">;
constexpr std::string_view kCancelKey = log::app_target<"brindlewave::cancel_key">;
constexpr std::string_view kStatsTarget = log::app_target<"brindlewave::stats">;
constexpr std::chrono::seconds kLiveFinalizeWait{30};

int64_t unix_ms_now() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
int64_t unix_s_now() {
  return unix_ms_now() / 1000;
}
int64_t monotonic_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
}
std::string since_text(Clock::time_point t) {
  return duration_text(Clock::now() - t);
}

// ---- The actions

class TranscribeAction final : public ShortcutAction {
 public:
  explicit TranscribeAction(bool post_process) : post_process_(post_process) {}
  void start(DictationApp& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(DictationApp& app, const std::string& binding_id, const std::string& shortcut) const override;

 private:
  bool post_process_;
};

class CancelAction final : public ShortcutAction {
 public:
  void start(DictationApp& app, const std::string& binding_id, const std::string& shortcut) const override;
  void stop(DictationApp&, const std::string&, const std::string&) const override {}
};

class TestAction final : public ShortcutAction {
 public:
  void start(DictationApp&, const std::string& binding_id, const std::string& shortcut) const override {
    log::info(kActions, "Shortcut ID '{}': Started - {} (App: Pravik)", binding_id, shortcut);
  }
  void stop(DictationApp&, const std::string& binding_id, const std::string& shortcut) const override {
    log::info(kActions, "Shortcut ID '{}': Stopped - {} (App: Pravik)", binding_id, shortcut);
  }
};

// The entries that forward to another feature on a press; a feature not in this program is logged.
class ForwardAction final : public ShortcutAction {
 public:
  using Run = std::function<bool(DictationApp&)>;  // false: the feature is missing
  ForwardAction(std::string feature, Run run, bool threaded)
      : feature_(std::move(feature)), run_(std::move(run)), threaded_(threaded) {}
  void start(DictationApp& app, const std::string& binding_id, const std::string&) const override {
    auto self = app.shared_from_this();
    auto job = [self, run = run_, feature = feature_, binding_id] {
      if (!run(*self))
        log::debug(kActions, "{} is not available in this build; '{}' does nothing", feature, binding_id);
    };
    // Tracked: a quit during the action (a paste waits for the window behind the panel) waits for
    // it instead of destroying what it uses under it.
    if (!threaded_ || !try_start_tracked_thread(feature_, job)) job();
  }
  void stop(DictationApp&, const std::string&, const std::string&) const override {}

 private:
  std::string feature_;
  Run run_;
  bool threaded_;
};

template <class F>
bool call_hook(const F& f, auto&&... args) {
  if (!f) return false;
  f(std::forward<decltype(args)>(args)...);
  return true;
}

ActionMap build_action_map() {
  ActionMap map;
  map["transcribe"] = std::make_shared<TranscribeAction>(false);
  map["transcribe_with_post_process"] = std::make_shared<TranscribeAction>(true);
  map["cancel"] = std::make_shared<CancelAction>();
  map["test"] = std::make_shared<TestAction>();
  auto feature = [&](const std::string& id, std::string name, ForwardAction::Run run, bool threaded) {
    map[id] = std::make_shared<ForwardAction>(std::move(name), std::move(run), threaded);
  };
  feature(
      "story_screenshot", "The story screenshot",
      [](DictationApp& a) { return call_hook(a.services().features.take_story_screenshot); }, false);
  feature(
      "story_close_large", "The story's large view",
      [](DictationApp& a) { return call_hook(a.services().features.close_large_view); }, true);
  feature(
      "video_record", "Screen recording",
      [](DictationApp& a) { return call_hook(a.services().features.open_video_chooser); }, true);
  const std::pair<const char*, uint32_t> captures[] = {{"quick_screenshot", 0}, {"quick_full_screen", 1},
                                                       {"quick_window", 2},     {"quick_text", 3},
                                                       {"quick_annotate", 4},   {"quick_annotate_screen", 5}};
  for (const auto& [id, kind] : captures) {
    feature(
        id, "Quick capture",
        [kind = kind](DictationApp& a) {
          return call_hook(a.services().features.start_capture_action, kind);
        },
        false);
  }
  feature(
      "clipboard_panel", "The clipboard panel",
      [](DictationApp& a) { return call_hook(a.services().features.clipboard_panel); }, false);
  for (uint32_t n = 1; n <= 9; ++n) {
    feature(
        "clipboard_slot_" + std::to_string(n), "The clipboard history",
        [n](DictationApp& a) { return call_hook(a.services().features.paste_clip_slot, n); }, true);
  }
  feature(
      "marker_pointer", "The marker",
      [](DictationApp& a) { return call_hook(a.services().features.run_marker, 0u); }, true);
  feature(
      "marker_draw", "The marker",
      [](DictationApp& a) { return call_hook(a.services().features.run_marker, 1u); }, true);
  return map;
}

}  // namespace

const ActionMap& action_map() {
  static const ActionMap map = build_action_map();
  return map;
}

std::string recording_error_type(const std::string& message) {
  if (audio::is_permission_denied(message)) return "microphone_permission_denied";
  std::string lower = message;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower.find("no input device found") != std::string::npos ||
      (lower.find("failed to fetch preferred config") != std::string::npos &&
       lower.find("coreaudio") != std::string::npos))
    return "no_input_device";
  return "unknown";
}

std::string wav_file_name(int64_t unix_ms, int attempt) {
  return attempt <= 1 ? fmt::format("vakro-{}.wav", unix_ms)
                      : fmt::format("vakro-{}-{}.wav", unix_ms, attempt);
}

Result<std::string> save_dictation_wav(const std::filesystem::path& dir, const std::vector<float>& samples) {
  if (Status s = audio::ensure_recordings_dir(dir); !s) return s.error();
  const int64_t ms = unix_ms_now();
  for (int attempt = 1; attempt <= 1000; ++attempt) {
    const std::string name = wav_file_name(ms, attempt);
    std::error_code ec;
    if (std::filesystem::exists(dir / name, ec)) continue;
    Status s = audio::save_wav(dir / name, samples);
    if (s) return name;
    // Another writer took the name between the check and the write: try the next one.
    if (std::filesystem::exists(dir / name, ec)) continue;
    return s.error();
  }
  return make_error("no free recording name in " + dir.string());
}

uint32_t dictated_seconds(uint64_t audio_ms) {
  const uint64_t s = (audio_ms + 500) / 1000;
  return s > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(s);
}

// ---- The application handle

std::shared_ptr<DictationApp> DictationApp::create(
    std::shared_ptr<audio::AudioRecordingManager> audio,
    std::shared_ptr<transcription::TranscriptionManager> transcription, DictationServices services) {
  std::shared_ptr<DictationApp> app(new DictationApp());
  app->audio_ = std::move(audio);
  app->transcription_ = std::move(transcription);
  app->services_ = std::move(services);
  if (app->transcription_) {
    std::weak_ptr<DictationApp> weak = app;
    app->live_ = LivePreview::create(
        app->transcription_,
        [weak] {
          auto a = weak.lock();
          return a ? a->settings() : settings::AppSettings{};
        },
        [weak](const commands::StreamTextEvent& text) {
          if (auto a = weak.lock()) a->emit<commands::ev::StreamText>("", text);
        });
  }
  return app;
}

void DictationApp::start_coordinator() {
  std::weak_ptr<DictationApp> weak = weak_from_this();
  coordinator_ = TranscriptionCoordinator::start([weak](const ActionRequest& r) {
    auto self = weak.lock();
    return self && self->run_action(r);
  });
}

void DictationApp::stop_coordinator() {
  if (coordinator_) coordinator_->shut_down();
}

bool DictationApp::run_action(const ActionRequest& request) {
  const auto& map = action_map();
  auto it = map.find(request.binding_id);
  if (it == map.end()) {
    log::warn(log::app_target<"transcription_coordinator">, "No action in ACTION_MAP for '{}'",
              request.binding_id);
    return false;
  }
  if (request.kind == ActionRequest::Kind::stop) {
    t_stop_held = request.held;
    it->second->stop(*this, request.binding_id, request.shortcut);
    t_stop_held.reset();
    return false;
  }
  t_start_press = request.asked_at;
  it->second->start(*this, request.binding_id, request.shortcut);
  t_start_press.reset();
  return audio_ && audio_->is_recording();
}

void DictationApp::send_transcription_toggle(const std::string& binding_id, const std::string& source,
                                             std::optional<Instant> at) {
  if (!coordinator_) {
    log::warn(log::app_target<"signal_handle">, "TranscriptionCoordinator not initialized");
    return;
  }
  coordinator_->send_input(binding_id, source, true, ShortcutActivation::toggle, std::chrono::nanoseconds(0),
                           true, at);
}

void DictationApp::finish_dictation() {
  if (coordinator_) coordinator_->finish();
}

CancelHooks DictationApp::cancel_hooks() {
  CancelHooks h;
  h.unregister_cancel_shortcut = services_.shortcuts.unregister_cancel_shortcut;
  h.reset_story_session = services_.story.reset_story_session;
  h.cancel_cloud_dictation = services_.cloud.cancel_cloud_dictation;
  if (audio_) {
    h.emit_onboarding_recording = [a = audio_](bool r) { audio::emit_onboarding_recording(a->context(), r); };
  }
  h.cancel_practice = [this] {
    // The set-up's practice step that is still open learns that its dictation is gone, and resets;
    // without this it waited for a dictation that never came.
    const uint32_t current = current_practice_token.exchange(0);
    const uint32_t finished = finished_practice_token.exchange(0);
    const uint32_t token = current != 0 ? current : finished;
    if (token != 0 && token == practice_token.load()) emit<commands::ev::OnboardingCancelled>("main", token);
  };
  if (live_) h.stop_stream_worker = [l = live_] { l->stop_stream_worker(); };
  h.set_tray_idle = [this] { set_tray(TrayState::idle); };
  h.hide_recording_overlay = [this] { hide_overlay(); };
  if (coordinator_) h.send_coordinator_cancel = [c = coordinator_](bool was) { return c->cancel(was); };
  return h;
}

void DictationApp::cancel_current_operation() {
  dictation::cancel_current_operation(audio_.get(), transcription_.get(), cancel_hooks());
}

settings::AppSettings DictationApp::settings() const {
  return services_.load_settings ? services_.load_settings() : settings::AppSettings{};
}

void DictationApp::show_overlay(std::string_view state) const {
  if (services_.overlay.show_recording_overlay) services_.overlay.show_recording_overlay(state);
}
void DictationApp::hide_overlay() const {
  if (services_.overlay.hide_recording_overlay) services_.overlay.hide_recording_overlay();
}
void DictationApp::set_tray(TrayState state) const {
  if (services_.overlay.set_tray_state) services_.overlay.set_tray_state(state);
}
void DictationApp::emit(const commands::PageEvent& event, std::string_view window) const {
  if (services_.emit) services_.emit(event, window);
}

NoticeOutput DictationApp::notice_output() const {
  NoticeOutput out;
  out.emit = services_.emit;
  out.hide_recording_overlay = services_.overlay.hide_recording_overlay;
  out.short_stay = notice_stay;
  out.long_stay = notice_stay * 16 / 9;
  return out;
}

void DictationApp::notice(NoticeKind kind) const {
  show_overlay_notice(notice_output(), kind);
}

void DictationApp::notify_processing_finished() const {
  if (coordinator_) coordinator_->notify_processing_finished();
  if (services_.on_processing_finished) services_.on_processing_finished();
}

void DictationApp::set_pending_notice(std::optional<NoticeKind> kind) {
  std::lock_guard l(notice_mutex_);
  pending_notice_ = kind;
}

std::optional<NoticeKind> DictationApp::take_pending_notice() {
  std::optional<NoticeKind> k;
  {
    std::lock_guard l(notice_mutex_);
    k = pending_notice_;
    pending_notice_.reset();
  }
  // The cloud keeps its own slot; both are emptied so that neither shows after a later dictation.
  std::optional<std::string> cloud =
      services_.cloud.take_pending_notice ? services_.cloud.take_pending_notice() : std::nullopt;
  if (!k && cloud) k = notice_from_name(*cloud);
  return k;
}

PostProcessEnv DictationApp::post_process_env() const {
  PostProcessEnv env;
  env.load_settings = services_.load_settings;
  env.text = services_.text;
  env.cloud = services_.cloud;
  env.effective_language = [tm = transcription_](const settings::AppSettings& s) {
    if (!tm || !tm->model_manager()) return s.selected_language;
    const std::string id = tm->loaded_model_id().value_or(s.selected_model);
    auto info = tm->model_manager()->get_model_info(id);
    if (!info) return s.selected_language;
    return transcription::resolve_language_intent(s.selected_language, info->supported_languages,
                                                  info->supports_language_detection);
  };
  return env;
}

ProcessedTranscript DictationApp::post_process(const std::string& transcript, bool tidy) const {
  return post_process_transcript(post_process_env(), transcript, tidy);
}

// ---- The pill's buttons

bool DictationApp::pill_card(bool open) {
  const auto& o = services_.overlay;
  if (o.pill_on_right && o.pill_on_right() && settings().overlay_style == settings::OverlayStyle::minimal)
    return false;
  if (!o.pill_card_layout) return false;  // no pill in this program
  return o.pill_card_layout(open ? 2 : 0) && open;
}

void DictationApp::minutes_from_pill(const std::string& action) {
  constexpr std::string_view kPill = log::app_target<"brindlewave::silent_dictation">;
  bump_notice_sequence();
  hide_overlay();
  if (action == "useFree") {
    Status s = services_.cloud.choose_speech_engine
                   ? services_.cloud.choose_speech_engine("mac")
                   : Status(make_error("there is no cloud speech in this build"));
    if (!s) log::error(kPill, "Couldn't switch to this computer from the pill: {}", s.message());
  } else if (action == "downloadFree") {
    if (services_.overlay.open_main_at_route)
      services_.overlay.open_main_at_route("settings", "dictation/download");
  } else {
    log::warn(kPill, "The pill asked for {}, which it has no button for", action);
  }
}

void DictationApp::open_microphone_settings_from_pill() {
  bump_notice_sequence();
  hide_overlay();
  Status s = services_.overlay.open_microphone_settings
                 ? services_.overlay.open_microphone_settings()
                 : Status(make_error("there is no settings program to open"));
  if (!s)
    log::error(log::app_target<"brindlewave::silent_dictation">,
               "Couldn't open the microphone's privacy settings: {}", s.message());
}

// ---- TranscribeAction

void TranscribeAction::start(DictationApp& app, const std::string& binding_id, const std::string&) const {
  const auto started = Clock::now();
  // The recording keeps the sound from the press (a key's, or a second launch's start) where the
  // microphone holds it; without one, from now.
  const auto asked_at = std::min(t_start_press.value_or(started), started);
  log::debug(kActions, "TranscribeAction::start called for binding: {}", binding_id);
  const auto& svc = app.services();
  auto audio = app.audio();
  auto tm = app.transcription();

  const auto kickoff = Clock::now();
  Practice practice = Practice::none;
  const uint32_t token = app.practice_token.load();
  if (token != 0 && svc.overlay.practice_page_shown && svc.overlay.practice_page_shown()) {
    app.current_practice_token.store(token);
    practice = app.cloud_practice_token.load() == token ? Practice::cloud : Practice::local;
  } else {
    app.current_practice_token.store(0);
  }
  const bool cloud = svc.cloud.cloud_dictation_start && svc.cloud.cloud_dictation_start(practice);
  app.cloud_took_dictation.store(cloud);
  if (!cloud && tm) tm->initiate_model_load();
  if (audio) {
    // Without a thread the voice detector loads when the recording first needs it.
    (void)try_detach_thread("the voice detector's pre-load", [audio] {
      if (Status s = audio->ensure_vad(); !s) log::debug(kActions, "VAD pre-load failed: {}", s.message());
    });
  }
  const auto model_kickoff = Clock::now() - kickoff;

  auto t = Clock::now();
  const settings::AppSettings s = app.settings();
  std::optional<models::ModelInfo> info;
  if (tm && tm->model_manager()) info = tm->model_manager()->get_model_info(s.selected_model);
  std::string state = "recording";
  uint8_t vad_mode = s.vad_enabled ? 1 : 0;
  if (!cloud && info && info->supports_streaming) {
    state = "streaming";
    vad_mode = s.vad_enabled ? 2 : 0;
    if (app.live()) app.live()->start_stream();
  }
  const auto plan = Clock::now() - t;
  log::debug(kActions, "Microphone mode - always_on: {}", s.always_on_microphone);

  if (svc.story.reset_for_dictation) svc.story.reset_for_dictation();
  app.emit<commands::ev::StoryReset>("recording_overlay");

  // The microphone opens before the tray icon and the pill change: what the user says from the
  // press on is recorded, and those updates (the tray's takes tens of milliseconds) wait instead.
  t = Clock::now();
  Result<audio::RecordingStart> request =
      audio ? audio->try_start_recording(binding_id, vad_mode, asked_at)
            : Result<audio::RecordingStart>(make_error("Recorder not available"));
  const auto open = Clock::now() - t;

  t = Clock::now();
  app.set_tray(TrayState::recording);
  const auto tray = Clock::now() - t;
  t = Clock::now();
  if (s.overlay_style == settings::OverlayStyle::minimal)
    app.show_overlay("recording");
  else if (s.overlay_style == settings::OverlayStyle::live)
    app.show_overlay(state);
  const auto overlay = Clock::now() - t;
  log::debug(kActions,
             "start-path steps: model_kickoff={} settings+stream_plan={} microphone={} tray={} overlay={}",
             duration_text(model_kickoff), duration_text(plan), duration_text(open), duration_text(tray),
             duration_text(overlay));
  if (!request) {
    const std::string m = request.message();
    log::debug(kActions, "Failed to start recording: {}", m);
    if (app.live()) app.live()->stop_stream_worker();
    if (svc.cloud.cancel_cloud_dictation) svc.cloud.cancel_cloud_dictation();
    app.hide_overlay();
    app.set_tray(TrayState::idle);
    const std::string type = recording_error_type(m);
    if (app.settings().overlay_style != settings::OverlayStyle::none && svc.post_to_main) {
      const NoticeKind kind = type == "microphone_permission_denied" ? NoticeKind::micNotAllowed
                              : type == "no_input_device"            ? NoticeKind::noMicrophone
                                                                     : NoticeKind::micFailed;
      (void)svc.post_to_main([self = app.shared_from_this(), kind] {
        self->show_overlay("transcribing");
        self->notice(kind);
      });
    }
    app.emit<commands::ev::RecordingFailed>("", commands::RecordingError{type, m});
    log::debug(kActions, "TranscribeAction::start completed in {}", since_text(started));
    return;
  }
  log::debug(kActions, "Recording request accepted in {}; waiting for first microphone samples",
             duration_text(open));
  // While the user speaks, the engine maps the memory its run at the stop will use; after the
  // microphone is open, so that it never delays it.
  if (!cloud && tm) tm->prepare_run_memory(s.selected_model);
  // Without the wait the recording still runs; only its "ready" sign and sound are left out.
  if (auto wait =
          audio::wait_for_microphone(std::move(request->first_samples), audio, request->recording_number))
    wait->detach();  // checked thread
  if (svc.shortcuts.register_cancel_shortcut) svc.shortcuts.register_cancel_shortcut();
  log::debug(kActions, "TranscribeAction::start completed in {}", since_text(started));
}

void TranscribeAction::stop(DictationApp& app, const std::string& binding_id, const std::string&) const {
  const auto& svc = app.services();
  if (svc.shortcuts.unregister_cancel_shortcut) svc.shortcuts.unregister_cancel_shortcut();
  if (svc.story.finish_story_capture) svc.story.finish_story_capture();
  const auto started = Clock::now();
  log::debug(kActions, "TranscribeAction::stop called for binding: {}", binding_id);
  auto audio = app.audio();
  app.set_tray(TrayState::transcribing);

  const settings::AppSettings s = app.settings();
  const bool live_card =
      s.overlay_style == settings::OverlayStyle::live && app.live() && app.live()->live_running();
  if (live_card && audio)
    audio::emit_stream_phase(audio->context(), false);
  else
    app.show_overlay("transcribing");
  if (audio) audio->remove_mute();

  const bool post_process =
      post_process_ || (s.post_process_enabled && s.post_process_provider_id == "apple_intelligence");
  const uint64_t generation = audio ? audio->cancel_token() : 0;
  if (audio) audio::emit_onboarding_recording(audio->context(), false, t_stop_held);
  const uint32_t practice = app.current_practice_token.exchange(0);
  if (practice != 0) app.finished_practice_token.store(practice);

  DictationTask task{binding_id, generation, practice, post_process, live_card};
  auto self = app.shared_from_this();
  auto job = [self, task = std::move(task)]() mutable { self->process_dictation(std::move(task)); };
  if (svc.spawn) {
    svc.spawn(std::move(job));
  } else if (auto t = try_start_thread("the dictation's processing", job)) {
    t->detach();
  } else {
    // Processed here instead: the keys wait until it is done, and nothing is lost.
    job();
  }
  log::debug(kActions, "TranscribeAction::stop completed in {}", since_text(started));
}

// ---- CancelAction

void CancelAction::start(DictationApp& app, const std::string&, const std::string&) const {
  if (app.pill_menu_open.load()) {
    log::info(kActions, "Cancel shortcut while the pill's menu is open: the dictation goes on");
    return;
  }
  const auto& f = app.services().features;
  const bool recording = app.audio() && app.audio()->is_recording();
  if (!recording && f.video_phase) {
    const std::string phase = f.video_phase();
    if (phase == "recording" || phase == "paused") {
      const int64_t now = monotonic_ms();
      const int64_t last = app.last_cancel_press_ms.load();
      const int64_t gap = std::max<int64_t>(0, now - last);
      if (last != 0 && gap < 5000) {
        app.last_cancel_press_ms.store(0);
        if (f.throw_take_away) (void)try_detach_thread("throwing the take away", f.throw_take_away);
      } else {
        app.last_cancel_press_ms.store(now);
        if (f.emit_bar_state) (void)try_detach_thread("the recording bar's state", f.emit_bar_state);
      }
      return;
    }
  }
  if (f.escape_key_down) {
    if (auto down = f.escape_key_down()) {
      log::info(kCancelKey, "Cancel shortcut: the Escape key is {}",
                *down ? "physically DOWN (a finger pressed it)"
                      : "NOT down (a program sent it, or it was let go already)");
    }
  }
  app.cancel_current_operation();
}

// ---- The processing task

void DictationApp::return_to_idle() const {
  hide_overlay();
  set_tray(TrayState::idle);
}

std::optional<std::vector<float>> DictationApp::take_dictation_samples(const DictationTask& task) {
  const auto stop_started = Clock::now();
  std::optional<std::vector<float>> samples;
  if (audio_) samples = audio_->finish_recording(task.binding_id, task.cancel_generation);
  if (!dictation_cancelled(task) && audio_) audio::play_dictation_sound(audio_->context(), true);

  if (!samples) {
    log::debug(kActions, "No samples retrieved from recording stop");
    end_without_words(task, NoWords::no_recording);
    return std::nullopt;
  }
  log::debug(kActions, "Recording stopped and samples retrieved in {}, sample count: {}",
             since_text(stop_started), samples->size());
  if (dictation_cancelled(task)) {
    log::debug(kActions, "Transcription operation cancelled after recording stop");
    end_without_words(task, NoWords::cancelled);
    return std::nullopt;
  }
  if (samples->empty()) {
    log::debug(kActions, "Recording produced no audio samples; skipping persistence");
    end_without_words(task, NoWords::nothing_heard);
    return std::nullopt;
  }
  const auto silent = audio::silent_mic_stats();
  if (silent_at_stop(silent.sound_seen, silent.sample_rate, silent.zero_samples)) {
    end_without_words(task, NoWords::silent_microphone);
    return std::nullopt;
  }
  return samples;
}

void DictationApp::end_without_words(const DictationTask& task, NoWords why) {
  // A cancelled practice is told by the cancel itself; every other ending answers the set-up's
  // practice with an empty dictation.
  if (why != NoWords::cancelled && services_.overlay.emit_onboarding_dictation)
    services_.overlay.emit_onboarding_dictation(task.practice_token);
  if (live_) live_->stop_stream_worker();
  // Nothing heard is said in the pill rather than the pill vanishing; during the practice the set-up
  // page says it, except for a microphone that sends only silence, which the pill always names.
  const bool say_nothing_heard =
      why == NoWords::silent_microphone || (why == NoWords::nothing_heard && task.practice_token == 0);
  if (say_nothing_heard)
    notice(NoticeKind::nothingHeard);
  else
    hide_overlay();
  set_tray(TrayState::idle);
}

std::pair<std::string, bool> DictationApp::save_dictation_audio(const DictationTask& task,
                                                                const std::vector<float>& samples) const {
  // A practice dictation keeps no audio.
  if (task.practice_token != 0) return {"", false};
  const auto& svc = services_;
  auto dir = svc.history.recordings_dir ? svc.history.recordings_dir()
                                        : Result<std::filesystem::path>(make_error("no recordings folder"));
  if (!dir) {
    log::error(kActions, "Failed to save WAV file: {}", dir.message());
    return {"", false};
  }
  auto saved = save_dictation_wav(*dir, samples);
  if (!saved) {
    log::error(kActions, "Failed to save WAV file: {}", saved.message());
    return {"", false};
  }
  if (Status v = audio::verify_wav(*dir / *saved, samples.size()); !v) {
    log::error(kActions, "WAV verification failed: {}", v.message());
    return {*saved, false};
  }
  return {*saved, true};
}

Result<std::string> DictationApp::transcribe_dictation(const DictationTask& task,
                                                       const std::vector<float>& samples,
                                                       std::optional<NoticeKind>& failure_notice) {
  const auto& svc = services_;
  const bool cloud_took = cloud_took_dictation.exchange(false);
  if (cloud_took && !svc.cloud.cloud_step) {
    // The key press gave the dictation to the cloud, but this program cannot finish a cloud
    // dictation: it ends as failed, its audio kept.
    failure_notice = task.practice_token == 0 ? std::optional(NoticeKind::savedOnHome) : std::nullopt;
    return make_error("Cloud dictation is unavailable");
  }
  if (svc.cloud.cloud_step) {
    CloudOutcome cloud = svc.cloud.cloud_step(samples, task.practice_token != 0);
    if (cloud.kind == CloudOutcome::Kind::text) return cloud.text;
    if (cloud.kind == CloudOutcome::Kind::error) return make_error(cloud.text);
  }
  if (auto worker = live_ ? live_->take_stream_worker() : std::nullopt) {
    auto [reply_tx, reply_rx] = audio::Channel<LiveResult>::make();
    if (worker->send(FinalizeMsg{std::move(reply_tx)})) {
      std::optional<LiveResult> answer;
      auto status = reply_rx.recv_for(kLiveFinalizeWait, answer);
      if (status == audio::Channel<LiveResult>::RecvStatus::empty) {
        live_->set_live_running(false);
        return make_error(fmt::format("Timed out waiting {} for live transcription to finalize",
                                      duration_text(kLiveFinalizeWait)));
      }
      if (answer && std::holds_alternative<LiveTranscript>(*answer)) {
        auto& live = std::get<LiveTranscript>(*answer);
        std::string text = live.text;
        if (svc.text.apply_custom_words)
          text = svc.text.apply_custom_words(settings(), text, live.language, live.model_languages);
        if (transcription_) transcription_->unload_if_immediate("streaming transcription");
        if (!trim(text).empty()) return text;
      }
    }
  }
  return transcription_ ? transcription_->transcribe_samples(samples)
                        : Result<std::string>(make_error("Model is not loaded for transcription."));
}

DictationApp::WavSave::WavSave(const DictationApp& app, const DictationTask& task,
                               const std::vector<float>& samples) {
  auto save = [this, &app, &task, &samples] { saved_ = app.save_dictation_audio(task, samples); };
  // A practice dictation keeps no audio, so there is nothing to wait for; without a thread the
  // file is written here, before the transcription, as it would be at the wait.
  if (task.practice_token == 0) thread_ = try_start_thread("the dictation's WAV file", save);
  if (!thread_) save();
}

DictationApp::WavSave::~WavSave() {
  if (thread_ && thread_->joinable()) thread_->join();
}

std::pair<std::string, bool> DictationApp::WavSave::finish() {
  if (thread_ && thread_->joinable()) thread_->join();
  return saved_;
}

bool DictationApp::dictation_cancelled(const DictationTask& task) const {
  return audio_ && audio_->cancel_token() != task.cancel_generation;
}

void DictationApp::process_dictation(DictationTask task) {
  // The finish guard: on every way out the cloud side lets go and the coordinator hears that the
  // pipeline drained, unless the paste job took that over.
  bool finish_armed = true;
  struct FinishGuard {
    DictationApp* app;
    bool* armed;
    ~FinishGuard() {
      // What was held for the run goes back on every way out (after the paste is handed on: the
      // unmapping takes milliseconds the text need not wait for), also when no run came.
      if (app->transcription_) app->transcription_->release_run_memory();
      if (!*armed) return;
      if (app->services_.cloud.cancel_cloud_dictation) app->services_.cloud.cancel_cloud_dictation();
      app->notify_processing_finished();
    }
  } guard{this, &finish_armed};

  try {
    const auto& svc = services_;
    log::debug(kActions, "Starting async transcription task for binding: {}", task.binding_id);
    auto samples = take_dictation_samples(task);
    if (!samples) return;
    const uint64_t sample_count = samples->size();

    // The audio goes to the disk while the engine transcribes (its flush alone can take tens of
    // milliseconds); the text waits for the file, written and read back, before anything uses it.
    WavSave wav(*this, task, *samples);

    const auto transcription_started = Clock::now();
    std::optional<NoticeKind> failure_notice;
    Result<std::string> result = transcribe_dictation(task, *samples, failure_notice);
    const auto [file_name, wav_ok] = wav.finish();

    if (task.practice_token != 0) {
      if (!dictation_cancelled(task)) {
        if (!result) {
          if (svc.overlay.emit_onboarding_dictation)
            svc.overlay.emit_onboarding_dictation(task.practice_token);
          emit<commands::ev::TranscriptionError>("", result.message());
        } else if (svc.story.finish_practice_story) {
          svc.story.finish_practice_story(task.practice_token, *result, sample_count);
        }
      }
      if (svc.story.reset_story_session) svc.story.reset_story_session();
      return return_to_idle();
    }
    if (dictation_cancelled(task)) {
      log::debug(kActions, "Transcription operation cancelled before output handling");
      return return_to_idle();
    }
    if (!result) return failed_transcription(task, result.message(), file_name, wav_ok, failure_notice);
    log::debug(kActions, "Transcription completed in {}: '[REDACTED]'", since_text(transcription_started));
    output_steps(task, *result, sample_count, file_name, wav_ok, finish_armed);
  } catch (const std::exception& e) {
    log::error(kActions, "The dictation failed unexpectedly: {}; returning to idle", e.what());
    return_to_idle();
  } catch (...) {
    log::error(kActions, "The dictation failed unexpectedly; returning to idle");
    return_to_idle();
  }
}

void DictationApp::failed_transcription(const DictationTask& task, const std::string& message,
                                        const std::string& file_name, bool wav_ok,
                                        std::optional<NoticeKind> failure_notice) {
  const auto& svc = services_;
  if (audio_ && audio_->cancel_token() != task.cancel_generation) {
    log::debug(kActions, "Transcription operation cancelled after transcription error");
    return_to_idle();
    return;
  }
  log::error(kActions, "Transcription failed: {}", message);
  emit<commands::ev::TranscriptionError>("", message);
  if (wav_ok) {
    if (svc.story.keep_failed_story) svc.story.keep_failed_story(file_name);
    if (svc.history.save_history_entry) {
      if (Status s =
              svc.history.save_history_entry({file_name, "", task.post_process, std::nullopt, std::nullopt});
          !s)
        log::error(kActions, "Failed to save failed history entry: {}", s.message());
      else if (svc.history.history_changed)
        svc.history.history_changed();
    }
  }
  std::optional<std::string> slot =
      svc.cloud.take_failure_notice ? svc.cloud.take_failure_notice() : std::nullopt;
  std::optional<NoticeKind> from_slot = slot ? notice_from_name(*slot) : failure_notice;
  if (from_slot) {
    notice(*from_slot);
  } else if (transcription_ && transcription_->is_model_loaded()) {
    if (settings().overlay_style == settings::OverlayStyle::none)
      hide_overlay();
    else
      notice(wav_ok ? NoticeKind::notTranscribedSavedOnHome : NoticeKind::notTranscribed);
  } else {
    const settings::AppSettings s = settings();
    std::optional<models::ModelInfo> info;
    if (!s.selected_model.empty() && transcription_ && transcription_->model_manager())
      info = transcription_->model_manager()->get_model_info(s.selected_model);
    if (info && info->is_downloaded) {
      notice(NoticeKind::modelFailed);
    } else if (auto percent = svc.cloud.meanwhile_percent ? svc.cloud.meanwhile_percent() : std::nullopt) {
      emit<commands::ev::OverlayModelPercent>("recording_overlay", *percent);
      notice(wav_ok ? NoticeKind::modelComingSavedOnHome : NoticeKind::modelComing);
    } else {
      notice(!s.selected_model.empty() && info && !info->is_downloaded ? NoticeKind::modelMissing
                                                                       : NoticeKind::noModel);
    }
  }
  set_tray(TrayState::idle);
}

struct DictationApp::PasteTail {
  std::mutex m;
  int open = 2;                           // the paste job and the writes
  bool paste_cancelled = false;           // the job found the dictation cancelled
  std::optional<NoticeKind> after_paste;  // what the writes have to say once the words are pasted
};

void DictationApp::output_steps(const DictationTask& task, const std::string& transcript,
                                uint64_t sample_count, const std::string& file_name, bool wav_ok,
                                bool& finish_armed) {
  const auto& svc = services_;
  auto cancelled = [&] { return audio_ && audio_->cancel_token() != task.cancel_generation; };
  auto end_cancelled = [&](const char* when) {
    log::debug(kActions, "Transcription operation cancelled {}", when);
    return_to_idle();
  };

  if (svc.story.marker_tick) svc.story.marker_tick();
  std::string text =
      svc.story.place_captures ? svc.story.place_captures(transcript, file_name, sample_count) : transcript;
  if (task.post_process) {
    if (task.live_preview_streaming && audio_)
      audio::emit_stream_phase(audio_->context(), true);
    else
      show_overlay("processing");
  }
  if (cancelled()) return end_cancelled("during output handling");

  // The tidy runs beside a 25 ms watch for a cancel; a cancelled dictation abandons it.
  auto promise = std::make_shared<std::promise<ProcessedTranscript>>();
  auto future = promise->get_future();
  // Without a thread for the tidy the text is pasted as spoken.
  if (!try_detach_thread("the tidy", [promise, env = post_process_env(), text, post = task.post_process] {
        try {
          promise->set_value(post_process_transcript(env, text, post));
        } catch (...) {
          promise->set_value(ProcessedTranscript{text, std::nullopt, std::nullopt});
        }
      }))
    promise->set_value(ProcessedTranscript{text, std::nullopt, std::nullopt});
  while (future.wait_for(std::chrono::milliseconds(25)) != std::future_status::ready) {
    if (cancelled()) return end_cancelled("during output handling");
  }
  ProcessedTranscript processed = future.get();
  if (cancelled()) return end_cancelled("before paste");

  std::string final_text = processed.text;
  if (svc.story.markers_intact && !svc.story.markers_intact(processed.text)) {
    log::warn(kActions, "AI clean-up dropped a marker; using the text from before it");
    final_text = text;
  }

  // The counts are of the words as spoken and tidied, before the copied texts go in.
  const std::string counted_text = final_text;
  std::string history_text = transcript;
  if (svc.story.resolve_copied_texts) {
    if (processed.post_processed_text)
      processed.post_processed_text = svc.story.resolve_copied_texts(*processed.post_processed_text);
    final_text = svc.story.resolve_copied_texts(final_text);
    history_text = svc.story.resolve_copied_texts(history_text);
  }

  if (trim(final_text).empty()) {
    (void)keep_dictation(task, counted_text, history_text, processed, sample_count, file_name, wav_ok);
    // Said in the pill rather than the pill just vanishing: the recording is on Home when kept.
    log::info(kActions, "The dictation gave no text; nothing is pasted");
    notice(wav_ok ? NoticeKind::noWordsSavedOnHome : NoticeKind::nothingHeard);
    set_tray(TrayState::idle);
    return;
  }

  // The words go to the main thread first; the counts and the history row are written while they
  // are pasted (each is a write to the disk, and waits for it), in the same order as ever.
  auto tail = std::make_shared<PasteTail>();
  finish_armed = false;
  if (!post_paste(final_text, task.cancel_generation, tail)) {
    log::error(kActions, "Failed to run paste on main thread: the main loop did not take the job");
    return_to_idle();
    // The job will never run, so its part ends here.
    end_tail_part(*tail);
  }
  struct WritesPart {
    const DictationApp* app;
    PasteTail* tail;
    ~WritesPart() { app->end_tail_part(*tail); }
  } writes{this, tail.get()};
  // The words are pasted all the same when their recording or row could not be written; the pill
  // says so after the paste, since the log is the only other place that would.
  if (!keep_dictation(task, counted_text, history_text, processed, sample_count, file_name, wav_ok)) {
    std::lock_guard l(tail->m);
    tail->after_paste = NoticeKind::notKept;
  }
}

bool DictationApp::keep_dictation(const DictationTask& task, const std::string& counted_text,
                                  const std::string& history_text, const ProcessedTranscript& processed,
                                  uint64_t sample_count, const std::string& file_name, bool wav_ok) {
  const auto& svc = services_;
  if (const uint64_t words = stats::count_words(counted_text); words > 0) {
    const uint64_t audio_ms = sample_count * 1000 / 16000;
    if (svc.features.record_dictation_fact)
      svc.features.record_dictation_fact(dictated_seconds(audio_ms),
                                         svc.cloud.usage_engine_marker ? svc.cloud.usage_engine_marker() : 0);
    if (svc.features.record_story_screenshot_fact && svc.story.has_story_screenshots &&
        svc.story.has_story_screenshots())
      svc.features.record_story_screenshot_fact();
    if (svc.stats_dir) {
      auto dir = svc.stats_dir();
      Status s = dir ? stats::record_dictation_stats(*dir, counted_text, sample_count, unix_s_now())
                     : Status(dir.error());
      if (!s) log::error(kStatsTarget, "Failed to record dictation stats: {}", s.message());
    }
  }
  if (!wav_ok) return false;
  if (!svc.history.save_history_entry) {
    log::debug(kActions, "No history store in this build; the dictation's row is not written");
    return true;
  }
  if (Status s =
          svc.history.save_history_entry({file_name, history_text, task.post_process,
                                          processed.post_processed_text, processed.post_process_prompt});
      !s) {
    log::error(kActions, "Failed to save history entry: {}", s.message());
    return false;
  }
  if (svc.history.history_changed) svc.history.history_changed();
  return true;
}

void DictationApp::end_tail_part(PasteTail& tail) const {
  std::optional<NoticeKind> late;
  {
    std::lock_guard l(tail.m);
    if (--tail.open > 0) return;
    if (!tail.paste_cancelled) late = tail.after_paste;
  }
  if (late) notice_after_paste(*late);
  if (services_.cloud.cancel_cloud_dictation) services_.cloud.cancel_cloud_dictation();
  notify_processing_finished();
}

void DictationApp::notice_after_paste(NoticeKind kind) const {
  // Posted from another thread: on the main thread a post runs at once, before the paste job ends;
  // the pill comes back with the notice.
  (void)try_detach_thread("the pill's notice after the paste", [self = shared_from_this(), kind] {
    auto job = [self, kind] {
      self->show_overlay("transcribing");
      self->notice(kind);
    };
    if (!self->services_.post_to_main || !self->services_.post_to_main(job)) job();
  });
}

// ---- The paste hand-off

bool DictationApp::post_paste(std::string text, uint64_t generation, std::shared_ptr<PasteTail> tail) {
  const Instant posted_at = Clock::now();
  auto self = shared_from_this();
  auto job = [self, text = std::move(text), posted_at, generation, tail = std::move(tail)] {
    self->paste_hand_off(text, posted_at, generation, tail);
  };
  if (services_.post_to_main) return services_.post_to_main(std::move(job));
  job();
  return true;
}

void DictationApp::paste_hand_off(const std::string& text, Instant posted_at, uint64_t generation,
                                  const std::shared_ptr<PasteTail>& tail) {
  const auto& svc = services_;
  try {
    if (audio_ && audio_->cancel_token() != generation) {
      log::debug(kActions, "Transcription operation cancelled before paste");
      return_to_idle();
      // A notice left for this dictation must not show after a later, unrelated one.
      (void)take_pending_notice();
      std::lock_guard l(tail->m);
      tail->paste_cancelled = true;
    } else {
      if (auto pending = take_pending_notice()) {
        if (*pending == NoticeKind::nowOnThisMac && svc.cloud.clear_minutes_borrowed)
          svc.cloud.clear_minutes_borrowed();
        notice_after_paste(*pending);
      }
      if (svc.overlay.setup_in_front && svc.overlay.setup_in_front()) {
        log::info(kActions,
                  "The set-up is in front: the words stay on Home instead of going into Pravik's own window");
        notice(NoticeKind::savedOnHome);
        set_tray(TrayState::idle);
        end_tail_part(*tail);
        return;
      }
      std::optional<Status> pasted = svc.story.paste_story ? svc.story.paste_story(text) : std::nullopt;
      if (!pasted) {
        if (svc.paste)
          pasted = svc.paste(text);
        else if (svc.write_clipboard)
          pasted = svc.write_clipboard(text);
        else
          pasted = Status(make_error("there is no paste step and no clipboard"));
      }
      if (*pasted) {
        log::debug(kActions, "Text pasted successfully in {}", duration_text(Clock::now() - posted_at));
        // The desktop could not say the text arrived: the pill says where it is as well.
        if (svc.paste_unconfirmed && svc.paste_unconfirmed()) {
          notice(NoticeKind::pastedOnClipboardToo);
          set_tray(TrayState::idle);
        } else {
          return_to_idle();
        }
      } else {
        log::error(kActions, "Failed to paste transcription: {}", pasted->message());
        emit<commands::ev::PasteError>("");
        // Where the text waits on the clipboard the pill says how to paste it by hand.
        auto by_hand = svc.paste_left_on_clipboard ? svc.paste_left_on_clipboard(*pasted) : std::nullopt;
        if (!by_hand)
          notice(NoticeKind::pasteFailed);
        else if (*by_hand == "Ctrl+V")
          notice(NoticeKind::pasteOnClipboard);
        else
          notice(NoticeKind::pasteOnClipboardTerminal);
        set_tray(TrayState::idle);
      }
    }
  } catch (...) {
    log::error(kActions, "Failed to paste transcription: the paste failed unexpectedly");
    return_to_idle();
  }
  end_tail_part(*tail);
}

}  // namespace pravik::dictation
