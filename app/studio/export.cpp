// The export road: project file, renderer process, its line protocol, the cancel, and the filing of
// the finished video. The project and the renderer's output live in a private folder made with
// mkdtemp (mode 0700) inside the videos folder, so nobody else can swap the project or plant a file
// at the output path, and cleaning up after a failure deletes only what the renderer made there.
#include "app/studio/export.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

#include "app/config/app_dirs.h"
#include "app/recording/recorder_program.h"
#include "app/recording/save_dir_picker.h"
#include "app/recording/store.h"
#include "app/recording/video_settings.h"
#include "app/studio/editor.h"
#include "app/studio/signals.h"
#include "base/atomic_file.h"
#include "base/child_process.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"

namespace pravik::studio {

namespace {
constexpr auto kTarget = log::app_target<"brindlewave::capture::video::studio">;

std::string os_error(int err) {
  return std::generic_category().message(err);
}
}  // namespace

Result<StudioExportOptions> read_export_options(const Json* value) {
  StudioExportOptions o;
  if (!value || value->is_null()) return o;
  const Json* format = nullptr;
  const Json* size = nullptr;
  if (value->is_object()) {
    if (auto it = value->find("format"); it != value->end()) format = &*it;
    if (auto it = value->find("size"); it != value->end()) size = &*it;
  } else if (value->is_array()) {
    if (value->size() > 2)
      return make_error("invalid args `options` for command `video_studio_export`: invalid length " +
                        std::to_string(value->size()) +
                        ", expected struct StudioExportOptions with 2 elements");
    if (value->size() > 0) format = &(*value)[0];
    if (value->size() > 1) size = &(*value)[1];
  } else {
    return make_error(
        "invalid args `options` for command `video_studio_export`: expected struct StudioExportOptions");
  }
  if (!format)
    return make_error("invalid args `options` for command `video_studio_export`: missing field `format`");
  if (!format->is_string())
    return make_error("invalid args `options` for command `video_studio_export`: `format` must be a string");
  o.format = format->get<std::string>();
  if (size && !size->is_null()) {
    if (!size->is_number())
      return make_error("invalid args `options` for command `video_studio_export`: `size` must be a number");
    o.size = size->get<double>();
  }
  return o;
}

std::optional<RenderEvent> parse_render_event(std::string_view line) {
  auto parsed = parse_strict_json(line);
  if (!parsed) return std::nullopt;
  const Json& j = *parsed;
  const Json *event = nullptr, *fraction = nullptr, *path = nullptr, *seconds = nullptr, *bytes = nullptr,
             *message = nullptr;
  if (j.is_object()) {
    auto get = [&](const char* k) -> const Json* {
      auto it = j.find(k);
      return it == j.end() ? nullptr : &*it;
    };
    event = get("event"), fraction = get("fraction"), path = get("path"), seconds = get("seconds");
    bytes = get("bytes"), message = get("message");
  } else if (j.is_array() && !j.empty() && j.size() <= 6) {
    const Json* slots[6] = {};
    for (std::size_t i = 0; i < j.size(); ++i) slots[i] = &j[i];
    event = slots[0], fraction = slots[1], path = slots[2], seconds = slots[3], bytes = slots[4];
    message = slots[5];
  } else {
    return std::nullopt;
  }
  if (!event || !event->is_string()) return std::nullopt;
  RenderEvent e;
  e.event = event->get<std::string>();
  if (fraction) {
    if (!fraction->is_number()) return std::nullopt;
    e.fraction = fraction->get<double>();
  }
  auto opt_text = [](const Json* v, std::optional<std::string>& out) {
    if (!v || v->is_null()) return true;
    if (!v->is_string()) return false;
    out = v->get<std::string>();
    return true;
  };
  if (!opt_text(path, e.path) || !opt_text(message, e.message)) return std::nullopt;
  if (seconds && !seconds->is_null()) {
    if (!seconds->is_number()) return std::nullopt;
    e.seconds = seconds->get<double>();
  }
  if (bytes && !bytes->is_null()) {
    if (bytes->is_number_unsigned())
      e.bytes = bytes->get<std::uint64_t>();
    else if (bytes->is_number_integer() && bytes->get<std::int64_t>() >= 0)
      e.bytes = std::uint64_t(bytes->get<std::int64_t>());
    else
      return std::nullopt;
  }
  return e;
}

std::vector<Stretch> build_time_map(const std::vector<StudioClip>& clips) {
  std::vector<StudioClip> kept;
  for (const auto& c : clips)
    if (std::isfinite(c.start) && std::isfinite(c.end)) kept.push_back(c);
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
  std::vector<Stretch> map;
  double prev = 0, out = 0;
  for (const auto& c : kept) {
    double s = std::max(c.start, prev), e = c.end, length = e - s;
    if (length < 0.001) continue;
    double speed = std::isfinite(c.speed) ? std::clamp(c.speed, 0.25, 8.0) : 1.0;
    map.push_back({s, e, speed, out});
    out += length / speed;
    prev = e;
  }
  if (map.empty()) map.push_back({0, std::numeric_limits<double>::infinity(), 1.0, 0});
  return map;
}

namespace {

std::optional<std::uint64_t> unsigned_part(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// "[M:SS.T] " at the start of a line, as the transcript file writes it.
std::optional<std::pair<double, std::string_view>> timed_line(std::string_view line) {
  if (line.empty() || line[0] != '[') return std::nullopt;
  auto close = line.find("] ");
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view time = line.substr(1, close - 1);
  auto colon = time.find(':');
  auto dot = time.find('.');
  if (colon == std::string_view::npos || dot == std::string_view::npos || dot < colon) return std::nullopt;
  auto m = unsigned_part(time.substr(0, colon));
  auto ss = unsigned_part(time.substr(colon + 1, dot - colon - 1));
  auto t = unsigned_part(time.substr(dot + 1));
  if (!m || !ss || !t || *ss > 59 || *t > 9) return std::nullopt;
  double moment = double(((*m * 60 + *ss) * 1000 + *t * 100)) / 1000.0;
  return std::make_pair(moment, line.substr(close + 2));
}

std::string format_moment(double seconds) {
  auto ms = std::uint64_t(std::llround(seconds * 1000.0));
  char buf[48];
  std::snprintf(buf, sizeof buf, "%llu:%02llu.%llu", static_cast<unsigned long long>(ms / 60000),
                static_cast<unsigned long long>((ms / 1000) % 60),
                static_cast<unsigned long long>((ms % 1000) / 100));
  return buf;
}

}  // namespace

std::string retime_transcript(std::string_view text, const std::vector<Stretch>& map) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    auto nl = text.find('\n', at);
    std::string_view line = text.substr(at, nl == std::string_view::npos ? std::string_view::npos : nl - at);
    at = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto timed = timed_line(line);
    if (!timed) {
      out.append(line);
      out += '\n';
      continue;
    }
    auto [moment, rest] = *timed;
    auto it = std::find_if(map.begin(), map.end(),
                           [&](const Stretch& s) { return s.start <= moment && moment < s.end; });
    if (it == map.end() || it->speed < 1.0 || it->speed > 2.0) continue;
    out += "[" + format_moment(it->out + (moment - it->start) / it->speed) + "] ";
    out.append(rest);
    out += '\n';
  }
  return out;
}

