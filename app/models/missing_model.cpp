// The missing-model flow behind the pill's notice.
#include "app/models/missing_model.h"

#include <thread>

#include "base/log.h"
#include "base/tracked_threads.h"

namespace pravik::models {
namespace {
constexpr std::string_view kTarget = log::app_target<"brindlewave::missing_model">;
}

std::optional<models::ModelInfo> find_missing_model(const models::ModelManager* manager) {
  if (!manager) return std::nullopt;
  const std::string selected = manager->load_settings().selected_model;
  if (selected.empty()) return std::nullopt;
  auto info = manager->get_model_info(selected);
  if (!info) return std::nullopt;
  if (models::as_hf(info->source) && !info->is_downloaded && !info->is_downloading && !info->is_custom)
    return info;
  return std::nullopt;
}

void open_speech_models(const PillUi& ui) {
  if (ui.hide_recording_overlay) ui.hide_recording_overlay();
  if (ui.open_main_at_route) ui.open_main_at_route("settings", "dictation");
}

std::shared_future<void> download_missing_model_from_pill(
    const std::shared_ptr<models::ModelManager>& manager, const PillUi& ui) {
  if (ui.hide_recording_overlay) ui.hide_recording_overlay();
  std::shared_future<void> started;
  auto missing = find_missing_model(manager.get());
  if (!missing) {
    log::info(kTarget, "Asked to download the missing speech model again, but none is missing");
  } else if (manager) {
    log::info(kTarget, "Downloading the missing speech model {} again", missing->id);
    auto done = std::make_shared<std::promise<void>>();
    started = done->get_future().share();
    if (!try_detach_thread("the model's download", [manager, id = missing->id, done] {
          auto st = manager->download_model(id);
          // A second request while the first still runs is refused; the first reports its own end.
          if (!st && !models::is_already_downloading_error(st.error())) {
            log::error(kTarget, "Model download failed for {}: {}", id, st.message());
            manager->announce_download_end(id, models::DownloadEnd::failed, st.message());
          }
          done->set_value();
        }))
      done->set_value();
  }
  if (ui.open_main_at_route) ui.open_main_at_route("settings", "dictation");
  return started;
}

}  // namespace pravik::models
