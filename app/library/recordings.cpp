// The recordings library (see recordings.h): items and listings, the still pictures made in the
// background, the transcript claims, and moving, copying and deleting a recording with its
// side files and guide. Everything outside the library is reached through `LibraryEnv`.
#include "app/library/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "app/clipboard/reads.h"
#include "app/config/app_dirs.h"
#include "app/library/readers.h"
#include "app/recording/recorder_program.h"
#include "app/transcript/guide.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"

namespace pravik::library {

namespace {

// Log target the library's messages have always carried.
constexpr std::string_view kTarget = log::app_target<"brindlewave::library::recordings">;

std::mutex& env_mutex() {
  static std::mutex m;
  return m;
}

LibraryEnv default_env() {
  LibraryEnv e;
  e.data_dir = []() -> std::optional<fs::path> {
    auto d = app_data_dir();
    return d ? std::optional<fs::path>(*d) : std::nullopt;
  };
  e.video_settings = [] { return recording::video_settings_store().load(); };
  e.recording_supported = [] { return recording::screen_recorder_path().ok(); };
  e.videos_folder = []() -> std::optional<fs::path> {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return std::nullopt;
    return fs::path(home) / "Videos";
  };
  e.wait_for_guide_writer = [](const fs::path&, std::chrono::seconds) {};
  e.close_card_if_showing = [](const fs::path&) {};
  // A still for the list is one decoded frame: a recording that takes longer shows its placeholder.
  e.frame_picture = [](const fs::path& video, const fs::path& folder) {
    return recording::recorder_frame_picture(video, folder, std::chrono::seconds(20));
  };
  e.guide_state = [](const fs::path&, const std::string&) {};
  e.still_made = [](const fs::path&) {};
  e.reads_as_edit = [](const fs::path& p) {
    auto text = read_placed_file(p, 16u << 20);
    if (!text) return false;
    auto j = nlohmann::json::parse(*text, nullptr, false);
    return !j.is_discarded() && j.is_object();
  };
  e.count = [](const std::string&) {};
  e.play_sound = [](capture::EventSound kind) { capture::play_event_sound(kind); };
  return e;
}

LibraryEnv& env_slot() {
  static LibraryEnv e = default_env();
  return e;
}

LibraryEnv env() {
  std::lock_guard l(env_mutex());
  return env_slot();
}

struct FileTimes {
  std::optional<std::int64_t> created_ms;
  std::optional<std::int64_t> modified_ms;
};

FileTimes file_times(const fs::path& p) {
  FileTimes t;
  struct statx sx {};
  if (::statx(AT_FDCWD, p.c_str(), 0, STATX_BTIME | STATX_MTIME, &sx) == 0) {
    if (sx.stx_mask & STATX_BTIME) t.created_ms = unix_ms(sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec);
    if (sx.stx_mask & STATX_MTIME) t.modified_ms = unix_ms(sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec);
  }
  return t;
}

std::optional<std::string> read_transcript(const fs::path& p) {
  auto path = existing_transcript_path(p);
  if (!path) return std::nullopt;
  auto read = read_placed_file(*path, 16u << 20, Links::follow);
  if (!read) return std::nullopt;
  std::string text = std::move(*read);
  if (utf8_lossy(text) != text) return std::nullopt;
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string::npos) return std::nullopt;
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

// The smallest path among a folder's entries that pass `keep`, by bytes.
std::optional<fs::path> smallest_entry(const fs::path& folder,
                                       const std::function<bool(const fs::path&)>& keep) {
  std::optional<fs::path> best;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path& e = it->path();
    if (!keep(e)) continue;
    if (!best || e.native() < best->native()) best = e;
  }
  return best;
}

bool pinned(const fs::path& p, const LibraryContext& ctx) {
  return std::any_of(ctx.pinned_files.begin(), ctx.pinned_files.end(),
                     [&](const std::string& f) { return same_path(fs::path(f), p); });
}

bool contains_path(const std::vector<fs::path>& list, const fs::path& p) {
  return std::any_of(list.begin(), list.end(), [&](const fs::path& q) { return same_path(p, q); });
}

// --- stills ---

std::mutex& stills_mutex() {
  static std::mutex m;
  return m;
}
std::vector<fs::path>& stills_requested() {
  static std::vector<fs::path> v;
  return v;
}
std::atomic<bool> still_maker_busy{false};

struct WorkerCount {
  std::mutex m;
  std::condition_variable cv;
  int running = 0;
};
WorkerCount& still_workers() {
  static WorkerCount w;
  return w;
}

std::mutex& claims_mutex() {
  static std::mutex m;
  return m;
}
std::vector<fs::path>& transcribe_claims() {
  static std::vector<fs::path> v;
  return v;
}

// --- moving ---

Status copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  const auto st = fs::symlink_status(from, ec);
  if (ec) return make_error(ec.message());
  if (fs::is_directory(st)) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
  } else if (fs::is_symlink(st)) {
    fs::copy_symlink(from, to, ec);
  } else {
    fs::copy_file(from, to, fs::copy_options::none, ec);
  }
  if (ec) return make_error(ec.message());
  return {};
}

