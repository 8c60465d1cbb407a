// The story session and its files (see story.h): adding shots and copied texts, their markers and
// file names, the session and story folders, placing the markers among the words, "story.md" and
// the sweep. The session's state is never destroyed, because detached capture and copy-watch
// threads may still read it while the process exits.
#include "app/capture/story.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <mutex>
#include <regex>

#include "app/capture/png.h"
#include "app/commands/event_records.h"
#include "base/atomic_file.h"
#include "base/log.h"
#include "base/private_files.h"

namespace pravik::capture {
namespace {

constexpr auto kTarget = log::app_target<"brindlewave::capture">;

// Never destroyed: detached capture and copy-watch threads may still read them while the
// process exits.
std::mutex& g_session_mutex = *new std::mutex;
std::optional<StorySession>& g_session = *new std::optional<StorySession>;
uint64_t g_last_session_id = 0;

std::mutex& g_words_mutex = *new std::mutex;
std::optional<std::vector<TimedWord>>& g_words = *new std::optional<std::vector<TimedWord>>;

// The spans of white-space-separated words in the text.
std::vector<std::pair<std::size_t, std::size_t>> word_spans(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  std::size_t i = 0;
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (i < text.size()) {
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size()) break;
    const std::size_t start = i;
    while (i < text.size() && !space(text[i])) ++i;
    spans.emplace_back(start, i);
  }
  return spans;
}

std::optional<uint32_t> parse_shot_number(const std::string& name) {
  static const std::regex pattern("^([0-9]{1,9})\\.png$");
  std::smatch m;
  if (!std::regex_match(name, m, pattern)) return std::nullopt;
  const unsigned long v = std::stoul(m[1].str());
  if (v == 0) return std::nullopt;
  return static_cast<uint32_t>(v);
}

Status move_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::rename(from, to, ec);
  if (!ec) return {};
  // Across file systems a rename cannot work: copy, then remove the original.
  std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return make_error(ec.message());
  std::filesystem::remove(from, ec);
  return {};
}

std::string local_time_name(const char* format, std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[128];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Never destroyed: capture threads may still report while the exit's destructors run.
std::mutex& g_listener_mutex = *new std::mutex;
std::function<void(const StorySession&, CaptureAdded)>& g_listener =
    *new std::function<void(const StorySession&, CaptureAdded)>;

void tell_listener(const StorySession& session, CaptureAdded kind) {
  std::function<void(const StorySession&, CaptureAdded)> listener;
  {
    std::lock_guard l(g_listener_mutex);
    listener = g_listener;
  }
  if (listener) listener(session, kind);
}

}  // namespace

std::atomic<uint64_t>& recorded_sample_count() {
  static std::atomic<uint64_t> count{0};
  return count;
}

uint64_t next_dictation_session(uint32_t practice_token) {
  std::lock_guard l(g_session_mutex);
  StorySession s;
  s.id = ++g_last_session_id;
  s.practice_token = practice_token;
  g_session = std::move(s);
  recorded_sample_count() = 0;
  {
    std::lock_guard w(g_words_mutex);
    g_words.reset();
  }
  return g_last_session_id;
}

std::optional<uint64_t> story_session_open() {
  std::lock_guard l(g_session_mutex);
  if (!g_session) return std::nullopt;
  return g_session->id;
}

bool story_has_captures() {
  std::lock_guard l(g_session_mutex);
  return g_session && (!g_session->shots.empty() || !g_session->texts.empty());
}

std::optional<StorySession> take_story_session() {
  std::lock_guard l(g_session_mutex);
  return std::exchange(g_session, std::nullopt);
}

bool with_story_session(const std::function<void(StorySession&)>& body) {
  std::lock_guard l(g_session_mutex);
  if (!g_session) return false;
  body(*g_session);
  return true;
}

std::string screenshot_marker(uint32_t n) {
  return "[Screenshot " + std::to_string(n) + "]";
}

std::string copied_text_marker(uint32_t n) {
  return "[Copied text " + std::to_string(n) + "]";
}

std::string shot_file_name(uint32_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n) + ".png";
}

