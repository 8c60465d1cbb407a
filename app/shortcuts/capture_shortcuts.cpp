// The capture shortcut choices, their file and their page commands. Changes are serialised from the
// check to the file write, and the file is replaced whole (written beside, then renamed).
#include "app/shortcuts/capture_shortcuts.h"

#include <algorithm>
#include <mutex>

#include "app/commands/page_events.h"
#include "app/settings/commands.h"
#include "app/settings/settings.h"
#include "app/shortcuts/canonical.h"
#include "app/shortcuts/dispatch.h"
#include "app/shortcuts/handler.h"
#include "app/shortcuts/hooks.h"
#include "app/shortcuts/rules.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/text_file.h"

namespace pravik::shortcuts {
namespace {

constexpr std::string_view kTarget = log::app_target<"brindlewave::shortcuts">;
constexpr const char* kFileName = "shortcuts.json";

std::mutex g_change_mutex;  // one change at a time, from its checks to its file write
std::mutex g_folder_mutex;
std::optional<std::filesystem::path> g_folder;
std::mutex g_hooks_mutex;
CaptureFeatureHooks g_hooks;

void save(const std::map<std::string, std::string>& choices) {
  std::optional<std::filesystem::path> folder;
  {
    std::lock_guard lock(g_folder_mutex);
    folder = g_folder;
  }
  if (!folder) return;
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [id, keys] : choices) j[id] = keys;
  std::error_code ec;
  std::filesystem::create_directories(*folder, ec);
  Status st = ec ? make_error(ec.message()) : write_file_atomically(*folder / kFileName, j.dump(2));
  if (!st) log::error(kTarget, "Couldn't keep the shortcut choice: {}", st.message());
}

bool strong(const std::vector<std::string>& modifiers) {
  return std::any_of(modifiers.begin(), modifiers.end(), [](const std::string& m) {
    std::string base = m.substr(0, m.find('_'));
    return base == "super" || base == "control" || base == "alt";
  });
}

}  // namespace

nlohmann::json to_json(const std::vector<ShortcutChoice>& rows) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : rows) out.push_back(commands::event_payload(r));
  return out;
}

void set_capture_feature_hooks(CaptureFeatureHooks hooks) {
  std::lock_guard lock(g_hooks_mutex);
  g_hooks = std::move(hooks);
}

void load_capture_shortcuts(const std::optional<std::filesystem::path>& folder) {
  std::lock_guard change(g_change_mutex);
  {
    std::lock_guard lock(g_folder_mutex);
    g_folder = folder;
  }
  std::map<std::string, std::string> kept;
  if (!folder) {
    log::error(kTarget, "No data folder: shortcuts stay as usual and a change won't be kept");
    set_capture_choices({});
    return;
  }
  if (auto text = read_text_file(*folder / kFileName)) {
    auto j = nlohmann::json::parse(*text, nullptr, false);
    bool texts = j.is_object();
    if (texts)
      for (const auto& [k, v] : j.items())
        if (!v.is_string()) texts = false;
    if (texts)
      for (const auto& [k, v] : j.items())
        if (default_capture_shortcut(k)) kept[k] = normalize_shortcut(v.get<std::string>());
  }
  std::vector<std::string> taken;
  for (const auto& [id, keys] : kept)
    for (auto& o : occupied_keys(id, keys)) taken.push_back(o);
  for (const auto& [id, b] : get_bindings())
    if (auto c = normalize_shortcut(b.current_binding); !c.empty()) taken.push_back(c);
  bool switched_off = false;
  for (const auto& row : capture_shortcut_table()) {
    if (kept.count(row.id)) continue;
    for (const auto& o : occupied_keys(row.id, normalize_shortcut(row.keys))) {
      if (std::find(taken.begin(), taken.end(), o) == taken.end()) continue;
      kept[row.id] = "";
      switched_off = true;
      log::info(kTarget, "Shortcut '{}': its usual keys are already chosen for another, so it is off",
                row.id);
      break;
    }
  }
  if (switched_off) save(kept);
  set_capture_choices(std::move(kept));
}

