// Fills the dictation's neighbour slots with the parts this program has and starts it with the
// managers. Slots of subsystems that are not in the program yet (overlay, tray, cloud, story, the
// paste step) stay empty; the dictation then falls back as its services say.
#include "app/startup/dictation_link.h"

#include <glib-unix.h>
#include <glib.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <thread>

#include "app/audio/commands.h"
#include "app/audio/manager.h"
#include "app/capture/marker.h"
#include "app/capture/quick.h"
#include "app/capture/story_link.h"
#include "app/card/register_commands.h"
#include "app/clipboard/linux_desktop.h"
#include "app/cloud/commands.h"
#include "app/cloud/start.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/dictation/control.h"
#include "app/dictation/dictation.h"
#include "app/history/history_manager.h"
#include "app/history/retry.h"
#include "app/paste/cleanup.h"
#include "app/paste/llm_client.h"
#include "app/paste/on_device.h"
#include "app/paste/paste.h"
#include "app/paste/text_rules.h"
#include "app/recording/session.h"
#include "app/recording/session_commands.h"
#include "app/recording/session_joins.h"
#include "app/recording/windows.h"
#include "app/settings/settings.h"
#include "app/shortcuts/cancel.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/hooks.h"
#include "app/startup/main_window.h"
#include "app/startup/resources.h"
#include "app/startup/second_launch.h"
#include "app/startup/tray_link.h"
#include "app/stats/descriptions.h"
#include "app/stats/stats.h"
#include "app/transcription/transcription_manager.h"
#include "app/tray/tray.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/services/clipboard/clipboard.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kSignalTarget = log::app_target<"signal_handle">;

std::mutex g_mutex;
std::shared_ptr<dictation::DictationApp> g_app;
std::weak_ptr<dictation::LivePreview> g_live;
std::vector<guint> g_signal_sources;

volatile sig_atomic_t g_early_signal = 0;

void note_early_signal(int) {
  g_early_signal = 1;
}

std::shared_ptr<dictation::DictationApp> app_handle() {
  std::lock_guard l(g_mutex);
  return g_app;
}

