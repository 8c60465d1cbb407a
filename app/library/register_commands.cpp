// The library's command bodies: thin adapters from page values to the library, each path checked
// first (inside the library's folders, a regular file) and clipboard steps run on the main thread
// with a time limit.
#include "app/library/register_commands.h"

#include <sys/stat.h>

#include <mutex>
#include <thread>

#include "app/capture/editor.h"
#include "app/capture/story.h"
#include "app/capture/story_link.h"
#include "app/clipboard/linux_desktop.h"
#include "app/history/history_manager.h"
#include "app/library/desktop.h"
#include "app/library/recordings.h"
#include "app/library/screenshots.h"
#include "app/usage/usage.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"

namespace pravik::library {

using commands::Json;

namespace {

constexpr const char* kGone = "That recording is no longer there";
constexpr std::string_view kTarget = log::app_target<"brindlewave::library">;

std::mutex& editor_mutex() {
  static std::mutex m;
  return m;
}
std::function<Status(const fs::path&)>& editor_slot() {
  static std::function<Status(const fs::path&)> f;
  return f;
}

bool file_exists(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Waits at most 5 seconds for a clipboard step on the main thread.
Status on_main(std::function<Status()> step, const char* unavailable) {
  auto answer = shell::run_on_main<Status>(std::move(step), std::chrono::seconds(5));
  if (!answer) return make_error(unavailable);
  return *answer;
}

Result<fs::path> data_folder() {
  auto d = library_env().data_dir ? library_env().data_dir() : std::nullopt;
  if (!d) return make_error("The application data folder cannot be found");
  return *d;
}

Result<Json> recording_save(const std::string& path) {
  auto p = checked_recording_path(path);
  if (!p) return p.error();
  const LibraryContext ctx = library_context();
  if (!ctx.recordings_folder || !parent_is(*p, *ctx.recordings_folder))
    return make_error("That recording is already saved");
  auto folder = recordings_save_dir();
  if (!folder) return make_error("No folder to save to");
  auto saved = save_recording_job(*p, *folder, ctx);
  if (!saved) return saved.error();
  return commands::page_json(to_json(saved->item));
}

Status recording_transcribe(const std::string& path) {
  auto p = checked_recording_path(path);
  if (!p) return p.error();
  auto item = recording_item_for(*p, library_context());
  if (!item) return make_error(kGone);
  if (!item->can_transcribe) return make_error("A transcript cannot be made for that recording");
  auto start = library_env().transcribe_later;
  if (!start) return make_error("A transcript cannot be made for that recording");
  if (!claim_transcript(*p)) return {};
  if (Status s = start(*p); !s) {
    release_transcribe_claim(*p);
    return s;
  }
  auto release = [path = *p] { release_transcribe_claim(path); };
  if (!try_detach_thread("releasing a transcript's claim", release)) release();
  return {};
}

Result<Json> recording_export_save_as(const std::string& path, const std::string& filter_name) {
  auto p = checked_recording_path(path);
  if (!p) return p.error();
  if (!regular_file(*p)) return make_error(kGone);
  if (!p->has_filename()) return make_error("That export has no name");
  SaveDialog d;
  d.filter_name = filter_name;
  d.extension = ending_is_gif(*p) ? "gif" : "mp4";
  d.proposed_name = path_text(p->filename());
  if (auto save = recordings_save_dir(); save && file_exists(*save)) d.start_folder = *save;
  auto chosen = ask_save_path(d);
  if (!chosen) return chosen.error();
  if (!*chosen) return Json(nullptr);
  if (Status s = export_copy_job(*p, **chosen); !s) return s.error();
  return Json(path_text(**chosen));
}

Result<fs::path> guarded(const std::string& path) {
  auto data = data_folder();
  if (!data) return data.error();
  return screenshot_guard(path, *data);
}

Result<Json> screenshots_list(commands::CommandContext& ctx) {
  auto data = data_folder();
  if (!data) return data.error();
  auto manager = ctx.states ? ctx.states->get<history::HistoryManager>() : nullptr;
  if (!manager) return make_error("The history is not available");
  auto list = list_screenshots(*data, [manager](std::optional<std::int64_t> cursor, std::uint64_t limit) {
    return manager->list_history_page(cursor, limit);
  });
  if (!list) return list.error();
  return commands::page_json(screenshots_json(*list));
}

// The save dialog opens where Save to Pictures puts screenshots, or in the Pictures folder before
// the first one.
std::optional<fs::path> save_as_start_folder() {
  auto folder = capture::screenshots_folder();
  std::error_code ec;
  if (folder && !fs::is_directory(*folder, ec)) folder = folder->parent_path();
  return folder;
}

Result<Json> screenshots_save(const std::string& path) {
  auto p = guarded(path);
  if (!p) return p.error();
  auto folder = capture::screenshots_folder();
  if (!folder) return make_error("The home folder cannot be found");
  std::error_code ec;
  fs::create_directories(*folder, ec);
  const fs::path to = first_free_path(*folder / default_screenshot_name(*p));
  fs::copy_file(*p, to, fs::copy_options::none, ec);
  if (ec) return make_error(ec.message());
  return Json(path_text(to));
}

Result<Json> screenshots_save_as(const std::string& path) {
  auto p = guarded(path);
  if (!p) return p.error();
  SaveDialog d{"PNG image", "png", default_screenshot_name(*p), save_as_start_folder()};
  auto chosen = ask_save_path(d);
  if (!chosen) return chosen.error();
  if (!*chosen) return Json(nullptr);
  if (Status s = copy_via_part(*p, **chosen); !s) return s.error();
  return Json(path_text(**chosen));
}

Status screenshots_edit(const std::string& path) {
  auto p = guarded(path);
  if (!p) return p.error();
  auto data = data_folder();
  if (!data) return data.error();
  auto copy = capture::new_capture_path(*data);
  if (!copy) return make_error("No folder for the editor\u2019s copy");
  std::error_code ec;
  fs::copy_file(*p, *copy, fs::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  std::function<Status(const fs::path&)> open;
  {
    std::lock_guard l(editor_mutex());
    open = editor_slot();
  }
  Status opened =
      open ? open(*copy) : Status(make_error("The annotation editor is not available in this build"));
  if (!opened) fs::remove(*copy, ec);
  return opened;
}

std::mutex& player_mutex() {
  static std::mutex m;
  return m;
}
std::function<std::string(std::string_view)>& player_slot() {
  static std::function<std::string(std::string_view)> f;
  return f;
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

bool inside_folder(const fs::path& real, const std::optional<fs::path>& folder) {
  if (!folder) return false;
  std::error_code ec;
  const fs::path f = fs::canonical(*folder, ec);
  if (ec) return false;
  auto fi = f.begin();
  auto ri = real.begin();
  for (; fi != f.end(); ++fi, ++ri)
    if (ri == real.end() || *ri != *fi) return false;
  return ri != real.end();
}

// Whether a canonical path lies in one of the library's two places: the program's recordings
// folder or the save folder. A recording is served and copied by where it is, never by its name.
bool in_library_place(const fs::path& real) {
  return inside_folder(real, recordings_folder()) || inside_folder(real, recordings_save_dir());
}

}  // namespace

Result<LibraryFile> library_file(std::string_view encoded_path) {
  auto refused = [&](const char* why) -> Result<LibraryFile> {
    log::debug(kTarget, "A page asked for {}, which the library does not serve: {}",
               path_text(std::string(encoded_path)), why);
    return make_error(why);
  };
  const std::string path = percent_decoded(encoded_path);
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec || !regular_file(real)) return refused(kGone);
  LibraryFile f;
  if (is_video_file(fs::path(path))) {
    // The file itself must pass too: a link in the recordings folder may point anywhere.
    if (!checked_recording_path(path) || !checked_recording_path(real.string()) || !in_library_place(real))
      return refused("That is not a recording");
    f.mime = ending_is_gif(real) ? "image/gif" : "video/mp4";
  } else {
    auto ending = ending_of(real);
    auto data = data_folder();
    const bool png = ending && (*ending == "png" || *ending == "PNG");
    const bool ours = data && (inside_folder(real, *data / "stories") ||
                               inside_folder(real, *data / "clips") || inside_folder(real, *data / "videos"));
    if (!png || !(ours || inside_folder(real, recordings_save_dir()))) return refused(kNotOurScreenshot);
    f.mime = "image/png";
  }
  f.file = real;
  return f;
}

void set_player_addresses(std::function<std::string(std::string_view encoded_path)> address) {
  std::lock_guard l(player_mutex());
  player_slot() = std::move(address);
}

std::string percent_encoded(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : path) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

void set_annotation_editor(std::function<Status(const fs::path&)> open) {
  std::lock_guard l(editor_mutex());
  editor_slot() = std::move(open);
}

Status export_copy_job(const fs::path& from, const fs::path& to) {
  std::error_code a, b;
  const fs::path cf = fs::canonical(from, a), ct = fs::canonical(to, b);
  if (!a && !b && cf == ct) return {};
  return copy_via_part(from, to);
}

void register_library_commands(commands::CommandRegistry& r) {
  describe_library_types(r.types());
  r.bind("recordings_list", []() -> Json { return commands::page_json(to_json(list_recordings())); });
  r.bind("recording_open", [](const std::string& path) -> Status {
    auto p = checked_recording_path(path);
    if (!p) return p.error();
    if (!file_exists(*p)) return make_error(kGone);
    return open_in_default_app(*p);
  });
  r.bind("recording_reveal", [](const std::string& path) -> Status {
    auto p = checked_recording_path(path);
    if (!p) return p.error();
    if (!file_exists(*p)) return make_error(kGone);
    std::error_code ec;
    const fs::path real = fs::canonical(*p, ec);
    if (ec) return make_error(ec.message());
    return reveal_in_file_manager(real);
  });
  r.bind("recording_delete", [](const std::string& path) { return delete_recording(path); });
  r.bind("recording_transcribe", [](const std::string& path) { return recording_transcribe(path); });
  // Checked as the page scheme checks it, and again by the server on every request.
  r.bind("recording_player_url", [](const std::string& path) -> Result<std::string> {
    std::function<std::string(std::string_view)> address;
    {
      std::lock_guard l(player_mutex());
      address = player_slot();
    }
    if (!address) return make_error("There is no media server to play from");
    const std::string encoded = percent_encoded(path);
    auto file = library_file(encoded);
    if (!file) return file.error();
    if (file->mime != "video/mp4") return make_error("That is not a video");
    return address(encoded);
  });
  r.bind("recording_save", [](const std::string& path) { return recording_save(path); });
  r.bind("recording_copy", [](const std::string& path) -> Status {
    auto p = checked_recording_path(path);
    if (!p) return p.error();
    if (!regular_file(*p)) return make_error(kGone);
    std::error_code ec;
    const fs::path real = fs::canonical(*p, ec);
    if (ec) return make_error(kGone);
    if (!in_library_place(real)) return make_error("That is not a recording");
    Status s =
        on_main([real] { return clipboard::recording_paste_payload(real); }, "Main thread unavailable");
    if (!s) return s;
    usage::count_usage({usage::UsageCount::Kind::recording_copied});
    return {};
  });
  r.bind("recording_export_save_as", [](const std::string& path, const std::string& filter_name) {
    return recording_export_save_as(path, filter_name);
  });
  r.bind("screenshots_list", [](commands::CommandContext& ctx) { return screenshots_list(ctx); });
  r.bind("screenshots_copy", [](const std::string& path) -> Status {
    Status s = [&]() -> Status {
      auto p = guarded(path);
      if (!p) return p.error();
      return on_main([p = *p] { return capture::copy_screenshots_to_clipboard({p}); },
                     "The main thread did not answer");
    }();
    // Every outcome is heard, a refused path too.
    library_env().play_sound(s ? capture::EventSound::copied : capture::EventSound::error);
    return s;
  });
  r.bind("screenshots_edit", [](const std::string& path) { return screenshots_edit(path); });
  r.bind("screenshots_save", [](const std::string& path) { return screenshots_save(path); });
  r.bind("screenshots_save_as", [](const std::string& path) { return screenshots_save_as(path); });
}

}  // namespace pravik::library