std::string shot_thumb_name(uint32_t n) {
  return (n < 10 ? "0" : "") + std::to_string(n) + ".thumb.png";
}

commands::StoryShotAdded shot_added(const std::filesystem::path& folder, uint64_t session_id,
                                    const StoryShot& shot, std::optional<bool> drawn) {
  return commands::StoryShotAdded{session_id, shot.n, (folder / shot_file_name(shot.n)).string(),
                                  (folder / shot_thumb_name(shot.n)).string(), drawn};
}

commands::Json shot_added_payload(const std::filesystem::path& folder, uint64_t session_id,
                                  const StoryShot& shot, std::optional<bool> drawn) {
  return commands::event_payload(shot_added(folder, session_id, shot, drawn));
}

std::filesystem::path session_story_dir(const std::filesystem::path& data_dir, uint64_t session_id) {
  return data_dir / "stories" / ("_session-" + std::to_string(session_id));
}

bool is_bare_file_name(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  if (name.find_first_of(std::string("/\\\0", 3)) != std::string::npos) return false;
  return name.find("..") == std::string::npos;
}

std::optional<std::filesystem::path> story_dir(const std::filesystem::path& data_dir,
                                               const std::string& file_name) {
  // Names come from pages: only a plain file name may pick a folder under "stories".
  if (!is_bare_file_name(file_name)) return std::nullopt;
  std::string stem = file_name;
  if (stem.size() > 4 && stem.ends_with(".wav")) stem.resize(stem.size() - 4);
  if (stem.starts_with("_session-")) return std::nullopt;
  return data_dir / "stories" / stem;
}

void set_story_capture_listener(std::function<void(const StorySession&, CaptureAdded)> listener) {
  std::lock_guard l(g_listener_mutex);
  g_listener = std::move(listener);
}

std::optional<StoryShot> add_story_shot(const std::filesystem::path& data_dir, uint64_t session_id,
                                        uint64_t ms, const std::filesystem::path& picture, bool drawn) {
  std::error_code ec;
  std::optional<StoryShot> shot;
  std::optional<StorySession> after;
  std::filesystem::path dest;
  {
    std::lock_guard l(g_session_mutex);
    if (g_session && g_session->id == session_id) {
      const auto folder = session_story_dir(data_dir, session_id);
      std::filesystem::create_directories(folder, ec);
      if (ec) {
        log::error(kTarget, "Could not create the story folder {}: {}", folder.string(), ec.message());
      } else {
        const uint32_t n = g_session->next_shot;
        dest = folder / shot_file_name(n);
        if (Status moved = move_file(picture, dest); !moved) {
          log::error(kTarget, "Could not move the screenshot into the story: {}", moved.message());
        } else {
          g_session->next_shot = n + 1;
          shot = StoryShot{n, ms, drawn};
          g_session->shots.push_back(*shot);
          after = *g_session;
        }
      }
    }
  }
  if (!shot) {
    std::filesystem::remove(picture, ec);
    return std::nullopt;
  }
  if (Status t = make_thumbnail(dest, dest.parent_path() / shot_thumb_name(shot->n)); !t)
    log::warn(kTarget, "The screenshot's small copy could not be made: {}", t.message());
  tell_listener(*after, drawn ? CaptureAdded::drawing : CaptureAdded::screenshot);
  return shot;
}

std::optional<StoryText> add_story_text(const std::string& text, uint64_t ms) {
  std::optional<StorySession> after;
  std::optional<StoryText> t;
  {
    std::lock_guard l(g_session_mutex);
    if (!g_session) return std::nullopt;
    t = StoryText{g_session->next_text++, text, ms};
    g_session->texts.push_back(*t);
    after = *g_session;
  }
  tell_listener(*after, CaptureAdded::text);
  return t;
}

void store_story_words(std::vector<TimedWord> words) {
  std::lock_guard l(g_words_mutex);
  g_words = std::move(words);
}

std::optional<std::vector<TimedWord>> take_story_words() {
  std::lock_guard l(g_words_mutex);
  return std::exchange(g_words, std::nullopt);
}

