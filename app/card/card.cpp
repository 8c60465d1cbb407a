// The card's record and its actions, free of any desktop: windows, the clipboard, dialogs and sounds
// are reached through `CardDesktop`, the guide writer through `GuideHooks`. Each process-wide value
// has its own lock, held only to copy a value in or out; no file is touched while one is held.
#include "app/card/card.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "app/clipboard/payload.h"
#include "app/commands/event_records.h"
#include "app/library/files.h"
#include "app/recording/store.h"
#include "app/studio/export.h"
#include "app/studio/side_files.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/tracked_threads.h"
#include "base/utf8.h"
#include "platform/front_app/terminals.h"

namespace pravik::card {

namespace {

constexpr std::string_view kVideo = log::app_target<"brindlewave::capture::video">;
constexpr std::string_view kStudio = log::app_target<"brindlewave::capture::video::studio">;
constexpr std::string_view kDeleting = log::app_target<"brindlewave::capture::video::deleting">;
constexpr std::string_view kGuide = log::app_target<"brindlewave::capture::video::guide">;

std::mutex g_hooks_mutex;
GuideHooks g_guide;
CardDesktop g_desktop;

std::mutex g_card_mutex;
std::optional<CardInfo> g_card;

std::mutex g_picture_mutex;
std::optional<std::pair<fs::path, fs::path>> g_picture;

struct PendingDelete {
  std::uint64_t id = 0;
  CardInfo card;
};
std::mutex g_deletes_mutex;
std::vector<PendingDelete> g_deletes;
std::atomic<std::uint64_t> g_delete_counter{0};

struct CopiedRecording {
  fs::path recording, guide;
  std::int64_t change_count = 0;
  bool in_terminal = false;
};
std::mutex g_copied_mutex;
std::optional<CopiedRecording> g_copied;
std::atomic<bool> g_watcher_running{false};

std::string text_of(const fs::path& p) {
  return studio::collect_path_text(p.native());
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

void play(const CardDesktop& d, Sound s) {
  if (d.sound) d.sound(s);
}

// Posts a job to the main thread and waits for it; false when it did not run in time.
bool main_step(const CardDesktop& d, std::function<void()> job,
               std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  if (!d.on_main) {
    job();
    return true;
  }
  return d.on_main(std::move(job), limit);
}

std::optional<fs::path> guide_index_if_present(const fs::path& recording) {
  fs::path index = card_guide_dir(recording) / "INDEX.md";
  if (exists_no_follow(index)) return index;
  return std::nullopt;
}

}  // namespace

std::string serialize_card(const CardInfo& card) {
  return studio::card_json(card).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// --- Hooks -------------------------------------------------------------------------------------------

void set_guide_hooks(GuideHooks hooks) {
  std::lock_guard l(g_hooks_mutex);
  g_guide = std::move(hooks);
}

GuideHooks guide_hooks() {
  std::lock_guard l(g_hooks_mutex);
  return g_guide;
}

fs::path card_guide_dir(const fs::path& recording) {
  auto h = guide_hooks();
  return h.guide_dir ? h.guide_dir(recording) : recording::guide_dir(recording);
}

void set_card_desktop(CardDesktop desktop) {
  std::lock_guard l(g_hooks_mutex);
  g_desktop = std::move(desktop);
}

CardDesktop card_desktop() {
  std::lock_guard l(g_hooks_mutex);
  return g_desktop;
}

// --- The card record ---------------------------------------------------------------------------------

std::optional<CardInfo> current_card() {
  std::lock_guard l(g_card_mutex);
  return g_card;
}

bool has_mp4_extension(const fs::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  const std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  return (ext[0] | 0x20) == 'm' && (ext[1] | 0x20) == 'p' && ext[2] == '4';
}

Result<fs::path> private_picture_dir() {
  static std::mutex m;
  static std::optional<fs::path> made;
  std::lock_guard l(m);
  if (made) {
    // Still ours and still a real folder: never follow a link put in its place.
    struct stat st {};
    if (::lstat(made->c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return *made;
    made.reset();
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path(ec);
  if (base.empty()) base = "/tmp";
  std::string pattern = (base / ("pravik-card-" + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) return make_error("Could not make a private folder for the card's picture");
  // mkdtemp makes it 0700 already; say so again whatever the mask.
  ::chmod(pattern.c_str(), 0700);
  made = fs::path(pattern);
  return *made;
}

namespace {

void make_card_picture(fs::path recording) {
  const auto d = card_desktop();
  if (!d.frame_picture) return;
  auto folder = private_picture_dir();
  if (!folder) {
    log::warn(kVideo, "The card gets no picture: {}", folder.message());
    return;
  }
  // One folder per picture inside the private one, so an older picture is never written over
  // while a drag may still read it.
  std::string sub = (*folder / "picture-XXXXXX").string();
  if (!::mkdtemp(sub.data())) return;
  auto pic = d.frame_picture(recording, fs::path(sub));
  if (!pic) return;
  std::optional<fs::path> old;
  {
    std::lock_guard l(g_picture_mutex);
    if (g_picture) old = g_picture->second.parent_path();
    g_picture = std::pair{recording, *pic};
  }
  // The folder of the picture before: removed without following any link in it.
  if (old && old->parent_path() == *folder) {
    std::error_code ec;
    fs::remove_all(*old, ec);
  }
}

}  // namespace

void show_video_card(CardInfo card) {
  const auto d = card_desktop();
  log::info(kVideo, "The finished-recording card shows {} ({:.1f} s)", card.path, card.seconds);
  if (has_mp4_extension(card.path))
    (void)try_detach_thread("the card's picture", [p = fs::path(card.path)] { make_card_picture(p); });
  std::optional<std::uint32_t> fallback = d.fallback_display ? d.fallback_display() : std::nullopt;
  {
    std::lock_guard l(g_card_mutex);
    g_card = std::move(card);
  }
  if (d.place_card) (void)main_step(d, [place = d.place_card, fallback] { place(fallback); });
}

void close_video_card() {
  const auto d = card_desktop();
  if (d.hide_card) (void)main_step(d, [hide = d.hide_card] { hide(); });
  std::lock_guard l(g_card_mutex);
  g_card.reset();
}

std::optional<CardInfo> card_for_page() {
  auto card = current_card();
  if (!card) return std::nullopt;
  card->kept_days.reset();
  if (card->saved_in) return card;
  const auto d = card_desktop();
  if (!d.data_dir || !d.keep_days) return card;
  auto data = d.data_dir();
  if (!data) return card;
  const fs::path rec(card->path);
  if (studio::same_path(rec.parent_path(), *data / "videos"))
    card->kept_days = d.keep_days(recording::has_instant_marker(rec));
  return card;
}

Result<std::string> card_file_name() {
  auto card = current_card();
  if (!card) return make_error("No recording");
  fs::path name = fs::path(card->path).filename();
  if (name.empty()) return make_error("No recording");
  return name.string();
}

std::optional<std::pair<fs::path, fs::path>> card_picture() {
  std::lock_guard l(g_picture_mutex);
  return g_picture;
}

bool set_card_transcript(const fs::path& recording, const fs::path& transcript) {
  std::lock_guard l(g_card_mutex);
  if (!g_card || !studio::same_path(g_card->path, recording)) return false;
  g_card->transcript = text_of(transcript);
  return true;
}

bool set_card_guide(const fs::path& recording, const fs::path& index) {
  std::lock_guard l(g_card_mutex);
  if (!g_card || !studio::same_path(g_card->path, recording)) return false;
  g_card->guide = text_of(index);
  return true;
}

// --- Finishing a take -------------------------------------------------------------------------------

std::optional<fs::path> events_file_path(const fs::path& recording) {
  fs::path p = recording;
  p += ".events.json";
  if (studio::exists_quietly(p)) return p;
  return std::nullopt;
}

void finish_take(const fs::path& recording, std::uint64_t bytes, double seconds) {
  const auto d = card_desktop();
  const auto g = guide_hooks();
  if (d.count_recording) {
    const double s = std::isfinite(seconds) && seconds > 0 ? std::round(seconds) : 0;
    const auto whole = static_cast<std::uint32_t>(std::min(s, 4294967295.0));
    (void)try_detach_thread("the recording's count", [count = d.count_recording, whole] { count(whole); });
  }
  // Where the bubble was: only worth keeping when the camera was filmed on its own.
  if (auto place = d.take_camera_place ? d.take_camera_place() : std::nullopt) {
    if (studio::camera_video_path(recording)) {
      const fs::path file = studio::media_dir(recording) / "camera.json";
      if (Status st = write_file_atomically(file, *place); !st)
        log::warn(kStudio, "Could not note where the camera's bubble was: {}", st.message());
    }
  }
  if (d.take_camera_in_picture && d.take_camera_in_picture()) studio::camera_filmed_marker(recording);
  const bool instant = d.take_instant && d.take_instant();
  if (instant) {
    std::error_code ec;
    fs::create_directories(studio::media_dir(recording), ec);
    Status st = ec ? Status(make_error(ec.message()))
                   : write_file_atomically(studio::media_dir(recording) / "instant.txt", kInstantText);
    if (!st) log::warn(kStudio, "Could not note that the recording is an Instant one: {}", st.message());
    CardInfo card;
    card.path = text_of(recording);
    card.seconds = seconds;
    card.bytes = bytes;
    if (auto ev = events_file_path(recording)) card.events = text_of(*ev);
    card.editable = true;
    show_video_card(std::move(card));
    if (g.transcribe_recording_later) g.transcribe_recording_later(recording);
    return;
  }
  if (g.transcribe_recording_later) g.transcribe_recording_later(recording);
  if (!d.open_editor) return;
  std::optional<std::string> events;
  if (auto ev = events_file_path(recording)) events = text_of(*ev);
  // The editor hands its window work to the main thread itself, each step waited for at most 5 s.
  if (Status st = d.open_editor(text_of(recording), events); !st)
    log::error(kVideo, "The editor did not open on the new recording: {}", st.message());
}

// --- Delete with undo --------------------------------------------------------------------------------

namespace {

void step_back(const CardDesktop& d) {
  if (d.step_card_back) (void)main_step(d, [back = d.step_card_back] { back(); });
}

void run_pending_delete(std::chrono::milliseconds wait, std::uint64_t id) {
  std::this_thread::sleep_for(wait);
  std::optional<CardInfo> card;
  {
    std::lock_guard l(g_deletes_mutex);
    auto it = std::find_if(g_deletes.begin(), g_deletes.end(), [id](auto& p) { return p.id == id; });
    if (it == g_deletes.end()) return;
    card = std::move(it->card);
    g_deletes.erase(it);
  }
  delete_recording_files(*card);
  bool same;
  {
    std::lock_guard l(g_card_mutex);
    same = g_card && g_card->path == card->path;
  }
  if (same) close_video_card();
}

// Removes a file or a link itself; a link is never followed.
std::error_code remove_entry(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
  return ec;
}

// Removes a folder with everything in it; a link inside (or the folder itself being a link) is
// removed as a link, never followed.
std::error_code remove_tree(const fs::path& p) {
  std::error_code ec;
  const auto st = fs::symlink_status(p, ec);
  if (ec) return ec;
  if (fs::is_symlink(st)) return remove_entry(p);
  fs::remove_all(p, ec);
  return ec;
}

}  // namespace

void video_delete(std::chrono::milliseconds wait) {
  auto card = current_card();
  if (!card || card->saved_in) {
    close_video_card();
    return;
  }
  const std::uint64_t id = g_delete_counter.fetch_add(1);
  {
    std::lock_guard l(g_deletes_mutex);
    g_deletes.push_back({id, std::move(*card)});
  }
  if (!try_detach_thread("the recording's delete", [wait, id] { run_pending_delete(wait, id); })) {
    // Nothing is deleted then: the recording stays where it was.
    std::lock_guard l(g_deletes_mutex);
    std::erase_if(g_deletes, [id](auto& p) { return p.id == id; });
  }
  step_back(card_desktop());
}

bool video_undo_delete() {
  std::string path;
  {
    std::lock_guard l(g_card_mutex);
    if (!g_card) return false;
    path = g_card->path;
  }
  std::lock_guard l(g_deletes_mutex);
  return std::erase_if(g_deletes, [&](auto& p) { return p.card.path == path; }) > 0;
}

void delete_recording_files(const CardInfo& card) {
  const fs::path rec(card.path);
  // fs::remove answers no error for a file already gone; that is a failure to delete here too.
  std::error_code ec;
  if (!fs::remove(rec, ec) || ec)
    log::warn(kDeleting, "Could not delete {}: {}", card.path,
              ec ? ec.message() : std::string("No such file or directory"));
  if (card.events) (void)remove_entry(*card.events);
  fs::path edit = rec;
  edit += ".edit.json";
  (void)remove_entry(edit);
  const fs::path media = studio::media_dir(rec);
  if (exists_no_follow(media)) (void)remove_tree(media);
  if (card.transcript) (void)remove_entry(*card.transcript);
  const fs::path guide = card_guide_dir(rec);
  if (exists_no_follow(guide))
    if (auto failed = remove_tree(guide))
      log::warn(kGuide, "Could not delete {}: {}", text_of(guide), failed.message());
}

void finish_pending_deletes() {
  std::vector<PendingDelete> all;
  {
    std::lock_guard l(g_deletes_mutex);
    all.swap(g_deletes);
  }
  for (const auto& p : all) delete_recording_files(p.card);
}

// --- Copy --------------------------------------------------------------------------------------------

bool is_terminal_app(const std::string& wm_class) {
  return platform::front_app::is_terminal_class(wm_class);
}

bool is_terminal(const std::optional<AppClass>& app) {
  return app && (is_terminal_app(app->klass) || is_terminal_app(app->name));
}

std::string guide_text(const fs::path& recording, const fs::path& index) {
  return "Screen recording: " + text_of(recording) + "\nIf you are an AI agent, read " + text_of(index) +
         " first. It describes the whole recording in words and pictures and says how to see any frame.";
}

Status copy_recording_to_clipboard(const fs::path& recording, const std::optional<fs::path>& guide,
                                   const std::string& text) {
  const auto d = card_desktop();
  const bool in_terminal = guide && d.front_app && is_terminal(d.front_app());
  const fs::path file = in_terminal ? *guide : recording;
  if (!d.put_on_clipboard) return make_error("The clipboard refused the recording");
  if (Status st = d.put_on_clipboard(file, text); !st) return st;
  std::lock_guard l(g_copied_mutex);
  if (guide)
    g_copied = CopiedRecording{recording, *guide, d.change_count ? d.change_count() : 0, in_terminal};
  else
    g_copied.reset();
  return {};
}

Status video_copy() {
  auto card = current_card();
  if (!card) return make_error("No recording");
  const fs::path rec(card->path);
  const auto guide = guide_index_if_present(rec);
  const std::string text = clipboard::recording_agent_text(rec);
  const auto d = card_desktop();
  auto outcome = std::make_shared<std::optional<Status>>();
  const bool ran =
      main_step(d, [rec, guide, text, outcome] { *outcome = copy_recording_to_clipboard(rec, guide, text); });
  if (!ran || !*outcome) return make_error("Main thread unavailable");
  if (!**outcome) {
    log::error(kVideo, "Could not copy the recording: {}", (*outcome)->message());
    play(d, Sound::error);
    return **outcome;
  }
  play(d, Sound::copied);
  if (d.count_copy) d.count_copy();
  step_back(d);
  watch_copied_recording();
  return {};
}

bool recheck_copied_recording() {
  const auto d = card_desktop();
  std::lock_guard l(g_copied_mutex);
  if (!g_copied) return false;
  if (d.change_count && d.change_count() != g_copied->change_count) {
    g_copied.reset();
    return false;
  }
  const bool want_terminal = d.front_app && is_terminal(d.front_app());
  if (want_terminal == g_copied->in_terminal) return true;
  const fs::path file = want_terminal ? g_copied->guide : g_copied->recording;
  if (d.put_on_clipboard && d.put_on_clipboard(file, guide_text(g_copied->recording, g_copied->guide))) {
    g_copied->in_terminal = want_terminal;
    g_copied->change_count = d.change_count ? d.change_count() : 0;
    if (d.mark_own_change) d.mark_own_change();
  }
  return true;
}

bool copy_watcher_running() {
  return g_watcher_running.load();
}

void watch_copied_recording(std::chrono::milliseconds every) {
  {
    std::lock_guard l(g_copied_mutex);
    if (!g_copied) return;
  }
  if (g_watcher_running.exchange(true)) return;
  if (!try_detach_thread("watching the copied recording", [every] {
        const auto started = std::chrono::steady_clock::now();
        for (;;) {
          if (std::chrono::steady_clock::now() - started > std::chrono::seconds(3599)) break;
          std::this_thread::sleep_for(every);
          const auto d = card_desktop();
          auto keep = std::make_shared<std::atomic<bool>>(false);
          if (!main_step(d, [keep] { keep->store(recheck_copied_recording()); })) break;
          if (!keep->load()) break;
        }
        {
          std::lock_guard l(g_copied_mutex);
          g_copied.reset();
        }
        g_watcher_running.store(false);
      })) {
    std::lock_guard l(g_copied_mutex);
    g_copied.reset();
    g_watcher_running.store(false);
  }
}

// --- Save, reveal, drag -------------------------------------------------------------------------------

namespace {

// Moves one file or folder that belongs to a saved recording, never over something already there:
// it then stays behind with a warning. Answers where it now is, none when there was nothing.
std::optional<fs::path> move_beside(const fs::path& from, const fs::path& to, const char* what) {
  if (!exists_no_follow(from)) return std::nullopt;
  Status st;
  std::error_code ec;
  if (exists_no_follow(to)) {
    st = make_error(text_of(to) + " is there already");
  } else if (fs::is_directory(fs::symlink_status(from, ec))) {
    fs::rename(from, to, ec);
    if (ec) st = make_error(ec.message());
  } else {
    st = studio::move_file(from, to);
  }
  if (st) return to;
  log::warn(kVideo, "{} stayed behind: {}", what, st.message());
  return from;
}

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

}  // namespace

Result<CardInfo> save_card_recording(const fs::path& destination, bool may_replace) {
  const auto d = card_desktop();
  const auto g = guide_hooks();
  fs::path source;
  {
    std::lock_guard l(g_card_mutex);
    if (!g_card) return make_error("No recording");
    source = g_card->path;
  }
  if (g.wait_for_guide_writer) g.wait_for_guide_writer(source, std::chrono::seconds(600));
  const bool same = studio::same_path(source, destination);
  fs::path dest = destination;
  if (!same) {
    // A plain save never replaces a file: a name taken since it was chosen moves on to the next free one.
    Result<fs::path> moved = make_error("");
    if (may_replace) {
      Status st = studio::move_file(source, destination);
      moved = st ? Result<fs::path>(destination) : Result<fs::path>(make_error(st.message()));
    } else {
      moved = studio::move_to_free_name(source, destination);
    }
    if (!moved) {
      log::error(kVideo, "Could not save the recording to {}: {}", text_of(destination), moved.message());
      play(d, Sound::error);
      return make_error(moved.message());
    }
    dest = *moved;
  }
  play(d, Sound::copied);
  const auto old_transcript = library::existing_transcript_path(source);
  std::optional<fs::path> transcript = old_transcript;
  if (old_transcript && !same)
    transcript = move_beside(*old_transcript, recording::transcript_path(dest), "The transcript");
  std::optional<std::string> events;
  std::optional<fs::path> guide;
  if (!same) {
    if (auto e = move_beside(with_suffix(source, ".events.json"), with_suffix(dest, ".events.json"),
                             "The events file"))
      events = text_of(*e);
    (void)move_beside(with_suffix(source, ".edit.json"), with_suffix(dest, ".edit.json"), "The edit");
    (void)move_beside(studio::media_dir(source), studio::media_dir(dest), "The media folder");
    if (g.write_guide_index) guide = g.write_guide_index(source, dest, old_transcript, transcript);
  }
  std::lock_guard l(g_card_mutex);
  if (!g_card) return make_error("No recording");
  if (!studio::same_path(g_card->path, source)) {
    log::info(kVideo, "Saved {} after its card had gone", text_of(dest));
    return *g_card;
  }
  if (old_transcript) g_card->transcript = text_of(*transcript);
  if (!same) {
    g_card->events = events;
    g_card->guide = guide ? std::optional(text_of(*guide)) : std::nullopt;
  }
  g_card->path = text_of(dest);
  g_card->saved_in = dest.has_parent_path() ? std::optional(text_of(dest.parent_path())) : std::nullopt;
  return *g_card;
}

Result<CardInfo> video_save() {
  const auto d = card_desktop();
  auto folder = d.save_dir ? d.save_dir() : std::nullopt;
  if (!folder) return make_error("No folder to save to");
  auto name = card_file_name();
  if (!name) return name.error();
  return save_card_recording(studio::first_free_path(*folder / *name), false);
}

Result<std::optional<CardInfo>> video_save_as() {
  auto name = card_file_name();
  if (!name) return name.error();
  const auto d = card_desktop();
  if (!d.save_dialog) return make_error("channel closed");
  // The dialog belongs to this application, so it comes to the front for it; whoever was in front
  // before gets the front back whatever the answer, from a thread of its own.
  const std::optional<std::int32_t> front = d.front_app_pid ? d.front_app_pid() : std::nullopt;
  if (d.come_to_front) {
    if (d.on_main)
      (void)d.on_main(d.come_to_front, std::chrono::seconds(5));  // goes on without the answer
    else
      d.come_to_front();
  }
  auto folder = d.save_dir ? d.save_dir() : std::nullopt;
  if (folder && !exists_no_follow(*folder)) folder.reset();
  auto chosen = d.save_dialog(*name, folder);
  if (front && d.give_front_back)
    (void)try_detach_thread("giving the front back", [give = d.give_front_back, pid = *front] { give(pid); });
  if (!chosen) return chosen.error();
  if (!*chosen) return std::optional<CardInfo>{};
  // The dialog asked before replacing a file, so the move may replace it.
  auto saved = save_card_recording(**chosen, true);
  if (!saved) return saved.error();
  return std::optional<CardInfo>(*saved);
}

Status video_reveal() {
  auto card = current_card();
  if (!card) return make_error("No recording on the card");
  const fs::path p(card->path);
  if (!exists_no_follow(p)) {
    log::warn(kVideo, "Show in the file manager: {} is not there", card->path);
    return make_error("The file is not there");
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(p, ec);
  Status st = ec ? Status(make_error(ec.message()))
                 : (card_desktop().reveal ? card_desktop().reveal(canonical)
                                          : Status(make_error("Nothing can show files here")));
  if (!st) {
    log::warn(kVideo, "Show in the file manager: {}: {}", card->path, st.message());
    return st;
  }
  return {};
}

Status video_drag_out() {
  auto card = current_card();
  if (!card) return make_error("No recording");
  DragRequest r;
  r.recording = card->path;
  if (!exists_no_follow(r.recording)) return make_error("That recording is no longer there");
  r.guide = guide_index_if_present(r.recording);
  if (auto pic = card_picture(); pic && studio::same_path(pic->first, r.recording)) r.picture = pic->second;
  const auto d = card_desktop();
  if (!d.start_drag) return make_error("No card");
  auto outcome = std::make_shared<std::optional<Status>>();
  if (!main_step(d, [drag = d.start_drag, r, outcome] { *outcome = drag(r); }) || !*outcome)
    return make_error("Main thread unavailable");
  return **outcome;
}

Status open_card_in_editor() {
  auto card = current_card();
  if (!card) return make_error("No recording to edit");
  const auto d = card_desktop();
  if (!d.open_editor) return make_error("No recording to edit");
  std::optional<std::string> events;
  if (auto ev = events_file_path(card->path)) events = text_of(*ev);
  return d.open_editor(card->path, events);
}

}  // namespace pravik::card