bool same_contents(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (!fs::is_regular_file(a, ec) || !fs::is_regular_file(b, ec)) return false;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  return same_placed_contents(a, b);
}

// Whether `from` was there and now lies at `to`.
bool move_side(const fs::path& from, const fs::path& to, std::vector<std::string>& warnings) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return false;
  auto moved = move_file(from, to);
  if (!moved) {
    warnings.push_back("Could not move " + path_text(from) + ": " + moved.message());
    log::warn(kTarget, "{} stayed behind: {}", path_text(from), moved.message());
    return false;
  }
  if (moved->warning) warnings.push_back(*moved->warning);
  return true;
}

// The guide folder moves like the other side files (so across file systems too), and then its page
// is told the new places of the recording, the guide and, when it moved, the transcript: an agent
// that follows the page would otherwise look where the recording no longer is.
void move_guide(const fs::path& p, const fs::path& d, bool transcript_moved,
                std::vector<std::string>& warnings) {
  const fs::path from = guide_dir(p), to = guide_dir(d);
  if (from == to || !move_side(from, to, warnings)) return;
  std::vector<std::pair<std::string, std::string>> moved = {{path_text(p), path_text(d)},
                                                            {path_text(from), path_text(to)}};
  if (transcript_moved) moved.emplace_back(path_text(transcript_path(p)), path_text(transcript_path(d)));
  // The folder is already in place, so each rewrite names the new recording as the old one too and
  // replaces just the one path it is given.
  for (const auto& pair : moved) (void)transcript::write_guide_index(d, d, pair);
}

}  // namespace

LibraryEnv& library_env() {
  return env_slot();
}

void set_library_env(LibraryEnv e) {
  LibraryEnv d = default_env();
  if (!e.data_dir) e.data_dir = d.data_dir;
  if (!e.video_settings) e.video_settings = d.video_settings;
  if (!e.recording_supported) e.recording_supported = d.recording_supported;
  if (!e.videos_folder) e.videos_folder = d.videos_folder;
  if (!e.wait_for_guide_writer) e.wait_for_guide_writer = d.wait_for_guide_writer;
  if (!e.close_card_if_showing) e.close_card_if_showing = d.close_card_if_showing;
  if (!e.frame_picture) e.frame_picture = d.frame_picture;
  if (!e.guide_state) e.guide_state = d.guide_state;
  if (!e.still_made) e.still_made = d.still_made;
  if (!e.reads_as_edit) e.reads_as_edit = d.reads_as_edit;
  if (!e.count) e.count = d.count;
  if (!e.play_sound) e.play_sound = d.play_sound;
  std::lock_guard l(env_mutex());
  env_slot() = std::move(e);
}