bool story_timings_usable(const std::vector<TimedWord>& words, uint64_t speech_ms) {
  if (words.empty()) return false;
  for (std::size_t i = 1; i < words.size(); ++i)
    if (words[i].start_ms < words[i - 1].start_ms - 200) return false;
  return words.back().start_ms <= static_cast<int64_t>(speech_ms) + 2000;
}

std::vector<Placeholder> story_placeholders(const StorySession& session) {
  std::vector<Placeholder> out;
  for (const auto& s : session.shots) out.push_back({screenshot_marker(s.n), s.ms});
  for (const auto& t : session.texts) out.push_back({copied_text_marker(t.id), t.ms});
  std::stable_sort(out.begin(), out.end(),
                   [](const Placeholder& a, const Placeholder& b) { return a.ms < b.ms; });
  return out;
}

std::string place_story_captures(const std::string& text, std::vector<Placeholder> placeholders,
                                 const std::optional<std::vector<TimedWord>>& timings, uint64_t speech_ms) {
  if (placeholders.empty()) return text;
  std::stable_sort(placeholders.begin(), placeholders.end(),
                   [](const Placeholder& a, const Placeholder& b) { return a.ms < b.ms; });
  const auto spans = word_spans(text);
  const std::size_t words = spans.size();
  // The number of text words each placeholder follows.
  std::vector<std::size_t> after;
  for (const auto& p : placeholders) {
    std::size_t k = 0;
    if (timings && !timings->empty()) {
      std::size_t spoken = 0;
      for (const auto& w : *timings)
        if (w.start_ms <= static_cast<int64_t>(p.ms)) ++spoken;
      // The timed words and the text's words may be cut differently: go by proportion.
      k = timings->size() == words
              ? spoken
              : static_cast<std::size_t>(std::llround(static_cast<double>(spoken) * words / timings->size()));
    } else if (speech_ms > 0) {
      const double share = std::min(1.0, static_cast<double>(p.ms) / static_cast<double>(speech_ms));
      k = static_cast<std::size_t>(std::llround(share * static_cast<double>(words)));
    } else {
      k = words;
    }
    after.push_back(std::min(k, words));
  }
  if (words == 0) {
    std::string out;
    for (const auto& p : placeholders) out += (out.empty() ? "" : " ") + p.text;
    return out;
  }
  std::string out;
  std::size_t copied = 0;
  std::size_t next = 0;
  for (std::size_t w = 0; w <= words; ++w) {
    const std::size_t cut = w == 0 ? spans[0].first : spans[w - 1].second;
    out.append(text, copied, cut - copied);
    copied = cut;
    std::string here;
    while (next < placeholders.size() && after[next] == w) {
      if (!here.empty()) here += ' ';
      here += placeholders[next].text;
      ++next;
    }
    if (here.empty()) continue;
    out += w == 0 ? here + " " : " " + here;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string resolve_copied_texts(const std::string& text, const std::vector<StoryText>& texts) {
  std::string out = text;
  for (const auto& t : texts) {
    const std::string marker = copied_text_marker(t.id);
    for (std::size_t at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + t.text.size()))
      out.replace(at, marker.size(), t.text);
  }
  return out;
}

bool story_placeholders_intact(const std::string& text, const std::vector<StoryShot>& shots,
                               const std::vector<StoryText>& texts) {
  for (const auto& s : shots)
    if (text.find(screenshot_marker(s.n)) == std::string::npos) return false;
  for (const auto& t : texts)
    if (text.find(copied_text_marker(t.id)) == std::string::npos) return false;
  return true;
}

namespace {

// Calls `each(begin, length, n)` for every "[Screenshot N]" in the text, in order.
void for_each_screenshot_marker(const std::string& text,
                                const std::function<void(std::size_t, std::size_t, uint32_t)>& each) {
  static const std::regex pattern("\\[Screenshot ([0-9]{1,9})\\]");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
       ++it) {
    const unsigned long n = std::stoul((*it)[1].str());
    each(static_cast<std::size_t>(it->position()), static_cast<std::size_t>(it->length()),
         static_cast<uint32_t>(n));
  }
}

}  // namespace