dictation::DictationServices program_services(const std::shared_ptr<history::HistoryManager>& history) {
  dictation::DictationServices s;
  s.emit = [](const commands::PageEvent& event, std::string_view window) {
    (void)commands::emit_to_window(window, event);
  };
  s.post_to_main = [](std::function<void()> job) { return shell::post_to_main(std::move(job)); };
  s.overlay.set_tray_state = [](dictation::TrayState state) {
    tray::set_tray_state(static_cast<tray::TrayStatus>(static_cast<unsigned char>(state)));
  };
  s.load_settings = [] { return settings::load_settings(); };
  s.write_clipboard = [](const std::string& text) { return shell::clipboard::write_text(text); };
  s.stats_dir = [] { return app_data_dir(); };
  s.paste = [](const std::string& text) { return paste::paste(text); };
  s.paste_left_on_clipboard = [](const Status& failed) { return paste::left_on_clipboard(failed); };
  s.paste_unconfirmed = [] { return paste::latest_paste_unconfirmed(); };
  // The clipboard keys: each press gets a thread of its own, which waits for the main thread.
  s.features.clipboard_panel = [] {
    (void)try_detach_thread("the paste panel", clipboard::toggle_paste_panel);
  };
  s.features.paste_clip_slot = [](uint32_t slot) { clipboard::paste_clip_slot(slot); };
  s.text.apply_custom_words = [](const settings::AppSettings& settings, const std::string& text,
                                 const std::string& language,
                                 const std::vector<std::string>& model_languages) {
    const auto hint = language.empty() || language == "auto" ? paste::LanguageHint::detect()
                                                             : paste::LanguageHint::of(language);
    return paste::apply_text_rules(text, settings, false, hint, model_languages);
  };
  s.text.convert_chinese = [](const std::string& text, std::string_view scheme) -> Result<std::string> {
    if (scheme == "tw2sp") return paste::convert_chinese_script(text, "zh-Hans");
    if (scheme == "s2tw") return paste::convert_chinese_script(text, "zh-Hant");
    return make_error("Unknown Chinese conversion scheme: " + std::string(scheme));
  };
  s.text.send_chat_completion = [](const dictation::ChatRequest& request) -> Result<dictation::ChatAnswer> {
    paste::ChatCompletionCall call;
    call.api_key = request.api_key;
    call.user_text = request.user_message;
    call.system_prompt = request.system_prompt;
    call.response_schema = request.response_schema;
    call.provider = request.provider;
    call.model = request.model;
    call.disable_reasoning = request.reasoning_off;
    if (request.time_limit) call.deadline = std::chrono::steady_clock::now() + *request.time_limit;
    auto answer = paste::send_chat_completion(call);
    if (!answer) return answer.error();
    return dictation::ChatAnswer{*answer};
  };
  s.text.verify_cleanup_output = [](const std::string& dictation, const std::string& answer) {
    return paste::verify_cleanup_output(dictation, answer);
  };
  s.text.is_apple_intelligence_available = [] {
    return static_cast<int>(::is_apple_intelligence_available());
  };
  s.text.cleanup_with_apple_intelligence = [](const std::string& system_prompt, const std::string& user,
                                              int32_t token_limit, std::chrono::milliseconds time_limit,
                                              bool plain) {
    return paste::cleanup_with_apple_intelligence(system_prompt, user,
                                                  static_cast<uint32_t>(std::max(token_limit, 0)),
                                                  static_cast<uint32_t>(time_limit.count()), plain);
  };
  s.cloud = cloud::dictation_cloud_hooks();
  fill_pill_services(s);
  capture::fill_story_hooks(s);
  s.features.start_capture_action = [](uint32_t kind) {
    if (auto k = capture::capture_kind_from_number(kind)) capture::start_capture_action(*k);
  };
  s.features.take_story_screenshot = [] { (void)capture::take_story_screenshot(); };
  s.features.open_video_chooser = [] { recording::open_video_chooser(); };
  s.features.video_phase = [] { return recording::phase_name(recording::video_phase()); };
  s.features.throw_take_away = [] { recording::throw_take_away(); };
  // The cancel key's first press during a recording: the bar asks whether to throw the take away.
  s.features.emit_bar_state = [] {
    recording::note_escape_press();
    recording::emit_bar_state();
  };
  s.features.run_marker = [](uint32_t tool) {
    capture::switch_marker_tool(tool == 1 ? "marker" : "pointer");
  };
  s.shortcuts.register_cancel_shortcut = [] { shortcuts::register_cancel_shortcut(); };
  s.shortcuts.unregister_cancel_shortcut = [] { shortcuts::unregister_cancel_shortcut(); };
  if (history) {
    s.history.recordings_dir = [history]() -> Result<std::filesystem::path> {
      return history->recordings_dir();
    };
    // The manager announces the new row to the pages itself.
    s.history.save_history_entry = [history](const dictation::HistoryRow& row) -> Status {
      auto saved =
          history->save_history_entry(row.file_name, row.transcription_text, row.post_process_requested,
                                      row.post_processed_text, row.post_process_prompt);
      if (!saved) return saved.error();
      return {};
    };
  }
  return s;
}

// The keyboard: the two transcribe bindings become coordinator input, every other binding runs its
// entry of the action table directly.
void connect_shortcuts(const std::shared_ptr<dictation::DictationApp>& app) {
  std::weak_ptr<dictation::TranscriptionCoordinator> coordinator = app->coordinator_handle();
  shortcuts::update_shortcut_hooks([coordinator](shortcuts::ShortcutHooks& h) {
    h.send_input = [coordinator](const std::string& binding_id, const std::string& hotkey_string,
                                 bool is_pressed, settings::ShortcutActivation activation,
                                 std::chrono::nanoseconds hold_threshold, bool skip_debounce) {
      if (auto c = coordinator.lock())
        c->send_input(binding_id, hotkey_string, is_pressed, activation, hold_threshold, skip_debounce);
      else
        log::warn(log::app_target<"transcription_coordinator">, "Transcription coordinator channel closed");
    };
    h.shortcut_keys_down = [](bool down) { paste::note_shortcut_keys(down); };
  });
  std::weak_ptr<dictation::DictationApp> weak = app;
  for (const auto& [id, action] : dictation::action_map()) {
    if (id == "transcribe" || id == "transcribe_with_post_process") continue;
    auto run = [weak](dictation::ActionRequest::Kind kind) {
      return [weak, kind](const std::string& binding_id, const std::string& shortcut_text) {
        if (auto a = weak.lock()) (void)a->run_action({kind, binding_id, shortcut_text});
      };
    };
    shortcuts::set_binding_action(
        id, {run(dictation::ActionRequest::Kind::start), run(dictation::ActionRequest::Kind::stop)});
  }
}

