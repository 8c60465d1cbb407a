// The story joined to the dictation (see story_link.h): the hooks the pipeline calls, placing and
// filing at its end, the paste with pictures between the words (on the main thread, the user's
// clipboard put back after each picture), the copy watch while recording, a practice dictation's
// captures for the set-up page, and the story's commands.
#include "app/capture/story_link.h"

#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <thread>

#include "app/capture/large.h"
#include "app/capture/marker.h"
#include "app/capture/pill_bar.h"
#include "app/capture/story.h"
#include "app/commands/event_records.h"
#include "app/commands/page_events.h"
#include "app/config/app_dirs.h"
#include "app/paste/paste.h"
#include "app/settings/settings.h"
#include "base/log.h"
#include "base/placed_file.h"
#include "base/tracked_threads.h"
#include "shell/core/main_thread.h"

namespace pravik::capture {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture">;
constexpr auto kCommandsTarget = log::app_target<"brindlewave::capture::commands">;

// Never destroyed, like the session: threads of the story may outlive the exit's destructors.
std::mutex& g_finished_mutex = *new std::mutex;
std::optional<FinishedStory>& g_finished = *new std::optional<FinishedStory>;
std::mutex& g_texts_mutex = *new std::mutex;
std::optional<std::vector<StoryText>>& g_copied_texts = *new std::optional<std::vector<StoryText>>;

std::mutex& g_check_mutex = *new std::mutex;
std::function<bool()>& g_is_recording = *new std::function<bool()>;

bool microphone_recording() {
  std::lock_guard l(g_check_mutex);
  return !g_is_recording || g_is_recording();
}

std::optional<std::filesystem::path> data_dir() {
  auto d = app_data_dir();
  if (!d) return std::nullopt;
  return *d;
}

void remove_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec) log::warn(kTarget, "Could not remove the story folder {}: {}", folder.string(), ec.message());
}

