// The tray and the updates wired to the program's managers, settings and windows (see tray_link.h).
#include "app/startup/tray_link.h"

#include <atomic>
#include <memory>
#include <set>
#include <thread>

#include "app/audio/manager.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/models/model_commands.h"
#include "app/models/model_manager.h"
#include "app/recording/session.h"
#include "app/settings/commands.h"
#include "app/settings/settings.h"
#include "app/shortcuts/canonical.h"
#include "app/shortcuts/secure_input.h"
#include "app/startup/cli_args.h"
#include "app/startup/main_window.h"
#include "app/startup/menu_events.h"
#include "app/startup/resources.h"
#include "app/startup/run.h"
#include "app/studio/state.h"
#include "app/transcription/register_model_commands.h"
#include "app/transcription/transcription_manager.h"
#include "app/tray/tray.h"
#include "app/updates/descriptions.h"
#include "app/updates/updates.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/process/process.h"
#include "shell/services/tray/tray.h"
#include "shell/services/updater/updater.h"

namespace pravik::startup {
namespace {

constexpr std::string_view kTrayTarget = log::app_target<"tray">;
constexpr const char* kRunningVersion = "1.0.0";

class ShellTrayOutput : public tray::TrayOutput {
 public:
  explicit ShellTrayOutput(std::unique_ptr<shell::tray::TrayIcon> icon) : icon_(std::move(icon)) {}
  Status set_icon(const std::string& key, const updates::RgbaImage& image) override {
    return icon_->set_icon(key, {image.rgba, image.width, image.height});
  }
  Status set_menu(const std::vector<shell::tray::MenuEntry>& entries) override {
    return icon_->set_menu(entries);
  }
  Status set_tooltip(const std::string& text) override { return icon_->set_tooltip(text); }
  std::optional<std::string> item_text(const std::string& id) const override { return icon_->item_text(id); }
  Status set_visible(bool visible) override { return icon_->set_visible(visible); }

 private:
  std::unique_ptr<shell::tray::TrayIcon> icon_;
};

// Never destroyed: its GTK objects must not be released after the toolkit has gone.
std::shared_ptr<ShellTrayOutput>& tray_output() {
  static auto* output = new std::shared_ptr<ShellTrayOutput>;
  return *output;
}

std::atomic<bool> g_no_tray{false};

void set_tray_visible(bool visible) {
  auto out = tray_output();
  if (!out) return;
  shell::post_to_main([out, visible] {
    if (Status s = out->set_visible(visible); !s)
      log::error(kTrayTarget, "Failed to set tray visibility: {}", s.message());
    else
      log::info(kTrayTarget, "Tray visibility set to: {}", visible);
  });
}

bool secure_input_warning() {
  auto& s = shortcuts::secure_input_state();
  if (s.recorder_blocked.load()) return true;
  if (!s.sustained.load()) return false;
  std::lock_guard lock(s.fallback_mutex);
  return !s.degraded.empty() || !s.uncovered.empty();
}

tray::TraySnapshot build_snapshot(tray::TrayStatus status, std::weak_ptr<models::ModelManager> models,
                                  std::weak_ptr<transcription::TranscriptionManager> engine) {
  const settings::AppSettings settings = settings::load_settings();
  tray::TraySnapshot s;
  const bool dark = main_window_is_light();
  s.secure_input_warning = secure_input_warning();
  if (auto e = engine.lock()) s.model_loaded = e->is_model_loaded();
  if (auto m = models.lock()) {
    for (const auto& info : m->get_available_models())
      if (info.is_downloaded) s.models.emplace_back(info.id, info.name);
    tray::sort_models(s.models);
  }
  if (auto u = updates::current_updater()) s.update_version = u->ready_version();
  s.icon = tray::tray_icon_key(status, dark, s.secure_input_warning, s.update_version.has_value());
  for (std::size_t i = 0; i < tray::capture_table().size(); ++i)
    s.capture_accelerators[i] =
        tray::capture_accelerator(shortcuts::current_capture_shortcut(tray::capture_table()[i].shortcut_id));
  s.busy = status != tray::TrayStatus::idle;
  s.selected_model = settings.selected_model;
  s.app_language = settings.app_language;
  s.update_checks_enabled = settings.update_checks_enabled;
  s.updates_locked = settings::update_checks_locked();
  return s;
}

void on_show_tray_icon(bool shown);

// The events after which something the tray shows may have changed.
class RefreshingSink : public commands::EventSink {
 public:
  explicit RefreshingSink(std::shared_ptr<commands::EventSink> inner) : inner_(std::move(inner)) {}
  Status deliver(const std::string& event, const commands::Json& payload,
                 const commands::EventTarget& target) override {
    Status s = inner_ ? inner_->deliver(event, payload, target) : Status(make_error("no sink"));
    static const std::set<std::string> kWatched{
        "model-state-changed",  "models-updated",          "settings-changed", "capture-shortcuts-changed",
        "secure-input-changed", "model-download-complete", "model-deleted"};
    if (kWatched.contains(event)) tray::refresh_tray();
    // The settings page's tray switch shows or hides the icon at once.
    if (event == "settings-changed" && payload.is_object() &&
        payload.value("setting", "") == "show_tray_icon" && payload.contains("value") &&
        payload["value"].is_boolean())
      on_show_tray_icon(payload["value"].get<bool>());
    return s;
  }