std::optional<fs::path> recordings_folder() {
  auto d = env().data_dir();
  if (!d) return std::nullopt;
  return *d / "videos";
}

std::optional<fs::path> recordings_save_dir() {
  const LibraryEnv e = env();
  const auto s = e.video_settings();
  if (s.save_dir && !s.save_dir->empty()) return fs::path(*s.save_dir);
  auto videos = e.videos_folder();
  if (!videos) return std::nullopt;
  return *videos / "Pravik";
}

LibraryContext library_context() {
  const LibraryEnv e = env();
  const auto s = e.video_settings();
  LibraryContext ctx;
  ctx.instant_keep_days = s.instant_keep_days;
  ctx.studio_keep_days = s.studio_keep_days;
  // A transcript can be made only with the recorder (which gives the sound) and a transcriber.
  ctx.transcripts_possible = s.transcribe && e.recording_supported() && bool(e.transcribe_later);
  if (auto d = e.data_dir()) {
    ctx.recordings_folder = *d / "videos";
    auto pinned = clipboard::pinned_clip_files(*d / "history.db");
    ctx.pinned_files = std::move(pinned.files);
  }
  return ctx;
}

fs::path clean_copy_path(const fs::path& p) {
  return fs::path(p.native() + ".media") / "clean.mp4";
}

std::optional<fs::path> still_picture(const fs::path& p) {
  return smallest_entry(fs::path(p.native() + ".media") / "still", [](const fs::path& e) {
    auto ending = ending_of(e);
    return ending && *ending == "png";
  });
}

std::optional<RecordingItem> recording_item_for(const fs::path& p, const LibraryContext& ctx) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const bool gif = ending_is_gif(p);
  auto info = gif ? gif_info(p) : mp4_video_info(p);
  if (!info) return std::nullopt;
  auto stem_bytes = stem_of(p);
  if (!stem_bytes) return std::nullopt;
  const std::string stem = utf8_lossy(*stem_bytes);

  RecordingItem item;
  item.path = path_text(p);
  item.name = stem;
  item.bytes = std::uint64_t(st.st_size);
  item.seconds = info->seconds;
  item.width = info->width;
  item.height = info->height;
  const auto stamp = date_stamp(*stem_bytes);
  const bool own = ctx.recordings_folder && parent_is(p, *ctx.recordings_folder);
  item.edited_copy = gif || is_styled_export(stem);
  item.transcript = read_transcript(p);

  const FileTimes times = file_times(p);
  std::optional<std::int64_t> recorded;
  if (stamp) recorded = local_time_ms(stamp->time);
  if (!recorded) recorded = times.created_ms ? times.created_ms : times.modified_ms;
  item.recorded_at_ms = recorded.value_or(0);

  if (!pinned(p, ctx) && own) {
    const auto keep = lacks_instant_marker(p) ? ctx.studio_keep_days : ctx.instant_keep_days;
    if (keep && times.modified_ms) item.kept_until_ms = *times.modified_ms + std::int64_t(*keep) * 86400000;
  }

  if (stamp) {
    std::string_view rest = stamp->rest;
    if (rest.size() >= 7 && rest.substr(0, 7) == "-styled") rest.remove_prefix(7);
    item.named_by_date = rest.empty() || (rest.size() > 1 && rest[0] == '-' &&
                                          std::all_of(rest.begin() + 1, rest.end(),
                                                      [](char c) { return c >= '0' && c <= '9'; }));
  }

  if (!own) {
    if (p.has_parent_path()) item.saved_in = path_text(p.parent_path());
    item.can_transcribe = false;
  } else {
    item.can_transcribe = !item.transcript && !item.edited_copy && ctx.transcripts_possible;
  }

  // The still of the first frame (Studio recordings, and takes without guide pictures, get one),
  // else the guide's first picture.
  std::optional<fs::path> picture = still_picture(p);
  if (!picture)
    picture =
        smallest_entry(guide_dir(p) / "frames", [](const fs::path& e) { return is_recording_picture(e); });
  if (picture) item.picture = path_text(*picture);
  return item;
}

