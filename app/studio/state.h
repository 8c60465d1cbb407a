// The editor's process-wide records, each behind its own lock and held only to copy or swap: the
// recording the editor works on, the version waiting to be taken, the export flags and renderer slot,
// the card of the last export, and the recordings whose transcripts are being made. Where two locks
// are taken together the editor's recording comes first, the transcripts list second.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/studio/card_info.h"
#include "app/studio/edit.h"
#include "app/studio/side_files.h"
#include "base/result.h"

namespace pravik::studio {

inline constexpr const char* kStudioLabel = "video_studio";
inline constexpr const char* kNoRecording = "No recording to edit";

// The record a finished recording or export shows on its card.
OrderedJson card_json(const CardInfo& card);

struct EditorRecording {
  std::optional<std::string> path;
  std::optional<std::string> events;
  std::vector<TimedWord> words;
  std::vector<CaptionLine> captions;
};

struct StudioState {
  std::mutex lock;
  EditorRecording recording;
};
StudioState& studio_state();

// Replaces the editor's recording with a freshly loaded one (words and caption lines from its files).
void load_editor_recording(const std::string& path, const std::optional<std::string>& events);
// Called when a recording's transcript is done: when the editor is on it, its words and lines are
// replaced. Answers whether the editor was on that recording.
bool store_editor_words(const std::string& path, std::vector<TimedWord> words);

struct OpenRecording {
  std::string path;
  std::optional<std::string> events;
};
Result<OpenRecording> edited_recording();

struct PendingVersion {
  std::mutex lock;
  std::optional<std::string> path;
  std::optional<StudioExportSpec> edit;
};
PendingVersion& pending_version();

// The export's shared flags and the renderer slot that a cancel signals.
std::atomic<bool>& exporting_flag();
std::atomic<bool>& export_cancelled_flag();
struct RendererSlot {
  std::mutex lock;
  std::optional<pid_t> pid;  // set while the renderer runs and has not been waited for
};
RendererSlot& renderer_slot();

struct LastExport {
  std::mutex lock;
  std::optional<CardInfo> card;
};
LastExport& last_export();
// The last finished export's file: "No export", or "That video is no longer there".
Result<std::string> last_export_path();

// Recordings whose transcripts are being made (path equality).
void mark_transcribing(const std::string& path, bool under_way);
bool is_transcribing(const std::string& path);

std::atomic<std::uint64_t>& editor_generation();

}  // namespace pravik::studio