 private:
  std::shared_ptr<commands::EventSink> inner_;
};

void on_show_tray_icon(bool shown) {
  set_tray_visible(shown && !g_no_tray.load());
}

// A screen recording counts from its countdown until it has finished; the chooser alone does not.
bool screen_recording_in_progress() {
  const auto phase = recording::video_phase();
  return phase != recording::Phase::idle && phase != recording::Phase::choosing;
}

std::optional<std::string> busy_reason(std::weak_ptr<audio::AudioRecordingManager> recorder) {
  if (screen_recording_in_progress()) return "recording";
  if (studio::exporting_flag().load()) return "exporting";
  auto status = tray::tray_status();
  if (status && *status != tray::TrayStatus::idle) return "dictating";
  if (!status || *status == tray::TrayStatus::idle) {
    if (auto r = recorder.lock(); r && r->is_recording()) return "dictating";
  }
  return std::nullopt;
}

Status start_tray(AppContext& app) {
  auto models = std::weak_ptr<models::ModelManager>(app.states.get<models::ModelManager>());
  auto engine = std::weak_ptr<transcription::TranscriptionManager>(
      app.states.get<transcription::TranscriptionManager>());
  auto icon = shell::tray::TrayIcon::create("pravik",
                                            [](const std::string& id) { on_menu_event(id, menu_actions()); });
  if (!icon) return make_error("The tray icon could not be made: " + icon.message());
  auto output = std::make_shared<ShellTrayOutput>(std::move(*icon));
  tray_output() = output;
  tray::TrayHooks hooks;
  hooks.build_snapshot = [models, engine](tray::TrayStatus status) {
    return build_snapshot(status, models, engine);
  };
  hooks.load_png = [](const std::string& key) -> Result<updates::RgbaImage> {
    auto dir = resource_dir();
    if (!dir) return make_error("the resource folder is not known");
    constexpr std::string_view kPrefix = "resources/";
    const std::string name = key.starts_with(kPrefix) ? key.substr(kPrefix.size()) : key;
    return tray::read_png((*dir / name).string());
  };
  hooks.post_to_main = [](std::function<void()> job) -> Status {
    if (!shell::post_to_main(std::move(job))) return make_error("the main loop is not running");
    return {};
  };
  // A model chosen in the tray's menu: the load may take a while, so it runs off the main thread.
  menu_actions().select_model = [models, engine](const std::string& id) {
    (void)try_detach_thread("the tray's model switch", [models, engine, id] {
      auto m = models.lock();
      Status s = m ? models::set_active_model(*m, models::engine_control(engine.lock()), id)
                   : Status(make_error("the model registry is gone"));
      if (s)
        log::info(kTrayTarget, "Model switched to {} via tray.", id);
      else
        log::error(kTrayTarget, "Failed to switch model via tray: {}", s.message());
      tray::refresh_tray();
    });
  };
  auto t = std::make_shared<tray::Tray>(std::move(hooks), output);
  tray::install_tray(t);
  commands::set_event_sink(std::make_shared<RefreshingSink>(commands::event_sink()));
  t->refresh();
  g_no_tray.store(app.cli.no_tray);
  if (!settings::load_settings().show_tray_icon || app.cli.no_tray) set_tray_visible(false);
  return {};
}

Status start_updates(AppContext& app) {
  auto recorder = std::weak_ptr<audio::AudioRecordingManager>(app.states.get<audio::AudioRecordingManager>());
  updates::UpdateEnvironment env;
  env.service = shell::updater::configured_settings();
  env.service.current_version = kRunningVersion;
  env.checks_enabled = [] { return settings::load_settings().update_checks_enabled; };
  env.locked = [] { return settings::update_checks_locked(); };
  env.portable = [] { return portable_data_dir().has_value(); };
  env.busy_reason = [recorder] { return busy_reason(recorder); };
  env.data_dir = []() -> std::optional<std::filesystem::path> {
    auto d = app_data_dir();
    if (!d) return std::nullopt;
    return *d;
  };
  env.program_dir = [] { return executable_dir().value_or(std::filesystem::path()); };
  env.emit_state = [](const updates::UpdateState& state) {
    (void)commands::emit_to<commands::ev::UpdateState>(kMainLabel, state);
  };
  env.refresh_tray = [] { tray::refresh_tray(); };
  env.restart = [](const std::filesystem::path& program) {
    shell::process::set_restart_program(program.string());
    shell::process::request_restart();
    shell::post_to_main([] {
      if (auto* s = shell::Shell::current()) s->quit(0);
    });
  };
  if (auto dir = executable_dir()) shell::updater::remove_leftovers(*dir);
  auto updater = std::make_shared<updates::Updater>(std::move(env));
  shell::updater::set_page_check([]() -> Result<nlohmann::json> {
    if (settings::update_checks_locked())
      return make_error("Update checks are disabled by system configuration (VAKRO_DISABLE_UPDATER)");
    auto u = updates::current_updater();
    if (!u) return make_error("Updates are not available in this run.");
    if (Status s = u->check_for_update(); !s) return s.error();
    return u->update_state();
  });
  updates::install_updater(updater);
  updater->spawn_update_checks();
  return {};
}

}  // namespace

void reapply_tray_icon() {
  if (g_no_tray.load() || !settings::load_settings().show_tray_icon) return;
  auto out = tray_output();
  if (!out) return;
  log::info(kTrayTarget, "Recreating tray icon on relaunch");
  shell::post_to_main([out] {
    Status s = out->set_visible(false);
    if (s) s = out->set_visible(true);
    if (!s) log::error(kTrayTarget, "Failed to recreate tray icon: {}", s.message());
  });
}

void install_tray_and_updates() {
  add_setup_step("updates", start_updates);
  add_setup_step("tray", [](AppContext& app) -> Status {
    if (!app.shell) return {};
    return start_tray(app);
  });
  add_command_area([](commands::CommandRegistry& r) {
    updates::describe_update_types(r.types());
    r.bind("update_state", []() -> commands::Json {
      auto u = updates::current_updater();
      if (!u) return commands::Json{{"ready", nullptr}, {"installing", false}};
      return u->update_state();
    });
    r.bind("update_install", []() -> Status {
      auto u = updates::current_updater();
      if (!u) return make_error("gone");
      return u->update_install();
    });
  });
  add_exit_step([] {
    // The tray stays: a late apply may still be on its way, and the process ends anyway.
    if (auto u = updates::current_updater()) u->stop();
  });
}

}  // namespace pravik::startup
