// Connects the recording pill and the first-run set-up with the rest of the program: the
// dictation's overlay and practice slots, the permission answers of this system, the set-up's
// neighbours, and the two command areas.
#include <gdk/gdk.h>

#include <filesystem>
#include <mutex>
#include <utility>

#include "app/audio/device.h"
#include "app/capture/pill_bar.h"
#include "app/capture/sounds.h"
#include "app/capture/story_link.h"
#include "app/cloud/engine.h"
#include "app/cloud/key.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/dictation/dictation.h"
#include "app/models/model_commands.h"
#include "app/models/setup_model.h"
#include "app/overlay/overlay.h"
#include "app/paste/paste.h"
#include "app/settings/hooks.h"
#include "app/settings/settings.h"
#include "app/setup/setup.h"
#include "app/shortcuts/canonical.h"
#include "app/shortcuts/handler.h"
#include "app/startup/dictation_link.h"
#include "app/startup/main_window.h"
#include "app/startup/overlay_panel.h"
#include "app/startup/run.h"
#include "app/startup/setup_hook.h"
#include "app/transcription/register_model_commands.h"
#include "app/transcription/transcription_manager.h"
#include "app/usage/usage.h"
#include "base/log.h"
#include "platform/audio/audio_host.h"
#include "shell/core/bridge.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/permissions/permissions.h"
#include "shell/services/process/process.h"

namespace pravik::startup {
namespace {

std::optional<std::filesystem::path> data_dir() {
  auto d = app_data_dir();
  return d ? std::optional<std::filesystem::path>(*d) : std::nullopt;
}

bool microphone_exists() {
  auto host = platform::audio::host();
  if (!host) return false;
  auto listed = audio::list_input_devices(*host);
  return listed && !listed->empty();
}

bool camera_exists() {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev", ec)) {
    if (e.path().filename().string().rfind("video", 0) == 0) return true;
  }
  return false;
}

// Synthetic keys reach other programs on X11 without a grant; on Wayland only through the input
// path the paste found.
bool keys_reach_other_apps() {
  GdkDisplay* d = gdk_display_get_default();
  const char* name = d ? G_OBJECT_TYPE_NAME(d) : "";
  if (std::string_view(name) == "GdkX11Display") return true;
  return paste::has_key_simulator();
}

bool page_listens(std::string_view event) {
  shell::Shell* s = shell::Shell::current();
  return s && s->bridge() && s->bridge()->has_subscriber(kMainLabel, event);
}

// The words of the latest practice, which the set-up's last step pastes into its practice field.
std::mutex g_practice_mutex;
std::pair<uint32_t, std::string> g_practice_words;

void emit_practice_text(uint32_t token, const std::string& text, std::optional<nlohmann::json> pieces) {
  auto app = dictation_app();
  if (!app) return;
  {
    std::lock_guard lock(g_practice_mutex);
    g_practice_words = {token, text};
  }
  uint32_t expected = token;
  app->finished_practice_token.compare_exchange_strong(expected, 0);
  if (app->practice_token.load() != token) return;
  if (text.empty()) {
    setup::emit_onboarding_dictation(
        token, app->finished_practice_token, app->practice_token,
        [] { return page_listens(commands::ev::OnboardingDictation::kName); },
        [](const commands::PracticeDictation& p) {
          (void)commands::emit_to<commands::ev::OnboardingDictation>(kMainLabel, p);
        });
    return;
  }
  if (!pieces)
    pieces = nlohmann::json::array(
        {commands::event_payload(commands::PracticePiece{commands::PracticePiece::Words{text}})});
  const commands::PracticeDictation heard{token, text,
                                          commands::WrittenList<commands::PracticePiece>{*pieces}};
  (void)commands::emit_to<commands::ev::OnboardingDictation>(kMainLabel, heard);
}

}  // namespace

void fill_pill_services(dictation::DictationServices& s) {
  s.overlay.show_recording_overlay = [](std::string_view state) { overlay::show_recording_overlay(state); };
  s.overlay.hide_recording_overlay = [] { overlay::hide_recording_overlay(); };
  s.overlay.pill_on_right = [] { return overlay::right_bar_in_use(); };
  // A press counts as practice while the set-up page that armed it is open and shown.
  if (!s.overlay.practice_page_shown) s.overlay.practice_page_shown = [] { return practice_page_shown(); };
  if (!s.overlay.setup_in_front)
    s.overlay.setup_in_front = [] { return setup::setup_open().load() && main_window_focused(); };
  if (!s.overlay.open_main_at_route)
    s.overlay.open_main_at_route = [](const std::string& route, const std::string& item) {
      open_main_at_route(route, item.empty() ? std::nullopt : std::optional<std::string>(item));
    };
  s.overlay.emit_onboarding_dictation = [](uint32_t token) {
    auto app = dictation_app();
    if (!app) return;
    setup::emit_onboarding_dictation(
        token, app->finished_practice_token, app->practice_token,
        [] { return page_listens(commands::ev::OnboardingDictation::kName); },
        [](const commands::PracticeDictation& p) {
          (void)commands::emit_to<commands::ev::OnboardingDictation>(kMainLabel, p);
        });
  };
  // The card grows the pill window beside its fixed edge; a right-docked pill has no room for it.
  if (!s.overlay.pill_card_layout)
    s.overlay.pill_card_layout = [](int layout) {
      if (overlay::right_bar_in_use()) return false;
      capture::resize_pill_for_bar({layout == 2 ? capture::BarKind::card : capture::BarKind::none, false, 0});
      return true;
    };
  // A practice dictation's words come back with the screenshots and copied texts placed among
  // them; without captures as one piece of words.
  if (!s.story.finish_practice_story)
    s.story.finish_practice_story = [](uint32_t token, const std::string& text, uint64_t samples) {
      if (text.empty()) return emit_practice_text(token, text, std::nullopt);
      auto story = capture::take_practice_story(text, samples);
      if (!story) return emit_practice_text(token, text, std::nullopt);
      emit_practice_text(token, story->text, story->pieces);
    };
  capture::set_practice_source([] {
    auto app = dictation_app();
    return app ? app->current_practice_token.load() : 0u;
  });
}