std::string file_uri(const std::filesystem::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Result<std::string> read_bytes(const std::filesystem::path& p) {
  // A screenshot of the program's own, so well under the cap; anything else there is refused.
  auto bytes = read_placed_file(p, 256u << 20, Links::follow);
  if (!bytes) return make_error("Could not read " + p.filename().string() + ": " + bytes.error().message);
  return bytes;
}

// The text to go on with after the story was taken out of the session (placement and filing).
std::string place_and_file(const std::string& text, const std::string& file_name, uint64_t sample_count) {
  auto session = take_story_session();
  if (!session) return text;
  auto data = data_dir();
  if (!data) return text;
  const auto session_folder = session_story_dir(*data, session->id);
  std::error_code ec;
  const bool folder_exists = std::filesystem::is_directory(session_folder, ec);
  if (session->shots.empty() && session->texts.empty()) {
    if (folder_exists) remove_folder(session_folder);
    return text;
  }
  // Shots whose picture went missing cannot be placed.
  std::erase_if(session->shots, [&](const StoryShot& s) {
    return !std::filesystem::exists(session_folder / shot_file_name(s.n), ec);
  });
  const uint64_t speech_ms = sample_count / 16;
  auto words = take_story_words();
  if (words && !story_timings_usable(*words, speech_ms)) words.reset();
  log::info(kTarget, "Story: {} screenshot(s) and {} copied text(s) over {} ms of speech, placed by {}",
            session->shots.size(), session->texts.size(), speech_ms,
            words ? "word timings" : "share of speech");
  const std::string placed = place_story_captures(text, story_placeholders(*session), words, speech_ms);
  if (!session->texts.empty()) {
    std::lock_guard l(g_texts_mutex);
    g_copied_texts = session->texts;
  }
  if (session->shots.empty()) {
    if (folder_exists) remove_folder(session_folder);
    return placed;
  }
  auto folder = story_dir(*data, file_name);
  if (!folder) {
    log::error(kTarget, "Could not file the story: the recording has no usable name");
    return placed;
  }
  // A folder of the same name is never overwritten: the rename fails and the story stays put.
  std::filesystem::rename(session_folder, *folder, ec);
  if (ec) {
    log::error(kTarget, "Could not file the story: {}", ec.message());
    return placed;
  }
  if (Status s = write_story_md(*folder, resolve_copied_texts(placed, session->texts)); !s)
    log::warn(kTarget, "Could not write story.md: {}", s.message());
  FinishedStory finished{*folder, {}};
  for (const auto& s : session->shots) finished.shots.push_back(s.n);
  std::lock_guard l(g_finished_mutex);
  g_finished = std::move(finished);
  return placed;
}

std::vector<StoryText> copied_texts() {
  std::lock_guard l(g_texts_mutex);
  return g_copied_texts.value_or(std::vector<StoryText>{});
}

void clear_slots() {
  {
    std::lock_guard l(g_finished_mutex);
    g_finished.reset();
  }
  std::lock_guard l(g_texts_mutex);
  g_copied_texts.reset();
}

void reset_story() {
  auto session = take_story_session();
  clear_slots();
  auto data = data_dir();
  if (session && data) {
    std::error_code ec;
    const auto folder = session_story_dir(*data, session->id);
    if (std::filesystem::exists(folder, ec)) remove_folder(folder);
  }
}

// A failed dictation keeps its screenshots in the story folder of its recording.
void keep_failed(const std::string& file_name) {
  auto session = take_story_session();
  auto data = data_dir();
  if (!session || !data) return;
  const auto from = session_story_dir(*data, session->id);
  std::error_code ec;
  if (!std::filesystem::is_directory(from, ec)) return;
  auto to = story_dir(*data, file_name);
  if (session->shots.empty() || !to) {
    remove_folder(from);
    return;
  }
  std::filesystem::rename(from, *to, ec);
  if (ec)
    log::error(kTarget, "Could not keep the failed dictation's screenshots: {}", ec.message());
  else
    log::info(kTarget, "Kept {} screenshot(s) of the failed dictation {}", session->shots.size(), file_name);
}

// Runs on the main thread: words through the ordinary paste, pictures through the clipboard and the
// paste keys, the user's clipboard put back after each picture.
std::optional<Status> paste_with_story(const std::string& text) {
  auto story = finished_story();
  if (!story || story->shots.empty()) return std::nullopt;
  const auto segments = story_segments(text, story->folder);
  if (std::none_of(segments.begin(), segments.end(),
                   [](const StorySegment& p) { return p.picture.has_value(); }))
    return std::nullopt;
  const auto env = paste::paste_environment();
  auto wait = [&env](std::chrono::milliseconds ms) {
    if (env.wait)
      env.wait(ms);
    else
      std::this_thread::sleep_for(ms);
  };
  const settings::AppSettings last = settings::load_settings();
  settings::AppSettings inner = last;
  // The submit key and the trailing space belong after the whole story, not after each segment.
  inner.auto_submit = false;
  inner.append_trailing_space = false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    const bool final_segment = i + 1 == segments.size();
    if (!segment.picture) {
      if (Status s = paste::paste(segment.text, final_segment ? last : inner); !s) return s;
      continue;
    }
    if (!env.clipboard) return Status(make_error("The clipboard is not available"));
    auto before = env.clipboard->snapshot(paste::kMaxSnapshotBytes);
    if (Status s = copy_screenshots_to_clipboard({*segment.picture}); !s) return s;
    if (Status s = paste::send_paste_keys(); !s) return s;
    // The front application asks for the picture after the keys: serve it before putting back.
    wait(std::chrono::milliseconds(300));
    if (before) (void)env.clipboard->restore(*before);
  }
  return Status{};
}

std::mutex& g_copy_mutex = *new std::mutex;
std::function<std::optional<CopiedText>()>& g_newest_copy = *new std::function<std::optional<CopiedText>()>;
std::atomic<uint64_t> g_copy_generation{0};

std::optional<CopiedText> newest_copy() {
  std::lock_guard l(g_copy_mutex);
  return g_newest_copy ? g_newest_copy() : std::nullopt;
}

