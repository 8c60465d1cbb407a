// The tray's request, icon cache and paced apply (see tray.h). The lock is held only to read or
// swap fields and for the pacing decision, never across a build, a file read or a platform call.
#include "app/tray/tray.h"

#include <png.h>

#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::tray {
namespace {

constexpr std::string_view kTarget = log::app_target<"tray">;
constexpr std::string_view kPaceTarget = log::app_target<"brindlewave::tray_pace">;

std::mutex g_current_mutex;
// Never destroyed: a late apply may still be on its way when the process ends.
std::shared_ptr<Tray>& g_current = *new std::shared_ptr<Tray>;

std::string file_key(const std::string& key) {
  constexpr std::string_view kDot = "#update";
  return key.ends_with(kDot) ? key.substr(0, key.size() - kDot.size()) : key;
}

}  // namespace

Tray::Tray(TrayHooks hooks, std::shared_ptr<TrayOutput> output)
    : hooks_(std::move(hooks)), output_(std::move(output)) {}

TrayStatus Tray::status() {
  std::lock_guard lock(mutex_);
  return status_;
}

void Tray::refresh() {
  request(std::nullopt);
}

void Tray::set_state(TrayStatus status) {
  request(status);
}

void Tray::ensure_icon(const std::string& key) {
  {
    std::lock_guard lock(mutex_);
    if (icon_cache_.contains(key)) return;
  }
  auto png =
      hooks_.load_png ? hooks_.load_png(file_key(key)) : Result<updates::RgbaImage>(make_error("no loader"));
  if (!png) {
    log::error(kTarget, "Failed to load tray icon '{}': {}", key, png.message());
    return;
  }
  auto image = std::make_shared<const updates::RgbaImage>(updates::draw_update_dot(key, *png));
  std::lock_guard lock(mutex_);
  icon_cache_[key] = std::move(image);
}

void Tray::request(std::optional<TrayStatus> new_status) {
  std::uint64_t n;
  TrayStatus status;
  {
    std::lock_guard lock(mutex_);
    if (new_status) status_ = *new_status;
    n = ++request_counter_;
    status = status_;
  }
  if (!output_ || !hooks_.build_snapshot) return;
  TraySnapshot snapshot = hooks_.build_snapshot(status);
  snapshot.busy = status != TrayStatus::idle;
  ensure_icon(snapshot.icon);
  bool was_pending;
  {
    std::lock_guard lock(mutex_);
    if (n < desired_generation_) {
      log::trace(kTarget, "tray sync: request {} superseded by {}", n, desired_generation_);
      return;
    }
    desired_ = std::move(snapshot);
    desired_generation_ = n;
    was_pending = apply_pending_;
    apply_pending_ = true;
  }
  if (was_pending) {
    log::trace(kTarget, "tray sync: apply already pending");
    return;
  }
  Status queued = hooks_.post_to_main ? hooks_.post_to_main([this] { apply(); })
                                      : Status(make_error("there is no main thread"));
  if (!queued) {
    log::error(kTarget, "Failed to dispatch tray update to the main thread: {}", queued.message());
    std::lock_guard lock(mutex_);
    apply_pending_ = false;
  }
}

void Tray::apply() {
  if (!output_) return;
  const auto start = std::chrono::steady_clock::now();
  TraySnapshot want;
  bool icon_changed, menu_changed;
  std::shared_ptr<const updates::RgbaImage> image;
  {
    std::lock_guard lock(mutex_);
    apply_pending_ = false;
    if (!desired_) return;
    want = *desired_;
    icon_changed = !applied_icon_ || *applied_icon_ != want.icon;
    menu_changed = !applied_ || !applied_->same_menu(want);
    if (!icon_changed && !menu_changed) {
      log::trace(kTarget, "tray apply: nothing changed");
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    if (last_apply_ && now < *last_apply_ + hooks_.pace) {
      if (late_apply_scheduled_) {
        log::trace(kPaceTarget, "tray pace: too soon, a late apply is on its way");
        return;
      }
      late_apply_scheduled_ = true;
      const auto deadline = *last_apply_ + hooks_.pace;
      log::debug(kPaceTarget, "tray pace: too soon after the last change, applying in {}ms",
                 std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count());
      if (!try_detach_thread("the tray's late change", [this, deadline] {
            pthread_setname_np(pthread_self(), "tray-pace");
            std::this_thread::sleep_until(deadline);
            Status queued = hooks_.post_to_main([this] { apply(); });
            if (!queued)
              log::error(kPaceTarget, "tray pace: the late apply could not run: {}", queued.message());
          }))
        late_apply_scheduled_ = false;
      return;
    }
    late_apply_scheduled_ = false;
    if (auto it = icon_cache_.find(want.icon); it != icon_cache_.end()) image = it->second;
  }
  bool icon_applied = false, menu_applied = false;
  if (icon_changed) {
    if (!image) {
      log::error(kTarget, "Tray icon '{}' is not loaded", want.icon);
    } else if (Status s = output_->set_icon(want.icon, *image); !s) {
      log::error(kTarget, "Failed to update tray icon '{}': {}", want.icon, s.message());
    } else {
      icon_applied = true;
    }
  }
  if (menu_changed) {
    const BuiltMenu menu = build_tray_menu(want);
    if (Status s = output_->set_menu(menu.entries); !s) {
      log::error(kTarget, "Failed to set tray menu: {}", s.message());
    } else {
      menu_applied = true;
      if (Status t = output_->set_tooltip(tray_tooltip(menu, output_->item_text("secure_input_warning"))); !t)
        log::error(kTarget, "Failed to set tray tooltip: {}", t.message());
    }
  }
  {
    std::lock_guard lock(mutex_);
    if (icon_applied) applied_icon_ = want.icon;
    if (menu_applied) applied_ = want;
    last_apply_ = std::chrono::steady_clock::now();
  }
  log::debug(kTarget, "tray apply: icon={} menu={} busy={} took={}us", icon_changed ? want.icon : "unchanged",
             menu_changed ? "rebuilt" : "unchanged", want.busy,
             std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
                 .count());
}

void install_tray(std::shared_ptr<Tray> tray) {
  std::lock_guard lock(g_current_mutex);
  g_current = std::move(tray);
}

std::shared_ptr<Tray> current_tray() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

void refresh_tray() {
  if (auto t = current_tray()) t->refresh();
}

void set_tray_state(TrayStatus status) {
  if (auto t = current_tray()) t->set_state(status);
}

std::optional<TrayStatus> tray_status() {
  auto t = current_tray();
  if (!t) return std::nullopt;
  return t->status();
}

Result<updates::RgbaImage> read_png(const std::string& path) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str()))
    return make_error(img.message[0] ? std::string(img.message) : "cannot read " + path);
  img.format = PNG_FORMAT_RGBA;
  updates::RgbaImage out;
  out.width = img.width;
  out.height = img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string why = img.message;
    png_image_free(&img);
    return make_error(why);
  }
  return out;
}

}  // namespace pravik::tray
