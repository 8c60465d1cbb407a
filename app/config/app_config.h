// The application configuration compiled into the program and handed to the shell once at start-up:
// identity, updater settings, the page assets, the default window icon and the access lists.
// Nothing here is read from disk at run time.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "app/config/access_lists.h"
#include "app/config/assets.h"

namespace pravik::config {

struct Version {
  int major = 0, minor = 0, patch = 0;
};

struct AppConfig {
  std::string product_name;
  std::string main_binary_name;
  std::string version_text;
  std::string identifier;
  std::string dev_url;  // development page server (development builds only)
  std::string frontend_dist;
  std::vector<std::string> icons;
  std::string licence;
  std::vector<std::string> external_bin;
  std::vector<std::string> updater_endpoints;
  std::string updater_pubkey;
};

struct PackageInfo {
  std::string name;
  Version version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

struct Context {
  AppConfig config;
  const AssetTable* assets = nullptr;
  // 32 x 32 RGBA, rows top to bottom.
  const std::array<std::uint8_t, 32 * 32 * 4>* default_window_icon = nullptr;
  PackageInfo package;
  const ServiceAccessLists* service_access = nullptr;
};

// Parses "major.minor.patch" strictly (no pre-release, no build metadata).
bool parse_version(const std::string& text, Version& out);

// Builds the context; a malformed built-in value is a build fault and ends the process.
Context generate_context();

// The default window icon, drawn once.
const std::array<std::uint8_t, 32 * 32 * 4>& default_window_icon();

}  // namespace pravik::config
