// The editor's process-wide records; see state.h for the lock order.
#include "app/studio/state.h"

#include <algorithm>
#include <system_error>

namespace pravik::studio {

OrderedJson card_json(const CardInfo& c) {
  return commands::event_payload<CardInfo, OrderedJson>(c);
}

StudioState& studio_state() {
  static StudioState s;
  return s;
}

void load_editor_recording(const std::string& path, const std::optional<std::string>& events) {
  // The words are read and cut before the lock is taken: no file work under it.
  auto words = read_words_file(path);
  auto lines = build_caption_lines(words);
  auto& s = studio_state();
  std::lock_guard g(s.lock);
  s.recording = EditorRecording{path, events, std::move(words), std::move(lines)};
}

bool store_editor_words(const std::string& path, std::vector<TimedWord> words) {
  auto lines = build_caption_lines(words);
  auto& s = studio_state();
  std::lock_guard g(s.lock);
  if (!s.recording.path || !same_path(*s.recording.path, path)) return false;
  s.recording.words = std::move(words);
  s.recording.captions = std::move(lines);
  return true;
}

Result<OpenRecording> edited_recording() {
  auto& s = studio_state();
  std::lock_guard g(s.lock);
  if (!s.recording.path) return make_error(kNoRecording);
  return OpenRecording{*s.recording.path, s.recording.events};
}

PendingVersion& pending_version() {
  static PendingVersion p;
  return p;
}

std::atomic<bool>& exporting_flag() {
  static std::atomic<bool> f{false};
  return f;
}
std::atomic<bool>& export_cancelled_flag() {
  static std::atomic<bool> f{false};
  return f;
}
RendererSlot& renderer_slot() {
  static RendererSlot r;
  return r;
}
LastExport& last_export() {
  static LastExport l;
  return l;
}

Result<std::string> last_export_path() {
  std::string path;
  {
    auto& l = last_export();
    std::lock_guard g(l.lock);
    if (!l.card) return make_error("No export");
    path = l.card->path;
  }
  if (!exists_quietly(path)) return make_error("That video is no longer there");
  return path;
}

namespace {
std::mutex transcribing_lock;
std::vector<std::string>& transcribing_list() {
  static std::vector<std::string> l;
  return l;
}
}  // namespace

void mark_transcribing(const std::string& path, bool under_way) {
  std::lock_guard g(transcribing_lock);
  auto& l = transcribing_list();
  if (under_way) {
    l.push_back(path);
  } else {
    // One entry per job, so a second job for the same recording keeps it listed.
    auto it = std::find_if(l.begin(), l.end(), [&](const std::string& p) { return same_path(p, path); });
    if (it != l.end()) l.erase(it);
  }
}

bool is_transcribing(const std::string& path) {
  std::lock_guard g(transcribing_lock);
  const auto& l = transcribing_list();
  return std::any_of(l.begin(), l.end(), [&](const std::string& p) { return same_path(p, path); });
}

std::atomic<std::uint64_t>& editor_generation() {
  static std::atomic<std::uint64_t> g{0};
  return g;
}

}  // namespace pravik::studio