// While the dictation records, every new text the clipboard history files joins its story.
void watch_copies(uint64_t session_id, uint64_t generation) {
  {
    std::lock_guard l(g_copy_mutex);
    if (!g_newest_copy) return;  // no clipboard history in this run
  }
  auto seen = newest_copy();
  const int64_t start_id = seen ? seen->id : 0;
  int64_t last = start_id;
  bool recorded = false;
  while (g_copy_generation.load() == generation && story_session_open() == session_id) {
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
    if (!microphone_recording()) {
      if (recorded) return;  // the recording is over: later copies are not the dictation's
      continue;
    }
    recorded = true;
    auto now = newest_copy();
    if (!now || now->id <= last) continue;
    last = now->id;
    if (now->text.empty()) continue;
    auto added = add_story_text(now->text, recorded_sample_count().load() / 16);
    if (!added) return;
    log::info(kTarget, "Copied text {} joined the dictation", added->id);
    (void)commands::emit_to<commands::ev::StoryTextAdded>(
        "recording_overlay", commands::StoryTextAdded{session_id, added->id, added->text});
  }
}

std::mutex& g_practice_mutex = *new std::mutex;
std::function<uint32_t()>& g_practice_source = *new std::function<uint32_t()>;

uint32_t practice_now() {
  std::lock_guard l(g_practice_mutex);
  return g_practice_source ? g_practice_source() : 0;
}

const char* added_kind(CaptureAdded kind) {
  switch (kind) {
    case CaptureAdded::drawing:
      return "drawing";
    case CaptureAdded::text:
      return "text";
    case CaptureAdded::screenshot:
      break;
  }
  return "screenshot";
}

// A practice dictation's captures go to the set-up's page; `kind` says what changed ("removed"
// when one was taken back out).
void report_practice_captures(const StorySession& session, const std::string& kind) {
  if (session.practice_token == 0) return;
  auto data = data_dir();
  if (!data) return;
  const commands::PracticeAdded added{
      session.practice_token, kind, {practice_captures(session, session_story_dir(*data, session.id))}};
  (void)commands::emit_to<commands::ev::OnboardingAdded>("main", added);
}

// The marker has no page of the pill to tell: its shot is announced here like the others.
void on_capture_added(const StorySession& session, CaptureAdded kind) {
  if (kind == CaptureAdded::drawing && !session.shots.empty()) {
    auto data = data_dir();
    const auto& shot = session.shots.back();
    if (data) {
      const auto folder = session_story_dir(*data, session.id);
      (void)commands::emit_to<commands::ev::StoryShotAdded>("recording_overlay",
                                                            shot_added(folder, session.id, shot, true));
    }
  }
  report_practice_captures(session, added_kind(kind));
}

}  // namespace

bool story_shows_picture(const std::string& path) {
  auto data = data_dir();
  if (!data) return false;
  bool known = false;
  with_story_session([&](StorySession& s) {
    const auto folder = session_story_dir(*data, s.id);
    for (const auto& shot : s.shots)
      known = known || path == (folder / shot_file_name(shot.n)).string() ||
              path == (folder / shot_thumb_name(shot.n)).string();
  });
  if (known) return true;
  static const std::regex numbered(R"(\d{2,9}(\.thumb)?\.png)");
  const std::filesystem::path p(path);
  return p.parent_path().string() == (*data / "stories" / "_session-practice").string() &&
         std::regex_match(p.filename().string(), numbered);
}

void set_practice_source(std::function<uint32_t()> current_practice) {
  std::lock_guard l(g_practice_mutex);
  g_practice_source = std::move(current_practice);
}

