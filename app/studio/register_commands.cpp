// The editor's page commands: thin adapters from page values to the editor's work.
#include "app/studio/register_commands.h"

#include <chrono>
#include <future>
#include <mutex>

#include "app/commands/page_events.h"
#include "app/preview/preview_host.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/store.h"
#include "app/recording/video_settings.h"
#include "app/studio/descriptions.h"
#include "app/studio/editor.h"
#include "app/studio/export.h"
#include "app/studio/signals.h"
#include "app/studio/wallpapers.h"
#include "app/studio/window.h"
#include "base/log.h"
#include "base/utf8.h"
#include "shell/core/main_thread.h"
#include "shell/core/shell.h"
#include "shell/services/dialogs/dialogs.h"
#include "shell/services/opener/opener.h"

namespace pravik::studio {

using commands::CallingWindow;

namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture::video::studio">;

std::mutex links_lock;
StudioLinks& links() {
  static StudioLinks l;
  return l;
}

Json version_reply(const std::optional<StudioVersion>& v) {
  return v ? Json(version_json(*v)) : Json(nullptr);
}

ExportHooks page_export_hooks() {
  ExportHooks h = default_export_hooks();
  h.emit = [](const commands::PageEvent& event) { (void)commands::emit_to(kStudioLabel, event); };
  h.editor_on = [](const std::string& recording) {
    if (!shell::run_on_main<bool>([] { return studio_window_exists(); }).value_or(false)) return false;
    auto rec = edited_recording();
    return rec && same_path(rec->path, recording);
  };
  {
    std::lock_guard g(links_lock);
    h.show_card = links().show_card;
  }
  return h;
}

// The pictures a page may have drawn: only from the two editors.
bool editor_window(const CallingWindow& w) {
  return w.label == kStudioLabel || w.label.rfind("annotation_editor_", 0) == 0;
}

Result<std::string> checked_recording_path(const std::string& path) {
  fs::path p(path);
  if (!p.is_absolute() || !recording::is_recording_video(p)) return make_error("That is not a recording");
  return p.string();
}

}  // namespace

Status copy_last_export(const std::function<Status(const std::filesystem::path&)>& copy) {
  auto path = last_export_path();
  if (!path) return path.error();
  if (!copy) return make_error("Main thread unavailable");
  auto done = shell::run_on_main<Status>([copy, p = *path]() { return copy(p); });
  if (!done) return make_error("Main thread unavailable");
  return *done;
}

void set_studio_links(StudioLinks l) {
  std::lock_guard g(links_lock);
  links() = std::move(l);
}

