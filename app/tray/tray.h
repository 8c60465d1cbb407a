// The tray's state and its one apply step. Any thread asks for the tray to show the current state
// (refresh, or set_state with a new dictation status); the request builds the complete desired
// state on the calling thread and stores it, and at most one apply waits on the main thread. The
// apply touches only what changed and keeps 400 ms between two applies, folding anything sooner
// into one late apply from a short-lived "tray-pace" thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app/tray/tray_menu.h"
#include "app/updates/dot.h"
#include "base/result.h"

namespace pravik::tray {

// What the apply step drives: the shell's tray icon, or a stand-in in tests.
class TrayOutput {
 public:
  virtual ~TrayOutput() = default;
  virtual Status set_icon(const std::string& key, const updates::RgbaImage& image) = 0;
  virtual Status set_menu(const std::vector<shell::tray::MenuEntry>& entries) = 0;
  virtual Status set_tooltip(const std::string& text) = 0;
  virtual std::optional<std::string> item_text(const std::string& id) const = 0;
  virtual Status set_visible(bool visible) = 0;
};

struct TrayHooks {
  // The desired state for a status, minus the icon key's update dot decision (built by the tray).
  std::function<TraySnapshot(TrayStatus)> build_snapshot;
  // Reads and decodes the PNG of a key (without "#update").
  std::function<Result<updates::RgbaImage>(const std::string& file_key)> load_png;
  // Queues a job on the main thread; an error text when it cannot.
  std::function<Status(std::function<void()>)> post_to_main;
  std::chrono::milliseconds pace{400};
};

class Tray {
 public:
  Tray(TrayHooks hooks, std::shared_ptr<TrayOutput> output);

  void refresh();
  void set_state(TrayStatus status);
  void apply();  // main thread only
  TrayStatus status();

 private:
  void request(std::optional<TrayStatus> status);
  void ensure_icon(const std::string& key);

  TrayHooks hooks_;
  std::shared_ptr<TrayOutput> output_;
  std::mutex mutex_;
  std::optional<TraySnapshot> desired_;
  std::optional<TraySnapshot> applied_;
  std::optional<std::string> applied_icon_;
  std::optional<std::chrono::steady_clock::time_point> last_apply_;
  bool late_apply_scheduled_ = false;
  std::map<std::string, std::shared_ptr<const updates::RgbaImage>> icon_cache_;
  std::uint64_t request_counter_ = 0;
  std::uint64_t desired_generation_ = 0;
  bool apply_pending_ = false;
  TrayStatus status_ = TrayStatus::idle;
};

// The process's one tray, once core initialisation has made it. Without it every call returns at once.
void install_tray(std::shared_ptr<Tray> tray);
std::shared_ptr<Tray> current_tray();
void refresh_tray();
void set_tray_state(TrayStatus status);
// The status for the update flow's busy test; idle when there is no tray yet.
std::optional<TrayStatus> tray_status();

// A PNG file read into RGBA.
Result<updates::RgbaImage> read_png(const std::string& path);

}  // namespace pravik::tray