nlohmann::json practice_captures(const StorySession& session, const std::filesystem::path& folder) {
  struct Entry {
    uint64_t ms;
    nlohmann::json piece;
  };
  std::vector<Entry> entries;
  for (const auto& shot : session.shots) {
    const commands::PracticePiece::Screenshot piece{shot.n, (folder / shot_file_name(shot.n)).string(),
                                                    (folder / shot_thumb_name(shot.n)).string(), shot.drawn};
    entries.push_back({shot.ms, commands::event_payload(commands::PracticePiece{piece})});
  }
  for (const auto& text : session.texts) {
    const commands::PracticePiece::Text piece{text.id, text.text};
    entries.push_back({text.ms, commands::event_payload(commands::PracticePiece{piece})});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.ms < b.ms; });
  nlohmann::json out = nlohmann::json::array();
  for (auto& e : entries) out.push_back(std::move(e.piece));
  return out;
}

nlohmann::json practice_pieces(const std::string& placed, const StorySession& session,
                               const std::filesystem::path& folder) {
  const nlohmann::json captures = practice_captures(session, folder);
  auto find = [&](const std::string& kind, const char* key, uint32_t number) -> const nlohmann::json* {
    for (const auto& c : captures)
      if (c["kind"] == kind && c[key] == number) return &c;
    return nullptr;
  };
  nlohmann::json pieces = nlohmann::json::array();
  auto words = [&](std::string text) {
    const auto first = text.find_first_not_of(" \t\n");
    if (first == std::string::npos) return;
    const auto last = text.find_last_not_of(" \t\n");
    const commands::PracticePiece::Words piece{text.substr(first, last - first + 1)};
    pieces.push_back(commands::event_payload(commands::PracticePiece{piece}));
  };
  static const std::regex marker(R"(\[(Screenshot|Copied text) (\d{1,9})\])");
  std::size_t from = 0;
  for (std::sregex_iterator it(placed.begin(), placed.end(), marker), end; it != end; ++it) {
    const auto& m = *it;
    const nlohmann::json* piece = m[1] == "Screenshot"
                                      ? find("screenshot", "n", static_cast<uint32_t>(std::stoul(m[2])))
                                      : find("text", "id", static_cast<uint32_t>(std::stoul(m[2])));
    if (!piece) continue;  // a marker the user spoke, not one of ours
    words(placed.substr(from, static_cast<std::size_t>(m.position()) - from));
    pieces.push_back(*piece);
    from = static_cast<std::size_t>(m.position() + m.length());
  }
  words(placed.substr(from));
  return pieces;
}

std::optional<PracticeStory> take_practice_story(const std::string& text, uint64_t sample_count) {
  auto session = take_story_session();
  auto data = data_dir();
  if (!session || !data || (session->shots.empty() && session->texts.empty())) {
    if (session && data) {
      std::error_code ec;
      const auto folder = session_story_dir(*data, session->id);
      if (std::filesystem::exists(folder, ec)) remove_folder(folder);
    }
    return std::nullopt;
  }
  const uint64_t speech_ms = sample_count / 16;
  auto words = take_story_words();
  if (words && !story_timings_usable(*words, speech_ms)) words.reset();
  const std::string placed = place_story_captures(text, story_placeholders(*session), words, speech_ms);
  std::filesystem::path folder = session_story_dir(*data, session->id);
  if (!session->shots.empty()) {
    const auto kept = *data / "stories" / "_session-practice";
    std::error_code ec;
    std::filesystem::remove_all(kept, ec);
    std::filesystem::rename(folder, kept, ec);
    if (ec)
      log::warn(kTarget, "Could not keep the practice's screenshots: {}", ec.message());
    else
      folder = kept;
  } else {
    std::error_code ec;
    if (std::filesystem::exists(folder, ec)) remove_folder(folder);
  }
  return PracticeStory{resolve_copied_texts(placed, session->texts),
                       practice_pieces(placed, *session, folder)};
}

void set_copy_source(std::function<std::optional<CopiedText>()> newest_text) {
  std::lock_guard l(g_copy_mutex);
  g_newest_copy = std::move(newest_text);
}

void set_recording_check(std::function<bool()> is_recording) {
  std::lock_guard l(g_check_mutex);
  g_is_recording = std::move(is_recording);
}

