// The update flow around the signed update service: the process-wide update status, the loop that
// looks for a new version in the background (45 s after launch, then at five-minute wake-ups once a
// check is due), the download into memory, the optional picture of the release notes, the install
// on the user's request and the restart into the new version. Nothing of the status is kept on disk.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "app/updates/update_state.h"
#include "base/result.h"
#include "base/tracked_threads.h"
#include "shell/services/updater/updater.h"

namespace pravik::updates {

struct UpdateEnvironment {
  shell::updater::Settings service;
  std::function<bool()> checks_enabled;  // the setting, read afresh
  std::function<bool()> locked;          // VAKRO_DISABLE_UPDATER
  std::function<bool()> portable;
  std::function<std::optional<std::string>()> busy_reason;
  std::function<std::optional<std::filesystem::path>()> data_dir;
  std::function<std::filesystem::path()> program_dir;
  std::function<void(const UpdateState& state)> emit_state;  // "update-state" to "main"
  std::function<void()> refresh_tray;
  // Restarts into the program at this path; does not return when it works.
  std::function<void(const std::filesystem::path& program)> restart;
  bool picture_allow_loopback_http = false;
  std::chrono::milliseconds first_wait{45'000};
  std::chrono::milliseconds wake_every{300'000};
  std::chrono::milliseconds busy_poll{500};
  std::chrono::milliseconds check_timeout{30'000};
  std::chrono::milliseconds download_timeout{1'200'000};
};

// The picture file name of a version: its ASCII letters, digits, hyphens and dots, a dot, the extension.
std::string picture_file_name(std::string_view version, std::string_view extension);
// "png", "jpg" or "webp" for a picture address, from the extension of its path; nothing otherwise.
std::optional<std::string> picture_extension(const std::string& url);

// Why a build with these update settings cannot update itself (no usable key, no feed), as one
// sentence for the user; none when it can.
std::optional<std::string> unavailable_reason(const shell::updater::Settings& service);

class Updater {
 public:
  explicit Updater(UpdateEnvironment env);
  ~Updater();

  // One check; an error text when it failed.
  Status check_for_update();
  // The UpdateState record the pages see.
  nlohmann::json update_state();
  UpdateState update_record();
  // Installs the ready update and restarts; otherwise one of the words "recording", "exporting",
  // "dictating", "installing", "gone" or "failed".
  Status update_install();
  std::optional<std::string> ready_version();

  // The loop on a thread of its own, until stop() or the updater is destroyed.
  void spawn_update_checks();
  // Ends the loop at its next wake-up and any wait for the restart; a running check finishes.
  void stop();

  // For the loop's schedule: whether a check is due at `now` after the last one.
  static bool check_due(std::optional<std::chrono::system_clock::time_point> last, bool last_ok,
                        std::chrono::system_clock::time_point now);

 private:
  struct Ready {
    shell::updater::Update handle;
    std::string version;
    std::string notes;
    std::optional<std::string> picture;
    std::shared_ptr<const std::string> bytes;
  };
  void publish_update_state();
  Status fail_install(const std::string& reason);
  std::optional<std::string> fetch_picture(const shell::updater::Update& update);
  bool wait_for(std::chrono::milliseconds d);  // false when stopping

  UpdateEnvironment env_;
  std::mutex mutex_;
  std::optional<Ready> ready_;
  std::optional<std::chrono::system_clock::time_point> last_check_;
  bool last_check_ok_ = false;
  bool installing_ = false;
  std::mutex check_mutex_;  // one check at a time
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  TrackedLoop loop_;
};

void install_updater(std::shared_ptr<Updater> updater);
std::shared_ptr<Updater> current_updater();

// The marker that tells the next start to open the main window.
inline constexpr const char* kShowAfterUpdateMarker = ".pravik-show-after-update";

}  // namespace pravik::updates
