// The signed self-update service: it reads the update feed, downloads the package into memory,
// checks its minisign signature with the configured key before anything is kept, and puts a
// verified package in place of the program folder. The feed and the key come from the compiled
// configuration; a feed override may replace the address, never the key.
//
// The package on Linux is a .tar.gz of the program folder (the folder holding the "pravik"
// executable, its "resources" and whatever else ships beside it), its entries relative to that
// folder. It is unpacked beside the running folder and swapped in with one rename, so a failed
// install leaves the running version as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/address_check.h"
#include "shell/core/services.h"
#include "shell/services/updater/feed.h"

namespace pravik::shell::updater {

struct Settings {
  std::vector<std::string> endpoints;  // may hold {{target}}, {{arch}} and {{current_version}}
  std::string pubkey;
  std::string current_version;
  // Plain http is refused except to the loopback interface, where no one can change it on the way
  // (the package is signed either way).
  bool allow_loopback_http = true;
  std::size_t max_package_bytes = std::size_t(1) << 30;
};

inline constexpr const char* kUnavailable = "The pages do not drive updates; Pravik checks for them itself";
inline constexpr const char* kPlatform = "linux-x86_64";

// A newer version found in the feed: what a later download and install need.
struct Update {
  FeedEntry entry;
  std::string endpoint;  // the feed address it came from
};

// Asks the feeds in order; nothing when the newest version is not newer than the running one.
Result<std::optional<Update>> check(const Settings& settings, std::chrono::milliseconds timeout,
                                    const std::optional<std::string>& endpoint_override = std::nullopt);

struct Verified {
  std::shared_ptr<const std::string> bytes;
  std::string notes;  // the release notes when the signature vouches for them, else empty
};

// Downloads the package and checks its signature and the version it vouches for.
Result<Verified> download(const Settings& settings, const Update& update, std::chrono::milliseconds timeout);

// Checks a package already in memory against the key (the part of download() after the transfer).
Result<Verified> verify_package(const Settings& settings, const Update& update, std::string bytes);

// Unpacks the package beside program_dir and swaps it in. The old folder stays beside it under a
// ".pravik-update-" name until remove_leftovers() at the next start, since the running copy may
// still read its resources. Returns the new executable.
Result<std::filesystem::path> install(std::string_view package, const std::filesystem::path& program_dir);

// Removes the folders earlier installs left beside program_dir.
void remove_leftovers(const std::filesystem::path& program_dir);

// The page's "check for updates": the application runs one check and answers what the window
// shows (its update state) or the check's error text. Called on a thread of the service's own.
using PageCheck = std::function<Result<nlohmann::json>()>;
void set_page_check(PageCheck check);

// "plugin:updater|check" runs the page check; "|download", "|download_and_install" and "|install"
// are refused: the application downloads and installs through its own commands.
void register_service(ServiceRegistry& services, const ServiceEnv& env, Settings settings);

// The settings the service was registered with (the compiled feed and key).
Settings configured_settings();

}  // namespace pravik::shell::updater
