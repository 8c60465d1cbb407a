// The clipboard history's command bodies: thin adapters from page values to the manager.
#include "app/clipboard/register_commands.h"

#include "app/clipboard/descriptions.h"
#include "app/clipboard/service.h"
#include "base/log.h"

namespace pravik::clipboard {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::clipboard">;

Result<std::shared_ptr<ClipboardService>> service() {
  auto s = clipboard_service();
  if (!s) return make_error("The clipboard history is not available");
  return s;
}

}  // namespace

void register_clipboard_commands(commands::CommandRegistry& r) {
  describe_clipboard_types(r.types());
  r.bind("clipboard_panel_data",
         [](const std::string& query, std::optional<ClipKind> kind,
            std::optional<std::int64_t> limit) -> Result<PanelData> {
           auto s = service();
           if (!s) return s.error();
           return (*s)->panel_data(query, kind, limit);
         });
  r.bind("clipboard_paste", [](std::int64_t id, bool plain) -> Status {
    auto s = service();
    if (!s) return s.error();
    Status st = (*s)->paste(id, plain);
    if (!st) log::warn(kTarget, "Clip {} could not be pasted from the panel: {}", id, st.message());
    return st;
  });
  r.bind("clipboard_copy", [](std::int64_t id) -> Status {
    auto s = service();
    if (!s) return s.error();
    return (*s)->copy(id);
  });
  r.bind("clipboard_open", [](std::int64_t id) -> Status {
    auto s = service();
    if (!s) return s.error();
    return (*s)->open(id);
  });
  r.bind("clipboard_edit", [](std::int64_t id) -> Status {
    auto s = service();
    if (!s) return s.error();
    auto clip = (*s)->store().get(id);
    if (!clip) return clip.error();
    if (!*clip) return make_error(kClipGone);
    std::error_code ec;
    if ((*clip)->kind != ClipKind::image || !(*clip)->image_path ||
        !std::filesystem::exists(*(*clip)->image_path, ec))
      return make_error("There is no picture to edit for this clip");
    const auto d = (*s)->desktop();
    if (!d.edit_picture) return make_error("The screenshot editor is not available in this version");
    // The editor deletes the file it was opened on: it gets a copy.
    const auto copy = (*s)->store().clips_dir() / ("edit-" + std::to_string(id) + ".png");
    std::filesystem::copy_file(*(*clip)->image_path, copy, std::filesystem::copy_options::overwrite_existing,
                               ec);
    if (ec) return make_error("The picture could not be copied for editing: " + ec.message());
    if (d.hide_panel) d.hide_panel();
    return d.edit_picture(copy);
  });
  r.bind("clipboard_show_in_pravik", [](const std::string& route, std::optional<std::string> item) {
    auto s = service();
    if (!s) return;
    const auto d = (*s)->desktop();
    if (d.hide_panel) d.hide_panel();
    if (d.show_in_main) d.show_in_main(route, item);
  });
  r.bind("clipboard_set_pinned", [](std::int64_t id, bool pinned) -> Status {
    auto s = service();
    if (!s) return s.error();
    return (*s)->store().set_pinned(id, pinned);
  });
  r.bind("clipboard_delete", [](std::int64_t id) -> Status {
    auto s = service();
    if (!s) return s.error();
    return (*s)->store().remove(id);
  });
  r.bind("clipboard_clear", []() -> Result<std::int64_t> {
    auto s = service();
    if (!s) return s.error();
    auto gone = (*s)->store().clear();
    if (gone) log::info(kTarget, "The clipboard history was cleared: {} clips went.", *gone);
    return gone;
  });
  r.bind("clipboard_close", [] {
    auto s = clipboard_service();
    if (!s) return;
    const auto d = s->desktop();
    if (d.hide_panel) d.hide_panel();
  });
  r.bind("clipboard_set_paused", [](bool paused) {
    if (auto s = clipboard_service()) {
      s->set_paused(paused);
      log::info(kTarget, "Recording what is copied is {}.", paused ? "paused" : "on again");
    }
  });
  r.bind("clipboard_window_ready", [] {
    auto s = clipboard_service();
    if (!s) return;
    const auto d = s->desktop();
    if (d.panel_ready) d.panel_ready();
  });
  r.bind("get_clipboard_settings", []() -> ClipboardSettings {
    auto s = clipboard_service();
    return s ? s->settings() : ClipboardSettings{};
  });
  r.bind("set_clipboard_settings", [](const ClipboardSettings& settings) -> Status {
    auto s = service();
    if (!s) return make_error("No app data folder");
    return (*s)->set_settings(settings);
  });
}

}  // namespace pravik::clipboard