Status write_story_md(const std::filesystem::path& folder, const std::string& text) {
  std::string out;
  std::size_t copied = 0;
  for_each_screenshot_marker(text, [&](std::size_t at, std::size_t len, uint32_t n) {
    out.append(text, copied, at + len - copied);
    copied = at + len;
    std::error_code ec;
    if (std::filesystem::exists(folder / shot_file_name(n), ec)) out += "(" + shot_file_name(n) + ")";
  });
  out.append(text, copied, std::string::npos);
  if (!out.ends_with('\n')) out += '\n';
  return write_file_atomically(folder / "story.md", out);
}

std::vector<StorySegment> story_segments(const std::string& text, const std::filesystem::path& folder) {
  std::vector<StorySegment> segments;
  std::size_t copied = 0;
  auto add_text = [&segments](std::string words) {
    if (words.find_first_not_of(" \t\r\n") == std::string::npos) return;
    segments.push_back({std::move(words), std::nullopt});
  };
  for_each_screenshot_marker(text, [&](std::size_t at, std::size_t len, uint32_t n) {
    std::error_code ec;
    const auto picture = folder / shot_file_name(n);
    if (!std::filesystem::exists(picture, ec)) return;  // a marker without its picture stays words
    add_text(text.substr(copied, at - copied));
    segments.push_back({{}, picture});
    copied = at + len;
  });
  add_text(text.substr(copied));
  return segments;
}

std::vector<FolderShot> read_story_folder(const std::filesystem::path& folder) {
  std::map<uint32_t, FolderShot> by_number;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file(ec)) continue;
    const auto n = parse_shot_number(it->path().filename().string());
    if (!n || by_number.contains(*n)) continue;
    FolderShot shot{*n, it->path(), it->path()};
    const auto thumb = folder / shot_thumb_name(*n);
    if (std::filesystem::is_regular_file(thumb, ec)) shot.thumb = thumb;
    by_number.emplace(*n, std::move(shot));
  }
  std::vector<FolderShot> out;
  for (auto& [n, shot] : by_number) out.push_back(std::move(shot));
  return out;
}

void sweep_stories(const std::filesystem::path& data_dir) {
  std::error_code ec;
  const auto stories = data_dir / "stories";
  for (std::filesystem::directory_iterator it(stories, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("_session-")) continue;
    std::error_code rm;
    std::filesystem::remove_all(it->path(), rm);
    if (rm)
      log::warn(kTarget, "Could not remove the leftover story folder {}: {}", name, rm.message());
    else
      log::info(kTarget, "Removed the leftover story folder {}", name);
  }
}

std::optional<std::filesystem::path> keep_copied_screenshot(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "copied-screenshots";
  std::error_code ec;
  if (Status s = make_private_folder(folder); !s) {
    log::error(kTarget, "Could not create the folder of copied screenshots: {}", s.message());
    return std::nullopt;
  }
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e;
    const auto written = it->last_write_time(e);
    if (!e && now - written > std::chrono::seconds(604800)) std::filesystem::remove(it->path(), e);
  }
  const std::string stem = local_time_name("Screenshot %Y-%m-%d at %H.%M.%S", std::time(nullptr));
  auto path = folder / (stem + ".png");
  for (int i = 2; std::filesystem::exists(path, ec); ++i)
    path = folder / (stem + " (" + std::to_string(i) + ").png");
  return path;
}

std::optional<std::filesystem::path> new_capture_path(const std::filesystem::path& data_dir) {
  const auto folder = data_dir / "quick-captures";
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) {
    log::error(kTarget, "Could not create the capture folder: {}", ec.message());
    return std::nullopt;
  }
  const std::string prefix = "capture-" + std::to_string(::getpid()) + "-";
  for (uint64_t n = 1;; ++n) {
    auto path = folder / (prefix + std::to_string(n) + ".png");
    if (!std::filesystem::exists(path, ec)) return path;
  }
}

}  // namespace pravik::capture
