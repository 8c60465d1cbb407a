// Creation of the core managers inside the setup hook, the binding of their page commands, and
// the unload of the speech engine when the application quits.
#include "app/startup/core_services.h"

#include <atomic>
#include <chrono>
#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "app/audio/manager.h"
#include "app/audio/register_commands.h"
#include "app/capture/editor.h"
#include "app/capture/large.h"
#include "app/capture/marker.h"
#include "app/capture/pill_bar.h"
#include "app/capture/quick.h"
#include "app/capture/sounds.h"
#include "app/capture/story.h"
#include "app/capture/story_link.h"
#include "app/card/card.h"
#include "app/card/register_commands.h"
#include "app/clipboard/linux_desktop.h"
#include "app/clipboard/payload.h"
#include "app/clipboard/register_commands.h"
#include "app/cloud/commands.h"
#include "app/cloud/dictation.h"
#include "app/cloud/start.h"
#include "app/cloud/stream.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/config/assets.h"
#include "app/dictation/dictation.h"
#include "app/feedback/register_commands.h"
#include "app/feedback/start.h"
#include "app/history/history_manager.h"
#include "app/history/register_commands.h"
#include "app/library/desktop.h"
#include "app/library/recordings.h"
#include "app/library/register_commands.h"
#include "app/models/model_manager.h"
#include "app/paste/linux_desktop.h"
#include "app/paste/paste.h"
#include "app/paste/register_commands.h"
#include "app/paste/text_rules.h"
#include "app/recording/app_icons.h"
#include "app/recording/ink.h"
#include "app/recording/recorder_program.h"
#include "app/recording/register_commands.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/session.h"
#include "app/recording/windows.h"
#include "app/settings/commands.h"
#include "app/settings/history_rescue.h"
#include "app/setup/setup.h"
#include "app/shortcuts/cancel.h"
#include "app/shortcuts/canonical.h"
#include "app/shortcuts/capture_shortcuts.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/start.h"
#include "app/startup/dictation_link.h"
#include "app/startup/front_app.h"
#include "app/startup/main_window.h"
#include "app/startup/menu_events.h"
#include "app/startup/resources.h"
#include "app/startup/run.h"
#include "app/startup/second_launch.h"
#include "app/startup/setup_hook.h"
#include "app/startup/shell_link.h"
#include "app/startup/tray_link.h"
#include "app/stats/stats.h"
#include "app/studio/register_commands.h"
#include "app/studio/wallpapers.h"
#include "app/studio/window.h"
#include "app/transcript/guide.h"
#include "app/transcript/model_check.h"
#include "app/transcript/transcript.h"
#include "app/transcription/register_commands.h"
#include "app/transcription/register_model_commands.h"
#include "app/transcription/speech_binding.h"
#include "app/transcription/transcription_manager.h"
#include "app/usage/register_commands.h"
#include "app/usage/start.h"
#include "app/usage/usage.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "platform/audio/audio_host.h"
#include "platform/screen/screen.h"
#include "shell/core/main_thread.h"
#include "shell/services/clipboard/clipboard.h"
#include "shell/services/media/media_server.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTarget = log::kAppTarget;
// A picture the pages show is a screenshot or a copied picture: one larger than this was not made
// here, and the web view would not show it anyway.
constexpr std::uint64_t kMaxPagePictureBytes = 256ull << 20;

std::weak_ptr<transcription::TranscriptionManager>& engine_owner() {
  static std::weak_ptr<transcription::TranscriptionManager> owner;
  return owner;
}

void emit_to_pages(const commands::PageEvent& event, std::string_view window) {
  cloud::note_app_event(event);
  (void)commands::emit_to_window(window, event);
}

// Every transcript passes the text rules; a Whisper model already had the custom words as its prompt,
// so their correction is skipped there.
std::string text_rules(const std::string& text, const settings::AppSettings& settings, bool whisper,
                       const transcription::OutputLanguageEvidence& evidence,
                       const std::vector<std::string>& model_languages) {
  using Kind = transcription::OutputLanguageEvidence::Kind;
  paste::LanguageHint hint = paste::LanguageHint::detect();
  switch (evidence.kind) {
    case Kind::UserSelected:
    case Kind::ModelConstrained:
    case Kind::ModelDetected:
    case Kind::TextDetected:
      hint = paste::LanguageHint::of(evidence.language);
      break;
    case Kind::TranslatedToEnglish:
      hint = paste::LanguageHint::of("en");
      break;
    case Kind::Unknown:
      break;
  }
  return paste::apply_text_rules(text, settings, whisper, hint, model_languages);
}

