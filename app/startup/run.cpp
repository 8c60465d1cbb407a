// Start-up of the application: the process environment and logging, the command registry and its
// typed events, the shell's services in their fixed order, the managed command line, the callbacks,
// the compiled configuration (built on a thread with a deep stack), and the main loop on the main
// thread. A headless run does the same without any display and runs its work beside a plain loop.
#include "app/startup/run.h"

#include <glib-unix.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "app/capture/quick.h"
#include "app/capture/story.h"
#include "app/commands/dispatcher.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/access_lists.h"
#include "app/config/app_config.h"
#include "app/config/app_dirs.h"
#include "app/history/history_manager.h"
#include "app/logging/log_keep.h"
#include "app/logging/log_output.h"
#include "app/logging/log_setup.h"
#include "app/settings/hooks.h"
#include "app/shortcuts/accelerators.h"
#include "app/startup/beside_loop.h"
#include "app/startup/collector_signal.h"
#include "app/startup/dictation_link.h"
#include "app/startup/dock.h"
#include "app/startup/entry.h"
#include "app/startup/general_commands.h"
#include "app/startup/login_item.h"
#include "app/startup/main_window.h"
#include "app/startup/menu_events.h"
#include "app/startup/overlay_panel.h"
#include "app/startup/setup_hook.h"
#include "app/startup/shell_link.h"
#include "app/startup/tray_link.h"
#include "app/tray/last_transcript.h"
#include "base/log.h"
#include "base/private_files.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"
#include "shell/core/services.h"
#include "shell/core/shell.h"
#include "shell/services/autostart/autostart.h"
#include "shell/services/clipboard/clipboard.h"
#include "shell/services/dialogs/dialogs.h"
#include "shell/services/fs/fs.h"
#include "shell/services/global_shortcuts/global_shortcuts.h"
#include "shell/services/log/page_log.h"
#include "shell/services/opener/opener.h"
#include "shell/services/os_info/os_info.h"
#include "shell/services/panels/panels.h"
#include "shell/services/permissions/permissions.h"
#include "shell/services/process/process.h"
#include "shell/services/single_instance/single_instance.h"
#include "shell/services/store/store.h"
#include "shell/services/updater/updater.h"
#include "shell/services/window/window.h"

#ifdef PRAVIK_HAVE_SETTINGS_COMMANDS
#include "app/settings/commands.h"
#include "app/settings/markers.h"
#include "app/settings/register_commands.h"
#include "app/settings/settings.h"
#include "app/settings/settings_rescue.h"
#endif
#ifdef PRAVIK_HAVE_AUDIO_COMMANDS
#include "app/audio/register_commands.h"
#endif

namespace pravik {
namespace {
constexpr std::string_view kTarget = log::kAppTarget;

struct Hooks {
  std::vector<std::function<void(commands::CommandRegistry&)>> areas;
  std::vector<std::pair<std::string, std::function<Status(AppContext&)>>> setup;
  std::vector<std::function<void()>> exit;
  SecondInstanceHandler second_instance;
};
Hooks& hooks() {
  static Hooks h;
  return h;
}

// A request to end that comes before the main loop watches for it is kept here and acted on as soon
// as the loop runs, so that a quit during start-up still removes the socket and flushes the stores.
volatile sig_atomic_t g_early_quit = 0;
void note_early_quit(int) {
  g_early_quit = 1;
}
void hold_quit_signals() {
  struct sigaction sa {};
  sa.sa_handler = note_early_quit;
  sigemptyset(&sa.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaction(signal, &sa, nullptr);
}

// The second-launch handler is set on the main thread and read on the hand-over's thread.
std::mutex g_second_instance_mutex;

// When the command that became this process was started, for the hand-over this process may make.
std::optional<std::int64_t> g_launched_at;

// The thread of a desktop run's main loop, set before anything can end start-up: one started from
// the desktop's menu has no terminal, so its sentence is shown in a window too.
std::atomic<bool> g_desktop_run{false};
std::thread::id g_desktop_thread;

void show_fatal_dialog(const std::string& message) {
  if (!g_desktop_run.load() || std::this_thread::get_id() != g_desktop_thread) return;
  // No display, or one that cannot be opened: the log and the terminal have the sentence.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE,
                                        "Pravik cannot start");
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(d), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), "Pravik cannot start");
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
}

