// The clipboard history's store: tables `clips` (one row per clip) and `clips_meta` (the schema
// version of these tables) in "history.db", which the dictation history owns and opens the same
// way (busy time-out, write-ahead log, secure delete); the pictures and thumbnails of clips lie in
// the folder "clips" of the application data folder. Every operation opens its own connection.
// The watcher adds, the page commands read, pin and delete, the sweep prunes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/clipboard/clip_types.h"
#include "app/history/history_manager.h"
#include "base/result.h"

namespace pravik::clipboard {

inline constexpr int kClipSchemaVersion = 1;
// The panel's list when the page names no limit.
inline constexpr std::int64_t kPanelLimit = 200;
inline constexpr const char* kClipGone = "That clip is gone";

// A clip about to be filed; `content_key` tells two copies of the same thing apart from others.
struct NewClip {
  ClipKind kind = ClipKind::text;
  std::string text;
  std::string preview;
  std::optional<std::string> source_app;
  std::optional<std::string> source_name;
  std::int64_t copied_at = 0;
  std::optional<std::string> image_path;
  std::optional<std::string> thumb_path;
  std::vector<std::string> file_paths;
  std::int64_t size_bytes = 0;
  bool agent_guide = false;
  std::string content_key;
};

struct Added {
  Clip clip;
  bool merged = false;  // the same thing was in the history: that clip moved to the top instead
};

// The bytes of a clip's picture, which must be a file directly inside `clips_dir` (the history's
// path is only trusted that far), read by the placed-file rules up to kMaxClipPictureBytes.
inline constexpr std::uint64_t kMaxClipPictureBytes = 64u << 20;
Result<std::string> read_clip_picture(const std::filesystem::path& clips_dir,
                                      const std::filesystem::path& image);

// An open connection to the clipboard store with its tables in place.
Result<history::HistoryDb> open_clip_store(const std::filesystem::path& data_dir);

class ClipStore {
 public:
  explicit ClipStore(std::filesystem::path data_dir);
  // Creates the tables when missing (and the pictures folder).
  Status prepare() const;

  const std::filesystem::path& clips_dir() const { return clips_dir_; }

  Result<Added> add(const NewClip& clip) const;
  // Newest first, pinned ones first of all; `query` matches the text, preview or source name
  // (case-insensitive for ASCII); no kind: every kind; no limit: every clip.
  Result<std::vector<Clip>> list_clips(const std::string& query, std::optional<ClipKind> kind,
                                       std::optional<std::int64_t> limit) const;
  // How many clips of each kind match `query` (kinds without any are absent).
  Result<std::map<std::string, std::int64_t>> kind_counts(const std::string& query) const;
  // Every clip and the bytes their files take.
  Result<std::pair<std::int64_t, std::int64_t>> totals() const;
  Result<std::optional<Clip>> get(std::int64_t id) const;
  // The n-th newest clip by copy time (1 = newest).
  Result<std::optional<Clip>> slot(std::int64_t n) const;
  Status set_pinned(std::int64_t id, bool pinned) const;
  Status remove(std::int64_t id) const;
  Status note_pasted(std::int64_t id) const;
  // Deletes every clip but the pinned ones; answers how many went.
  Result<std::int64_t> clear() const;
  // Removes unpinned clips older than keep_days, then the oldest unpinned ones above max_items.
  Result<std::int64_t> sweep(std::int64_t keep_days, std::int64_t max_items, std::int64_t now) const;

 private:
  void remove_files(const std::vector<std::string>& files) const;
  std::filesystem::path data_dir_;
  std::filesystem::path clips_dir_;
};

}  // namespace pravik::clipboard