// Called on the hand-over's thread: the dictation's requests go out from here, without waiting for
// the main loop, and carry the launch's moment, so that the recording keeps what was said from then;
// the windows' requests go to the main thread.
void on_second_launch(std::vector<std::string> argv, std::string cwd,
                      std::optional<std::chrono::steady_clock::time_point> launched_at) {
  const SecondLaunch request = read_second_launch(argv, cwd);
  using K = SecondLaunch::Kind;
  if (request.kind == K::show_main_window) {
    (void)shell::post_to_main([] {
      reapply_tray_icon();
      show_main_window();
    });
    return;
  }
  if (request.kind != K::toggle_transcription && request.kind != K::toggle_post_process &&
      request.kind != K::cancel) {
    (void)shell::post_to_main([request] { run_editor_request(request); });
    return;
  }
  auto app = app_handle();
  if (!app) {
    log::warn(kSignalTarget, "TranscriptionCoordinator not initialized");
    return;
  }
  switch (request.kind) {
    case K::toggle_transcription:
      app->send_transcription_toggle("transcribe", "CLI", launched_at);
      break;
    case K::toggle_post_process:
      app->send_transcription_toggle("transcribe_with_post_process", "CLI", launched_at);
      break;
    default:
      cancel_dictation_operation();
      break;
  }
}

gboolean on_control_signal(gpointer data) {
  const auto* sig = static_cast<const dictation::ControlSignal*>(data);
  log::debug(kSignalTarget, "Received {}", sig->source);
  if (auto app = app_handle())
    app->send_transcription_toggle(sig->binding_id, sig->source);
  else
    log::warn(kSignalTarget, "TranscriptionCoordinator not initialized");
  return G_SOURCE_CONTINUE;
}

}  // namespace

void dictation_live_audio(std::span<const float> samples) {
  std::shared_ptr<dictation::LivePreview> live;
  {
    std::lock_guard l(g_mutex);
    live = g_live.lock();
  }
  if (live) live->feed(samples);
}

void hold_control_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_early_signal;
  sigemptyset(&sa.sa_mask);
  for (const auto& sig : dictation::control_signals()) sigaction(sig.number, &sa, nullptr);
}

void cancel_dictation_operation() {
  auto app = app_handle();
  if (!app) return;
  // The cancel waits for the recorder to stop; it leaves the main loop free meanwhile.
  // Without a thread the cancel runs here: the main loop waits for it, but the dictation still ends.
  if (!try_detach_thread("the cancel", [app] { app->cancel_current_operation(); }))
    app->cancel_current_operation();
}

std::shared_ptr<dictation::DictationApp> dictation_app() {
  return app_handle();
}

void dictation_recording_started() {
  dictation::bump_notice_sequence();
}

// The screen-recording session: the record key, the cancel key's question on the bar, and what
// the session needs of the rest of the program.
static void link_recording_session(const std::shared_ptr<audio::AudioRecordingManager>& recorder) {
  recording::SessionLinks links;
  links.resource_dir = [] { return resource_dir(); };
  links.dictation_recording = [weak = std::weak_ptr<audio::AudioRecordingManager>(recorder)] {
    auto r = weak.lock();
    return r && r->is_recording();
  };
  links.register_cancel_key = [] { shortcuts::register_cancel_shortcut(); };
  links.unregister_cancel_key = [] { shortcuts::unregister_cancel_shortcut(); };
  links.deliver_notice = [](const std::string& word) {
    (void)shell::post_to_main([word] {
      show_main_window();
      (void)commands::emit_to<commands::ev::VideoNotice>("main", word);
    });
  };
  links.extend = [](recording::SessionHooks& h) {
    card::extend_session_hooks(h);
    recording::FeatureLinks f;
    f.alt_hold_free = [] {
      std::vector<std::string> texts;
      for (const auto& [id, b] : shortcuts::get_bindings()) texts.push_back(b.current_binding);
      return shortcuts::option_hold_is_free(texts);
    };
    f.capture = [](const recording::Rect& r, const std::filesystem::path& png) {
      const platform::screen::Rect px{int(std::lround(r.x)), int(std::lround(r.y)), int(std::lround(r.width)),
                                      int(std::lround(r.height))};
      return capture::capture_screen_rect(px, png);
    };
    f.composited = [] { return recording::screen_composited(); };
    recording::join_session_features(h, std::move(f));
  };
  recording::install_recording_session(std::move(links));
  shortcuts::update_shortcut_hooks(
      [](shortcuts::ShortcutHooks& h) { h.cancel_held_by_screen_recording = recording::cancel_key_taken; });
}