// The annotation editor, the large view and the capture sounds: their neighbours, the Escape key of
// the large view, the clipboard history's "edit" and the large view's window made ahead of need.
// The marker's ink: a see-through page window over the screen that holds the pointer, made hidden
// at start-up so that taking the marker up shows it at once.
constexpr const char* kMarkerInk = "story_ink";
constexpr std::string_view kMarkerTarget = log::app_target<"brindlewave::capture::marker">;

bool make_marker_window() {
  shell::Shell* sh = shell::Shell::current();
  if (sh && recording::make_floating_panel(*sh, kMarkerInk, recording::PanelKind::click, 24)) {
    recording::set_window_pen(*sh, kMarkerInk, false);
    return true;
  }
  log::warn(kMarkerTarget, "The marker's window could not be made up front");
  return false;
}

void show_marker_window(capture::MarkerPhase phase) {
  (void)shell::post_to_main([phase] {
    shell::Shell* sh = shell::Shell::current();
    if (!sh) return;
    using P = capture::MarkerPhase;
    if (phase == P::drawing) {
      if (!recording::screen_composited()) {
        // Without a compositing manager the see-through ink would cover the screen in black.
        log::warn(kMarkerTarget,
                  "The marker cannot draw without a compositing manager; it is put down again");
        (void)try_detach_thread("putting the marker down", [] { capture::switch_marker_tool("pointer"); });
        return;
      }
      if (!sh->has_window(kMarkerInk) && !make_marker_window()) return;
      if (auto screen = recording::screen_under_pointer())
        recording::set_window_frame(*sh, kMarkerInk, *screen);
      recording::set_window_pen(*sh, kMarkerInk, true);
      recording::ensure_panel(*sh, kMarkerInk, false);
    } else if (phase == P::shooting || phase == P::fading) {
      // The ink stays up for the shot and its fading, but the mouse is the user's again.
      recording::set_window_pen(*sh, kMarkerInk, false);
    } else if (sh->has_window(kMarkerInk)) {
      recording::set_window_pen(*sh, kMarkerInk, false);
      recording::order_out_window(*sh, kMarkerInk);
    }
  });
}

void install_capture_windows(AppContext& app, std::weak_ptr<audio::AudioRecordingManager> recorder) {
  auto recording = [recorder] {
    auto r = recorder.lock();
    return r && r->is_recording();
  };
  auto data_dir = []() -> std::optional<std::filesystem::path> {
    auto d = app_data_dir();
    return d ? std::optional<std::filesystem::path>(*d) : std::nullopt;
  };
  auto emit = [](const commands::PageEvent& event, std::string_view window) {
    (void)commands::emit_to_window(window, event);
  };
  capture::set_event_sound_hooks({recording, {}, {}});
  capture::EditorHooks e;
  e.dictation_recording = recording;
  e.data_dir = data_dir;
  e.setup_window_open = [] { return setup::setup_open().load(); };
  e.emit = emit;
  e.play_sound = [](std::string_view sound) { capture::play_event_sound(sound); };
  capture::set_editor_hooks(std::move(e));

  static const settings::ShortcutBinding close_large{"story_close_large", "Close screenshot",
                                                     "Close the large screenshot view", "escape", "escape"};
  shortcuts::set_binding_action(
      "story_close_large", {[](const std::string&, const std::string&) { capture::close_large_view(); }, {}});
  capture::LargeViewHooks l;
  l.dictation_recording = recording;
  l.data_dir = data_dir;
  l.claim_escape = [] {
    if (shortcuts::cancel_binding()) shortcuts::unregister_cancel_shortcut();
    if (Status s = shortcuts::register_binding(close_large); !s)
      log::warn(log::app_target<"brindlewave::capture">, "Could not take Esc for the large view: {}",
                s.message());
  };
  l.release_escape = [recording] {
    (void)shortcuts::unregister_binding(close_large);
    if (recording()) shortcuts::register_cancel_shortcut();
  };
  l.close_pill_bar = [] { capture::resize_pill_for_bar({capture::BarKind::none, false, 0}); };
  l.emit = emit;
  capture::set_large_view_hooks(std::move(l));

  if (auto s = clipboard::clipboard_service()) {
    auto d = s->desktop();
    d.edit_picture = [](const std::filesystem::path& png) -> Status {
      auto opened = capture::open_annotation_editor(png, std::nullopt);
      if (!opened) return opened.error();
      return {};
    };
    s->set_desktop(std::move(d));
  }
  if (app.shell)
    (void)shell::post_to_main([] {
      capture::make_large_view_window();
      make_marker_window();
    });
}