std::string export_name(const fs::path& recording, const StudioExportOptions& options) {
  std::string name = recording.filename().string();
  std::string stem = name;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) stem = name.substr(0, dot);
  if (stem.empty()) stem = "Recording";
  return stem + "-styled." + (options.format == "gif" ? "gif" : "mp4");
}

fs::path first_free_path(const fs::path& wanted) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(wanted, ec))) return wanted;
  std::string stem = wanted.stem().string(), ext = wanted.extension().string();
  for (int n = 2;; ++n) {
    fs::path p = wanted.parent_path() / (stem + "-" + std::to_string(n) + ext);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& wanted) {
  std::error_code ec;
  if (wanted.has_parent_path()) {
    fs::create_directories(wanted.parent_path(), ec);
    if (ec) return make_error(ec.message());
  }
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path to = first_free_path(wanted);
    // Never over a file that appeared since the name was chosen: the move refuses to replace.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return to;
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return make_error(os_error(errno));
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return make_error(os_error(errno));
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (out < 0) {
      int err = errno;
      ::close(in);
      if (err == EEXIST) continue;
      return make_error(os_error(err));
    }
    char buf[65536];
    ssize_t n;
    bool ok = true;
    while ((n = ::read(in, buf, sizeof buf)) > 0)
      if (::write(out, buf, std::size_t(n)) != n) ok = false;
    if (n < 0) ok = false;
    ::close(in);
    if (::close(out) != 0) ok = false;
    if (!ok) {
      int err = errno;
      ::unlink(to.c_str());
      return make_error(os_error(err ? err : EIO));
    }
    if (::unlink(from.c_str()) != 0) return make_error(os_error(errno));
    return to;
  }
  return make_error("No free name for the export");
}

std::string error_payload(const std::string& error) {
  std::string lower = encode_utf8(decode_utf8(error));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* words : {"no space", "enough space", "enough room", "disk full", "disk is full"})
    if (lower.find(words) != std::string::npos) return "noRoom";
  return error;
}