RecordingsList list_recordings() {
  const LibraryEnv e = env();
  const LibraryContext ctx = library_context();
  const auto save = recordings_save_dir();
  std::vector<fs::path> clips;
  if (auto d = e.data_dir()) clips = clipboard::video_clip_files(*d / "history.db", 200);

  std::vector<fs::path> candidates;
  if (ctx.recordings_folder) candidates = video_files_in(*ctx.recordings_folder);
  if (save && !(ctx.recordings_folder && same_path(*save, *ctx.recordings_folder)))
    for (const auto& f : video_files_in(*save))
      if (!contains_path(candidates, f) && looks_like_recording(f)) candidates.push_back(f);
  for (const auto& f : clips)
    if (is_video_file(f) && !contains_path(candidates, f) && looks_like_recording(f)) candidates.push_back(f);

  std::vector<RecordingItem> raw, edited;
  for (const auto& c : candidates) {
    auto item = recording_item_for(c, ctx);
    if (!item) continue;
    (item->edited_copy ? edited : raw).push_back(std::move(*item));
  }

  std::vector<RecordingItem> alone;
  for (auto& copy : edited) {
    const fs::path ep(copy.path);
    std::vector<std::size_t> owners;
    for (std::size_t i = 0; i < raw.size(); ++i)
      if (is_export_of(ep, fs::path(raw[i].path))) owners.push_back(i);
    if (owners.empty()) {
      alone.push_back(std::move(copy));
      continue;
    }
    std::size_t chosen = owners.front();
    for (std::size_t i : owners)
      if (same_path(fs::path(raw[i].path).parent_path(), ep.parent_path())) {
        chosen = i;
        break;
      }
    ExportItem x;
    x.path = copy.path;
    x.is_gif = ending_is_gif(ep);
    x.made_at_ms = modified_ms(ep).value_or(copy.recorded_at_ms);
    x.seconds = copy.seconds;
    x.width = copy.width;
    x.height = copy.height;
    x.bytes = copy.bytes;
    x.saved_in = copy.saved_in;
    x.kept_until_ms = copy.kept_until_ms;
    x.transcript = copy.transcript;
    x.has_edit = e.reads_as_edit(fs::path(ep.native() + ".edit.json"));
    raw[chosen].exports.push_back(std::move(x));
  }
  for (auto& r : raw)
    std::stable_sort(r.exports.begin(), r.exports.end(), [](const ExportItem& a, const ExportItem& b) {
      if (a.made_at_ms != b.made_at_ms) return a.made_at_ms > b.made_at_ms;
      return a.path < b.path;
    });
  for (auto& a : alone) raw.push_back(std::move(a));
  std::stable_sort(raw.begin(), raw.end(), [](const RecordingItem& a, const RecordingItem& b) {
    if (a.recorded_at_ms != b.recorded_at_ms) return a.recorded_at_ms > b.recorded_at_ms;
    if (a.edited_copy != b.edited_copy) return !a.edited_copy;
    return a.path < b.path;
  });

  std::vector<fs::path> want_stills;
  std::error_code ec;
  for (const auto& r : raw) {
    const fs::path p(r.path);
    // A Studio recording, and a take with no picture at all (an Instant take without a guide),
    // gets a still of its first frame; a GIF or an export shows itself. The still is written only
    // beside the program's own recordings and those saved to its folder, never in another folder
    // a copied video came from.
    const bool studio = fs::exists(clean_copy_path(p), ec);
    const bool ours = !r.saved_in || (save && parent_is(p, *save));
    const bool bare = !r.picture && !r.edited_copy && ours && !ending_is_gif(p);
    if ((studio || bare) && !still_picture(p)) want_stills.push_back(p);
  }
  if (!want_stills.empty()) request_stills(want_stills);

  RecordingsList list;
  list.supported = e.recording_supported();
  list.transcribes = e.video_settings().transcribe;
  if (save) list.save_dir = path_text(*save);
  list.items = std::move(raw);
  return list;
}

