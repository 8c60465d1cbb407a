// The process's usage store, made once at start-up. The analytics endpoint and its project key are
// read from "service-settings.json" in the app data folder; without a key nothing is sent.
#include "app/usage/start.h"

#include <fstream>
#include <nlohmann/json.hpp>

#include "app/config/app_config.h"
#include "app/config/app_dirs.h"
#include "app/settings/settings.h"
#include "app/usage/usage.h"
#include "base/placed_file.h"

namespace pravik::usage {

namespace {

std::string setting(const std::optional<std::filesystem::path>& dir, const char* key,
                    const std::string& fallback) {
  if (!dir) return fallback;
  // A few addresses; anything but a small regular file is no settings file.
  auto text = read_placed_file(*dir / "service-settings.json", 64u << 10);
  if (!text) return fallback;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains(key) || !j[key].is_string()) return fallback;
  return j[key].get<std::string>();
}

}  // namespace

void start_usage() {
  UsageEnv env;
  if (auto dir = app_data_dir()) env.folder = *dir;
  std::string endpoint = setting(env.folder, "analytics_endpoint", kDefaultAnalyticsEndpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  env.endpoint = endpoint;
  env.key = setting(env.folder, "analytics_key", "");
  env.app_version = config::generate_context().config.version_text;
  env.facts = [version = env.app_version] {
    return system_facts(version, settings::load_settings().app_language);
  };
  auto service = UsageService::start(std::move(env));
  if (!service) return;
  install_usage(service);
  service->start_thread();
}

}  // namespace pravik::usage
