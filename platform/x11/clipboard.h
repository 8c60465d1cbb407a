// The X11 clipboard on GTK: every target its owner offers (for snapshots that can be put back
// whole), plain text and images, and a promise that serves text on request and says who asked and
// when the clipboard was taken over. All calls belong on the GTK main thread; the reads wait in a
// nested main loop for the owner's answer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"

namespace pravik::x11 {

struct ClipItem {
  std::string target;
  std::string type;
  int format = 8;
  std::string data;
};

struct RgbaImage {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgba;
};

class GtkClipboard {
 public:
  enum class Selection { clipboard, primary };
  // The CLIPBOARD selection of the default GDK display (GTK must be initialised), or the PRIMARY
  // selection, whose writes leave the change count alone: the clipboard history and the paste's
  // checks count the clipboard's changes only.
  explicit GtkClipboard(Selection selection = Selection::clipboard);
  ~GtkClipboard();
  // Whether GTK has a display whose clipboard this can use (none in a run without a desktop).
  static bool available();
  GtkClipboard(const GtkClipboard&) = delete;
  GtkClipboard& operator=(const GtkClipboard&) = delete;

  // Reading stops once more than max_bytes were read; the caller sees the larger total.
  Result<std::vector<ClipItem>> read_all(std::size_t max_bytes);
  Status offer(const std::vector<ClipItem>& items);
  Result<std::string> read_text();
  Result<RgbaImage> read_image();
  Status write_text(const std::string& text);
  Status write_image(const RgbaImage& image);
  Status clear();
  // One count for the whole process: every instance's own writes, and every change by another
  // program that the clipboard history's watcher reports through note_foreign_change.
  int64_t changes() const;
  static int64_t change_count();
  static int64_t note_foreign_change();
  // Whether a window of this process holds the clipboard now (X11 only; false elsewhere).
  static bool owned_here();

  // Serves `text` under the text targets and empty data under `markers`; on_read is told the target
  // of every text request, on_lost when another program takes the clipboard.
  Status promise(const std::string& text, const std::vector<std::string>& markers,
                 std::function<void(const std::string&)> on_read, std::function<void()> on_lost);

 private:
  void bump();
  void* clipboard_;  // ::GtkClipboard*
  bool counted_;
};

}  // namespace pravik::x11