// Ends start-up for good. The settings are saved, the start-up threads (the cloud warm-up reads the
// secret store) are waited for, and the process then ends without running static destructors, which
// threads still sleeping beside the loop might otherwise meet half torn down.
[[noreturn]] void fatal(const std::string& message) {
  log::error(kTarget, "{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  if (Status s = shell::store::flush_all(); !s)
    log::error(kTarget, "Some settings could not be written: {}", s.message());
  show_fatal_dialog(message);
  (void)wait_for_tracked_threads(std::chrono::seconds(5));
  std::fflush(nullptr);
  std::_Exit(101);
}

// What a refused thread is told as: the system, not the program, sets the limit that refused it.
constexpr const char* kNoThread =
    "Pravik cannot go on: the system refused it a thread it needs (a limit on processes or threads, such "
    "as ulimit -u or a cgroup's pids.max)";

// GLib ends the process with SIGTRAP when it cannot make one of its own threads (its worker context,
// a bus connection's): the sentence is said instead and the process ends with status 1. Every other
// fatal GLib error goes on as GLib has it.
void on_glib_error(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer) {
  if (message != nullptr && std::string_view(message).starts_with("creating thread ")) {
    log::error(kTarget, "{} ({}).", kNoThread, message);
    std::fprintf(stderr, "error: %s\n", kNoThread);
    std::fflush(nullptr);
    std::_Exit(1);
  }
  g_log_default_handler(domain, level, message, nullptr);
}

// The generated configuration is built on a thread with an 8 MiB stack, as its builder needs; nothing
// when the system refuses that thread.
std::optional<config::Context> build_context_on_deep_stack() {
  struct Job {
    config::Context context;
  } job;
  if (!try_run_with_stack("the configuration (a thread with 8 MiB of stack)", 8 * 1024 * 1024,
                          [&job] { job.context = config::generate_context(); }))
    return std::nullopt;
  return std::move(job.context);
}

void register_known_command_areas(commands::CommandRegistry& r) {
  startup::register_main_window_commands(r);
  startup::register_general_commands(r);
  startup::register_dock_commands(r);
#ifdef PRAVIK_HAVE_SETTINGS_COMMANDS
  settings::register_settings_commands(r);
  // The pages' "check for updates": only while checks are on and the environment does not lock them.
  r.bind("trigger_update_check", []() -> Status {
    if (!settings::load_settings().update_checks_enabled || settings::update_checks_locked()) return {};
    return commands::emit<commands::ev::CheckForUpdates>();
  });
#endif
#ifdef PRAVIK_HAVE_AUDIO_COMMANDS
  audio::register_audio_commands(r);
#endif
  for (const auto& area : hooks().areas) area(r);
}

// The web engine reserves several gigabytes of address space as it starts (with WebKitGTK 2.50 a
// limit of 4 GiB is refused and 8 GiB is enough) and aborts the process when a limit refuses them.
constexpr rlim_t kWebEngineAddressSpace = rlim_t(8) << 30;

// Why the windows cannot open under this process's address-space limit, or nothing.
std::optional<std::string> web_engine_memory_problem() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      limit.rlim_cur >= kWebEngineAddressSpace)
    return std::nullopt;
  return "Pravik cannot open its windows under this memory limit: their web engine needs about " +
         std::to_string(kWebEngineAddressSpace >> 30) +
         " GB of address space and the limit (ulimit -v) allows " + std::to_string(limit.rlim_cur >> 20) +
         " MB";
}