std::optional<FinishedStory> finished_story() {
  std::lock_guard l(g_finished_mutex);
  return g_finished;
}

std::mutex& g_copy_listener_mutex = *new std::mutex;
std::function<void(const std::filesystem::path&)>& g_copy_listener =
    *new std::function<void(const std::filesystem::path&)>;

void set_picture_copy_listener(std::function<void(const std::filesystem::path& png)> listener) {
  std::lock_guard l(g_copy_listener_mutex);
  g_copy_listener = std::move(listener);
}

Status copy_screenshots_to_clipboard(const std::vector<std::filesystem::path>& pictures) {
  const auto env = paste::paste_environment();
  if (pictures.empty() || !env.clipboard) return make_error("The clipboard refused the screenshots");
  auto first = read_bytes(pictures.front());
  if (!first) return make_error("The clipboard refused the screenshots");
  paste::ClipboardSnapshot items;
  items.items.push_back({"image/png", "image/png", 8, *first});
  std::string uris;
  std::string files;
  for (const auto& p : pictures) {
    uris += file_uri(p) + "\r\n";
    files += p.string() + "\n";
  }
  items.items.push_back({"text/uri-list", "text/uri-list", 8, uris});
  items.items.push_back({kPictureFileTarget, kPictureFileTarget, 8, files});
  if (Status s = env.clipboard->restore(items); !s) {
    log::error(kTarget, "The clipboard refused the screenshots: {}", s.message());
    return make_error("The clipboard refused the screenshots");
  }
  if (pictures.size() == 1) {
    std::function<void(const std::filesystem::path&)> listener;
    {
      std::lock_guard l(g_copy_listener_mutex);
      listener = g_copy_listener;
    }
    if (listener) listener(pictures.front());
  }
  return {};
}

void fill_story_hooks(dictation::DictationServices& s) {
  s.story.reset_for_dictation = [] {
    clear_slots();
    stop_story_hover();
    set_story_capture_listener(on_capture_added);
    const uint64_t session = next_dictation_session(practice_now());
    const uint64_t generation = ++g_copy_generation;
    (void)try_detach_thread("the dictation's copies",
                            [session, generation] { watch_copies(session, generation); });
    marker_dictation_started();
  };
  // The end of the recording: the pill's story zone, the large view and the marker go with it.
  s.story.finish_story_capture = [] {
    stop_story_hover();
    close_large_view();
    marker_dictation_ended();
  };
  s.story.story_has_captures = [] { return story_has_captures(); };
  s.story.marker_tick = [] {};
  s.story.place_captures = [](const std::string& text, const std::string& file_name, uint64_t sample_count) {
    return place_and_file(text, file_name, sample_count);
  };
  s.story.markers_intact = [](const std::string& text) {
    std::vector<StoryShot> shots;
    if (auto f = finished_story())
      for (uint32_t n : f->shots) shots.push_back({n, 0});
    return story_placeholders_intact(text, shots, copied_texts());
  };
  s.story.resolve_copied_texts = [](const std::string& text) {
    const auto texts = copied_texts();
    if (!texts.empty()) log::info(kTarget, "{} copied text(s) put into the dictation", texts.size());
    return resolve_copied_texts(text, texts);
  };
  s.story.has_story_screenshots = [] {
    auto f = finished_story();
    return f && !f->shots.empty();
  };
  s.story.keep_failed_story = keep_failed;
  s.story.reset_story_session = reset_story;
  s.story.paste_story = paste_with_story;
}

namespace {

// Takes a capture out of the open dictation when it is still the one the page named: `take` says
// whether it took one out, and `emptied` whether the dictation has no captures left then (its
// hover zone goes at once, the rest is the caller's). "This recording has ended" otherwise.
Status take_out_of_story(uint32_t session_id, const std::function<Status(StorySession&, bool& taken)>& take,
                         bool& emptied) {
  if (!microphone_recording()) return make_error("This recording has ended");
  std::optional<Status> result;
  const bool open = with_story_session([&](StorySession& s) {
    if (s.id != session_id) {
      result = make_error("This recording has ended");
      return;
    }
    bool taken = false;
    result = take(s, taken);
    emptied = taken && s.shots.empty() && s.texts.empty();
    if (emptied) clear_story_hover_zone();
  });
  if (!open) return make_error("This recording has ended");
  return *result;
}

}  // namespace