void request_stills(const std::vector<fs::path>& recordings) {
  std::vector<fs::path> kept;
  {
    std::lock_guard l(stills_mutex());
    for (const auto& p : recordings)
      if (!contains_path(stills_requested(), p) && !contains_path(kept, p)) kept.push_back(p);
    for (const auto& p : kept) stills_requested().push_back(p);
  }
  if (kept.empty()) return;
  {
    std::lock_guard l(still_workers().m);
    ++still_workers().running;
  }
  if (!try_detach_thread("the recordings' still pictures", [kept] {
        make_still_pictures(kept);
        std::lock_guard l(still_workers().m);
        --still_workers().running;
        still_workers().cv.notify_all();
      })) {
    // The pictures are asked for again the next time the list is shown.
    {
      std::lock_guard l(stills_mutex());
      std::erase_if(stills_requested(), [&](const fs::path& p) { return contains_path(kept, p); });
    }
    std::lock_guard l(still_workers().m);
    --still_workers().running;
    still_workers().cv.notify_all();
  }
}

void make_still_pictures(const std::vector<fs::path>& recordings) {
  while (still_maker_busy.exchange(true)) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const LibraryEnv e = env();
  for (const auto& p : recordings) {
    const fs::path folder = fs::path(p.native() + ".media") / "still";
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) continue;
    if (e.frame_picture(p, folder)) {
      // A take's guide may still be in the making: only a Studio recording's card is told its
      // guide is done; the Recordings list is told of every still.
      if (fs::exists(clean_copy_path(p), ec)) e.guide_state(p, "done");
      e.still_made(p);
    } else {
      log::warn(kTarget, "No still could be made for {}", path_text(p));
    }
  }
  still_maker_busy.store(false);
}

void wait_for_still_workers() {
  std::unique_lock l(still_workers().m);
  still_workers().cv.wait(l, [] { return still_workers().running == 0; });
}

bool claim_transcript(const fs::path& p) {
  std::lock_guard l(claims_mutex());
  if (contains_path(transcribe_claims(), p)) return false;
  transcribe_claims().push_back(p);
  return true;
}

bool transcript_claimed(const fs::path& p) {
  std::lock_guard l(claims_mutex());
  return contains_path(transcribe_claims(), p);
}

void release_transcribe_claim(const fs::path& p) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  env().wait_for_guide_writer(p, std::chrono::seconds(1800));
  std::lock_guard l(claims_mutex());
  auto& v = transcribe_claims();
  v.erase(std::remove_if(v.begin(), v.end(), [&](const fs::path& q) { return same_path(p, q); }), v.end());
}

Result<Moved> move_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  if (to.has_parent_path()) fs::create_directories(to.parent_path(), ec);
  if (ec) return make_error(ec.message());
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Moved{};
  const int err = errno;
  if (err != EXDEV) return make_error(std::error_code(err, std::generic_category()).message());
  // Another file system: copy, then remove the original.
  if (Status s = copy_tree(from, to); !s) {
    (void)remove_tree(to);
    return s.error();
  }
  if (Status s = remove_tree(from); !s) {
    Moved m;
    m.warning = "Copied to " + path_text(to) + ", but the original could not be removed: " + s.message();
    log::warn(kTarget, "{}", *m.warning);
    return m;
  }
  return Moved{};
}

Status remove_tree(const fs::path& p) {
  std::error_code ec;
  // remove_all removes a link, never what it points to.
  fs::remove_all(p, ec);
  if (ec) return make_error(ec.message());
  return {};
}