// The web engine also aborts the process when it is refused a thread, as it starts or later. With its
// web and network processes and this program's own workers a desktop run holds about 330 tasks
// (threads and processes) on a machine of 15 cores; below that some thread is refused, and the web
// engine's refused threads end the process.
constexpr int kWebEngineTasks = 400;

// Why the windows cannot open under a limit on processes or threads (ulimit -u, a cgroup's
// pids.max), or nothing: the room is tried, since the limit counts tasks this process cannot see.
std::optional<std::string> web_engine_task_problem() {
  const int room = room_for_threads(kWebEngineTasks);
  if (room >= kWebEngineTasks) return std::nullopt;
  return "Pravik cannot open its windows under this limit on processes or threads: with their web engine "
         "it needs about " +
         std::to_string(kWebEngineTasks) + " more and the system allows " + std::to_string(room) +
         " (ulimit -u or a cgroup's pids.max)";
}

// The services in their fixed order; the single instance only outside a headless run.
void register_services(shell::ServiceRegistry& services, const shell::ServiceEnv& env,
                       const config::Context& ctx) {
  shell::dialogs::register_service(services, env);
  shell::page_log::register_service(services, env);
  shell::panels::register_service(services, env);
  shell::window::register_service(services, env);
  // (single instance: acquired before the services, see run())
  shell::fs_service::register_service(services, env);
  shell::process::register_service(services, env);
  shell::updater::register_service(services, env, {ctx.config.updater_endpoints, ctx.config.updater_pubkey});
  shell::os_info::register_service(services, env);
  shell::clipboard::register_service(services, env);
  shell::permissions::register_service(services, env);
  shell::opener::register_service(services, env);
  // The pages' About text names the program and its version as the rest of the program does.
  services.add("app", [version = ctx.config.version_text](shell::ServiceCall call) {
    if (call.command == "version") return call.reply(shell::Outcome::success(shell::Json(version)));
    if (call.command == "name") return call.reply(shell::Outcome::success(shell::Json("Pravik")));
    call.reply(shell::unsupported(call, "unknown command"));
  });
  services.add("store", [](shell::ServiceCall call) {
    call.reply(shell::unsupported(call, "pages have no store commands"));
  });
  shell::global_shortcuts::register_service(services, env);
  shell::autostart::register_service(services, env);
}

// Portable mode keeps every file in its data folder, the web views' storage and cache too.
shell::WebDataFolders web_data_folders() {
  const auto& portable = portable_data_dir();
  if (!portable) return {};
  return {*portable / "webview-data", *portable / "webview-cache"};
}

void run_exit_steps() {
  for (const auto& step : hooks().exit) step();
  if (Status s = shell::store::flush_all(); !s)
    log::error(kTarget, "Some settings could not be written at exit: {}", s.message());
}

int run_headless_loop(const CliArgs& args, const RunOptions& options) {
  if (!options.headless) {
    std::fputs("error: this build has no headless runs\n", stderr);
    return 2;
  }
  // A plain GLib loop: nothing here opens a display.
  shell::mark_main_thread();
  const std::optional<int> status = startup::run_beside_loop([&] { return options.headless(args); });
  if (!status)
    std::fputs("error: the run could not start: the system refused a thread (a memory or task limit)\n",
               stderr);
  return status.value_or(1);
}

// How this process ends its main loop: the shell's, or the plain loop of a run without a display.
std::function<void(int)>& quit_main_loop() {
  static std::function<void(int)> quit;
  return quit;
}

// While it lives, the end signals (the session ending, Ctrl+C) quit the main loop through
// quit_main_loop(), so that they end in the same order as a quit from the menu.
class QuitSignalWatch {
 public:
  QuitSignalWatch() {
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
      ids_.push_back(g_unix_signal_add(signal, on_signal, nullptr));
  }
  ~QuitSignalWatch() { stop(); }
  QuitSignalWatch(const QuitSignalWatch&) = delete;
  QuitSignalWatch& operator=(const QuitSignalWatch&) = delete;
  // Removing the sources puts the system's default back, which would kill the process in the middle
  // of its clean exit; from here on an end signal is only noted.
  void stop() {
    for (guint id : ids_) g_source_remove(id);
    if (!ids_.empty()) hold_quit_signals();
    ids_.clear();
  }