void register_story_commands(commands::CommandRegistry& r) {
  r.bind("get_stories", [](const std::vector<std::string>& names) -> Result<commands::Json> {
    commands::Json out = commands::Json::object();
    auto data = data_dir();
    if (!data) return out;
    for (const auto& name : names) {
      auto folder = story_dir(*data, name);
      if (!folder) continue;
      const auto shots = read_story_folder(*folder);
      if (shots.empty()) continue;
      commands::Json list = commands::Json::array();
      for (const auto& shot : shots) {
        nlohmann::ordered_json entry;
        entry["n"] = shot.n;
        entry["image"] = shot.image.string();
        entry["thumb"] = shot.thumb.string();
        list.push_back(commands::Json(entry));
      }
      out[name] = std::move(list);
    }
    return out;
  });
  r.bind("copy_story_images", [](const std::string& name) -> Status {
    auto data = data_dir();
    auto folder = data ? story_dir(*data, name) : std::nullopt;
    std::error_code ec;
    if (!folder || !std::filesystem::is_directory(*folder, ec)) return make_error("No story folder");
    std::vector<std::filesystem::path> pictures;
    for (const auto& shot : read_story_folder(*folder)) pictures.push_back(shot.image);
    if (pictures.empty()) return make_error("This dictation has no screenshots");
    auto done = std::make_shared<std::promise<Status>>();
    auto answer = done->get_future();
    if (!shell::post_to_main([done, pictures] { done->set_value(copy_screenshots_to_clipboard(pictures)); }))
      return make_error("Main thread unavailable");
    return answer.get();
  });
  r.bind("story_remove_shot", [](uint32_t session_id, uint32_t n) -> Status {
    auto data = data_dir();
    bool emptied = false;
    Status result = take_out_of_story(
        session_id,
        [&](StorySession& s, bool& taken) -> Status {
          auto it =
              std::find_if(s.shots.begin(), s.shots.end(), [n](const StoryShot& x) { return x.n == n; });
          if (it == s.shots.end()) return make_error("Screenshot already removed");
          if (!data) return make_error("No recording folder");
          const auto folder = session_story_dir(*data, s.id);
          std::error_code ec;
          std::filesystem::remove(folder / shot_file_name(n), ec);
          if (ec) return make_error(ec.message());
          std::filesystem::remove(folder / shot_thumb_name(n), ec);
          s.shots.erase(it);
          taken = true;
          report_practice_captures(s, "removed");
          return commands::emit_to<commands::ev::StoryShotRemoved>("recording_overlay",
                                                                   commands::StoryShotRemoved{session_id, n});
        },
        emptied);
    // The last capture gone: no large view, no bar.
    if (emptied) {
      close_large_view();
      resize_pill_for_bar({BarKind::none, false, 0});
    }
    return result;
  });
  r.bind("story_remove_text", [](uint32_t session_id, uint32_t id) -> Status {
    bool emptied = false;
    Status result = take_out_of_story(
        session_id,
        [&](StorySession& s, bool& taken) -> Status {
          auto it =
              std::find_if(s.texts.begin(), s.texts.end(), [id](const StoryText& x) { return x.id == id; });
          if (it == s.texts.end()) return make_error("Copied text already removed");
          s.texts.erase(it);
          taken = true;
          report_practice_captures(s, "removed");
          log::info(kCommandsTarget, "Copied text {} taken out of the dictation", id);
          return commands::emit_to<commands::ev::StoryTextRemoved>(
              "recording_overlay", commands::StoryTextRemoved{session_id, id});
        },
        emptied);
    if (emptied) resize_pill_for_bar({BarKind::none, false, 0});
    return result;
  });
}

}  // namespace pravik::capture
