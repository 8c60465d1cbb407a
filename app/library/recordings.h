// The recordings library: one video file made into a `RecordingItem` (item builder), the listing
// from the recordings folder, the save folder and the clipboard's video clips with each export filed
// under its recording, the still pictures made in the background, the transcript claims, the save
// job, and the file operations behind the recording commands. What it needs of the rest of the
// program (folders, settings, the recorder, the clipboard, the card) comes through `LibraryEnv`,
// which start-up fills and tests replace.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/capture/sounds.h"
#include "app/library/files.h"
#include "app/library/records.h"
#include "app/recording/video_settings.h"
#include "base/result.h"

namespace pravik::library {

struct LibraryEnv {
  // The application data folder; none when it cannot be had.
  std::function<std::optional<fs::path>()> data_dir;
  std::function<recording::VideoSettings()> video_settings;
  // Recording works here: the screen recorder program is present.
  std::function<bool()> recording_supported;
  // The XDG videos folder (or "$HOME/Videos"); none without a home.
  std::function<std::optional<fs::path>()> videos_folder;
  // Returns once no guide is being written for the recording, or after `limit`.
  std::function<void(const fs::path&, std::chrono::seconds limit)> wait_for_guide_writer;
  // Starts the transcript of a recording on a worker of its own.
  std::function<Status(const fs::path&)> transcribe_later;
  std::function<void(const fs::path&)> close_card_if_showing;
  // Draws the first frame into `folder`; the picture's path, or none.
  std::function<std::optional<fs::path>(const fs::path& video, const fs::path& folder)> frame_picture;
  // Tells the pages a recording's guide state ("working", "done").
  std::function<void(const fs::path&, const std::string& state)> guide_state;
  // Tells the pages a recording has a still picture now (its list shows it).
  std::function<void(const fs::path&)> still_made;
  // Whether "<export>.edit.json" reads as a saved edit.
  std::function<bool(const fs::path&)> reads_as_edit;
  // Usage counts: "recordings_copied".
  std::function<void(const std::string&)> count;
  // The short event sounds (default: the capture features' player, which keeps to the user's
  // feedback settings).
  std::function<void(capture::EventSound)> play_sound;
};

// The process-wide environment; every hook has a working default.
LibraryEnv& library_env();
void set_library_env(LibraryEnv env);

std::optional<fs::path> recordings_folder();
// The video settings' folder, else "Pravik" in the videos folder.
std::optional<fs::path> recordings_save_dir();
LibraryContext library_context();

// --- Items and the listing --------------------------------------------------------------------

std::optional<RecordingItem> recording_item_for(const fs::path& p, const LibraryContext& ctx);
// The still of "<p>.media/still": its smallest "*.png" (lower case), dot-files left out.
std::optional<fs::path> still_picture(const fs::path& p);
fs::path clean_copy_path(const fs::path& p);  // "<p>.media/clean.mp4"
RecordingsList list_recordings();

// --- Background work ---------------------------------------------------------------------------

// Asks for the still of each recording not asked for before in this run; returns at once.
void request_stills(const std::vector<fs::path>& recordings);
void make_still_pictures(const std::vector<fs::path>& recordings);
// Returns once every still worker started so far has finished (tests).
void wait_for_still_workers();

// Adds the recording to the claims unless it is there; false when it was there already.
bool claim_transcript(const fs::path& p);
bool transcript_claimed(const fs::path& p);
void release_transcribe_claim(const fs::path& p);

// --- Moving, deleting ----------------------------------------------------------------------------

// Moves a file or folder: rename, else (another file system) copy and remove. A copy whose source
// could not be removed afterwards counts as moved, with `warning` set; nothing is overwritten.
struct Moved {
  std::optional<std::string> warning;
};
Result<Moved> move_file(const fs::path& from, const fs::path& to);

struct Saved {
  RecordingItem item;
  std::vector<std::string> warnings;
};
Result<Saved> save_recording_job(const fs::path& p, const fs::path& save_folder, const LibraryContext& ctx);

// Removes a file, or a folder with everything in it, never following a link.
Status remove_tree(const fs::path& p);

// The recording commands' gate: absolute, a video file, and directly in the recordings folder or
// looking like a recording. Fails with "That is not a recording".
Result<fs::path> checked_recording_path(const std::string& path);

// Deletes a recording of the recordings or save folder's own with its side files: only a canonical
// path directly inside one of the two, and only when an item can be built for it.
Status delete_recording(const std::string& path);

}  // namespace pravik::library