void install_pill_and_setup() {
  add_command_area([](commands::CommandRegistry& r) {
    overlay::register_overlay_commands(r);
    setup::register_setup_commands(r);
  });
  shell::permissions::set_checks({microphone_exists, keys_reach_other_apps});

  setup::SetupHooks h;
  h.data_dir = data_dir;
  h.onboarding_completed = [] { return settings::load_settings().onboarding_completed; };
  h.arm_practice = [](uint32_t token, bool cloud) {
    if (auto app = dictation_app()) {
      app->cloud_practice_token.store(cloud ? token : 0);
      app->practice_token.store(token);
    }
  };
  h.mark_usage_setup_ended = [] {
    if (auto u = usage::usage_service()) u->mark_setup_ended();
  };
  h.main_window_focused = [] { return main_window_focused(); };
  h.marker_keys = [] { return !shortcuts::current_capture_shortcut("marker_draw").empty(); };
  h.modifier_only_binding = [] {
    std::vector<std::string> texts;
    for (const auto& [id, b] : shortcuts::get_bindings()) texts.push_back(b.current_binding);
    return shortcuts::has_modifier_only_shortcut(texts);
  };
  h.microphone_exists = microphone_exists;
  h.camera_exists = camera_exists;
  h.setup_model = [] {
    return nlohmann::json::parse(models::to_json(models::setup_model_snapshot()).dump());
  };
  h.restart = [] {
    shell::process::request_restart();
    if (shell::Shell* s = shell::Shell::current()) s->quit(0);
  };
  h.copy_screenshot = [](const std::filesystem::path& png) {
    return capture::copy_screenshots_to_clipboard({png});
  };
  h.play_copy_sound = [](bool ok) { capture::play_event_sound(ok ? "copied" : "error"); };
  h.paste_practice = [](uint32_t token) -> Status {
    std::string text;
    {
      std::lock_guard lock(g_practice_mutex);
      if (g_practice_words.first != token || token == 0) return make_error("That practice has no words");
      text = g_practice_words.second;
    }
    // The paste works GTK's clipboard, on the main thread.
    auto pasted = shell::run_on_main<Status>([text] { return paste::paste(text); }, std::chrono::seconds(15));
    if (!pasted) return make_error("The paste did not finish");
    return *pasted;
  };
  setup::set_hooks(std::move(h));
  add_setup_step("pill and set-up", [](AppContext& app) -> Status {
    setup::setup_layout().store(setup_pending().load());
    // Set-up's model service, unless another part of start-up installed it first.
    if (!models::fetcher()) {
      auto manager = app.states.get<models::ModelManager>();
      auto engine = app.states.get<transcription::TranscriptionManager>();
      models::AppHostParts parts;
      parts.manager = manager;
      parts.data_dir = data_dir();
      parts.put_to_use = [manager, engine](const std::string& id) -> Status {
        if (!manager) return make_error("The models are not ready");
        return models::set_active_model(*manager, models::engine_control(engine), id);
      };
      parts.unload_model = [engine] {
        if (engine) engine->unload_model();
      };
      models::install_fetcher(models::Fetcher::create(models::make_app_host(std::move(parts))));
      models::resume_setup_download();
    }
    overlay::install_overlay();
    return {};
  });
  set_overlay_position_for_size([](int width, int height) -> std::optional<std::pair<int, int>> {
    auto p = overlay::placement_for({double(width), double(height)});
    if (!p) return std::nullopt;
    return std::pair{int(overlay::round_half_away(p->x)), int(overlay::round_half_away(p->y))};
  });

  overlay::Neighbours n;
  n.marker_keys = [] { return !shortcuts::current_capture_shortcut("marker_draw").empty(); };
  n.pointer_pass = capture::story_pointer_pass;
  n.has_cloud_key = [] { return cloud::has_deepgram_key(); };
  n.stored_engine = [] {
    switch (cloud::stored_engine()) {
      case cloud::SpeechEngine::deepgram:
        return overlay::Engine::deepgram;
      case cloud::SpeechEngine::minutes:
        return overlay::Engine::minutes;
      case cloud::SpeechEngine::mac:
        break;
    }
    return overlay::Engine::mac;
  };
  n.choose_engine = cloud::choose_engine_named;
  n.open_main_at_route = [](const std::string& route, const std::string& item) {
    open_main_at_route(route, item.empty() ? std::nullopt : std::optional<std::string>(item));
  };
  n.menu_open_changed = [](bool open) {
    if (auto app = dictation_app()) app->pill_menu_open.store(open);
  };
  overlay::set_neighbours(std::move(n));
  // The level meter reaches the pill only while the pill may show.
  settings::on_setting_changed("overlay_style", [](const settings::AppSettings& s) {
    overlay_enabled().store(s.overlay_style != settings::OverlayStyle::none);
  });
}

}  // namespace pravik::startup