// The finished-recording card and the transcript and guide jobs each reach the other through
// hooks; this is where the two meet, and where the card learns the bubble's place at the stop.
void join_card_and_guide() {
  card::GuideHooks g;
  g.guide_dir = [](const std::filesystem::path& r) { return transcript::guide_dir(r); };
  g.transcribe_recording_later = [](const std::filesystem::path& r) {
    transcript::transcribe_recording_later(r);
  };
  g.wait_for_guide_writer = [](const std::filesystem::path& r, std::chrono::seconds limit) {
    transcript::wait_for_guide_writer(r, limit);
  };
  g.write_guide_index =
      [](const std::filesystem::path& old_rec, const std::filesystem::path& new_rec,
         const std::optional<std::filesystem::path>& old_t,
         const std::optional<std::filesystem::path>& new_t) -> std::optional<std::filesystem::path> {
    std::optional<std::pair<std::string, std::string>> extra;
    if (old_t && new_t) extra.emplace(old_t->string(), new_t->string());
    auto page = transcript::write_guide_index(old_rec, new_rec, extra);
    if (!page) return std::nullopt;
    return std::filesystem::path(*page);
  };
  card::set_guide_hooks(std::move(g));

  transcript::GuideCardHooks t;
  t.card_seconds = [](const std::string& video) -> std::optional<double> {
    auto c = card::current_card();
    if (!c || c->path != video) return std::nullopt;
    return c->seconds;
  };
  t.card_update = [](const std::string& video, std::optional<std::string> transcript_path,
                     std::optional<std::string> guide) {
    if (transcript_path) card::set_card_transcript(video, *transcript_path);
    if (guide) card::set_card_guide(video, *guide);
  };
  transcript::set_guide_card_hooks(std::move(t));

  card::CardDesktop d = card::card_desktop();
  d.front_app_pid = [] { return front_app_pid(); };
  d.give_front_back = [](std::int32_t pid) { (void)give_front_back(pid); };
  d.take_camera_place = []() -> std::optional<std::string> {
    auto place = recording::take_camera_place_at_stop();
    if (!place) return std::nullopt;
    return recording::camera_place_json(*place).dump();
  };
  card::set_card_desktop(std::move(d));
}

constexpr std::string_view kKeysTarget = log::app_target<"shortcut">;

// The program's own keys (the captures, the recording chooser, the paste panel and its slots),
// each registered with the keyboard backend as the dictation keys are; a key that cannot be taken
// is reported as theirs is.
void register_app_keys() {
  for (const auto& [id, b] : clipboard::extra_bindings()) {
    if (Status st = shortcuts::register_binding(b); !st)
      log::error(kKeysTarget, "Failed to register shortcut {} ({}): {}", id, b.current_binding, st.message());
  }
}

// Whether the capture keys can be heard on this desktop at all.
std::string capture_keys_reach() {
  return shortcuts::keys_heard_here() ? "listening" : "unavailable";
}

// The capture keys (by the ids Settings lists them under) whose keys the backend does not hold,
// space-separated. The marker's keys are left out: they are taken only while a dictation records.
std::string refused_capture_keys() {
  if (!shortcuts::keys_heard_here()) return "";
  std::string out;
  for (const auto& [id, b] : clipboard::extra_bindings()) {
    if (id.starts_with("clipboard_slot_") && id != "clipboard_slot_1") continue;
    if (shortcuts::key_reach(id, b.current_binding) != "refused") continue;
    if (!out.empty()) out += ' ';
    out += id.starts_with("clipboard_slot_") ? std::string("clipboard_slots") : id;
  }
  return out;
}

// The marker's two keys belong to a dictation: taken while one records, given back after it.
void apply_marker_keys(bool on) {
  for (const char* id : {"marker_pointer", "marker_draw"}) {
    const std::string keys = shortcuts::current_capture_shortcut(id);
    if (keys.empty()) continue;
    const settings::ShortcutBinding b{id, id, "", shortcuts::default_capture_shortcut(id).value_or(""), keys};
    if (!on) {
      (void)shortcuts::unregister_binding(b);
    } else if (Status st = shortcuts::register_binding(b); !st) {
      log::error(kKeysTarget, "Failed to register shortcut {} ({}): {}", id, keys, st.message());
    }
  }
}
std::atomic<bool> g_marker_keys_on{false};

// The capture keys' start: when the shortcuts start, and again after the keyboard backend changed
// or a key was recorded.
void start_capture_keys(bool with_reader) {
  register_app_keys();
  if (g_marker_keys_on.load()) apply_marker_keys(true);
  settings::capture_keys_live().store(true);
  if (with_reader) capture::start_text_reader_warmup();
}