 private:
  static gboolean on_signal(gpointer) {
    log::info(kTarget, "Asked to end by a signal; quitting.");
    if (quit_main_loop()) quit_main_loop()(0);
    return G_SOURCE_CONTINUE;
  }
  std::vector<guint> ids_;
};

// The menu actions this program has; the tray hands its item ids to on_menu_event.
void fill_menu_actions(const commands::StateRegistry& states) {
  auto& a = startup::menu_actions();
  a.quit = [] {
    if (quit_main_loop()) quit_main_loop()(0);
  };
  a.show_main_window = [] { startup::show_main_window(); };
  a.cancel = [] { startup::cancel_dictation_operation(); };
  a.start_capture = [](int kind) {
    if (auto k = capture::capture_kind_from_number(static_cast<uint32_t>(kind)))
      capture::start_capture_action(*k);
  };
  a.open_video_chooser = [] { (void)capture::start_video_chooser(); };
  a.open_route = [](const std::string& route) { startup::open_main_at_route(route, std::nullopt); };
  a.check_updates = [] {
    if (!settings::load_settings().update_checks_enabled || settings::update_checks_locked()) return;
    startup::show_main_window();
    (void)commands::emit<commands::ev::CheckForUpdates>();
  };
  a.copy_last_transcript = [history = states.get<history::HistoryManager>()] {
    tray::copy_last_transcript(history.get(), shell::clipboard::write_text);
  };
  a.update_open = [] {
    (void)shell::post_to_main([] {
      startup::show_main_window();
      (void)commands::emit_to<commands::ev::UpdateOpen>(startup::kMainLabel);
    });
  };
}

// Dictated text, the clipboard history and the pictures are the user's alone: the data folder is
// made 0700, and whatever an earlier version left readable by others is tightened.
void keep_data_folder_private() {
  auto data = app_data_dir();
  if (!data) return;
  if (Status s = make_private_folder(*data); !s) {
    log::warn(kTarget, "The data folder could not be made private: {}", s.message());
    return;
  }
  if (const std::size_t n = tighten_private_tree(*data))
    log::info(kTarget,
              "{} files and folders in the data folder were readable by other users; now they are not.", n);
}

