// The chooser's application icons; see app_icons.h.
#include "app/recording/app_icons.h"

#include <mutex>

#include "app/clipboard/payload.h"

namespace pravik::recording {
namespace {
std::mutex g_mutex;
IconMaker g_maker;
}  // namespace

std::map<std::string, std::filesystem::path> collect_app_icons(
    const std::vector<std::string>& bundles, const std::optional<std::filesystem::path>& data_dir,
    const IconMaker& make_icon) {
  std::map<std::string, std::filesystem::path> out;
  if (!data_dir) return out;
  const auto folder = *data_dir / "app-icons";
  for (const auto& id : bundles) {
    if (id.empty() || out.count(id)) continue;
    auto file = folder / (clipboard::safe_file_name(id) + ".png");
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) {
      std::filesystem::create_directories(folder, ec);
      if (ec) return out;
      if (!make_icon || !make_icon(id, file)) continue;
    }
    out[id] = file;
  }
  return out;
}

void set_icon_maker(IconMaker maker) {
  std::lock_guard lock(g_mutex);
  g_maker = std::move(maker);
}

IconMaker icon_maker() {
  std::lock_guard lock(g_mutex);
  return g_maker;
}

}  // namespace pravik::recording