namespace {

// The bodies of the editor's commands that are more than one call, in the order they are bound.

std::optional<std::string> recordings_save_dir_text() {
  auto dir = recording::recordings_save_dir(recording::video_settings_store().load());
  if (!dir) return std::nullopt;
  return encode_utf8(decode_utf8(dir->string()));
}

Status open_studio_from_card() {
  std::function<Status()> open;
  {
    std::lock_guard g(links_lock);
    open = links().open_from_card;
  }
  if (!open) return make_error(kNoRecording);
  Status opened = open();
  if (opened) count_studio_usage(usage::UsageCount::Kind::recording_editor_opened);
  return opened;
}

Result<Json> studio_data_reply() {
  auto d = studio_data_for();
  if (!d) return d.error();
  return Json(*d);
}

Status edit_recording(const std::string& path) {
  auto checked = checked_recording_path(path);
  if (!checked) return checked.error();
  if (is_export_file(*checked)) return make_error("An edited copy is not edited again");
  return open_recording_editor(*checked);
}

Status edit_recording_version(const std::string& recording, const std::string& exported) {
  VersionHooks hooks;
  hooks.checked_recording_path = checked_recording_path;
  hooks.open_recording_editor = open_recording_editor;
  Status opened = recording_edit_version(recording, exported, hooks);
  if (opened) count_studio_usage(usage::UsageCount::Kind::recording_editor_opened);
  return opened;
}

Status preview_studio_edit(const Json& spec) {
  auto s = decode_studio_edit(spec, "video_studio_preview");
  if (!s) return s.error();
  auto rec = edited_recording();
  if (!rec) return rec.error();
  post_preview_plan(build_render_plan(*s, rec->path, rec->events, std::nullopt).dump());
  return {};
}

Status save_edit_from_page(const Json& spec) {
  auto s = decode_studio_edit(spec, "video_studio_save");
  if (!s) return s.error();
  return save_studio_edit(*s);
}

Result<Json> take_version_reply() {
  auto v = take_version();
  if (!v) return v.error();
  return version_reply(*v);
}

Result<Json> back_to_earlier_reply() {
  auto v = back_to_earlier();
  if (!v) return v.error();
  return version_reply(*v);
}

Status export_edit(const Json& spec, const std::optional<Json>& options) {
  return start_export(spec, options ? &*options : nullptr, page_export_hooks());
}

Status copy_export() {
  std::function<Status(const std::filesystem::path&)> copy;
  {
    std::lock_guard g(links_lock);
    copy = links().copy_payload;
  }
  Status done = copy_last_export(copy);
  play_studio_sound(done ? recording::EventSound::copied : recording::EventSound::error);
  if (done) count_studio_usage(usage::UsageCount::Kind::recording_copied);
  return done;
}

Status reveal_export() {
  auto path = last_export_path();
  if (!path) {
    log::warn(kTarget, "Show in the file manager: {}", path.message());
    return path.error();
  }
  std::error_code ec;
  auto real = fs::canonical(*path, ec);
  if (ec) {
    log::warn(kTarget, "Show in the file manager: {}: {}", *path, ec.message());
    return make_error(ec.message());
  }
  if (Status s = shell::opener::show_in_file_manager(real); !s) {
    log::warn(kTarget, "Show in the file manager: {}: {}", *path, s.message());
    return s;
  }
  return {};
}

// False when the user cancels the dialog.
Result<bool> save_export_as() {
  auto path = last_export_path();
  if (!path) return path.error();
  const fs::path p = *path;
  const bool gif = p.extension() == ".gif" && p.stem().string() != "";
  std::vector<shell::dialogs::Filter> filters = {gif ? shell::dialogs::Filter{"GIF", {"gif"}}
                                                     : shell::dialogs::Filter{"MPEG-4 video", {"mp4"}}};
  auto answer = std::make_shared<std::promise<Result<std::optional<fs::path>>>>();
  auto future = answer->get_future();
  // The dialog asks before it replaces a file; it runs on the main thread while this task waits.
  if (!shell::post_to_main([answer, p, filters] {
        answer->set_value(shell::dialogs::save_file("Save the video", p.filename(), filters));
      }))
    return make_error("channel closed");
  auto chosen = future.get();
  if (!chosen) return chosen.error();
  if (!*chosen) return false;
  const fs::path d = **chosen;
  if (!same_path(d, p)) {
    std::error_code ec;
    fs::copy_file(p, d, fs::copy_options::overwrite_existing, ec);
    if (ec) return make_error(ec.message());
  }
  play_studio_sound(recording::EventSound::copied);
  return true;
}

std::vector<std::string> caption_fonts() {
  std::vector<std::string> out;
  for (const char* family : {"SF Pro", "Helvetica Neue", "Avenir Next", "Futura", "Gill Sans",
                             "Arial Rounded MT Bold", "Georgia", "Menlo", "Impact"})
    if (bw_caption_font_exists(family)) out.emplace_back(family);
  return out;
}

Json wallpaper_list() {
  auto cache = app_cache_dir();
  if (!cache) return Json::array();
  auto current = current_desktop_picture();
  Json out = Json::array();
  const auto began = std::chrono::steady_clock::now();
  for (const auto& w : list_wallpapers(wallpaper_folders(), current, *cache))
    out.push_back(Json{{"name", w.name}, {"path", w.path}, {"thumb", w.thumb}});
  log::info(kTarget, "The editor's backdrops: {} of the desktop's pictures listed in {} ms.", out.size(),
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began)
                .count());
  return out;
}

Result<std::string> editor_backdrop(const std::string& file, std::uint32_t longest, CallingWindow w) {
  if (!editor_window(w)) return make_error("No picture to draw at " + file);
  auto cache = app_cache_dir();
  if (!cache) return cache.error();
  return sized_backdrop(file, *cache / "backdrops", longest);
}

}  // namespace

void register_studio_commands(commands::CommandRegistry& r) {
  describe_studio_types(r.types());
  // Opening the editor on a recording, and what its page reads first.
  r.bind("video_save_dir", &recordings_save_dir_text);
  r.bind("video_studio_open", &open_studio_from_card);
  r.bind("video_studio_data", &studio_data_reply);
  r.bind("video_studio_close", [] { close_studio_window(); });
  r.bind("recording_edit", &edit_recording);
  r.bind("recording_edit_version", &edit_recording_version);
  // The live preview under the page.
  r.bind("video_studio_preview", &preview_studio_edit);
  r.bind("video_studio_preview_rect", [](double x, double y, double width, double height, double radius) {
    post_preview_rect(x, y, width, height, radius);
  });
  r.bind("video_studio_play", [] { post_preview_play(); });
  r.bind("video_studio_pause", [] { post_preview_pause(); });
  r.bind("video_studio_seek", [](double seconds) { post_preview_seek(seconds); });
  // The edit and its versions.
  r.bind("video_studio_save", &save_edit_from_page);
  r.bind("video_studio_take_version", &take_version_reply);
  r.bind("video_studio_back_to_earlier", &back_to_earlier_reply);
  // The export and what is done with the exported file.
  r.bind("video_studio_export", &export_edit);
  r.bind("video_studio_cancel_export", [] { cancel_export(); });
  r.bind("video_studio_copy_export", &copy_export);
  r.bind("video_studio_reveal_export", &reveal_export);
  r.bind("video_studio_save_export_as", &save_export_as);
  // The fonts and pictures the page draws with.
  r.bind("video_studio_fonts", &caption_fonts);
  r.bind("video_studio_wallpapers", &wallpaper_list);
  r.bind("backdrop_picture", &editor_backdrop);
}

}  // namespace pravik::studio