// The setup hook: how this launch came about, the rescue of damaged stores before any store is read,
// the hidden main window, the logging switches, the managers and the other subsystems' steps, the
// login item, and the first showing of the main window. Without a display (`shell` null) the same
// steps run without any window.
void run_setup_hook(const CliArgs& args, commands::CommandRegistry& registry, commands::StateRegistry& states,
                    shell::Shell* shell) {
  const startup::LaunchKind kind = startup::read_launch_kind();
  keep_data_folder_private();
  settings::rescue_damaged_stores();
  startup::note_no_tray_flag(args.no_tray);

  auto data = app_data_dir();
  settings::AppSettings current = settings::load_settings();
  // Only settings that loaded become the copy a later rescue puts back.
  settings::keep_settings_copy();
  startup::setup_pending().store(startup::read_setup_state(
      data ? std::optional<std::filesystem::path>(*data) : std::nullopt, current.onboarding_completed));
  if (shell) {
    if (Status s = startup::create_main_window(*shell, startup::setup_pending().load()); !s)
      log::error(kTarget, "Could not create the main window: {}; Pravik runs without it.", s.message());
  }

  startup::apply_theme(current.theme);
  static const int theme_hook = settings::on_setting_changed(
      "theme", [](const settings::AppSettings& s) { startup::apply_theme(s.theme); });
  (void)theme_hook;

  const auto switches = startup::logging_switches(args, current);
  logging::set_file_log_level(switches.file_log_level);
  logging::set_debug_logging(switches.debug_logging);
  // Debug mode starts and stops the pages' log lines at once, not only at the next launch.
  static int debug_hook = 0;
  if (debug_hook) settings::remove_change_hook(debug_hook);
  debug_hook =
      settings::on_setting_changed("debug_mode", [forced = args.debug](const settings::AppSettings& s) {
        logging::set_debug_logging(forced || s.debug_mode);
      });

  // Core initialisation: the one-time defaults first, then the managers and the other subsystems.
  settings::apply_one_time_defaults();
  AppContext app{args, registry, states, shell, false};
  for (const auto& [name, step] : hooks().setup) {
    if (Status s = step(app); !s) {
      // Only a manager that cannot be created ends start-up; everything else is logged.
      if (s.message().starts_with("Failed to initialize ")) fatal(s.message());
      log::error(kTarget, "Start-up step {} failed: {}; start-up goes on.", name, s.message());
    }
  }
  fill_menu_actions(states);
  if (data) {
    // The quick captures' scratch files never outlive a run.
    std::error_code ec;
    std::filesystem::remove_all(*data / "quick-captures", ec);
    // Without a thread the sweep waits for the next start.
    (void)try_start_tracked_thread("the quick captures' sweep",
                                   [folder = *data] { capture::sweep_stories(folder); });
  }
  bool after_update = false;
  if (auto marker = startup::show_after_update_marker(); marker && std::filesystem::exists(*marker)) {
    std::error_code ec;
    std::filesystem::remove(*marker, ec);
    after_update = true;
    startup::open_main_at_route("home", std::nullopt);
  }
  logging::start_log_pruning();
  current = settings::load_settings();
  if (shell) startup::create_recording_overlay(*shell);
  startup::set_autostart(current.autostart_enabled);
  startup::follow_autostart_setting();
  startup::overlay_enabled().store(current.overlay_style != settings::OverlayStyle::none);
  // Finding the compute devices takes a while the first time; done now, the page's first ask is quick.
  (void)try_start_tracked_thread("the compute devices' first look",
                                 [] { (void)shortcuts::get_available_accelerators(); });

  log::info(log::app_target<"brindlewave::login_launch">, "This launch: {}", startup::launch_kind_text(kind));
  if (!shell) {
    log::info(kTarget, "Pravik runs without windows until it is started again in a desktop session.");
  } else if (after_update) {
    // The update's first launch opened the main window at home already.
  } else if (startup::main_window_starts_hidden(args, current, kind)) {
    log::info(kTarget, "The main window stays hidden at start; the menu or a second launch shows it.");
  } else {
    startup::show_main_window();
  }
}

// A run without a display: the setup hook's steps on a plain GLib loop, ended by a signal or the
// menu's quit, then the same exit steps as a run with windows.
int run_windowless(const CliArgs& args, commands::CommandRegistry& registry,
                   commands::StateRegistry& states) {
  shell::mark_main_thread();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  static std::atomic<int> exit_code{0};
  quit_main_loop() = [loop](int code) {
    // The job keeps the loop alive even if it runs after this function returned.
    GMainLoop* held = g_main_loop_ref(loop);
    shell::post_to_main([held, code] {
      exit_code = code;
      g_main_loop_quit(held);
      g_main_loop_unref(held);
    });
  };
  QuitSignalWatch signals;
  struct Start {
    const CliArgs* args;
    commands::CommandRegistry* registry;
    commands::StateRegistry* states;
  } start{&args, &registry, &states};
  g_idle_add(
      [](gpointer data) -> gboolean {
        auto* s = static_cast<Start*>(data);
        run_setup_hook(*s->args, *s->registry, *s->states, nullptr);
        if (g_early_quit) {
          log::info(kTarget, "Asked to end by a signal during start-up; quitting.");
          quit_main_loop()(0);
        }
        return G_SOURCE_REMOVE;
      },
      &start);
  g_main_loop_run(loop);
  run_exit_steps();
  quit_main_loop() = nullptr;
  signals.stop();
  g_main_loop_unref(loop);
  return exit_code.load();
}

}  // namespace

