// The process's feedback service, made once at start-up.
#include "app/feedback/start.h"

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "app/commands/page_events.h"
#include "app/config/app_config.h"
#include "app/config/app_dirs.h"
#include "app/feedback/service.h"
#include "app/logging/log_keep.h"
#include "base/placed_file.h"

namespace pravik::feedback {

std::string service_setting(const std::optional<std::filesystem::path>& data_dir, const std::string& key,
                            const std::string& fallback) {
  if (!data_dir) return fallback;
  // A few addresses; anything but a small regular file is no settings file.
  auto text = read_placed_file(*data_dir / "service-settings.json", 64u << 10);
  if (!text) return fallback;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_string()) return fallback;
  return j[key].get<std::string>();
}

void resume_feedback_outbox() {
  auto dir = app_data_dir();
  FeedbackEnv env;
  if (dir) env.data_dir = *dir;
  std::string base = service_setting(env.data_dir, "feedback_server", kDefaultFeedbackServer);
  while (!base.empty() && base.back() == '/') base.pop_back();
  env.server_base = base;
  if (auto logs = logging::app_log_dir()) env.sources.log_dir = *logs;
  env.sources.app_version = config::generate_context().config.version_text;
  env.sources.os_version = os_version_text();
  if (const char* home = std::getenv("HOME"))
    env.sources.home = home;
  else if (const char* profile = std::getenv("USERPROFILE"))
    env.sources.home = profile;
  env.machine_id = [data = env.data_dir]() -> std::optional<std::string> {
    if (!data) return std::nullopt;
    return install_machine_id(*data);
  };
  env.emit_progress = [](const FeedbackProgress& progress) {
    (void)commands::emit_to<commands::ev::FeedbackProgress>("main", progress);
  };
  auto service = std::make_shared<FeedbackService>(std::move(env));
  install_feedback(service);
  service->start_sender();
  // The sender runs for the life of the process: one reference is never let go, and a quit stops
  // the sender and waits for it within the exit's deadline.
  static auto* keep = new std::shared_ptr<FeedbackService>(service);
  (void)keep;
}

}  // namespace pravik::feedback
