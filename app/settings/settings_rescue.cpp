// The store rescue pass and the kept copies of the JSON store files. It runs on the main thread at
// launch, before anything reads these stores; the settings keeper refreshes the settings copy later.
#include "app/settings/settings_rescue.h"

#include <sys/stat.h>

#include <cctype>
#include <fstream>
#include <mutex>
#include <sstream>

#include "app/config/app_dirs.h"
#include "app/settings/file_moves.h"
#include "base/json_depth.h"
#include "base/log.h"
#include "base/text_file.h"

namespace pravik::settings {
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::settings_rescue">;

std::mutex g_notice_mutex;
std::optional<Rescue> g_notice;

// Older settings files kept provider keys in clear; a damaged one set aside may still hold some.
bool may_hold_clear_keys(const fs::path& path) {
  const std::string text = read_text_file(path).value_or("");
  const std::string member = "\"post_process_api_keys\"";
  for (size_t at = text.find(member); at != std::string::npos; at = text.find(member, at + 1)) {
    size_t i = at + member.size();
    auto skip = [&] {
      while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    };
    skip();
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    skip();
    if (i >= text.size() || text[i] != '{') continue;
    ++i;
    skip();
    if (i < text.size() && text[i] != '}') return true;
  }
  return false;
}

void put_notice(Rescue r) {
  std::lock_guard lock(g_notice_mutex);
  g_notice = std::move(r);
}

}  // namespace

bool holds_json_object(const fs::path& path) {
  // Only a regular file is read (a FIFO would hold start-up for ever), and only one nested no deeper
  // than the bridge allows a call: deeper values are copied and dumped recursively by their readers.
  auto text = read_text_file(path);
  if (!text || !json_nesting_within(*text)) return false;
  auto j = nlohmann::json::parse(*text, nullptr, false);
  return !j.is_discarded() && j.is_object();
}

bool keep_good_copy(const fs::path& folder, const std::string& name) {
  const fs::path source = folder / name;
  if (!holds_json_object(source)) return false;
  const fs::path kept = folder / (name + kLastGoodSuffix);
  const fs::path fresh = folder / (name + kLastGoodSuffix + kNewSuffix);
  if (auto st = copy_replacing(source, kept, fresh); !st.ok()) {
    log::warn(kTarget, "Couldn't keep a copy of {}: {}", name, st.message());
    return false;
  }
  return true;
}

void rescue_damaged_stores_in(const fs::path& folder) {
  const std::string stamp = rescue_stamp();
  for (const std::string name : kGuardedStores) {
    const fs::path path = folder / name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (holds_json_object(path)) {
      // The settings are copied only once they have loaded (keep_settings_copy), not merely parsed.
      if (name != kGuardedStores[0]) (void)keep_good_copy(folder, name);
      continue;
    }

    std::string aside = unique_aside_name(folder, name + kUnreadableInfix + stamp);
    bool set_aside = true;
    if (auto mv = move_no_replace(path, folder / aside); !mv.ok()) {
      log::error(kTarget, "Couldn't set the damaged {} aside: {}", name, mv.message());
      set_aside = false;
      aside = name;
    }
    bool restored = false;
    const fs::path kept = folder / (name + kLastGoodSuffix);
    if (set_aside && holds_json_object(kept)) {
      const fs::path temp = folder / (name + kLastGoodSuffix + kNewSuffix);
      restored = copy_replacing(kept, path, temp).ok();
    }
    if (restored) {
      log::error(kTarget, "{} was damaged; its kept copy was put back, and it is now {}", name, aside);
    } else {
      log::error(kTarget, "{} was damaged and there was no copy to put back; it is now {}", name, aside);
    }
    if (name == kGuardedStores[0]) {
      if (set_aside && may_hold_clear_keys(folder / aside))
        log::warn(
            kTarget,
            "The damaged settings file {} may hold provider API keys in clear text; delete it once nothing "
            "else is needed from it.",
            aside);
      put_notice(Rescue{restored, aside});
    }
  }
}

void rescue_damaged_stores() {
  auto dir = app_data_dir();
  if (!dir.ok()) return;
  rescue_damaged_stores_in(*dir);
}

void keep_settings_copy() {
  auto dir = app_data_dir();
  if (!dir.ok()) return;
  (void)keep_good_copy(*dir, std::string(kGuardedStores[0]));
}

std::optional<Rescue> take_settings_rescue_notice() {
  std::lock_guard lock(g_notice_mutex);
  auto n = std::move(g_notice);
  g_notice.reset();
  return n;
}

nlohmann::ordered_json settings_rescue_take_notice() {
  auto n = take_settings_rescue_notice();
  if (!n) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["restored"] = n->restored;
  j["kept"] = n->kept;
  return j;
}

}  // namespace pravik::settings