// The model registry.
Result<std::shared_ptr<models::ModelManager>> start_model_manager(AppContext& app) {
  models::ModelManagerOptions options;
  options.resource_dir = startup::resource_dir();
  options.settings = models::app_model_settings();
  options.events = emit_to_pages;
  auto models = models::ModelManager::create(std::move(options));
  if (!models) return make_error("Failed to initialize model manager: " + models.message());
  app.states.manage(*models);
  return *models;
}

// The microphone's manager, and the promise of its preparation on a thread of its own.
std::shared_ptr<audio::AudioRecordingManager> start_microphone(AppContext& app,
                                                               std::future<void>& microphone_ready) {
  // The microphone: without a sound card (or with an always-on microphone that cannot open) the
  // manager starts with the stream closed and a dictation reports "recording-error".
  audio::AudioContext audio_ctx = audio::default_audio_context();
  audio_ctx.events = [](const commands::PageEvent& event, std::string_view window) {
    (void)commands::emit_to_window(window, event);
  };
  // The cloud stream hears every batch first, then the live preview.
  audio_ctx.live_audio = [](std::span<const float> samples) {
    capture::recorded_sample_count() += samples.size();
    cloud::feed_cloud_audio(samples);
    dictation_live_audio(samples);
  };
  audio_ctx.overlay_enabled = [] { return overlay_enabled().load(); };
  audio_ctx.onboarding_dictation_marker = [] {
    auto d = dictation_app();
    return d ? d->current_practice_token.load() : 0u;
  };
  audio_ctx.onboarding_practice_number = [] {
    auto d = dictation_app();
    return d ? d->practice_token.load() : 0u;
  };
  audio_ctx.on_recording_start = dictation_recording_started;
  auto recorder = audio::AudioRecordingManager::create_tolerant(std::move(audio_ctx));
  app.states.manage(recorder);
  // The voice detector loads and the microphone's configuration is settled now, beside the rest
  // of start-up, and the microphone is called ready only with them: the first dictation opens
  // the microphone without waiting for either.
  auto prepared = std::make_shared<std::promise<void>>();
  microphone_ready = prepared->get_future();
  auto prepare = [recorder, prepared] {
    (void)platform::audio::host()->name();  // waits for the audio layer's preparation
    recorder->prepare_microphone();
    prepared->set_value();
  };
  // Without a thread start-up prepares the microphone itself and waits for it.
  if (!try_detach_thread("the microphone's preparation", prepare)) prepare();
  audio::set_audio_manager(recorder);
  return recorder;
}

// The speech engine's manager over the model registry.
std::shared_ptr<transcription::TranscriptionManager> start_speech_engine(
    AppContext& app, const std::shared_ptr<models::ModelManager>& models,
    const std::shared_ptr<audio::AudioRecordingManager>& recorder) {
  transcription::init_speech_library();
  transcription::TranscriptionHooks hooks;
  hooks.events = emit_to_pages;
  hooks.text_rules = text_rules;
  hooks.is_recording = [weak = std::weak_ptr<audio::AudioRecordingManager>(recorder)] {
    auto r = weak.lock();
    return r && r->is_recording();
  };
  auto tm = transcription::TranscriptionManager::create(models, hooks);
  tm->apply_accelerator_settings();
  app.states.manage(tm);
  engine_owner() = tm;
  transcript::set_transcription_manager(tm);
  transcript::set_model_check_hooks(
      {{}, [weak = std::weak_ptr(tm)]() -> std::shared_ptr<models::ModelManager> {
         auto owner = weak.lock();
         return owner ? owner->model_manager() : nullptr;
       }});
  menu_actions().unload_model = [] {
    auto owner = engine_owner().lock();
    if (!owner || (!owner->is_model_loaded() && !owner->is_loading())) {
      log::warn(kTarget, "No model is currently loaded.");
      return;
    }
    owner->unload_model();
    log::info(kTarget, "Model unloaded via tray.");
  };
  return tm;
}