std::vector<ShortcutChoice> list_capture_shortcuts() {
  std::vector<ShortcutChoice> rows;
  for (const auto& row : capture_shortcut_table())
    rows.push_back({row.id, row.keys, current_capture_shortcut(row.id)});
  return rows;
}

Result<std::vector<ShortcutChoice>> set_capture_shortcut(const std::string& id, const std::string& new_keys) {
  using C = ShortcutProblem::Code;
  auto refuse = [](C code, std::string text = {}) {
    return make_error(shortcut_problem_text({code, std::move(text)}));
  };
  std::lock_guard change(g_change_mutex);
  auto owners = app_shortcut_keys();
  for (const auto& [bid, b] : get_bindings()) owners.emplace_back(bid, normalize_shortcut(b.current_binding));
  const auto def = default_capture_shortcut(id);
  if (!def) return refuse(C::unknown);
  std::string c = normalize_shortcut(new_keys);
  std::vector<std::string> occupied;
  if (!c.empty()) {
    const ShortcutParts p = split_shortcut(c);
    if (id == "clipboard_slots") {
      if (p.keys.size() > 1) return refuse(C::needsNumber);
      for (const auto& k : p.keys)
        if (k.size() != 1 || k[0] < '1' || k[0] > '9') return refuse(C::needsNumber);
      if (!strong(p.modifiers)) return refuse(C::needsModifier);
      std::vector<std::string> plain;
      for (const auto& m : p.modifiers) {
        std::string base = m.substr(0, m.find('_'));
        if (std::find(plain.begin(), plain.end(), base) == plain.end()) plain.push_back(base);
      }
      c.clear();
      for (const auto& m : plain) c += (c.empty() ? "" : "+") + m;
    } else {
      if (p.keys.empty()) return refuse(C::needsKey);
      if (!strong(p.modifiers))
        for (const auto& k : p.keys)
          if (!is_function_key(k)) return refuse(C::needsModifier);
    }
    occupied = occupied_keys(id, c);
    for (const auto& o : occupied)
      if (is_reserved_shortcut(o)) return refuse(C::reserved);
    for (const auto& [owner, keys] : owners) {
      if (owner == id) continue;
      for (const auto& o : occupied_keys(owner, normalize_shortcut(keys)))
        if (std::find(occupied.begin(), occupied.end(), o) != occupied.end()) return refuse(C::taken, owner);
    }
    if (Status st = validate_for_active_backend(occupied.front()); !st)
      return refuse(C::unusable, st.message());
  }
  const ShortcutHooks hooks = shortcut_hooks();
  if (hooks.extra_bindings)
    for (const auto& [bid, b] : hooks.extra_bindings())
      if (bid == id || (id == "clipboard_slots" && bid.rfind("clipboard_slot_", 0) == 0))
        (void)unregister_binding(b);
  if (c == normalize_shortcut(*def))
    set_capture_choice(id, std::nullopt);
  else
    set_capture_choice(id, c);
  save(capture_choices());
  CaptureFeatureHooks feature;
  {
    std::lock_guard lock(g_hooks_mutex);
    feature = g_hooks;
  }
  if (settings::capture_keys_live().load() && feature.set_captures_on) feature.set_captures_on();
  if (feature.apply_marker_keys) feature.apply_marker_keys();
  log::info(kTarget, "Shortcut '{}' is now {}", id, c.empty() ? std::string("off") : c);
  auto rows = list_capture_shortcuts();
  (void)commands::emit<commands::ev::CaptureShortcutsChanged>(rows);
  if (hooks.refresh_tray) hooks.refresh_tray();
  return rows;
}

Result<std::vector<ShortcutChoice>> reset_capture_shortcut(const std::string& id) {
  auto def = default_capture_shortcut(id);
  if (!def) return make_error(shortcut_problem_text({ShortcutProblem::Code::unknown, {}}));
  return set_capture_shortcut(id, *def);
}

}  // namespace pravik::shortcuts