Result<Saved> save_recording_job(const fs::path& p, const fs::path& save_folder, const LibraryContext& ctx) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return make_error("That recording is no longer there");
  const LibraryEnv e = env();
  e.wait_for_guide_writer(p, std::chrono::seconds(600));
  e.close_card_if_showing(p);
  auto fail = [&](const std::string& text) -> Result<Saved> {
    log::error(kTarget, "Could not save the recording to {}: {}", path_text(save_folder), text);
    return make_error(text);
  };
  if (!p.has_filename() || !stem_of(p)) return fail("That recording has no name");
  const fs::path wanted = save_folder / p.filename();
  Saved saved;
  fs::path d;
  if (same_contents(p, wanted)) {
    // An earlier save copied it across file systems but could not remove the original: finish that
    // move instead of making a second copy.
    d = wanted;
    if (Status s = remove_tree(p); !s)
      saved.warnings.push_back("The original could not be removed: " + s.message());
  } else {
    d = first_free_path(wanted);
    auto moved = move_file(p, d);
    if (!moved) return fail(moved.message());
    if (moved->warning) saved.warnings.push_back(*moved->warning);
  }
  bool transcript_moved = false;
  if (auto t = existing_transcript_path(p)) {
    auto moved = move_file(*t, transcript_path(d));
    transcript_moved = moved.ok();
    if (!moved) {
      log::warn(kTarget, "The transcript stayed behind: {}", moved.message());
      saved.warnings.push_back("The transcript stayed behind: " + moved.message());
    }
  }
  for (const char* suffix : {".events.json", ".edit.json", ".media"})
    move_side(fs::path(p.native() + suffix), fs::path(d.native() + suffix), saved.warnings);
  move_guide(p, d, transcript_moved, saved.warnings);
  auto item = recording_item_for(d, ctx);
  if (!item) return make_error("That recording is no longer there");
  saved.item = std::move(*item);
  return saved;
}

Result<fs::path> checked_recording_path(const std::string& path) {
  const fs::path p(path);
  if (path.empty() || path.front() != '/' || !is_video_file(p)) return make_error("That is not a recording");
  if (auto folder = recordings_folder(); folder && parent_is(p, *folder)) return p;
  if (looks_like_recording(p)) return p;
  return make_error("That is not a recording");
}

Status delete_recording(const std::string& path) {
  auto checked = checked_recording_path(path);
  if (!checked) return checked.error();
  // Only the canonical file, directly inside one of the library's own folders, is ever removed: a
  // link or ".." that leads elsewhere is refused.
  std::error_code ec;
  const fs::path real = fs::canonical(*checked, ec);
  if (ec) return make_error("That recording is no longer there");
  const LibraryContext ctx = library_context();
  bool inside = false;
  for (const auto& folder : {ctx.recordings_folder, recordings_save_dir()}) {
    if (!folder) continue;
    const fs::path f = fs::canonical(*folder, ec);
    if (!ec && parent_is(real, f)) inside = true;
  }
  if (!inside || !is_video_file(real)) return make_error("That is not a recording");
  auto item = recording_item_for(real, ctx);
  if (!item) return make_error("That recording is no longer there");
  if (item->saved_in) return make_error("A saved recording is deleted in the file manager, not here");
  env().close_card_if_showing(real);
  std::optional<fs::path> events;
  if (fs::exists(fs::path(real.native() + ".events.json"), ec))
    events = fs::path(real.native() + ".events.json");
  if (::unlink(real.c_str()) != 0) {
    const std::string why = std::error_code(errno, std::generic_category()).message();
    log::warn(kTarget, "Could not delete {}: {}", path_text(real), why);
    return make_error("Could not delete " + path_text(real) + ": " + why);
  }
  const std::vector<fs::path> sides = {
      fs::path(real.native() + ".events.json"), fs::path(real.native() + ".edit.json"),
      fs::path(real.native() + ".media"), transcript_path(real), guide_dir(real)};
  for (const auto& side : sides) {
    struct stat st {};
    if (::lstat(side.c_str(), &st) != 0) continue;
    if (Status s = remove_tree(side); !s)
      log::warn(kTarget, "Could not delete {}: {}", path_text(side), s.message());
  }
  return {};
}

}  // namespace pravik::library
