// The screenshots library (see screenshots.h): the dictations' story pictures and the clipboard's
// pictures in one list, the facts cache, the guard that keeps commands to the program's own pictures,
// and copy, save and save-as through a part file.
#include "app/library/screenshots.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <mutex>
#include <set>

#include "app/capture/editor.h"
#include "app/capture/story.h"
#include "app/clipboard/reads.h"
#include "app/library/files.h"
#include "base/placed_file.h"

namespace pravik::library {

namespace {

std::mutex& cache_mutex() {
  static std::mutex m;
  return m;
}
FactsCache& cache_slot() {
  static FactsCache c;
  return c;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos;
}

bool under(const fs::path& p, const fs::path& folder) {
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;
    if (pi == p.end() || *pi != *fi) return false;
  }
  return pi != p.end();
}

bool identical_files(const fs::path& a, const fs::path& b) {
  return same_placed_contents(a, b);
}

}  // namespace

std::optional<CachedFacts> picture_facts(const fs::path& p, FactsCache& cache) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t size = st.st_size;
  const std::int64_t mtime = unix_ms(st.st_mtim.tv_sec, st.st_mtim.tv_nsec).value_or(0);
  auto it = cache.find(p.native());
  if (it != cache.end() && it->second.size == size && it->second.modified_ms == mtime) return it->second;
  CachedFacts f;
  f.size = size;
  f.modified_ms = mtime;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    f.facts = read_png_facts_fd(fd);
    ::close(fd);
  }
  cache[p.native()] = f;
  return f;
}

Result<fs::path> screenshot_guard(const std::string& path, const fs::path& data_dir) {
  std::error_code ec;
  const fs::path real = fs::canonical(fs::path(path), ec);
  if (ec || path.empty()) return make_error(kFileGone);
  if (!fs::is_regular_file(fs::symlink_status(real, ec))) return make_error(kNotOurScreenshot);
  for (const char* folder : {"stories", "clips"}) {
    const fs::path f = fs::canonical(data_dir / folder, ec);
    if (!ec && under(real, f)) return real;
  }
  return make_error(kNotOurScreenshot);
}

std::string default_screenshot_name(const fs::path& p) {
  struct stat st {};
  return capture::screenshot_file_name(::stat(p.c_str(), &st) == 0 ? st.st_mtim.tv_sec : std::time(nullptr));
}

Status copy_via_part(const fs::path& from, const fs::path& to) {
  const fs::path part(to.native() + ".part");
  std::error_code ec;
  fs::copy_file(from, part, fs::copy_options::overwrite_existing, ec);
  if (!ec) fs::rename(part, to, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(part, ignored);
    return make_error("Could not copy to " + path_text(to) + ": " + ec.message());
  }
  return {};
}

Result<std::vector<Screenshot>> list_screenshots(const fs::path& data_dir, const HistoryPageReader& history) {
  FactsCache cache;
  {
    std::lock_guard l(cache_mutex());
    cache.swap(cache_slot());
  }
  auto put_back = [&] {
    std::lock_guard l(cache_mutex());
    cache_slot().swap(cache);
  };

  // The story folders of finished dictations; the history is then read page by page only until
  // each of them has found its entry.
  std::vector<fs::path> folders;
  std::set<std::string> wanted;
  {
    std::error_code ec;
    fs::directory_iterator it(data_dir / "stories", ec);
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
      const std::string name = it->path().filename().native();
      if (name.rfind("_session-", 0) == 0 || !it->is_directory(ec)) continue;
      folders.push_back(it->path());
      wanted.insert(name);
    }
  }
  std::map<std::string, history::HistoryEntry> entries;
  std::optional<std::int64_t> cursor;
  while (!wanted.empty()) {
    auto page = history(cursor, kHistoryPage);
    if (!page) {
      put_back();
      return page.error();
    }
    for (auto& e : page->entries) {
      std::string key = e.file_name;
      if (key.size() >= 4 && key.compare(key.size() - 4, 4, ".wav") == 0) key.resize(key.size() - 4);
      if (wanted.erase(key)) entries.emplace(key, e);
    }
    if (!page->has_more || page->entries.empty()) break;
    cursor = page->entries.back().id;
  }

  std::vector<Screenshot> dictation;
  std::sort(folders.begin(), folders.end());
  for (const auto& folder : folders) {
    auto it = entries.find(folder.filename().native());
    if (it == entries.end()) continue;
    const auto& entry = it->second;
    const std::string text = entry.post_processed_text && !blank(*entry.post_processed_text)
                                 ? *entry.post_processed_text
                                 : entry.transcription_text;
    for (const auto& shot : capture::read_story_folder(folder)) {
      auto f = picture_facts(shot.image, cache);
      if (!f || !f->facts.readable) continue;
      Screenshot s;
      s.path = path_text(shot.image);
      s.thumb = path_text(shot.thumb);
      s.captured_at_ms = f->modified_ms;
      s.width = f->facts.width;
      s.height = f->facts.height;
      s.size_bytes = f->size;
      s.dictation = SaidWith{entry.id, shot.n, text};
      dictation.push_back(std::move(s));
    }
  }

  auto clips = clipboard::image_clips(data_dir / "history.db");
  if (!clips) {
    put_back();
    return clips.error();
  }
  std::vector<Screenshot> copied;
  for (const auto& c : *clips) {
    if (!c.image_path || c.image_path->empty()) continue;
    auto f = picture_facts(fs::path(*c.image_path), cache);
    if (!f || !f->facts.readable || !(f->facts.screenshot_layout || f->facts.text_says_screenshot)) continue;
    Screenshot s;
    s.path = *c.image_path;
    s.thumb = c.thumb_path && !c.thumb_path->empty() ? *c.thumb_path : *c.image_path;
    s.captured_at_ms = f->modified_ms;
    s.width = f->facts.width;
    s.height = f->facts.height;
    s.size_bytes = f->size;
    s.clip_id = c.id;
    s.pinned = c.pinned;
    s.source_name = c.source_name;
    s.text = c.text;
    copied.push_back(std::move(s));
  }

  std::multimap<std::int64_t, std::size_t> by_size;
  for (std::size_t i = 0; i < dictation.size(); ++i) by_size.emplace(dictation[i].size_bytes, i);
  std::vector<Screenshot> list;
  for (auto& c : copied) {
    bool merged = false;
    auto [lo, hi] = by_size.equal_range(c.size_bytes);
    for (auto it = lo; it != hi; ++it) {
      Screenshot& d = dictation[it->second];
      if (d.clip_id || !identical_files(fs::path(d.path), fs::path(c.path))) continue;
      d.captured_at_ms = std::min(d.captured_at_ms, c.captured_at_ms);
      d.clip_id = c.clip_id;
      d.clip_path = c.path;
      d.pinned = c.pinned;
      d.source_name = c.source_name;
      d.text = c.text;
      merged = true;
      break;
    }
    if (!merged) list.push_back(std::move(c));
  }
  for (auto& d : dictation) list.push_back(std::move(d));
  std::sort(list.begin(), list.end(), [](const Screenshot& a, const Screenshot& b) {
    if (a.captured_at_ms != b.captured_at_ms) return a.captured_at_ms > b.captured_at_ms;
    return a.path < b.path;
  });
  put_back();
  return list;
}

}  // namespace pravik::library