// The history (set aside and started again when damaged), the cloud and dictation itself.
Status start_history_and_dictation(AppContext& app, const std::shared_ptr<models::ModelManager>& models,
                                   const std::shared_ptr<audio::AudioRecordingManager>& recorder,
                                   const std::shared_ptr<transcription::TranscriptionManager>& tm) {
  // A damaged history file is set aside and a new one started; anything else stops the history.
  auto hm = history::HistoryManager::create_in_app_data();
  if (!hm)
    hm = settings::rescue_history<std::shared_ptr<history::HistoryManager>>(
        hm.error(), [] { return history::HistoryManager::create_in_app_data(); });
  // Dictation starts without a history too: its audio and rows are then not kept.
  std::shared_ptr<history::HistoryManager> history_manager = hm ? *hm : nullptr;
  cloud::start_cloud(models, tm);
  start_dictation(app, recorder, tm, history_manager);
  if (!hm && hm.message().starts_with(history::kNoRoomForHistory)) {
    // A full disk is no reason not to start: dictation goes on, only nothing of it is kept.
    log::error(kTarget,
               "{}. Dictations are pasted but not kept until there is room and Pravik is started again.",
               hm.message());
  } else if (!hm) {
    return make_error("Failed to initialize history manager: " + hm.message());
  } else {
    app.states.manage(*hm);
  }
  return {};
}