Result<CardInfo> run_renderer(pid_t pid, int out_fd, const ExportHooks& hooks) {
  if (out_fd < 0) return make_error("No output from the renderer");
  {
    auto& slot = renderer_slot();
    std::lock_guard g(slot.lock);
    // A cancel that came before the renderer was parked is caught here, under the cancel's lock.
    if (export_cancelled_flag().load(std::memory_order_acquire)) ::kill(pid, SIGKILL);
    slot.pid = pid;
  }
  Result<CardInfo> outcome = make_error("The renderer quit without finishing");
  std::string pending;
  char buf[8192];
  auto handle = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto e = parse_render_event(line);
    if (!e) return;
    if (e->event == "progress") {
      if (hooks.emit)
        hooks.emit(commands::page_event<commands::ev::VideoStudioProgress>(StudioExportProgress{
            std::isfinite(e->fraction) ? std::optional<double>(e->fraction) : std::nullopt}));
    } else if (e->event == "error") {
      outcome = make_error(e->message.value_or("Rendering failed"));
    } else if (e->event == "done") {
      CardInfo c;
      c.path = e->path.value_or("");
      c.seconds = e->seconds.value_or(0);
      c.bytes = e->bytes.value_or(0);
      outcome = c;
    }
  };
  bool reading = true;
  while (reading) {
    ssize_t n = ::read(out_fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, std::size_t(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::u32string decoded = decode_utf8(line);
      // A line that is not valid UTF-8 ends the reading like the end of the output.
      if (encode_utf8(decoded) != line) {
        reading = false;
        break;
      }
      handle(std::move(line));
    }
  }
  ::close(out_fd);
  {
    auto& slot = renderer_slot();
    std::lock_guard g(slot.lock);
    slot.pid.reset();
    (void)wait_for_child(pid);
  }
  if (export_cancelled_flag().load(std::memory_order_acquire)) return make_error("cancelled");
  return outcome;
}