void start_dictation(AppContext& ctx, std::shared_ptr<audio::AudioRecordingManager> recorder,
                     std::shared_ptr<transcription::TranscriptionManager> transcription,
                     std::shared_ptr<history::HistoryManager> history) {
  capture::set_recording_check([weak = std::weak_ptr<audio::AudioRecordingManager>(recorder)] {
    auto r = weak.lock();
    return r && r->is_recording();
  });
  link_recording_session(recorder);
  auto app = dictation::DictationApp::create(std::move(recorder), std::move(transcription),
                                             program_services(history));
  app->start_coordinator();
  ctx.states.manage(app->coordinator_handle());
  dictation::set_coordinator(app->coordinator_handle());
  {
    std::lock_guard l(g_mutex);
    g_app = app;
    g_live = app->live();
  }
  set_second_instance_handler(on_second_launch);
  connect_shortcuts(app);
  // Retrying a stored dictation cleans its new transcript up the way a fresh dictation is.
  history::set_retry_post_process(
      [weak = std::weak_ptr<dictation::DictationApp>(app)](const std::string& text, bool tidy) {
        auto a = weak.lock();
        if (!a) return history::PostProcessed{text, std::nullopt, std::nullopt};
        auto p = a->post_process(text, tidy);
        return history::PostProcessed{p.text, p.post_processed_text, p.post_process_prompt};
      });
  cloud::set_retry_text_step(
      [weak = std::weak_ptr<dictation::DictationApp>(app)](const std::string& text, bool tidy) {
        auto a = weak.lock();
        if (!a) return cloud::RetryText{text, std::nullopt, std::nullopt};
        auto p = a->post_process(text, tidy);
        return cloud::RetryText{p.text, p.post_processed_text, p.post_process_prompt};
      });
  if (!ctx.headless) {
    for (const auto& sig : dictation::control_signals())
      g_signal_sources.push_back(
          g_unix_signal_add(sig.number, on_control_signal, const_cast<dictation::ControlSignal*>(&sig)));
    log::debug(kSignalTarget, "Signal handlers registered (SIGUSR1, SIGUSR2)");
    if (g_early_signal)
      log::warn(kSignalTarget, "A control signal came before dictation was ready; it was dropped");
  }
}

void stop_dictation() {
  for (guint id : g_signal_sources) g_source_remove(id);
  g_signal_sources.clear();
  shortcuts::update_shortcut_hooks([](shortcuts::ShortcutHooks& h) { h.send_input = nullptr; });
  shortcuts::clear_binding_actions();
  std::shared_ptr<dictation::DictationApp> app;
  {
    std::lock_guard l(g_mutex);
    app = std::move(g_app);
    g_app.reset();
  }
  if (app) app->stop_coordinator();
}

void register_dictation_commands(commands::CommandRegistry& r) {
  r.bind("finish_dictation", [] {
    if (auto app = app_handle()) app->finish_dictation();
  });
  r.bind("pill_card", [](bool open) {
    auto app = app_handle();
    return app && app->pill_card(open);
  });
  r.bind("minutes_from_pill", [](std::string action) {
    if (auto app = app_handle()) app->minutes_from_pill(action);
  });
  r.bind("open_microphone_settings_from_pill", [] {
    if (auto app = app_handle()) app->open_microphone_settings_from_pill();
  });
  stats::describe_stats_types(r.types());
  r.bind("get_dictation_stats", []() -> Result<nlohmann::json> {
    auto dir = app_data_dir();
    if (!dir) return dir.error();
    const int64_t now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    auto stats = stats::get_dictation_stats(*dir, now);
    if (!stats) return stats.error();
    return nlohmann::json(stats->to_json());
  });
}

}  // namespace pravik::startup
