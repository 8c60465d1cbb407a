// A private home for a run of the real application: every per-user folder pointed into a test's
// temporary folder, the application data folder made with the first-run set-up marked as ended,
// and its settings file written.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "support/temp_dir.h"

namespace pravik::testing {

// Points the home folder and every per-user folder of the desktop's folder rules into `home`;
// answers the application data folder (made).
inline std::filesystem::path point_user_folders(const TempDir& home) {
  const std::string h = home.str();
  ::setenv("HOME", h.c_str(), 1);
  ::setenv("XDG_DATA_HOME", (h + "/data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (h + "/config").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (h + "/cache").c_str(), 1);
  ::setenv("XDG_STATE_HOME", (h + "/state").c_str(), 1);
  ::mkdir((h + "/run").c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", (h + "/run").c_str(), 1);
  const std::filesystem::path data = std::filesystem::path(h) / "data" / "com.pravik.desktop";
  std::filesystem::create_directories(data);
  return data;
}

// The user folders as above, the source tree's resources and no model store of the user's; answers
// the application data folder, with the first-run set-up marked as ended.
inline std::filesystem::path private_home(const TempDir& home) {
  const std::filesystem::path data = point_user_folders(home);
  ::unsetenv("HF_HOME");
  ::setenv("PRAVIK_RESOURCE_DIR", PRAVIK_SOURCE_DIR "/resources", 1);
  // The views show once the first-run set-up has ended.
  std::ofstream(data / "setup-state") << "ended";
  return data;
}

// Writes the application's settings file in the data folder with `settings` as its settings.
inline void write_settings(const std::filesystem::path& data, const nlohmann::json& settings) {
  std::ofstream(data / "settings_store.json") << nlohmann::json({{"settings", settings}}).dump();
}

}  // namespace pravik::testing