// The "core managers" step: models, microphone, speech engine, history and dictation, then the
// stores that hang on them.
Status start_core_managers(AppContext& app) {
  // The sound server is reached and its devices listed on a thread of their own while the rest
  // starts, so the first dictation finds the audio layer ready.
  platform::audio::prepare_host();
  auto models = start_model_manager(app);
  if (!models) return models.error();
  std::future<void> microphone_ready;
  auto recorder = start_microphone(app, microphone_ready);
  auto tm = start_speech_engine(app, *models, recorder);
  if (Status s = start_history_and_dictation(app, *models, recorder, tm); !s) return s;
  feedback::resume_feedback_outbox();
  recording::start_recordings_store(
      [](const std::filesystem::path& p) { transcript::transcribe_recording_later(p); });
  usage::start_usage();
  // A sound layer or detector that hangs does not hold the program; the first dictation then waits.
  if (microphone_ready.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
    log::warn(kTarget, "The microphone is still being prepared; the first dictation may wait for it");
  log::info(kTarget, "The model registry, the microphone and the speech engine's manager are ready.");
  return {};
}

// The commands of the core managers' areas.
void register_core_commands(commands::CommandRegistry& r) {
  transcription::register_transcription_commands(r);
  history::register_history_commands(r);
  capture::register_story_commands(r);  // over the history's stand-ins
  cloud::register_cloud_commands(r);
  feedback::register_feedback_commands(r);
  usage::register_usage_commands(r);
  recording::register_recording_commands(r);
  studio::register_studio_commands(r);
  card::install_card_desktop();
  join_card_and_guide();
  card::register_card_commands(r);
  studio::set_studio_links(
      {[](const std::filesystem::path& p) { return clipboard::recording_paste_payload(p); },
       [] { return card::open_card_in_editor(); },
       [](const studio::CardInfo& c) { card::show_video_card(c); }});
  // The editor gives the front back on closing to the application it was opened over.
  studio::set_front_app_link({[] { return front_app_pid(); },
                              [](std::optional<int32_t> pid, std::function<void()> then) {
                                give_front_back_then(pid, std::move(then));
                              }});
  // A second launch's --edit-recording and --close-editor reach the editor window.
  set_editor_hooks({[](const std::filesystem::path& rec, const std::filesystem::path& events, bool front) {
                      auto beside = studio::events_file_for(rec.string());
                      if (!beside && !events.empty()) beside = events.string();
                      return studio::open_studio_window(rec.string(), beside, front);
                    },
                    [] {
                      log::info(kTarget, "--close-editor: the recording editor was asked to close");
                      studio::close_studio_window();
                    }});
  models::register_model_commands(
      r, models::PillUi{{}, [](const std::string& route, const std::string& section) {
                          startup::open_main_at_route(
                              route, section.empty() ? std::nullopt : std::optional<std::string>(section));
                        }});
}

// The keyboard shortcuts' hooks into the recorder, the set-up and the capture keys, then the
// chosen backend.
Status start_shortcuts(AppContext& app) {
  auto recorder = std::weak_ptr<audio::AudioRecordingManager>(app.states.get<audio::AudioRecordingManager>());
  const bool with_reader = app.shell != nullptr;
  shortcuts::update_shortcut_hooks([recorder, with_reader](shortcuts::ShortcutHooks& h) {
    if (!h.is_recording)
      h.is_recording = [recorder] {
        auto r = recorder.lock();
        return r && r->is_recording();
      };
    if (!h.practice_page_shown) h.practice_page_shown = [] { return startup::practice_page_shown(); };
    h.extra_bindings = clipboard::extra_bindings;
    h.start_text_reader_warmup = [with_reader] { start_capture_keys(with_reader); };
    if (!h.emit_onboarding_shortcut_pressed)
      h.emit_onboarding_shortcut_pressed = [](bool pressed) {
        (void)commands::emit_to<commands::ev::OnboardingShortcutPressed>(startup::kMainLabel, pressed);
      };
  });
  auto data = app_data_dir();
  shortcuts::load_capture_shortcuts(data ? std::optional<std::filesystem::path>(*data) : std::nullopt);
  // A changed capture key is taken again at once, the marker's only while a dictation records.
  shortcuts::set_capture_feature_hooks({[] { register_app_keys(); },
                                        [] {
                                          apply_marker_keys(false);
                                          if (g_marker_keys_on.load()) apply_marker_keys(true);
                                        }});
  return shortcuts::initialize_shortcuts();
}

// The paste reaches the desktop's clipboard and keys once the shell's toolkit is up.
Status start_paste(AppContext&) {
  paste::install_linux_desktop();
  // The pages ask for the key simulator too, but a launch that never shows a page must paste as well.
  if (Status s = paste::initialize_input_simulator(); !s) log::warn(kTarget, "{}", s.message());
  return {};
}

// The clipboard history: watching starts once the desktop's clipboard is reachable; dictation
// pastes file their text in it, and its keys join the shortcuts.
Status start_clipboard(AppContext&) {
  auto data = app_data_dir();
  if (!data) {
    log::warn(kTarget, "The clipboard history is off: {}", data.message());
    return {};
  }
  clipboard::start_clipboard_history(*data);
  // The program's own screenshots join the history as a copy by another program would.
  capture::set_picture_copy_listener(
      [](const std::filesystem::path& png) { clipboard::file_own_picture(png); });
  // A copied video shows its first frame, drawn by the recorder program.
  if (auto service = clipboard::clipboard_service()) {
    auto desktop = service->desktop();
    desktop.video_first_frame = [](const std::filesystem::path& video, const std::filesystem::path& folder) {
      return recording::recorder_frame_picture(video, folder);
    };
    // "Show in main window" puts the window back as every other way of showing it does: kept inside
    // the work area of its monitor.
    desktop.show_in_main = [](const std::string& route, const std::optional<std::string>& item) {
      startup::open_main_at_route(route, item);
    };
    service->set_desktop(std::move(desktop));
  }
  paste::PasteEnvironment env = paste::paste_environment();
  env.clipboard_history_enabled = [] {
    auto s = clipboard::clipboard_service();
    return s && s->settings().enabled;
  };
  env.file_dictation_clip = [](const std::string& text) {
    if (auto s = clipboard::clipboard_service()) s->file_dictation_clip(text);
  };
  paste::set_paste_environment(std::move(env));
  stats::set_capture_usage_hook([](bool clip_paste) {
    usage::count_usage({clip_paste ? usage::UsageCount::Kind::clipboard_paste
                                   : usage::UsageCount::Kind::screenshot_text_copied});
  });
  return {};
}

// What the captures reach of the rest: the screen (X11, or the desktop portal's on Wayland), the clipboard's
// text reader, the set-up's practice, the usage counts and the windows they open or hide.
capture::CaptureEnvironment capture_environment(AppContext& app,
                                                const std::weak_ptr<audio::AudioRecordingManager>& recorder) {
  capture::CaptureEnvironment env;
  if (app.shell) {
    auto screen = platform::screen::open_desktop_screen();
    if (screen)
      env.screen = *screen;
    else
      log::warn(kTarget, "Screen captures are off: {}", screen.message());
  }
  env.data_dir = []() -> std::optional<std::filesystem::path> {
    auto d = app_data_dir();
    return d ? std::optional<std::filesystem::path>(*d) : std::nullopt;
  };
  env.dictation_recording = [recorder] {
    auto r = recorder.lock();
    return r && r->is_recording();
  };
  env.recognize_text = [](const std::filesystem::path& png) { return clipboard::recognize_text(png); };
  env.write_text = [](const std::string& text) { return shell::clipboard::write_text(text); };
  env.keep_text = [](const std::string& text) {
    auto s = clipboard::clipboard_service();
    if (!s) return;
    clipboard::Captured c;
    c.kind = clipboard::classify_text(text);
    c.text = text;
    if (auto filed = s->file_capture(c, std::nullopt); !filed)
      log::warn(kTarget, "The words read off the screen are not in the clipboard history: {}",
                filed.message());
  };
  env.practice = [] { return setup::is_frontmost_app(); };
  env.practice_screenshot = [](const std::filesystem::path& png) {
    setup::set_setup_screenshot(png);
    (void)commands::emit_to<commands::ev::OnboardingScreenshot>(startup::kMainLabel, png.string());
  };
  env.practice_text = [](const std::string& text) {
    (void)commands::emit_to<commands::ev::OnboardingCopiedText>(startup::kMainLabel, text);
  };
  env.count = [](std::string_view what) {
    using K = usage::UsageCount::Kind;
    if (what == "screenshot_copied") usage::count_usage({K::screenshot_copied});
    if (what == "screenshot_into_dictation") usage::count_usage({K::screenshot_into_dictation});
    if (what == "screenshot_text_copied") {
      if (auto d = app_data_dir()) (void)stats::record_capture_count(*d, false, std::time(nullptr));
    }
  };
  env.emit = [](const commands::PageEvent& event, std::string_view window) {
    (void)commands::emit_to_window(window, event);
  };
  env.play_sound = [](std::string_view sound) { capture::play_event_sound(sound); };
  env.open_video_chooser = [] { recording::open_video_chooser(); };
  env.setup_running = [] { return setup::setup_open().load(); };
  env.hide_main_window = [] {
    (void)shell::post_to_main([] {
      if (shell::Shell* s = shell::Shell::current(); s && s->has_window(kMainLabel))
        (void)s->hide(kMainLabel);
    });
  };
  return env;
}

// The marker's screen shots, its state to the pill, and its keys and window.
capture::MarkerHooks marker_hooks(const capture::CaptureEnvironment& env) {
  capture::MarkerHooks marker;
  marker.shoot = [screen = env.screen](const std::filesystem::path& png) {
    if (!screen) return false;
    auto bounds = screen->bounds();
    return bounds && capture::capture_screen_rect(*bounds, png);
  };
  marker.data_dir = env.data_dir;
  marker.position_ms = [] { return capture::recorded_sample_count().load() / 16; };
  marker.emit = [](const commands::StoryInkMode& state) {
    // While the marker is in hand Alt belongs to it: it never draws on a recording meanwhile.
    recording::marker_option_claim() = state.phase == "drawing";
    (void)commands::emit<commands::ev::StoryMarker>(state);
  };
  marker.keys_active = [](bool on) {
    if (g_marker_keys_on.exchange(on) == on) return;
    (void)try_detach_thread("the marker keys", [on] { apply_marker_keys(on); });
  };
  marker.window = show_marker_window;
  return marker;
}

// Quick captures and story screenshots, with the marker, the capture windows and the copied
// text a dictation may take in.
Status start_captures(AppContext& app) {
  auto recorder = std::weak_ptr<audio::AudioRecordingManager>(app.states.get<audio::AudioRecordingManager>());
  capture::CaptureEnvironment env = capture_environment(app, recorder);
  capture::set_marker_hooks(marker_hooks(env));
  recording::set_icon_maker(clipboard::app_icon_png);
  capture::set_capture_environment(std::move(env));
  install_capture_windows(app, recorder);
  capture::set_copy_source([]() -> std::optional<capture::CopiedText> {
    auto s = clipboard::clipboard_service();
    if (!s) return std::nullopt;
    auto newest = s->store().slot(1);
    if (!newest || !*newest) return std::nullopt;
    const auto& clip = **newest;
    // Only words a person copied (text, links, code); pictures, files and dictations do not count.
    if (clip.kind != clipboard::ClipKind::text && clip.kind != clipboard::ClipKind::link &&
        clip.kind != clipboard::ClipKind::code)
      return capture::CopiedText{clip.id, ""};
    return capture::CopiedText{clip.id, clip.text};
  });
  if (app.shell) {
    capture::start_text_reader_warmup();
  }
  return {};
}

// The pictures the pages show from the captures, the editors' backdrops and the clipboard.
void add_picture_page_files() {
  add_page_files("/capture-files/", [](std::string_view rest) -> Result<shell::PageFile> {
    auto file = capture::capture_page_file(rest);
    if (!file) return file.error();
    return shell::PageFile{{}, "image/png", {}, *file, kMaxPagePictureBytes};
  });
  // The editors' backdrop thumbnails and copies, from the cache folder they are made in.
  add_page_files("/backdrop-files/", [](std::string_view rest) -> Result<shell::PageFile> {
    auto cache = studio::app_cache_dir();
    if (!cache) return cache.error();
    auto file = studio::backdrop_page_file(rest, *cache);
    if (!file) return file.error();
    return shell::PageFile{{}, "image/jpeg", {}, *file, kMaxPagePictureBytes};
  });
  add_page_files("/clip-files/", [](std::string_view rest) -> Result<shell::PageFile> {
    auto s = clipboard::clipboard_service();
    if (!s) return make_error("The clipboard history is not available");
    auto file = s->clip_file(rest);
    if (!file) return file.error();
    return shell::PageFile{{}, file->second, {}, file->first, kMaxPagePictureBytes};
  });
}

// The recordings and screenshots library, with the files its pages show. The web view's media
// player plays only the protocols it is told of: the page scheme joins them, for the web
// processes started from here on.
void install_library() {
  library::allow_media_from_page_scheme();
  library::LibraryEnv library_env;
  library_env.videos_folder = [] { return library::xdg_videos_folder(); };
  library_env.guide_state = [](const std::filesystem::path& p, const std::string& state) {
    (void)commands::emit<commands::ev::VideoGuide>(commands::JobState{p.string(), state});
  };
  library_env.still_made = [](const std::filesystem::path& p) {
    (void)commands::emit<commands::ev::VideoStill>(p.string());
  };
  library_env.transcribe_later = [](const std::filesystem::path& p) -> Status {
    transcript::transcribe_recording_later(p);
    return {};
  };
  library_env.wait_for_guide_writer = [](const std::filesystem::path& p, std::chrono::seconds limit) {
    transcript::wait_for_guide_writer(p, limit);
  };
  library::set_library_env(std::move(library_env));
  add_command_area(library::register_library_commands);
  add_page_files("/library-files/", [](std::string_view rest) -> Result<shell::PageFile> {
    auto file = library::library_file(rest);
    if (!file) return file.error();
    return shell::PageFile{{}, file->mime, {}, file->file};
  });
  // The web view's media player reads no page-scheme address: the recordings play from the
  // program's own loopback server, which serves what the library serves and only its videos.
  static std::unique_ptr<shell::media::MediaServer> media;
  if (!media) {
    auto started =
        shell::media::MediaServer::start([](std::string_view name) -> Result<shell::media::MediaFile> {
          auto file = library::library_file(name);
          if (!file) return file.error();
          if (file->mime != "video/mp4") return make_error("That is not a video");
          return shell::media::MediaFile{file->file, file->mime};
        });
    if (started) {
      media = std::move(*started);
      config::set_media_origin(media->origin());
      library::set_player_addresses([](std::string_view encoded) { return media->url_of(encoded); });
    } else {
      log::warn(kTarget, "Recordings are read whole before they play: {}", started.message());
    }
  }
}

// What the core services finish as the program ends.
void stop_core_services() {
  // A folder picker still open is answered as closed, so its waiting task lets the program end.
  recording::cancel_open_pickers();
  // Deletes still waiting for their undo are carried out now.
  card::finish_pending_deletes();
  stop_dictation();
  (void)cloud::end_streams(std::chrono::seconds(2));
  if (auto tm = engine_owner().lock()) tm->unload_model();
}

}  // namespace

