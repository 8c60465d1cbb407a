// The download progress table and the borrowed-minutes flag.
#include "app/cloud/borrow.h"

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app/cloud/env.h"

namespace pravik::cloud {
namespace {

constexpr const char* kMarker = "borrowed-minutes";

std::mutex g_table_mutex;
std::map<std::string, uint8_t> g_progress;
std::atomic<bool> g_borrowed{false};

}  // namespace

const char* meanwhile_name(Meanwhile m) {
  switch (m) {
    case Meanwhile::nothing:
      return "nothing";
    case Meanwhile::minutes:
      return "minutes";
    case Meanwhile::waiting:
      return "waiting";
  }
  return "nothing";
}

std::optional<std::pair<std::string, uint8_t>> meanwhile_now() {
  auto env = cloud_env();
  if (!env->available_models) return std::nullopt;
  auto models = env->available_models();
  if (!models) return std::nullopt;
  std::optional<std::string> id =
      env->setup_model_downloading ? env->setup_model_downloading() : std::nullopt;
  if (!id) {
    for (const auto& m : *models)
      if (m.is_downloading) {
        id = m.id;
        break;
      }
  }
  if (!id) return std::nullopt;
  uint8_t percent = 0;
  {
    std::lock_guard l(g_table_mutex);
    if (auto it = g_progress.find(*id); it != g_progress.end()) percent = it->second;
  }
  std::string name = *id;
  if (env->model_info)
    if (auto info = env->model_info(*id)) name = info->name;
  return std::make_pair(name, percent);
}

void on_download_progress(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  if (!j.is_object() || !j.contains("model_id") || !j["model_id"].is_string() || !j.contains("percentage") ||
      !j["percentage"].is_number())
    return;
  const std::string id = j["model_id"].get<std::string>();
  const double p = j["percentage"].get<double>();
  const uint8_t percent = std::isnan(p) ? 0 : static_cast<uint8_t>(std::floor(std::clamp(p, 0.0, 100.0)));
  bool is_new = false;
  {
    std::lock_guard l(g_table_mutex);
    auto [it, inserted] = g_progress.insert_or_assign(id, percent);
    (void)it;
    is_new = inserted;
  }
  if (is_new) emit_cloud_changed();
}

void on_download_end(const std::string& payload) {
  auto j = nlohmann::json::parse(payload, nullptr, false);
  std::optional<std::string> id;
  if (j.is_string())
    id = j.get<std::string>();
  else if (j.is_object() && j.contains("model_id") && j["model_id"].is_string())
    id = j["model_id"].get<std::string>();
  if (id) {
    std::lock_guard l(g_table_mutex);
    g_progress.erase(*id);
  }
  emit_cloud_changed();
}

void check_borrowed_marker() {
  auto dir = data_folder();
  if (!dir) return;
  std::error_code ec;
  if (std::filesystem::exists(*dir / kMarker, ec)) g_borrowed = true;
}

bool minutes_borrowed() {
  return g_borrowed.load();
}

void clear_minutes_borrowed() {
  if (!g_borrowed.exchange(false)) return;
  auto dir = data_folder();
  if (!dir) return;
  const auto path = *dir / kMarker;
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return;
  if (!std::filesystem::remove(path, ec) && ec)
    log::warn(kBorrow, "Could not remove {}: {}", path.string(), ec.message());
}

void reset_borrow_for_tests() {
  std::lock_guard l(g_table_mutex);
  g_progress.clear();
  g_borrowed = false;
}

}  // namespace pravik::cloud
