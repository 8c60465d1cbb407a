// The card on a Linux desktop: its floating panel placed at the bottom right of the pointer's screen,
// the clipboard forms of a copied recording (the file manager's copied-files target, a URI list and
// the text), the front window's WM_CLASS, the GTK drag source; the save dialog and revealing in the
// file manager are the shell's (shell/services/dialogs, shell/services/opener), wired in here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app/card/card.h"
#include "base/result.h"

namespace pravik::card {

// The clipboard targets of a recording: copied-files, text/uri-list and the text targets.
struct ClipTarget {
  std::string target, data;
};
std::vector<ClipTarget> recording_clip_targets(const std::filesystem::path& file, const std::string& text);
// "file://" URI of an absolute path, every byte outside the unreserved set percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// The desktop of this session; each window step runs on the main thread.
CardDesktop linux_card_desktop();

}  // namespace pravik::card