void install_core_services() {
  hold_control_signals();
  add_setup_step("core managers", start_core_managers);
  add_command_area(register_core_commands);
  add_command_area(register_dictation_commands);
  install_tray_and_updates();
  // The keyboard shortcuts: their commands, and the chosen backend started with the application.
  add_command_area([](commands::CommandRegistry& r) { shortcuts::register_shortcut_commands(r); });
  add_setup_step("shortcuts", start_shortcuts);
  add_setup_step("paste", start_paste);
  add_setup_step("clipboard", start_clipboard);
  add_command_area(clipboard::register_clipboard_commands);
  add_setup_step("capture", start_captures);
  add_command_area([](commands::CommandRegistry& r) {
    capture::register_capture_commands(r);
    capture::register_editor_commands(r);
    capture::register_large_view_commands(r);
    capture::register_pill_bar_commands(r);
  });
  add_command_area(capture::register_marker_commands);
  add_picture_page_files();
  install_library();
  add_command_area([](commands::CommandRegistry& r) {
    paste::register_paste_commands(r);
    r.bind("initialize_input_simulator", &paste::initialize_input_simulator);
    r.bind("get_desktop_input", [] {
      auto input = paste::desktop_input();
      input["dictation_key"] = shortcuts::dictation_key_reach();
      input["capture_keys"] = capture_keys_reach();
      input["capture_keys_refused"] = refused_capture_keys();
      return input;
    });
  });
  // After the managers: the pill and the set-up use them.
  install_pill_and_setup();
  add_exit_step(stop_core_services);
}

}  // namespace pravik::startup