namespace {

// A private folder for one export's project and output: 0700, made with mkdtemp (exclusive, never
// through a link), removed with everything the renderer left in it.
class RenderFolder {
 public:
  static Result<RenderFolder> make(const fs::path& parent) {
    std::string pattern = (parent / ".render-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return make_error(os_error(errno));
    RenderFolder f;
    f.path_ = pattern;
    return f;
  }
  RenderFolder() = default;
  RenderFolder(RenderFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  ~RenderFolder() {
    if (!path_.empty()) {
      std::error_code ec;
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Status write_private_file(const fs::path& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return make_error(os_error(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return make_error(os_error(err));
    }
    done += std::size_t(n);
  }
  if (::close(fd) != 0) return make_error(os_error(errno));
  return {};
}

}  // namespace

Result<CardInfo> render_export(const std::string& recording, const std::optional<std::string>& events,
                               const StudioExportSpec& spec, const StudioExportOptions& options,
                               const ExportHooks& hooks) {
  auto data = hooks.data_dir ? hooks.data_dir() : Result<fs::path>(make_error("No app data folder"));
  if (!data) return make_error("No app data folder");
  const fs::path videos = *data / "videos";
  std::error_code ec;
  fs::create_directories(videos, ec);
  if (ec) return make_error(ec.message());

  auto folder = RenderFolder::make(videos);
  if (!folder) return folder.error();
  const std::string name = export_name(recording, options);
  const fs::path output = folder->path() / name;
  const fs::path project = folder->path() / ("brindlewave-render-" + std::to_string(::getpid()) + ".json");

  nlohmann::json plan = build_render_plan(spec, recording, events, output.string());
  const bool gif = options.format == "gif";
  plan["fps"] = gif ? 15 : 60;
  plan["format"] = options.format;
  if (gif) {
    double size = options.size && std::isfinite(*options.size) ? *options.size : 720.0;
    plan["size"] = std::clamp(size, 240.0, 1080.0);
  } else if (options.size && std::isfinite(*options.size) && *options.size >= 240) {
    plan["size"] = *options.size;
  } else {
    plan["size"] = nullptr;
  }
  if (Status w = write_private_file(project, plan.dump()); !w) return w.error();

  auto program = hooks.recorder ? hooks.recorder() : Result<fs::path>(make_error("No renderer"));
  if (!program) return program.error();

  auto renderer = ChildProcess::start(*program, {"render", "--project", project.string()},
                                      ChildSetup{ChildStream::null, ChildStream::pipe, ChildStream::null});
  if (!renderer) return make_error("Could not start the renderer: " + renderer.message());
  const int out_fd = renderer->release_out();
  auto card = run_renderer(renderer->release(), out_fd, hooks);
  if (!card) return card.error();  // the private folder goes, with whatever the renderer wrote

  // The renderer must have written the file it was told to; anything else is not filed.
  if (!same_path(card->path, output.string()) || !exists_quietly(output))
    return make_error("The renderer did not write the export");

  auto in_videos = move_to_free_name(output, videos / name);
  if (!in_videos) return in_videos.error();
  fs::path final_path = *in_videos;
  if (auto save = hooks.save_dir ? hooks.save_dir() : std::nullopt) {
    fs::path dest = *save / final_path.filename();
    if (auto moved = move_to_free_name(final_path, dest); moved)
      final_path = *moved;
    else
      log::warn(kTarget, "The export could not go to {}: {}", dest.string(), moved.message());
  }
  if (Status w = write_edit_file(edit_path_of(final_path), spec); !w)
    log::warn(kTarget, "Could not keep the edit beside the export: {}", w.message());

  CardInfo out;
  out.path = final_path.string();
  out.seconds = card->seconds;
  out.bytes = card->bytes;
  if (final_path.has_parent_path()) out.saved_in = final_path.parent_path().string();
  out.events = std::nullopt;
  out.editable = false;
  if (!gif) {
    fs::path source = recording::transcript_path(recording);
    if (auto text = read_small_file(source)) {
      fs::path target = recording::transcript_path(final_path);
      std::string body = spec.clips.empty() ? *text : retime_transcript(*text, build_time_map(spec.clips));
      if (Status w = write_file_atomically(target, body, 0644); w)
        out.transcript = target.string();
      else
        log::warn(kTarget, "Could not keep the transcript beside the export: {}", w.message());
    }
  }
  if (!out.transcript) {
    fs::path t = recording::transcript_path(final_path);
    if (exists_quietly(t)) out.transcript = t.string();
  }
  fs::path guide = recording::guide_dir(final_path) / "INDEX.md";
  if (exists_quietly(guide)) out.guide = guide.string();
  return out;
}

void export_thread(ExportJob job, const ExportHooks& hooks) {
  auto result = render_export(job.recording, job.events, job.spec, job.options, hooks);
  exporting_flag().store(false, std::memory_order_release);
  if (!result) {
    const std::string& e = result.message();
    if (e == "cancelled") {
      log::info(kTarget, "Export cancelled");
      if (hooks.emit) hooks.emit(commands::page_event<commands::ev::VideoStudioError>("cancelled"));
      return;
    }
    log::error(kTarget, "Export failed: {}", e);
    if (hooks.error_sound) hooks.error_sound();
    if (hooks.emit) hooks.emit(commands::page_event<commands::ev::VideoStudioError>(error_payload(e)));
    return;
  }
  if (hooks.counted) hooks.counted();
  const bool on_it = hooks.editor_on && hooks.editor_on(job.recording);
  {
    auto& l = last_export();
    std::lock_guard g(l.lock);
    l.card = *result;
  }
  if (hooks.emit)
    hooks.emit(commands::page_event<commands::ev::VideoStudioDone>(
        StudioExportDone{on_it ? std::optional<CardInfo>(*result) : std::nullopt}));
  if (!on_it && hooks.show_card) hooks.show_card(*result);
}

Status start_export(const Json& spec_value, const Json* options_value, const ExportHooks& hooks) {
  auto spec = decode_studio_edit(spec_value, "video_studio_export");
  if (!spec) return spec.error();
  auto options = read_export_options(options_value);
  if (!options) return options.error();
  auto rec = edited_recording();
  if (!rec) return rec.error();
  if (exporting_flag().exchange(true, std::memory_order_acq_rel)) return make_error("Already exporting");
  export_cancelled_flag().store(false, std::memory_order_release);
  ExportJob job{std::move(*spec), std::move(*options), rec->path, rec->events};
  if (!try_detach_thread("the export",
                         [job = std::move(job), hooks]() mutable { export_thread(std::move(job), hooks); })) {
    exporting_flag().store(false, std::memory_order_release);
    return make_error("The export could not start: the system refused a thread for it");
  }
  return {};
}

void cancel_export() {
  if (!exporting_flag().load(std::memory_order_acquire)) return;
  export_cancelled_flag().store(true, std::memory_order_release);
  auto& slot = renderer_slot();
  std::lock_guard g(slot.lock);
  if (slot.pid) ::kill(*slot.pid, SIGKILL);
}

ExportHooks default_export_hooks() {
  ExportHooks h;
  h.data_dir = [] { return app_data_dir(); };
  h.save_dir = [] { return recording::recordings_save_dir(recording::video_settings_store().load()); };
  h.recorder = [] { return recording::screen_recorder_path(); };
  h.error_sound = [] { play_studio_sound(recording::EventSound::error); };
  h.counted = [] { count_studio_usage(usage::UsageCount::Kind::recording_exported); };
  return h;
}

}  // namespace pravik::studio