void add_command_area(std::function<void(commands::CommandRegistry&)> area) {
  hooks().areas.push_back(std::move(area));
}
void add_setup_step(std::string name, std::function<Status(AppContext&)> step) {
  hooks().setup.emplace_back(std::move(name), std::move(step));
}
void add_exit_step(std::function<void()> step) {
  hooks().exit.push_back(std::move(step));
}
void set_second_instance_handler(SecondInstanceHandler handler) {
  std::lock_guard l(g_second_instance_mutex);
  hooks().second_instance = std::move(handler);
}

namespace {

// What holds before anything starts: the web engine's collector off the control signal, GLib's
// fatal errors logged, the log targets, the quit signals of a desktop run and the store's folder.
void prepare_process(bool headless) {
  // JavaScriptCore suspends the main thread for its collector with SIGUSR1 unless told otherwise, and
  // that is this program's control signal: with both on one signal the collector waits for ever and
  // the windows freeze. The collector moves to a real-time signal nothing here uses (an inherited
  // choice stands only when it names such a signal), set while no other thread reads the environment
  // and before the web engine starts.
  const startup::CollectorSignal collector =
      startup::choose_collector_signal(std::getenv("JSC_SIGNAL_FOR_GC"));
  ::setenv("JSC_SIGNAL_FOR_GC", std::to_string(collector.signal).c_str(), 1);
  g_launched_at = startup::take_launch_moment();
  // A missing JACK server must not be started behind the user's back. Set here, before the audio
  // layer's threads exist: a write on the thread that first opens PortAudio raced the environment
  // reads of the others (a getenv on the main thread crashed in the model list's start).
  ::setenv("JACK_NO_START_SERVER", "1", 0);
  g_log_set_handler("GLib", GLogLevelFlags(G_LOG_LEVEL_ERROR | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION),
                    on_glib_error, nullptr);
  // 1-3: the tensor library's residency switch, portable mode and the log targets.
  logging::apply_metal_residency_switch();
  if (!headless) {
    g_desktop_thread = std::this_thread::get_id();
    g_desktop_run = true;
    // An end signal that comes while the program starts, even before it knows whether it is the
    // first copy, is noted and acted on once the loop runs: the session may end a copy at any time,
    // and it ends with 0 like a quit from the menu. A headless run keeps the default, so that a
    // transcription in a script still ends at once.
    hold_quit_signals();
  }
  logging::prepare_process_logging(headless);
  if (!collector.refused.empty()) log::warn(kTarget, "{}", collector.refused);
  // The store places bare names in the data folder, which it learns from here.
  shell::store::set_data_folder([] { return app_data_dir(); });
}

// Every page command and the typed events.
std::shared_ptr<commands::CommandRegistry> make_command_registry() {
  auto registry = std::make_shared<commands::CommandRegistry>();
  commands::command_type_collector(*registry);
  if (Status s = commands::register_page_events(commands::typed_events(), registry->types()); !s)
    fatal(s.message());
  register_known_command_areas(*registry);
  return registry;
}

// A second launch's moment on this process's steady clock, kept only when it is plausible: not ahead
// of now and at most two seconds back (an older one comes from a launch that stalled on its way).
std::optional<std::chrono::steady_clock::time_point> second_launch_moment(std::optional<std::int64_t> ns) {
  if (!ns) return std::nullopt;
  using Clock = std::chrono::steady_clock;
  const Clock::time_point at{std::chrono::nanoseconds(*ns)};
  const auto now = Clock::now();
  if (at > now || now - at > std::chrono::seconds(2)) return std::nullopt;
  return at;
}

// The single instance comes first among the services that decide anything: a second launch hands
// over and ends before it opens a display. The exit code when this launch ends here.
std::optional<int> claim_single_instance(std::unique_ptr<shell::single_instance::Instance>& instance) {
  auto path = shell::single_instance::default_socket_path();
  if (!path) {
    log::warn(kTarget, "{}; this launch runs without the single-instance check.", path.message());
  } else {
    char cwd[4096];
    shell::single_instance::Handover self{shell::process::own_command_line(),
                                          getcwd(cwd, sizeof cwd) ? cwd : "", g_launched_at};
    auto acquired =
        shell::single_instance::Instance::acquire(*path, self, [](shell::single_instance::Handover h) {
          // On the listener thread: a dictation toggle goes to its coordinator from here at once, and
          // the handler takes what needs the windows to the main thread itself.
          const auto launched_at = second_launch_moment(h.launched_at_ns);
          SecondInstanceHandler handler;
          {
            std::lock_guard l(g_second_instance_mutex);
            handler = hooks().second_instance;
          }
          if (handler)
            handler(std::move(h.argv), std::move(h.cwd), launched_at);
          else
            shell::post_to_main([] { startup::show_main_window(); });
        });
    if (!acquired) {
      log::warn(kTarget, "{}; this launch runs without the single-instance check.", acquired.message());
    } else if ((*acquired)->role() == shell::single_instance::Instance::Role::handed_over) {
      log::info(kTarget, "Pravik is running already; the command line was handed to it.");
      return 0;
    } else if ((*acquired)->role() == shell::single_instance::Instance::Role::unreachable) {
      // The running copy holds the instance: a second full copy would fight it over the same files.
      std::fputs("Pravik is running already but did not answer; this launch ends without starting.\n",
                 stderr);
      return 1;
    } else {
      instance = std::move(*acquired);
    }
  }
  return std::nullopt;
}

// A headless run: the set-up hook's first steps, the headless loop, and the stores at exit.
int run_headless(const CliArgs& args, const RunOptions& options) {
  // The setup hook's first steps hold for a headless run too.
  (void)startup::read_launch_kind();
  settings::rescue_damaged_stores();
  int status = run_headless_loop(args, options);
  if (Status s = shell::store::flush_all(); !s)
    log::error(kTarget, "Some settings could not be written at exit: {}", s.message());
  return status;
}

// Why the windows cannot open before they are tried: a memory or task limit leaves the web engine
// too little room, and it would abort the whole process as it starts. Empty when nothing stands in
// the way.
std::string web_engine_room_problem() {
  const char* const without = "; it runs without them (shortcuts, second launches and dictation still work).";
  if (auto limit = web_engine_memory_problem()) return *limit + without;
  if (auto tasks = web_engine_task_problem()) return *tasks + without;
  return {};
}

// The desktop run once the windows are open: events and log lines go to the pages, the set-up hook
// runs when the loop is ready, and what the loop leaves is put away in order.
int run_with_windows(const CliArgs& args, commands::CommandRegistry& registry,
                     commands::StateRegistry& states, std::shared_ptr<shell::Shell> shell,
                     commands::TaskPool& pool, std::unique_ptr<shell::single_instance::Instance>& instance) {
  quit_main_loop() = [s = shell.get()](int code) { s->quit(code); };
  commands::set_event_sink(startup::bridge_events(shell->bridge()));
  logging::set_page_forwarder(shell::page_log::forwarder(shell->bridge(), [](const log::Record& r) {
    return commands::event_payload(commands::PageLogRecord::of(r));
  }));
  shell->set_window_event_callback(startup::on_window_event);
  shell->set_run_event_callback([&](const shell::RunEvent& e) {
    if (e.kind == shell::RunEventKind::ready) {
      run_setup_hook(args, registry, states, shell.get());
      // A quit asked before the loop ran is acted on here, inside the loop: asked earlier, it would
      // have nothing to end.
      if (g_early_quit) {
        log::info(kTarget, "Asked to end by a signal during start-up; quitting now that start-up is done.");
        shell->quit(0);
      }
    } else if (e.kind == shell::RunEventKind::reopen) {
      log::info(kTarget, "The desktop asked Pravik to reopen (windows showing: {})", e.has_visible_windows);
      if (!e.has_visible_windows) startup::reapply_tray_icon();
      startup::show_main_window();
    } else if (e.kind == shell::RunEventKind::exit) {
      run_exit_steps();
    }
  });

  // A request to end from outside (the session ending, Ctrl+C) quits in the same order as the page's
  // exit: the exit steps run and every store reaches the disk before the process ends.
  QuitSignalWatch signals;

  const int code = shell->run();
  quit_main_loop() = nullptr;
  signals.stop();
  logging::set_page_forwarder(nullptr);
  commands::set_event_sink(nullptr);
  pool.join();
  shell.reset();
  instance.reset();
  if (shell::process::restart_requested()) {
    if (Status s = shell::process::exec_self(); !s) log::error(kTarget, "{}", s.message());
  }
  return code;
}

}  // namespace

int run(CliArgs args, RunOptions options) {
  const bool headless = args.is_headless();
  prepare_process(headless);
  // 4: every page command and the typed events.
  auto registry = make_command_registry();
  std::unique_ptr<shell::single_instance::Instance> instance;
  if (!headless) {
    if (auto ended = claim_single_instance(instance)) return *ended;
  }

  // 8: the command line as managed state.
  auto states = std::make_shared<commands::StateRegistry>();
  states->manage(std::make_shared<CliArgs>(args));

  // 12: the compiled configuration.
  std::optional<config::Context> built = build_context_on_deep_stack();
  if (!built) {
    if (!headless) fatal(kNoThread);
    std::fprintf(stderr, "error: %s\n", kNoThread);
    return 1;
  }
  config::Context context = std::move(*built);

  auto services = std::make_shared<shell::ServiceRegistry>();
  auto data_dir = app_data_dir();
  shell::ServiceEnv env{data_dir ? *data_dir : std::filesystem::path(),
                        pravik::resource_dir().value_or(std::filesystem::path()),
                        [] { return shell::Shell::current(); }};
  if (auto log_dir = logging::app_log_dir()) env.log_dir = *log_dir;
  startup::add_service_scopes(env);
  register_services(*services, env, context);

  if (headless) return run_headless(args, options);

  // 13: the application: the display opens here, unless the web engine would not have room.
  std::string no_windows = web_engine_room_problem();
  Result<std::shared_ptr<shell::Shell>> created = make_error("");
  // The pages' commands run on a pool of their own, made only when there will be pages.
  std::optional<commands::TaskPool> pool;
  std::shared_ptr<commands::Dispatcher> dispatcher;
  if (no_windows.empty()) {
    pool.emplace(std::max(2u, std::min(8u, std::thread::hardware_concurrency())));
    dispatcher = std::make_shared<commands::Dispatcher>(*registry, *states, config::app_command_allowed,
                                                        pool->runner());
    created = shell::Shell::create(startup::shell_config(context), startup::dispatcher_calls(dispatcher),
                                   services, web_data_folders());
    if (!created)
      no_windows = "Pravik could not open its windows (" + created.message() +
                   "); it runs without them until it is started in a desktop session (X11 or Wayland).";
  }
  if (!created) {
    // Without a display the program still serves its shortcuts, second launches and dictations; the
    // windows come with the next launch in a desktop session.
    const std::string& message = no_windows;
    log::error(kTarget, "{}", message);
    std::fprintf(stderr, "%s\n", message.c_str());
    const int code = run_windowless(args, *registry, *states);
    if (pool) pool->join();
    instance.reset();
    return code;
  }
  return run_with_windows(args, *registry, *states, created.value(), *pool, instance);
}

}  // namespace pravik
